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
#include <memory>

#include "engine_probe/probe.hpp"
#include "core/sqlite_compat.hpp"
#include "common/pytext.hpp"
#include "engine/errors.hpp"
#include "engine/memory/facts/entities/ontology_counting.hpp"
#include "engine/memory/facts/certification/extraction_repair.hpp"
#include "engine/memory/facts/entities/entity_registry.hpp"
#include "engine/memory/facts/entities/entity_resolution.hpp"
#include "engine/memory/facts/entities/external_membership.hpp"
#include "engine/memory/facts/fact_ledger/tenant_scope.hpp"
#include "engine/memory/base/readings/lexical_features.hpp"
#include "engine/memory/plans/plan_executor/plan_executor.hpp"

namespace {

using engine_probe::Json;
using engine_probe::ProbeContext;
using engine_probe::ProbeRegistration;
namespace reg = engine::memory::entities::entity_registry;
namespace er = engine::memory::entities::entity_resolution;
namespace ae = engine::memory::entities;
namespace em = engine::memory::entities::external_membership;

/// Maps the engine's value errors to their kind.
Json typed(const std::function<Json()>& fn) {
  try {
    // fn runs inside the try, so any argument reading it does is covered too. Exception types
    // other than the two below pass through to the caller.
    return fn();
  } catch (const engine::memory::fact_ledger::TenantScopeError& e) {
    // This handler stands before the ValueError one so that a tenant error is reported under its
    // own name even where it also counts as a value error.
    return Json{{"error", "TenantScopeError"}, {"message", e.what()}};
  } catch (const engine::ValueError& e) {
    return Json{{"error", "ValueError"}, {"message", e.what()}};
  }
}

// Keeps the JSON type of the argument as the SQL type: 3 becomes an integer, 3.0 a real and "3"
// text. A missing or null argument gives a default Value, and a boolean, list or object throws
// BadArgument.
core::Value sql_value(const Json& args, const std::string& name) {
  const auto it = args.find(name);
  if (it == args.end() || it->is_null()) return {};
  // Tested before is_number, which is also true for integers and would turn them into reals.
  if (it->is_number_integer()) return core::Value(it->get<std::int64_t>());
  if (it->is_number()) return core::Value(it->get<double>());
  if (it->is_string()) return core::Value(it->get<std::string>());
  throw engine_probe::BadArgument("argument " + name + " must be a number, text or null");
}

// --- registry ----------------------------------------------------------------

ProbeRegistration r_grow("grow_registry", [](const Json& a, ProbeContext& ctx) {
  // Without "vectors" an empty function is passed, which differs from a map that merely lacks a
  // text: in the latter case the function exists and returns no vector.
  return Json(reg::grow_registry(ctx.db(), engine_probe::arg_string(a, "session_id"), engine_probe::arg_vectors(a)));
});

// --- collision signatures ---------------------------------------------------

ProbeRegistration r_sig("collision_signature", [](const Json& a, ProbeContext&) {
  return typed([&] {
    const auto sig = er::collision_signature(
        engine_probe::arg_opt_string(a, "event_type"), engine_probe::arg_opt_string(a, "day"),
        sql_value(a, "value_num"), engine_probe::arg_opt_string(a, "unit"), engine_probe::arg_opt_string(a, "entity"),
        engine_probe::arg_opt_string(a, "predicate"));
    // No signature is answered as null, while a value error gives the error object from typed().
    return sig ? Json(*sig) : Json(nullptr);
  });
});

ProbeRegistration r_clusters("assign_event_clusters", [](const Json&, ProbeContext& ctx) {
  return Json(er::assign_event_clusters(ctx.db()));
});

ProbeRegistration r_signal("discourse_signal", [](const Json& a, ProbeContext&) {
  return Json(engine::memory::readings::discourse_signal(engine_probe::arg_opt_string(a, "text")));
});

// --- aliases and merges ------------------------------------------------------

ProbeRegistration r_harvest("harvest_witnessed_aliases", [](const Json& a, ProbeContext& ctx) {
  return Json(er::harvest_witnessed_aliases(ctx.db(), engine_probe::arg_opt_string(a, "session_id")));
});

ProbeRegistration r_groups("alias_groups", [](const Json& a, ProbeContext& ctx) {
  // A missing min_shared means 1; a key that is present must hold an integer.
  const auto it = a.find("min_shared");
  // Started as an object so that a ledger without groups answers {}.
  Json out = Json::object();
  for (const auto& [entity, label] :
       er::alias_groups(ctx.db(), it == a.end() ? 1 : engine_probe::arg_int(a, "min_shared")))
    out[entity] = label;
  return out;
});

Json proposal_json(const er::MergeProposal& p) {
  // cluster_id is written even when unset, as null, so every proposal has the same keys.
  return Json{{"keep", p.keep},
              {"drop", p.drop},
              {"witness", p.witness},
              {"method", p.method},
              {"cluster_id", p.cluster_id ? Json(*p.cluster_id) : Json(nullptr)}};
}

Json proposals_json(const std::vector<er::MergeProposal>& proposals) {
  Json out = Json::array();
  for (const auto& p : proposals) out.push_back(proposal_json(p));
  return out;
}

// Accepts the shape proposal_json writes, so the answer of propose_merges can be passed straight
// to simulate_impact or apply_merges. An empty list is valid.
std::vector<er::MergeProposal> proposals_arg(const Json& args) {
  const Json& list = engine_probe::arg_value(args, "proposals");
  if (!list.is_array()) throw engine_probe::BadArgument("argument proposals must be a list");
  std::vector<er::MergeProposal> out;
  for (const auto& p : list) {
    if (!p.is_object()) throw engine_probe::BadArgument("each proposal must be an object");
    // Keep, drop and witness are set by position and are the required part of a proposal. Swapping
    // the first two would reverse which entity survives.
    er::MergeProposal m{engine_probe::arg_int(p, "keep"), engine_probe::arg_int(p, "drop"),
                        engine_probe::arg_string(p, "witness")};
    // If no method is given, the default of MergeProposal stays.
    if (auto method = engine_probe::arg_opt_string(p, "method")) m.method = *method;
    m.cluster_id = engine_probe::arg_opt_string(p, "cluster_id");
    out.push_back(std::move(m));
  }
  return out;
}

ProbeRegistration r_propose("propose_merges", [](const Json&, ProbeContext& ctx) {
  return proposals_json(er::propose_merges(ctx.db()));
});

ProbeRegistration r_impact("simulate_impact", [](const Json& a, ProbeContext& ctx) {
  const auto report = er::simulate_impact(ctx.db(), proposals_arg(a));
  Json deltas = Json::object();
  // Each pair becomes a two-element list in its stored order, first then second.
  for (const auto& [key, counts] : report.group_deltas) deltas[key] = Json{counts.first, counts.second};
  return Json{{"proposals", proposals_json(report.proposals)}, {"group_deltas", deltas}};
});

ProbeRegistration r_apply("apply_merges", [](const Json& a, ProbeContext& ctx) {
  // Wrapped in typed(), unlike the simulation above, so a refused merge is answered by kind and
  // message.
  return typed([&] { return Json(er::apply_merges(ctx.db(), proposals_arg(a))); });
});

ProbeRegistration r_sensitivity("merge_sensitivity", [](const Json& a, ProbeContext& ctx) {
  const Json& plan = engine_probe::arg_value(a, "plan");
  if (!plan.is_object()) throw engine_probe::BadArgument("argument plan must be an object");
  const auto ids = engine_probe::arg_value(a, "support_ids").get<std::vector<std::int64_t>>();
  // Unless answers are scripted, the comparison runs the real plan executor.
  er::PlanExecutor executor = engine::memory::plan_executor::execute_plan;
  // The counter is shared because std::function copies its callable. A counter held by value would
  // count separately in each copy, and the total reported at the end would stay 0.
  auto runs = std::make_shared<std::int64_t>(0);
  const bool scripted = a.contains("answers");
  if (const auto it = a.find("answers"); it != a.end()) {
    // Copied so that the lambda owns its answers and does not depend on the lifetime of the
    // arguments.
    const Json answers = *it;
    executor = [answers, runs](core::Connection&, const Json&) {
      // Answers are handed out by call order; connection and plan are ignored. With ["4", null]
      // the first run answers "4" and the second has no answer, while a third would make at()
      // throw. The counter moves on before the lookup.
      const Json& answer = answers.at(static_cast<std::size_t>((*runs)++));
      // Only the answer field is set; the others keep their defaults. A JSON null becomes an
      // absent answer, which differs from an empty text.
      return engine::memory::fact_ledger::LedgerAnswer{
          .answer = answer.is_null() ? std::nullopt : std::optional<std::string>(answer.get<std::string>())};
    };
  }
  const auto r = er::merge_sensitivity(ctx.db(), plan, ids, executor);
  const auto text = [](const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); };
  // executor_runs is null with the real executor, because only the scripted one counts its calls;
  // a 0 there would wrongly read as no runs.
  return Json{{"invariant", r.invariant},
              {"baseline_answer", text(r.baseline_answer)},
              {"merged_answer", text(r.merged_answer)},
              {"proposals", proposals_json(r.proposals)},
              {"executor_runs", scripted ? Json(*runs) : Json(nullptr)}};
});

// --- semantic types ---------------------------------------------------------

Json text_set(const std::set<std::string>& items) { return Json(std::vector<std::string>(items.begin(), items.end())); }

// The list is checked here so that a single text is refused instead of being taken as a list of
// one.
std::vector<std::string> texts_arg(const Json& args, const std::string& name) {
  const Json& list = engine_probe::arg_value(args, name);
  if (!list.is_array()) throw engine_probe::BadArgument("argument " + name + " must be a list of texts");
  return list.get<std::vector<std::string>>();
}

// Absence and null mean different things here: without the key the project is "default", while a
// key that is present is read as an optional text, so null can ask for no project.
std::optional<std::string> project_arg(const Json& args) {
  const auto it = args.find("project_id");
  if (it == args.end()) return "default";
  return engine_probe::arg_opt_string(args, "project_id");
}

ProbeRegistration r_closure("type_closure", [](const Json& a, ProbeContext&) {
  // The closure is a std::set, so the answer is sorted and free of duplicates whatever order the
  // types were found in.
  return typed([&] { return text_set(ae::type_closure(engine_probe::arg_string(a, "semantic_type"))); });
});

// A numeric text confidence is read as a number ("0.4"); other text is a
// conversion error.
ProbeRegistration r_register_type("register_entity_type", [](const Json& a, ProbeContext& ctx) {
  return typed([&] {
    // Full confidence applies when the argument is missing.
    double confidence = 1.0;
    if (const auto it = a.find("confidence"); it != a.end()) {
      if (it->is_string()) {
        // The text "0.4" registers with 0.4, while "high" fails to parse. The ValueError is thrown
        // inside typed(), so it is answered like one raised by the engine, and before anything is
        // registered.
        const auto parsed = common::parse_float(it->get<std::string>());
        if (!parsed) throw engine::ValueError("could not convert string to float: " + common::py_repr(it->get<std::string>()));
        confidence = *parsed;
      } else {
        confidence = engine_probe::arg_number(a, "confidence");
      }
    }
    // The source falls back to "external" when the request names none.
    const auto source = engine_probe::arg_opt_string(a, "source").value_or("external");
    ae::register_entity_type(ctx.db(), engine_probe::arg_opt_string(a, "entity"),
                             engine_probe::arg_string(a, "semantic_type"), source, confidence, project_arg(a));
    // Success is a bare null, easy to tell from the error object.
    return Json(nullptr);
  });
});

ProbeRegistration r_refresh_types("refresh_ledger_types", [](const Json&, ProbeContext& ctx) {
  return Json(ae::refresh_ledger_types(ctx.db()));
});

ProbeRegistration r_types("semantic_types", [](const Json& a, ProbeContext& ctx) {
  // The project rule of project_arg applies here too: leaving project_id out looks only under
  // "default", not across projects.
  return typed([&] { return text_set(ae::semantic_types(ctx.db(), texts_arg(a, "entities"), project_arg(a))); });
});

ProbeRegistration r_dispatch("dispatch_count_type", [](const Json& a, ProbeContext& ctx) {
  return typed([&] {
    // Used as the fallback handed to the dispatcher; "events" stands in when the request gives
    // none.
    const auto fallback = engine_probe::arg_opt_string(a, "fallback").value_or("events");
    const auto [kind, label] = ae::dispatch_count_type(ctx.db(), texts_arg(a, "entities"), fallback, project_arg(a));
    // The answer is the list [kind, label], in that order.
    return Json{kind, label};
  });
});

// --- memberships ---------------------------------------------------------------

ProbeRegistration r_member("register_external_membership", [](const Json& a, ProbeContext& ctx) {
  return typed([&] {
    // All six fields are read as optional, so a missing one reaches the engine as an absent value.
    // The engine's own checks then decide, and their value errors are answered through typed().
    const auto text = [&](const char* name) { return engine_probe::arg_opt_string(a, name); };
    em::register_external_membership(ctx.db(), text("lexicon_id"), text("version"), text("source_ref"),
                                     text("category"), text("member"), text("semantic_type"));
    return Json(nullptr);
  });
});

ProbeRegistration r_resolve("resolve_external_members", [](const Json& a, ProbeContext& ctx) {
  return Json(em::resolve_external_members(ctx.db(), engine_probe::arg_opt_string(a, "category")));
});

ProbeRegistration r_evidence("membership_evidence", [](const Json& a, ProbeContext& ctx) {
  // No matching evidence is answered as [], since out starts as an array.
  Json out = Json::array();
  for (const auto& e : em::membership_evidence(ctx.db(), engine_probe::arg_opt_string(a, "category"),
                                               engine_probe::arg_opt_string(a, "member")))
    out.push_back(Json{{"lexicon_id", e.lexicon_id}, {"version", e.version}, {"source_ref", e.source_ref}});
  return out;
});

// --- entity-surface and aspect repairs ---------------------------------------

ProbeRegistration r_surfaces("repair_entity_surfaces", [](const Json&, ProbeContext& ctx) {
  // Works on the whole database given by --db and takes no arguments. Errors are not translated,
  // so they go to the caller.
  return Json(engine::memory::certification::repair_entity_surfaces(ctx.db()));
});

ProbeRegistration r_aspects("repair_aspects", [](const Json&, ProbeContext& ctx) {
  return Json(engine::memory::certification::repair_aspects(ctx.db()));
});

}  // namespace

namespace engine_probe {

// Used by grow_registry above its definition, so it is declared in a header and must be defined in
// engine_probe itself. Inside the unnamed namespace it would be a different function.
std::function<std::optional<std::vector<double>>(const std::string&)> arg_vectors(const Json& args) {
  const auto it = args.find("vectors");
  // A missing or null map gives an empty std::function; calling that would throw
  // std::bad_function_call, so a user has to test it first.
  if (it == args.end() || it->is_null()) return nullptr;
  if (!it->is_object()) throw engine_probe::BadArgument("argument vectors must be an object");
  // The map is copied and then captured by value, because the returned function may outlive the
  // arguments it was built from.
  const Json vectors = *it;
  return [vectors](const std::string& text) -> std::optional<std::vector<double>> {
    const auto v = vectors.find(text);
    // A null entry counts as no embedding, the same as a text that is not listed.
    if (v == vectors.end() || v->is_null()) return std::nullopt;
    // Any text value triggers the failure, not just "raise". The error is thrown when that text is
    // embedded and not while the map is read, so texts embedded earlier still succeed.
    if (v->is_string()) throw std::runtime_error("embedding failed for " + text);
    // Integers in the list are converted, so [1, 0] gives 1.0 and 0.0.
    return v->get<std::vector<double>>();
  };
}

}  // namespace engine_probe
