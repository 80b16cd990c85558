// The plan executor: execute_plan over the ledger of --db. The plan is the
// call's "plan" object, passed as the caller's own map; the result shows
// the answer record, "fuzzy" (the plan's "_fuzzy" slot afterwards, false
// when absent) and the plan as the executor left it.
//
// With "graph", COUNT asks a stand-in instead of the event graph: null
// answers nothing, {"count", "ids", "ledger_ids"} answers that count, and
// {"raise": message} fails with a database error of that message.
#include "engine_probe/probe.hpp"

#include "quillmere/sqlite_compat.hpp"
#include "tessary_orvo/memory/fact_ledger/plan_count.hpp"
#include "tessary_orvo/memory/fact_ledger/plan_executor.hpp"

namespace {

using engine_probe::Json;
namespace fl = tessary_orvo::memory::fact_ledger;

template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

fl::GraphCounter graph_stand_in(const Json& g) {
  if (!g.is_null() && !g.is_object()) throw engine_probe::BadArgument("argument graph must be null or an object");
  std::optional<tessary_orvo::memory::entities::GraphCount> result;
  std::optional<std::string> raise;
  try {
    if (g.is_object() && g.contains("raise")) raise = g.at("raise").get<std::string>();
    else if (g.is_object())
      result = tessary_orvo::memory::entities::GraphCount{g.at("count").get<std::int64_t>(),
                                                          g.at("ids").get<std::vector<std::int64_t>>(),
                                                          g.at("ledger_ids").get<std::vector<std::int64_t>>()};
  } catch (const nlohmann::json::exception& e) {
    throw engine_probe::BadArgument(std::string("argument graph: ") + e.what());
  }
  return [result, raise](quillmere::Connection&, auto&&...) -> std::optional<tessary_orvo::memory::entities::GraphCount> {
    if (raise) throw quillmere::OperationalError(*raise);
    return result;
  };
}

Json execute_plan(const Json& args, engine_probe::ProbeContext& ctx) {
  Json plan = engine_probe::arg_value(args, "plan");
  if (!plan.is_object()) throw engine_probe::BadArgument("argument plan must be an object");
  std::optional<fl::ScopedGraphCounter> stand_in;
  if (const auto g = args.find("graph"); g != args.end()) stand_in.emplace(graph_stand_in(*g));
  const fl::LedgerAnswer a = fl::execute_plan(ctx.db(), plan);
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

}  // namespace
