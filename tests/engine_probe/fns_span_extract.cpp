// The span-copy extractor: its span tests and offsets, the mention checks,
// the reading and union of the model's mention lists, write dates, and the
// session ingest on the database of --db with the model of --model or
// --ollama. The ingest answers the report's fields; a scope error answers
// {"error": "TenantScopeError", ...}, the strict census
// {"error": "CensusIncompleteError", ...}.
//
// _valid_mention answers [valid, mention as left by the check].
// ingest_session_span_copy takes every argument of the operation by name:
// "raw_text", "t_occurred" (required), "t_ingested", "min_verified_ratio",
// "vectors" (the registry's embedding: text -> list of reals, or "raise"),
// "run_coref", "soft_optional_spans", "project_id" (absent: "default";
// null: no project).
#include "engine_probe/probe.hpp"

#include "core/sqlite_compat.hpp"
#include "engine/memory/facts/certification/anchor_coverage_index.hpp"
#include "engine/memory/facts/fact_ingest/fact_span_extract.hpp"
#include "engine/memory/facts/fact_ledger/tenant_scope.hpp"

namespace {

using engine_probe::Json;
using engine_probe::ProbeContext;
using engine_probe::ProbeRegistration;
namespace ex = engine::memory::fact_ingest;
namespace reg = engine::memory::entities::entity_registry;

Json offsets_json(const std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>>& o) {
  return Json::array({o.first ? Json(*o.first) : Json(nullptr), o.second ? Json(*o.second) : Json(nullptr)});
}

Json value_or_missing(const Json& a, const std::string& name) {
  const auto it = a.find(name);
  return it == a.end() ? Json(nullptr) : *it;
}

reg::RegistryEmbedFn vectors_fn(const Json& args) {
  const auto it = args.find("vectors");
  if (it == args.end() || it->is_null()) return nullptr;
  if (!it->is_object()) throw engine_probe::BadArgument("argument vectors must be an object");
  const Json vectors = *it;
  return [vectors](const std::string& text) -> std::optional<std::vector<double>> {
    const auto v = vectors.find(text);
    if (v == vectors.end() || v->is_null()) return std::nullopt;
    if (v->is_string()) throw std::runtime_error("embedding failed for " + text);
    return v->get<std::vector<double>>();
  };
}

ProbeRegistration r_in("span_in_text", [](const Json& a, ProbeContext&) {
  return Json(ex::span_in_text(engine_probe::arg_opt_string(a, "span"), engine_probe::arg_string(a, "text")));
});

ProbeRegistration r_find("find_span_offsets", [](const Json& a, ProbeContext&) {
  return offsets_json(ex::find_span_offsets(engine_probe::arg_opt_string(a, "span"), engine_probe::arg_string(a, "text")));
});

ProbeRegistration r_content("span_offsets_in_content", [](const Json& a, ProbeContext&) {
  return offsets_json(
      ex::span_offsets_in_content(engine_probe::arg_opt_string(a, "span"), engine_probe::arg_string(a, "content")));
});

ProbeRegistration r_valid("_valid_mention", [](const Json& a, ProbeContext&) {
  Json m = value_or_missing(a, "m");
  const bool ok = ex::_valid_mention(m, engine_probe::arg_string(a, "session"),
                                     engine_probe::arg_bool(a, "soft_optional_spans", true));
  return Json::array({ok, m});
});

ProbeRegistration r_coerce("_coerce_mentions", [](const Json& a, ProbeContext&) {
  return Json(ex::_coerce_mentions(value_or_missing(a, "raw")));
});

ProbeRegistration r_union("_union_mentions", [](const Json& a, ProbeContext&) {
  return Json(ex::_union_mentions(value_or_missing(a, "a"), value_or_missing(a, "b")));
});

ProbeRegistration r_date("resolve_write_date", [](const Json& a, ProbeContext&) {
  const auto d = ex::resolve_write_date(engine_probe::arg_opt_string(a, "date_span"),
                                        engine_probe::arg_string(a, "session_anchor"));
  return d ? Json(*d) : Json(nullptr);
});

ProbeRegistration r_ingest("ingest_session_span_copy", [](const Json& a, ProbeContext& ctx) {
  std::optional<std::string> project = "default";
  if (a.contains("project_id")) project = engine_probe::arg_opt_string(a, "project_id");
  const auto t_ingested = engine_probe::arg_opt_string(a, "t_ingested");
  const double ratio = a.contains("min_verified_ratio") ? engine_probe::arg_number(a, "min_verified_ratio") : 0.5;
  const std::string raw = engine_probe::arg_string(a, "raw_text");
  const std::string occurred = engine_probe::arg_string(a, "t_occurred");
  const auto embed = vectors_fn(a);
  const bool coref = engine_probe::arg_bool(a, "run_coref", true);
  const bool soft = engine_probe::arg_bool(a, "soft_optional_spans", true);
  try {
    return ex::ingest_session_span_copy(ctx.db(), raw, occurred, ctx.model(),
                                        t_ingested ? std::optional<std::string_view>(*t_ingested) : std::nullopt,
                                        ratio, embed, coref, soft,
                                        project ? std::optional<std::string_view>(*project) : std::nullopt)
        .to_json();
  } catch (const engine::memory::fact_ledger::TenantScopeError& e) {
    return Json{{"error", "TenantScopeError"}, {"message", e.what()}};
  } catch (const engine::memory::certification::CensusIncompleteError& e) {
    return Json{{"error", "CensusIncompleteError"}, {"message", e.what()}};
  }
});

}  // namespace
