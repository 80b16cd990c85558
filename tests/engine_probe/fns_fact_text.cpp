// The fact ledger's text layer: project scope, unit shapes, number words and
// currencies, number anchors, sentence density, claim disposition, the
// answer record and the refusal codes. Typed engine errors answer
// {"error": <kind>, "message": ...}.
#include "engine_probe/probe.hpp"

#include "engine/memory/facts/certification/claim_disposition.hpp"
#include "engine/memory/facts/extractors/information_density.hpp"
#include "engine/memory/facts/extractors/micro_extract.hpp"
#include "engine/memory/base/readings/numeric_normalization.hpp"
#include "engine/memory/facts/fact_ledger/ledger_answer.hpp"
#include "engine/memory/facts/fact_ledger/refusal_ledger.hpp"
#include "engine/memory/facts/fact_ledger/tenant_scope.hpp"
#include "engine/memory/facts/fact_ledger/unit_shape.hpp"

namespace {

using engine_probe::Json;
using engine_probe::ProbeContext;
using engine_probe::ProbeRegistration;
namespace fl = engine::memory::fact_ledger;
namespace ex = engine::memory::extractors;
namespace readings = engine::memory::readings;
namespace cert = engine::memory::certification;

// The kind is a literal given by the catch site, so answers do not depend on compiler-specific
// type names.
Json typed_error(const char* kind, const std::exception& e) { return Json{{"error", kind}, {"message", e.what()}}; }

// Runs `fn`, answering the engine's typed errors by their kind.
template <class Fn>
Json guarded(Fn&& fn) {
  // The probe's work is passed as a lambda so that it runs within this try. Three engine error
  // types are turned into answers; any other exception travels on to the caller. Argument reads
  // placed inside the lambda run under the same handlers.
  try {
    return fn();
  } catch (const fl::TenantScopeError& e) {
    return typed_error("TenantScopeError", e);
  } catch (const fl::InvalidRefusalReason& e) {
    return typed_error("InvalidRefusalReason", e);
  } catch (const engine::KeyError& e) {
    return typed_error("KeyError", e);
  }
}

// The result points into `s` and owns nothing. Wrapping a temporary, as in
// view(arg_opt_string(...)), works while the view is used within the same full expression, because
// the temporary lives until that expression ends. Storing such a view in a variable would leave it
// dangling; hold the optional string in a local first.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

template <class T>
Json or_null(const std::optional<T>& v) {
  // Keeps "no value" apart from a value that happens to be 0 or empty.
  return v ? Json(*v) : Json(nullptr);
}

// A span is a list of three: value, start, end. find_number_words and iter_number_words share it,
// so their spans compare directly.
Json span_json(const readings::NumberWordSpan& s) { return Json::array({s.value, s.start, s.end}); }

// Both span searches take their limit from here, so they agree on the default of 8 when max_words
// is absent. An explicit null counts as present and is handed to arg_int.
std::int64_t max_words(const Json& args) { return args.contains("max_words") ? engine_probe::arg_int(args, "max_words") : 8; }

// --- project scope -------------------------------------------------------------

ProbeRegistration require_project_id("require_project_id", [](const Json& args, ProbeContext&) {
  // `id` is a local because the lambda below takes a view of it; it outlives the guarded call.
  const auto id = engine_probe::arg_opt_string(args, "project_id");
  const bool allow_default = engine_probe::arg_bool(args, "allow_default", true);
  return guarded([&] { return Json(fl::require_project_id(view(id), allow_default)); });
});

ProbeRegistration project_predicate("project_predicate", [](const Json& args, ProbeContext&) {
  return guarded([&] {
    // Three cases are kept apart: no column argument calls the function with no argument at all, a
    // null column passes nullopt, and a text passes that text. Merging the first two would hide
    // the function's own default.
    if (!args.contains("column")) return Json(fl::project_predicate());
    return Json(fl::project_predicate(view(engine_probe::arg_opt_string(args, "column"))));
  });
});

// --- unit shapes -----------------------------------------------------------------

ProbeRegistration canonical_unit("canonical_unit", [](const Json& args, ProbeContext&) {
  return Json(fl::canonical_unit(view(engine_probe::arg_opt_string(args, "surface"))));
});

ProbeRegistration canonical_optional_unit("canonical_optional_unit", [](const Json& args, ProbeContext&) {
  // The surface is handed over as JSON of whatever type, not forced to text, so inputs such as
  // numbers or lists can be tried too. An absent argument becomes a JSON null. The presence test
  // must come first, since args is const and indexing a missing key in a const JSON object is
  // undefined.
  return or_null(fl::canonical_optional_unit(args.contains("surface") ? nlohmann::json(args["surface"])
                                                                      : nlohmann::json()));
});

ProbeRegistration is_unit_surface("is_unit_surface", [](const Json& args, ProbeContext&) {
  return Json(fl::is_unit_surface(view(engine_probe::arg_opt_string(args, "text"))));
});

ProbeRegistration is_unit_shaped_token("is_unit_shaped_token", [](const Json& args, ProbeContext&) {
  return Json(fl::is_unit_shaped_token(view(engine_probe::arg_opt_string(args, "text"))));
});

ProbeRegistration is_designator_surface("is_designator_surface", [](const Json& args, ProbeContext&) {
  return Json(fl::is_designator_surface(view(engine_probe::arg_opt_string(args, "text"))));
});

// --- number words and currencies ---------------------------------------------------

ProbeRegistration parse_number_words("parse_number_words", [](const Json& args, ProbeContext&) {
  // Null means the text did not parse as a number, which is not the same as parsing to zero.
  return or_null(readings::parse_number_words(view(engine_probe::arg_opt_string(args, "text"))));
});

ProbeRegistration find_number_words("find_number_words", [](const Json& args, ProbeContext&) {
  const auto span = readings::find_number_words(view(engine_probe::arg_opt_string(args, "text")), max_words(args));
  // Answers a single span or null; iter_number_words answers a list for the same arguments.
  return span ? span_json(*span) : Json(nullptr);
});

ProbeRegistration iter_number_words("iter_number_words", [](const Json& args, ProbeContext&) {
  // Starting from an explicit array makes text without number words answer [] and not null.
  Json out = Json::array();
  for (const auto& s : readings::iter_number_words(view(engine_probe::arg_opt_string(args, "text")), max_words(args)))
    out.push_back(span_json(s));
  return out;
});

ProbeRegistration canonical_currency("canonical_currency", [](const Json& args, ProbeContext&) {
  return or_null(readings::canonical_currency(view(engine_probe::arg_opt_string(args, "text"))));
});

// --- number anchors and density ----------------------------------------------------

ProbeRegistration enumerate_anchor_mentions("enumerate_anchor_mentions", [](const Json& args, ProbeContext&) {
  Json out = Json::array();
  for (const auto& m : readings::enumerate_anchor_mentions(view(engine_probe::arg_opt_string(args, "user_text")))) {
    // The local offsets and the highlighted sentence are computed by methods of the mention, the
    // other entries are its stored fields. Giving both lets a table check the derived offsets
    // against the stored ones.
    out.push_back(Json{{"value", m.value},
                       {"raw", m.raw},
                       {"sentence", m.sentence},
                       {"sentence_start", m.sentence_start},
                       {"anchor_start", m.anchor_start},
                       {"anchor_end", m.anchor_end},
                       {"local_start", m.local_start()},
                       {"local_end", m.local_end()},
                       {"highlighted_sentence", m.highlighted_sentence()}});
  }
  return out;
});

ProbeRegistration enumerate_anchors("enumerate_anchors", [](const Json& args, ProbeContext&) {
  Json out = Json::array();
  // The shorter form of the same reading: a list of value, raw text and sentence for an anchor,
  // without the offsets that enumerate_anchor_mentions reports.
  for (const auto& t : readings::enumerate_anchors(view(engine_probe::arg_opt_string(args, "user_text"))))
    out.push_back(Json::array({t.value, t.raw, t.sentence}));
  return out;
});

ProbeRegistration num("_num", [](const Json& args, ProbeContext&) {
  // The argument may be null, and a text that gives no number answers null.
  return or_null(readings::_num(view(engine_probe::arg_opt_string(args, "s"))));
});

ProbeRegistration information_density("information_density", [](const Json& args, ProbeContext&) {
  const auto v = ex::information_density(engine_probe::arg_string(args, "sentence"));
  // Score and band are reported together with the reasons, so a failing table row shows what led
  // to the score.
  return Json{{"score", v.score}, {"band", v.band}, {"reasons", v.reasons}};
});

ProbeRegistration should_run_micro("should_run_micro", [](const Json& args, ProbeContext&) {
  // An absent threshold means 3. A given one is read as a 64-bit integer and narrowed to int, so
  // table values should stay within int's range.
  const int threshold = args.contains("threshold") ? static_cast<int>(engine_probe::arg_int(args, "threshold")) : 3;
  return Json(ex::should_run_micro(engine_probe::arg_string(args, "sentence"), threshold));
});

// --- claim disposition ---------------------------------------------------------------

ProbeRegistration claim_disposition("claim_disposition", [](const Json& args, ProbeContext&) {
  // Null text is passed on as nullopt, so the function's handling of a missing text can be tried
  // as well as its handling of "".
  return Json(cert::claim_disposition(view(engine_probe::arg_opt_string(args, "text"))));
});

ProbeRegistration anchor_clause("anchor_clause", [](const Json& args, ProbeContext&) {
  // The two offsets have no default here, while the sentence may be null.
  return Json(cert::anchor_clause(view(engine_probe::arg_opt_string(args, "sentence")),
                                  engine_probe::arg_int(args, "anchor_start"), engine_probe::arg_int(args, "anchor_end")));
});

// --- answer record -------------------------------------------------------------------

ProbeRegistration ops("OPS", [](const Json&, ProbeContext&) {
  Json out = Json::array();
  // Names are copied into strings and listed in the engine's own order, so reordering OPS changes
  // this answer although is_op would not notice.
  for (const auto op : fl::OPS) out.push_back(std::string(op));
  return out;
});

ProbeRegistration is_op("is_op", [](const Json& args, ProbeContext&) {
  return Json(fl::is_op(engine_probe::arg_string(args, "name")));
});

// --- refusal codes ---------------------------------------------------------------------

nlohmann::json plain(const Json& args, const char* name) {
  // Gives refusal functions a code argument of any JSON type. Absent and null both arrive as a
  // JSON null. As args is const, the presence test has to guard the index, which may not be used
  // on a missing key.
  return args.contains(name) ? nlohmann::json(args[name]) : nlohmann::json();
}

ProbeRegistration refusal_codes("refusal_codes", [](const Json&, ProbeContext&) {
  Json out = Json::array();
  // Lists the whole code table in one answer, so adding, renaming or re-classing a code shows up
  // as a difference. The remedy takes two steps: the code is mapped to its remedy class, and the
  // class to its text.
  for (const auto code : fl::all_refusal_codes()) {
    out.push_back(Json{{"name", fl::refusal_code_name(code)},
                       {"value", fl::refusal_code_value(code)},
                       {"prefix", fl::code_prefix(code)},
                       {"remedy", fl::remedy_class_value(fl::remedy_for(code))},
                       {"product", fl::is_product_code(code)}});
  }
  return out;
});

ProbeRegistration coerce_refusal_code("coerce_refusal_code", [](const Json& args, ProbeContext&) {
  // Takes the raw JSON value, so non-text input can be tried. A value that matches no code answers
  // null and not an error; a match answers the code's text value.
  const auto code = fl::coerce_refusal_code(plain(args, "value"));
  return code ? Json(fl::refusal_code_value(*code)) : Json(nullptr);
});

ProbeRegistration remedy_for("remedy_for", [](const Json& args, ProbeContext&) {
  // Here the code is given as text, where the refusal_codes listing passes the enum value. The
  // lookup runs in guarded, so a typed error for the given text is answered by its kind.
  return guarded([&] { return Json(fl::remedy_class_value(fl::remedy_for(engine_probe::arg_string(args, "code")))); });
});

ProbeRegistration format_reason("format_reason", [](const Json& args, ProbeContext&) {
  return guarded([&] {
    // The code must be text, but the detail may be null, which is passed on as nullopt and so
    // stays distinct from an empty detail.
    return Json(fl::format_reason(engine_probe::arg_string(args, "code"), view(engine_probe::arg_opt_string(args, "detail"))));
  });
});

ProbeRegistration make_abstain_fields("make_abstain_fields", [](const Json& args, ProbeContext&) {
  // Unlike format_reason, the code may be any JSON value and the call is not guarded, so an
  // exception from it reaches the caller unchanged.
  return Json(fl::make_abstain_fields(plain(args, "code"), view(engine_probe::arg_opt_string(args, "detail"))));
});

ProbeRegistration assert_valid_certified_refusal("assert_valid_certified_refusal", [](const Json& args, ProbeContext&) {
  return guarded([&] {
    // On success the answer is the text value of the code that the assertion returned; a typed
    // failure becomes an error object. allow_control_other is false unless the table sets it, so
    // the stricter form is the default.
    return Json(fl::refusal_code_value(fl::assert_valid_certified_refusal(
        plain(args, "code"), engine_probe::arg_bool(args, "allow_control_other", false))));
  });
});

// Both pair-returning refusal functions use this, so classify_refusal_reason and
// resolve_and_assert can be compared place by place.
Json pair_json(const std::pair<std::string, std::string>& p) { return Json::array({p.first, p.second}); }

ProbeRegistration classify_refusal_reason("classify_refusal_reason", [](const Json& args, ProbeContext&) {
  // The raw reason, the explicit code and the item class may all be left out, so the order in
  // which the function prefers them can be tried one by one.
  return pair_json(fl::classify_refusal_reason(view(engine_probe::arg_opt_string(args, "raw")),
                                               plain(args, "explicit_code"),
                                               view(engine_probe::arg_opt_string(args, "item_class"))));
});

ProbeRegistration resolve_and_assert("resolve_and_assert", [](const Json& args, ProbeContext&) {
  return guarded([&] {
    // Takes the inputs of classify_refusal_reason, with the raw text named "reason" here, plus two
    // switches that are false by default. It runs in guarded, because the assertion may end in a
    // typed error where plain classification answers a pair.
    return pair_json(fl::resolve_and_assert(view(engine_probe::arg_opt_string(args, "reason")),
                                            plain(args, "explicit_code"),
                                            view(engine_probe::arg_opt_string(args, "item_class")),
                                            engine_probe::arg_bool(args, "fail_closed", false),
                                            engine_probe::arg_bool(args, "allow_control_other", false)));
  });
});

ProbeRegistration hot_path_classify_route_reason("hot_path_classify_route_reason", [](const Json& args, ProbeContext&) {
  return guarded([&] {
    // Takes the same switches and defaults as resolve_and_assert but no item class, and answers
    // one value instead of a pair.
    return Json(fl::hot_path_classify_route_reason(view(engine_probe::arg_opt_string(args, "reason")),
                                                   plain(args, "explicit_code"),
                                                   engine_probe::arg_bool(args, "fail_closed", false),
                                                   engine_probe::arg_bool(args, "allow_control_other", false)));
  });
});

ProbeRegistration build_coverage_map("build_coverage_map", [](const Json& args, ProbeContext&) {
  const Json& rows = engine_probe::arg_value(args, "abstentions");
  // Without this check the loop below would still run on other JSON types: an object such as {"a":
  // 1} would be read as the one record 1, and a single number as a list of itself.
  if (!rows.is_array()) throw engine_probe::BadArgument("argument abstentions must be an array");
  std::vector<nlohmann::json> records;
  // Records are converted to plain nlohmann::json without a look at their content, so incomplete
  // or odd records reach the coverage map as given.
  for (const auto& r : rows) records.emplace_back(r);
  fl::CoverageKeys keys;
  // Pairs an argument name with the address of the matching member of `keys`, so writing through
  // `field` changes `keys` itself. For example, giving just id_key replaces that member and leaves
  // the other four at the defaults of CoverageKeys. The loop has to finish before the map is built
  // from `keys`.
  for (auto [name, field] : {std::pair{"reason_key", &keys.reason_key}, std::pair{"id_key", &keys.id_key},
                             std::pair{"source_key", &keys.source_key}, std::pair{"code_key", &keys.code_key},
                             std::pair{"class_key", &keys.class_key}})
    if (args.contains(name)) *field = engine_probe::arg_string(args, name);
  const auto map = fl::build_coverage_map(records, keys);
  // Three forms of the same map: the dictionary shows what differs, while the canonical text and
  // the hash let a table pin the exact serialisation.
  return Json{{"map", map.to_dict()}, {"text", map.canonical_text()}, {"hash", map.canonical_hash()}};
});

}  // namespace
