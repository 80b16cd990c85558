// Entities over the fact ledger: the cross-session registry, collision
// signatures and merges, witnessed aliases and alias groups, external
// category memberships, the semantic type lattice and the two entity-surface
// repairs. Database functions need --db. An engine value error answers
// {"error": "ValueError" (or "TenantScopeError"), "message": ...}.
//
// grow_registry takes an optional "vectors" map (text -> list of reals, or
// the text "raise" for an embedding that fails); a text missing from it
// embeds to nothing. merge_sensitivity takes "answers", the executor's
// answers in call order (text or null), and reports "executor_runs".
#include <functional>

#include "engine_probe/probe.hpp"
#include "quillmere/sqlite_compat.hpp"
#include "tessary_orvo/errors.hpp"
#include "tessary_orvo/memory/entities/entity_registry.hpp"
#include "tessary_orvo/memory/entities/entity_resolution.hpp"
#include "tessary_orvo/memory/fact_ledger/tenant_scope.hpp"

namespace {

using engine_probe::Json;
using engine_probe::ProbeContext;
using engine_probe::ProbeRegistration;
namespace reg = tessary_orvo::memory::entities::entity_registry;
namespace er = tessary_orvo::memory::entities::entity_resolution;

/// Maps the engine's value errors to their kind.
Json typed(const std::function<Json()>& fn) {
  try {
    return fn();
  } catch (const tessary_orvo::memory::fact_ledger::TenantScopeError& e) {
    return Json{{"error", "TenantScopeError"}, {"message", e.what()}};
  } catch (const tessary_orvo::ValueError& e) {
    return Json{{"error", "ValueError"}, {"message", e.what()}};
  }
}

quillmere::Value sql_value(const Json& args, const std::string& name) {
  const auto it = args.find(name);
  if (it == args.end() || it->is_null()) return {};
  if (it->is_number_integer()) return quillmere::Value(it->get<std::int64_t>());
  if (it->is_number()) return quillmere::Value(it->get<double>());
  if (it->is_string()) return quillmere::Value(it->get<std::string>());
  throw engine_probe::BadArgument("argument " + name + " must be a number, text or null");
}

// --- registry ----------------------------------------------------------------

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

ProbeRegistration r_grow("grow_registry", [](const Json& a, ProbeContext& ctx) {
  return Json(reg::grow_registry(ctx.db(), engine_probe::arg_string(a, "session_id"), vectors_fn(a)));
});

// --- collision signatures ---------------------------------------------------

ProbeRegistration r_sig("collision_signature", [](const Json& a, ProbeContext&) {
  return typed([&] {
    const auto sig = er::collision_signature(
        engine_probe::arg_opt_string(a, "event_type"), engine_probe::arg_opt_string(a, "day"),
        sql_value(a, "value_num"), engine_probe::arg_opt_string(a, "unit"), engine_probe::arg_opt_string(a, "entity"),
        engine_probe::arg_opt_string(a, "predicate"));
    return sig ? Json(*sig) : Json(nullptr);
  });
});

ProbeRegistration r_clusters("assign_event_clusters", [](const Json&, ProbeContext& ctx) {
  return Json(er::assign_event_clusters(ctx.db()));
});

ProbeRegistration r_signal("discourse_signal", [](const Json& a, ProbeContext&) {
  return Json(er::discourse_signal(engine_probe::arg_opt_string(a, "text")));
});

}  // namespace
