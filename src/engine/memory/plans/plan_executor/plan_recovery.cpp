/*
 * Gives WHEN, SUM and COUNT a second read when the pulled rows cannot serve them, then turns a
 * call still without rows into an abstention. The plan is marked fuzzy only after a read that
 * found rows.
 */
#include "engine/memory/plans/plan_executor/plan_recovery.hpp"

#include "engine/memory/plans/ledger_read/quote_recovery.hpp"
#include "engine/memory/plans/plan_executor/plan_sum.hpp"

namespace engine::memory::plan_executor {

using fact_ledger::LedgerAnswer;

std::optional<LedgerAnswer> recover_support(PlanCall& call) {
  const auto project = call.project();
  const auto t0 = call.t0 ? std::optional<std::string_view>(*call.t0) : std::nullopt;
  const auto t1 = call.t1 ? std::optional<std::string_view>(*call.t1) : std::nullopt;
  if (call.op == "WHEN" && call.rows.empty()) {
    call.take_rows(ledger_read::_when_recover_rows(call.conn, call.ent, call.eset, project, t0, t1));
    if (!call.rows.empty()) call.mark_fuzzy();
  } else if (call.op == "SUM" && !_numbers_present(coerce_rows(call.rows))) {
    // When nothing is recovered, rows without numbers stay in the call, so SUM passes the empty
    // check below and abstains in its own branch, citing them.
    if (auto rec = _sum_recover_rows_for(call); !rec.empty()) {
      call.take_rows(std::move(rec));
      call.mark_fuzzy();
    }
  } else if (call.op == "COUNT" && call.rows.empty()) {
    if (auto rec = ledger_read::_count_recover_from_quotes(call.conn, call.ent, t0, t1, project); !rec.empty()) {
      call.take_rows(std::move(rec));
      call.mark_fuzzy();
    }
  }
  if (call.rows.empty()) return abstain("empty support set");
  return std::nullopt;
}

}  // namespace engine::memory::plan_executor
