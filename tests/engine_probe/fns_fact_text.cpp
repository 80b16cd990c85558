// The fact ledger's text layer: project scope, unit shapes, number words and
// currencies, number anchors, sentence density, claim disposition, the
// answer record and the refusal codes. Typed engine errors answer
// {"error": <kind>, "message": ...}.
#include "engine_probe/probe.hpp"

#include "tessary_orvo/memory/extractors/numeric_normalization.hpp"
#include "tessary_orvo/memory/fact_ledger/tenant_scope.hpp"
#include "tessary_orvo/memory/fact_ledger/unit_shape.hpp"

namespace {

using engine_probe::Json;
using engine_probe::ProbeContext;
using engine_probe::ProbeRegistration;
namespace fl = tessary_orvo::memory::fact_ledger;
namespace ex = tessary_orvo::memory::extractors;

Json typed_error(const char* kind, const std::exception& e) { return Json{{"error", kind}, {"message", e.what()}}; }

// Runs `fn`, answering the engine's typed errors by their kind.
template <class Fn>
Json guarded(Fn&& fn) {
  try {
    return fn();
  } catch (const fl::TenantScopeError& e) {
    return typed_error("TenantScopeError", e);
  }
}

std::optional<std::string_view> view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

Json span_json(const ex::NumberWordSpan& s) { return Json::array({s.value, s.start, s.end}); }

std::int64_t max_words(const Json& args) { return args.contains("max_words") ? engine_probe::arg_int(args, "max_words") : 8; }

// --- project scope -------------------------------------------------------------

ProbeRegistration require_project_id("require_project_id", [](const Json& args, ProbeContext&) {
  const auto id = engine_probe::arg_opt_string(args, "project_id");
  const bool allow_default = engine_probe::arg_bool(args, "allow_default", true);
  return guarded([&] { return Json(fl::require_project_id(view(id), allow_default)); });
});

ProbeRegistration project_predicate("project_predicate", [](const Json& args, ProbeContext&) {
  return guarded([&] {
    if (!args.contains("column")) return Json(fl::project_predicate());
    return Json(fl::project_predicate(view(engine_probe::arg_opt_string(args, "column"))));
  });
});

// --- unit shapes -----------------------------------------------------------------

ProbeRegistration canonical_unit("canonical_unit", [](const Json& args, ProbeContext&) {
  return Json(fl::canonical_unit(view(engine_probe::arg_opt_string(args, "surface"))));
});

ProbeRegistration canonical_optional_unit("canonical_optional_unit", [](const Json& args, ProbeContext&) {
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
  return or_null(ex::parse_number_words(view(engine_probe::arg_opt_string(args, "text"))));
});

ProbeRegistration find_number_words("find_number_words", [](const Json& args, ProbeContext&) {
  const auto span = ex::find_number_words(view(engine_probe::arg_opt_string(args, "text")), max_words(args));
  return span ? span_json(*span) : Json(nullptr);
});

ProbeRegistration iter_number_words("iter_number_words", [](const Json& args, ProbeContext&) {
  Json out = Json::array();
  for (const auto& s : ex::iter_number_words(view(engine_probe::arg_opt_string(args, "text")), max_words(args)))
    out.push_back(span_json(s));
  return out;
});

ProbeRegistration canonical_currency("canonical_currency", [](const Json& args, ProbeContext&) {
  return or_null(ex::canonical_currency(view(engine_probe::arg_opt_string(args, "text"))));
});

}  // namespace
