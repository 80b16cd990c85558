// Caller-side surfaces: the prompt scaffold and the free-form answer
// comparison with a scripted evidence provider.
//
// compare_free_form_answers takes its dynamic inputs as JSON values; a real
// that JSON cannot carry is written {"float": "nan" | "inf" | "-inf"}. The
// provider is {"kind": "evidence", "evidence": {relation, score, provider_id,
// primary_spans: [[start, end], ...], alternate_spans}} | {"kind": "nothing"}
// | {"kind": "wrong_type", "value": any} | {"kind": "raise"}; absent means no
// provider. The answer adds "provider_calls": the argument triples the
// provider saw.
#include "engine_probe/probe.hpp"
#include "engine_probe/free_form_probe.hpp"

#include <cmath>
#include <limits>

#include "engine/memory/base/query_router/free_form_disagreement.hpp"
#include "engine/memory/base/query_router/recommended_prompt.hpp"

namespace {

using engine_probe::BadArgument;
using engine_probe::Json;
using engine_probe::ProbeContext;
using engine_probe::ProbeRegistration;
namespace qr = engine::memory::query_router;

// Reads an argument without a value as empty text, so the functions below run on "" instead of
// failing when a question or context is left out.
std::string text_arg(const Json& args, const std::string& name) {
  return engine_probe::arg_opt_string(args, name).value_or("");
}

// Keeps three states apart: true, false and not given. recommended_prompt passes "not given" on as
// nullopt, whereas switches_arg settles a missing switch to true at once.
std::optional<bool> opt_bool(const Json& args, const std::string& name) {
  auto it = args.find(name);
  if (it == args.end() || it->is_null()) return std::nullopt;
  if (!it->is_boolean()) throw BadArgument("argument " + name + " must be a boolean or null");
  return it->get<bool>();
}

Json scaffold_json(const qr::PromptScaffold& s) {
  return Json{{"prefix", s.prefix}, {"cues", s.cues}, {"version", s.version}};
}

// Shared by recommended_prefix and prompt_scaffold_apply, so equal arguments select the same
// scaffold in both. Each switch left out is on.
qr::ScaffoldSwitches switches_arg(const Json& args) {
  return qr::ScaffoldSwitches{
      .preference_aware = engine_probe::arg_bool(args, "preference_aware", true),
      .advice_aware = engine_probe::arg_bool(args, "advice_aware", true),
      .recency_aware = engine_probe::arg_bool(args, "recency_aware", true),
  };
}

ProbeRegistration prefix_fn("recommended_prefix", [](const Json& args, ProbeContext&) {
  return scaffold_json(qr::recommended_prefix(text_arg(args, "question"), switches_arg(args)));
});

ProbeRegistration apply_fn("prompt_scaffold_apply", [](const Json& args, ProbeContext&) {
  return Json(qr::recommended_prefix(text_arg(args, "question"), switches_arg(args))
                  .apply(text_arg(args, "context")));
});

ProbeRegistration prompt_fn("recommended_prompt", [](const Json& args, ProbeContext&) {
  // The options hold only a pointer into this optional, so it has to stay a named local that
  // outlives the recommended_prompt call. Without a config the pointer is null.
  const auto config = engine_probe::arg_config(args, "config");
  qr::PromptOptions options{
      .preference_aware = opt_bool(args, "preference_aware"),
      .advice_aware = opt_bool(args, "advice_aware"),
      .recency_aware = opt_bool(args, "recency_aware"),
      .extract_first = opt_bool(args, "extract_first"),
      .config = config ? &*config : nullptr,
  };
  return Json(qr::recommended_prompt(text_arg(args, "question"), text_arg(args, "context"), options));
});

ProbeRegistration veto_fn("veto_answer", [](const Json& args, ProbeContext&) {
  // The default marker stands in only when none was given. An empty marker is passed on as it is,
  // and if veto_answer refuses its input with invalid_argument, the refusal comes back as a
  // ValueError answer.
  const auto marker = engine_probe::arg_opt_string(args, "answer_marker");
  try {
    return Json(qr::veto_answer(text_arg(args, "raw_completion"), marker.value_or("ANSWER:")));
  } catch (const std::invalid_argument& e) {
    return Json{{"error", "ValueError"}, {"message", e.what()}};
  }
});

ProbeRegistration parse_fn("parse_extract_first_answer", [](const Json& args, ProbeContext&) {
  return Json(qr::parse_extract_first_answer(text_arg(args, "raw_completion")));
});

ProbeRegistration constants_fn("prompt_scaffold_constants", [](const Json&, ProbeContext&) {
  return Json{{"PROMPT_SCAFFOLD_VERSION", qr::PROMPT_SCAFFOLD_VERSION},
              {"EXTRACT_FIRST_PROMPT_VERSION", qr::EXTRACT_FIRST_PROMPT_VERSION},
              {"PREFERENCE_NOTE", qr::PREFERENCE_NOTE},
              {"RECENCY_NOTE", qr::RECENCY_NOTE},
              {"VETO_MIN_PREAMBLE_CHARS", qr::VETO_MIN_PREAMBLE_CHARS}};
});

// A value as given, except {"float": "nan" | "inf" | "-inf"}, which JSON
// cannot carry otherwise.
Json dynamic_value(const Json& value) {
  // Only an object whose single member is "float" counts as a marker. {"float": "nan", "x": 1} has
  // two members and is returned unchanged, while {"float": 1.5} is a marker with an unknown name
  // and throws below.
  if (!value.is_object() || value.size() != 1 || !value.contains("float")) return value;
  const Json& name = value["float"];
  if (name == "nan") return std::numeric_limits<double>::quiet_NaN();
  if (name == "inf") return std::numeric_limits<double>::infinity();
  if (name == "-inf") return -std::numeric_limits<double>::infinity();
  throw BadArgument("float must be nan, inf or -inf");
}

// The fallback covers a missing key only. An explicit null is passed on as null, so {"min_score":
// null} reaches the comparison as null and not as 0.95.
Json dynamic_arg(const Json& args, const std::string& name, Json fallback) {
  auto it = args.find(name);
  return it == args.end() ? fallback : dynamic_value(*it);
}

// A missing list gives no spans. Each pair must hold exactly two integers, so [0, 4.5] is refused,
// but start and end are not compared with each other here: [9, 3] is passed on as it stands.
std::vector<qr::EvidenceSpan> spans_arg(const Json& evidence, const std::string& name) {
  std::vector<qr::EvidenceSpan> out;
  if (!evidence.contains(name)) return out;
  for (const auto& pair : evidence[name]) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_integer() || !pair[1].is_number_integer()) {
      throw BadArgument(name + " must be a list of [start, end] integer pairs");
    }
    out.push_back({pair[0].get<std::int64_t>(), pair[1].get<std::int64_t>()});
  }
  return out;
}

Json spans_json(const std::vector<qr::EvidenceSpan>& spans) {
  Json out = Json::array();
  for (const auto& span : spans) out.push_back(Json::array({span.start, span.end}));
  return out;
}

// NaN and infinities have no JSON form: they come back as {"float": ...}.
Json printable(const Json& value) {
  // A score can be a JSON value of any type, so everything but a float goes through untouched.
  // Non-finite floats need the marker form because the JSON library writes them out as null, which
  // would make NaN and both infinities look alike.
  if (!value.is_number_float()) return value;
  const double number = value.get<double>();
  if (std::isnan(number)) return Json{{"float", "nan"}};
  if (std::isinf(number)) return Json{{"float", number > 0 ? "inf" : "-inf"}};
  return value;
}

}  // namespace

namespace engine_probe {

// Takes its values through the decision's accessors and sends the score through printable, since
// dynamic_value lets non-finite numbers into the inputs.
Json free_form_decision_json(const qr::FreeFormDisagreementDecision& d) {
  return Json{{"status", qr::decision_status_value(d.status())},
              {"reason", d.reason()},
              {"score", printable(d.score())},
              {"provider_id", d.provider_id()},
              {"primary_spans", spans_json(d.primary_spans())},
              {"alternate_spans", spans_json(d.alternate_spans())},
              {"fired", d.fired()},
              {"requires_review", d.requires_review()}};
}

// Returns an empty function when no provider is asked for. Otherwise the kind and the evidence are
// checked here, before any comparison starts, so a malformed script fails as a BadArgument and not
// from inside a provider call.
qr::SemanticEvidenceProvider free_form_provider(const Json& args, const std::shared_ptr<Json>& calls) {
  if (!args.contains("provider") || args["provider"].is_null()) return nullptr;
  const Json provider = args["provider"];
  const std::string kind = provider.value("kind", "");
  if (kind != "evidence" && kind != "nothing" && kind != "wrong_type" && kind != "raise") {
    throw BadArgument("provider.kind must be evidence, nothing, wrong_type or raise");
  }
  qr::SemanticEvidence evidence;
  if (kind == "evidence") {
    const Json& e = provider.at("evidence");
    evidence = qr::SemanticEvidence{dynamic_arg(e, "relation", nullptr), dynamic_arg(e, "score", nullptr),
                                    dynamic_arg(e, "provider_id", nullptr), spans_arg(e, "primary_spans"),
                                    spans_arg(e, "alternate_spans")};
  }
  // Everything is captured by value, so the provider does not depend on the locals here or on the
  // argument object. Copies of the function still share one call list through the shared pointer.
  return [calls, kind, evidence, value = provider.value("value", Json())](
             const Json& question, const Json& primary, const Json& alternate) -> qr::ProviderResult {
    // Recorded before the kind is acted on, so a provider that raises still leaves its argument
    // triple in the list.
    calls->push_back(Json::array({question, primary, alternate}));
    if (kind == "raise") throw std::runtime_error("provider failed");
    if (kind == "nothing") return std::monostate{};
    if (kind == "wrong_type") return value;
    return evidence;
  };
}

}  // namespace engine_probe

namespace {

ProbeRegistration compare_fn("compare_free_form_answers", [](const Json& args, ProbeContext&) {
  // The provider appends to this same array, which is read again after the comparison. It stays
  // empty when there is no provider or when the comparison never consults it.
  auto calls = std::make_shared<Json>(Json::array());
  qr::FreeFormOptions options{
      .question = dynamic_arg(args, "question", nullptr),
      .enabled = dynamic_arg(args, "enabled", false),
      .evidence_provider = engine_probe::free_form_provider(args, calls),
      .min_score = dynamic_arg(args, "min_score", 0.95),
  };
  const auto decision = qr::compare_free_form_answers(dynamic_arg(args, "primary_answer", nullptr),
                                                      dynamic_arg(args, "alternate_answer", nullptr), options);
  Json out = engine_probe::free_form_decision_json(decision);
  out["provider_calls"] = *calls;
  return out;
});

ProbeRegistration route_fn("apply_disagreement_route", [](const Json& args, ProbeContext&) {
  const std::string status = engine_probe::arg_string(args, "status");
  // The starting value is only a placeholder; "known" decides whether the status was recognised,
  // since review is itself a valid match.
  qr::DecisionStatus value = qr::DecisionStatus::review;
  bool known = false;
  // Finds the status by comparing the text with decision_status_value of each listed enumerator,
  // so the spellings are not repeated here. A status missing from this list is refused as unknown.
  for (auto s : {qr::DecisionStatus::disabled, qr::DecisionStatus::equivalent, qr::DecisionStatus::disagreement,
                 qr::DecisionStatus::review}) {
    if (qr::decision_status_value(s) == status) value = s, known = true;
  }
  if (!known) throw BadArgument("status must be a decision status");
  return Json(qr::apply_disagreement_route(engine_probe::arg_string(args, "primary_answer"),
                                           qr::FreeFormDisagreementDecision(value, "probe")));
});

}  // namespace
