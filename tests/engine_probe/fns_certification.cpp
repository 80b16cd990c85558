// The commit tail of the fact-ledger writers: transcript, value and reply
// helpers of session ingest, span-binding certificates, precision repair,
// the read-side anchor index, the number-anchor census and the witness
// deficit. Database functions need --db.
#include "engine_probe/probe.hpp"

#include "quillmere/sqlite_compat.hpp"
#include "tessary_orvo/memory/certification/binding_certificate.hpp"
#include "tessary_orvo/memory/certification/extraction_repair.hpp"
#include "tessary_orvo/memory/fact_ingest/ingest_helpers.hpp"

namespace {

using engine_probe::Json;
using engine_probe::ProbeContext;
using engine_probe::ProbeRegistration;
namespace fi = tessary_orvo::memory::fact_ingest;
namespace cert = tessary_orvo::memory::certification;

template <class T>
Json opt_json(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

std::optional<std::string> opt_text_arg(const Json& a, const std::string& name) {
  return engine_probe::arg_opt_string(a, name);
}

std::optional<std::int64_t> opt_int_arg(const Json& a, const std::string& name) {
  const auto it = a.find(name);
  if (it == a.end() || it->is_null()) return std::nullopt;
  return engine_probe::arg_int(a, name);
}

std::optional<double> opt_number_arg(const Json& a, const std::string& name) {
  const auto it = a.find(name);
  if (it == a.end() || it->is_null()) return std::nullopt;
  return engine_probe::arg_number(a, name);
}

std::vector<std::int64_t> int_list(const Json& a, const std::string& name) {
  std::vector<std::int64_t> out;
  const auto& list = engine_probe::arg_value(a, name);
  if (!list.is_array()) throw engine_probe::BadArgument(name + " must be a list of integers");
  for (const auto& v : list) {
    if (!v.is_number_integer()) throw engine_probe::BadArgument(name + " must be a list of integers");
    out.push_back(v.get<std::int64_t>());
  }
  return out;
}

Json span_json(const cert::Span& s) { return Json::array({opt_json(s.start), opt_json(s.end)}); }

std::optional<std::string_view> view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

ProbeRegistration r_split_turns("split_turns", [](const Json& a, ProbeContext&) {
  Json out = Json::array();
  for (const auto& t : fi::split_turns(view(opt_text_arg(a, "raw_text")))) out.push_back(Json::array({t.role, t.content}));
  return out;
});

ProbeRegistration r_normalize_value("normalize_value", [](const Json& a, ProbeContext&) {
  const auto it = a.find("text");
  const auto v = fi::normalize_value(it == a.end() ? nlohmann::json(nullptr) : nlohmann::json::parse(it->dump()));
  return Json::array({opt_json(v.number), opt_json(v.unit)});
});

ProbeRegistration r_habitual_frequency("habitual_frequency", [](const Json& a, ProbeContext&) {
  const auto f = fi::habitual_frequency(view(opt_text_arg(a, "text")));
  return f ? Json::array({f->times, f->period}) : Json(nullptr);
});

ProbeRegistration r_is_habitual("is_habitual", [](const Json& a, ProbeContext&) {
  return Json(fi::is_habitual(view(opt_text_arg(a, "text"))));
});

ProbeRegistration r_parse_llm_json("parse_llm_json", [](const Json& a, ProbeContext&) {
  return fi::parse_llm_json(view(opt_text_arg(a, "raw")));
});

ProbeRegistration r_conjunction_hint("conjunction_hint", [](const Json& a, ProbeContext&) {
  const auto cap = a.contains("cap") ? engine_probe::arg_int(a, "cap") : 8;
  return Json(fi::conjunction_hint(view(opt_text_arg(a, "text")), cap));
});

ProbeRegistration r_valid_row("_valid_row", [](const Json& a, ProbeContext&) {
  const auto it = a.find("r");
  return Json(fi::_valid_row(it == a.end() ? Json(nullptr) : *it));
});

ProbeRegistration r_locate_turn("_locate_turn", [](const Json& a, ProbeContext& ctx) {
  const auto ids = int_list(a, "turn_ids");
  const auto [id, role] = fi::_locate_turn(ctx.db(), opt_text_arg(a, "sid").value_or(""),
                                           engine_probe::arg_string(a, "quote"), ids);
  return Json::array({opt_json(id), opt_json(role)});
});

ProbeRegistration r_canon("_canon", [](const Json& a, ProbeContext& ctx) {
  return Json(fi::_canon(ctx.db(), engine_probe::arg_string(a, "entity"),
                         opt_text_arg(a, "project_id").value_or("default")));
});

// --- span-binding certificates ----------------------------------------------

ProbeRegistration r_locate("_locate", [](const Json& a, ProbeContext&) {
  return span_json(cert::_locate(engine_probe::arg_string(a, "quote"), view(opt_text_arg(a, "text")),
                                 opt_int_arg(a, "near")));
});

ProbeRegistration r_certify("certify_row_binding", [](const Json& a, ProbeContext& ctx) {
  cert::CertifyOptions o;
  o.bearer_text = opt_text_arg(a, "bearer_text");
  o.measure_text = opt_text_arg(a, "measure_text");
  o.measure_role = opt_text_arg(a, "measure_role");
  o.governor_text = opt_text_arg(a, "governor_text");
  o.governor_role = opt_text_arg(a, "governor_role");
  o.relation_text = opt_text_arg(a, "relation_text");
  o.subject_text = opt_text_arg(a, "subject_text");
  o.trigger_text = opt_text_arg(a, "trigger_text");
  o.anchor_text = opt_text_arg(a, "anchor_text");
  if (const auto it = a.find("anchor_span"); it != a.end() && !it->is_null()) {
    const auto span = int_list(a, "anchor_span");
    if (span.size() != 2) throw engine_probe::BadArgument("anchor_span must be two integers");
    o.anchor_span = std::make_pair(span[0], span[1]);
  }
  if (auto m = opt_text_arg(a, "method")) o.method = *m;
  return Json(cert::certify_row_binding(ctx.db(), engine_probe::arg_int(a, "event_id"), o));
});

ProbeRegistration r_bindings_closed("bindings_closed", [](const Json& a, ProbeContext& ctx) {
  const auto [closed, message] = cert::bindings_closed(ctx.db(), int_list(a, "event_ids"));
  return Json::array({closed, message});
});

// --- precision repair and witness deficit -------------------------------------

const common::Regex& modifier_pattern(const std::string& name) {
  if (name == "_RANGE_RE") return cert::_RANGE_RE();
  if (name == "_APPROX_RE") return cert::_APPROX_RE();
  if (name == "_LOWER_RE") return cert::_LOWER_RE();
  if (name == "_UPPER_RE") return cert::_UPPER_RE();
  throw engine_probe::BadArgument("pattern must be _RANGE_RE, _APPROX_RE, _LOWER_RE or _UPPER_RE");
}

ProbeRegistration r_repair_precision("repair_precision", [](const Json& a, ProbeContext& ctx) {
  const auto sid = opt_text_arg(a, "session_id");
  return Json(cert::repair_precision(ctx.db(), view(sid)));
});

ProbeRegistration r_numeric_anchor("_numeric_anchor_start", [](const Json& a, ProbeContext&) {
  return opt_json(cert::_numeric_anchor_start(view(opt_text_arg(a, "quote")), opt_number_arg(a, "value_num")));
});

ProbeRegistration r_modifier_before("_modifier_before", [](const Json& a, ProbeContext&) {
  return Json(cert::_modifier_before(modifier_pattern(engine_probe::arg_string(a, "pattern")),
                                     view(opt_text_arg(a, "quote")), engine_probe::arg_int(a, "anchor_start")));
});

ProbeRegistration r_word_number("word_number", [](const Json& a, ProbeContext&) {
  return opt_json(cert::word_number(view(opt_text_arg(a, "tok"))));
});

Json witness_json(const cert::Witness& w) {
  return Json{{"kind", w.kind},       {"text", w.text},       {"value", opt_json(w.value)},
              {"unit", opt_json(w.unit)}, {"context", w.context}, {"consumed", w.consumed}};
}

ProbeRegistration r_witness_scan("witness_scan", [](const Json& a, ProbeContext&) {
  Json out = Json::array();
  for (const auto& w : cert::witness_scan(view(opt_text_arg(a, "text")))) out.push_back(witness_json(w));
  return out;
});

ProbeRegistration r_coverage_deficit("coverage_deficit", [](const Json& a, ProbeContext& ctx) {
  const auto d = cert::coverage_deficit(ctx.db(), engine_probe::arg_string(a, "session_id"), view(opt_text_arg(a, "text")));
  Json witnesses = Json::array(), unconsumed = Json::array();
  for (const auto& w : d.witnesses) witnesses.push_back(witness_json(w));
  for (const auto& w : d.unconsumed()) unconsumed.push_back(witness_json(w));
  return Json{{"witnesses", witnesses}, {"unconsumed", unconsumed}, {"certified", d.certified()}};
});

}  // namespace
