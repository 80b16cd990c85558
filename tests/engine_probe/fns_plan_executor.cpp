// The plan executor: execute_plan over the ledger of --db. The plan is the
// call's "plan" object, passed as the caller's own map; the result shows
// the answer record, "fuzzy" (the plan's "_fuzzy" slot afterwards, false
// when absent) and the plan as the executor left it.
//
// With "graph", COUNT asks a stand-in instead of the event graph: null
// answers nothing, {"count", "ids", "ledger_ids"} answers that count, and
// {"raise": message} fails with a database error of that message.
//
// The small passes COUNT decides with: "_single_value_sets" and
// "_sole_values" over "per_ent" (an object of entity -> list of values, in
// its key order), "_event_ids_of" over "rows" (lists whose first item is
// the event id), "_long_stems_in_quote" over "p_stems" and "q2", and
// "_content_parts" over "parts".
#include "engine_probe/probe.hpp"

#include "core/sqlite_compat.hpp"
#include "engine/memory/plans/plan_executor/plan_count.hpp"
#include "engine/memory/plans/plan_executor/plan_count_stated.hpp"
#include "engine/memory/plans/plan_executor/plan_executor.hpp"

namespace {

using engine_probe::Json;
namespace fl = engine::memory::fact_ledger;
namespace pe = engine::memory::plan_executor;

template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

pe::GraphCounter graph_stand_in(const Json& g) {
  if (!g.is_null() && !g.is_object()) throw engine_probe::BadArgument("argument graph must be null or an object");
  std::optional<engine::memory::entities::GraphCount> result;
  std::optional<std::string> raise;
  try {
    if (g.is_object() && g.contains("raise")) raise = g.at("raise").get<std::string>();
    else if (g.is_object())
      result = engine::memory::entities::GraphCount{g.at("count").get<std::int64_t>(),
                                                          g.at("ids").get<std::vector<std::int64_t>>(),
                                                          g.at("ledger_ids").get<std::vector<std::int64_t>>()};
  } catch (const nlohmann::json::exception& e) {
    throw engine_probe::BadArgument(std::string("argument graph: ") + e.what());
  }
  return [result, raise](core::Connection&, auto&&...) -> std::optional<engine::memory::entities::GraphCount> {
    if (raise) throw core::OperationalError(*raise);
    return result;
  };
}

Json execute_plan(const Json& args, engine_probe::ProbeContext& ctx) {
  Json plan = engine_probe::arg_value(args, "plan");
  if (!plan.is_object()) throw engine_probe::BadArgument("argument plan must be an object");
  std::optional<pe::ScopedGraphCounter> stand_in;
  if (const auto g = args.find("graph"); g != args.end()) stand_in.emplace(graph_stand_in(*g));
  const fl::LedgerAnswer a = pe::execute_plan(ctx.db(), plan);
  const auto fuzzy = plan.find("_fuzzy");
  return Json{{"answer", or_null(a.answer)},
              {"abstain_reason", or_null(a.abstain_reason)},
              {"support_ids", a.support_ids},
              {"support_score", a.support_score},
              {"recovered", a.recovered},
              {"fuzzy", fuzzy == plan.end() ? Json(false) : *fuzzy},
              {"plan", plan}};
}

const engine_probe::ProbeRegistration r("execute_plan", execute_plan);

// The argument as a JSON value of the wanted type, else a BadArgument.
template <class T>
T typed_arg(const Json& args, const std::string& name) {
  try {
    return engine_probe::arg_value(args, name).get<T>();
  } catch (const nlohmann::json::exception&) {
    throw engine_probe::BadArgument("argument " + name + " has the wrong type");
  }
}

pe::PerEntity per_ent_arg(const Json& args) {
  const Json& v = engine_probe::arg_value(args, "per_ent");
  if (!v.is_object()) throw engine_probe::BadArgument("argument per_ent must be an object");
  pe::PerEntity out;
  for (const auto& [k, values] : v.items()) out[k] = typed_arg<std::vector<double>>(Json{{"v", values}}, "v");
  return out;
}

const engine_probe::ProbeRegistration r_single("_single_value_sets", [](const Json& a, engine_probe::ProbeContext&) {
  return Json(pe::_single_value_sets(per_ent_arg(a)));
});
const engine_probe::ProbeRegistration r_sole("_sole_values", [](const Json& a, engine_probe::ProbeContext&) {
  return Json(pe::_sole_values(per_ent_arg(a)));
});
const engine_probe::ProbeRegistration r_ids("_event_ids_of", [](const Json& a, engine_probe::ProbeContext&) {
  std::vector<engine::memory::ledger_read::LedgerRow> rows;
  for (const auto& r : typed_arg<std::vector<Json>>(a, "rows")) {
    if (!r.is_array() || r.empty() || !r[0].is_number_integer())
      throw engine_probe::BadArgument("argument rows must hold lists starting with an event id");
    rows.push_back({.event_id = r[0].get<std::int64_t>()});
  }
  return Json(pe::_event_ids_of(rows));
});
const engine_probe::ProbeRegistration r_stems("_long_stems_in_quote", [](const Json& a, engine_probe::ProbeContext&) {
  return Json(pe::_long_stems_in_quote(typed_arg<std::set<std::string>>(a, "p_stems"),
                                       typed_arg<std::string>(a, "q2")));
});
const engine_probe::ProbeRegistration r_parts("_content_parts", [](const Json& a, engine_probe::ProbeContext&) {
  return Json(pe::_content_parts(typed_arg<std::vector<std::string>>(a, "parts")));
});

}  // namespace
