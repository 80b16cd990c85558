/*
 * Answers a plan with the single snapshot that state_as_of finds for the call's entity, date and
 * project. The project is checked before the lookup, and the row that comes back is read by column
 * position, so the code depends on the column order of that query.
 */
#include "engine/memory/plans/plan_executor/plan_asof.hpp"

#include "common/json_text.hpp"
#include "engine/memory/facts/fact_ledger/state_projection.hpp"
#include "engine/memory/facts/fact_ledger/tenant_scope.hpp"

namespace engine::memory::plan_executor {

using fact_ledger::LedgerAnswer;

LedgerAnswer _execute_asof(const PlanCall& call) {
  const std::string qd = call.slot_text("asof").value_or("");
  if (!call.pid || call.pid->empty()) return abstain("tenant-scope: project_id required for ASOF (fail-closed)");
  // The predicate is used whenever the slot holds a value, an empty text
  // included.
  std::optional<std::string> predicate;
  if (const auto* p = call.slot("predicate"); p && !p->is_null())
    predicate = p->is_string() ? p->get<std::string>() : common::dumps(*p);

  std::optional<core::Row> hist;
  try {
    hist = fact_ledger::state_as_of(call.conn, call.ent, qd, predicate, *call.pid);
  } catch (const fact_ledger::TenantScopeError& e) {
    return abstain(std::string("tenant-scope: ") + e.what());
  }
  // The refusal cites the rows already pulled for the call, as there is no snapshot to point to.
  if (!hist) return abstain("no value valid as of " + qd, call.ids);

  const auto& row = *hist;
  std::optional<std::string> answer;
  // An empty text counts as no text and lets the number in column 1 answer.
  if (row[3].type() == core::Value::Type::text && !row[3].as_text().empty()) answer = row[3].as_text();
  else if (const auto v = row[1].opt_double()) answer = common::float_repr(*v);
  return LedgerAnswer{std::move(answer), std::nullopt, {row[0].as_int()}, call.score};
}

}  // namespace engine::memory::plan_executor
