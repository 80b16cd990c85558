// The plan executor: execute_plan over the ledger of --db. The plan is the
// call's "plan" object, passed as the caller's own map; the result shows
// the answer record, "fuzzy" (the plan's "_fuzzy" slot afterwards, false
// when absent) and the plan as the executor left it.
#include "engine_probe/probe.hpp"

#include "tessary_orvo/memory/fact_ledger/plan_executor.hpp"

namespace {

using engine_probe::Json;
namespace fl = tessary_orvo::memory::fact_ledger;

template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

Json execute_plan(const Json& args, engine_probe::ProbeContext& ctx) {
  Json plan = engine_probe::arg_value(args, "plan");
  if (!plan.is_object()) throw engine_probe::BadArgument("argument plan must be an object");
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
