/*
 * Turns a plan into one answer. The op and the project scope are checked first; then BALANCE and
 * ROLLUP go to the state-delta reader, AVG re-enters execute_plan as a SUM, and FREQ does its own
 * select. The other operations share one PlanCall, and pull_support has to run on it before
 * EXISTS, the recovery step or a branch looks at its rows. Branches come last because they rely on
 * recovery having left at least one row.
 */
#include "engine/memory/plans/plan_executor/plan_executor.hpp"

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "common/regex.hpp"
#include "engine/errors.hpp"
#include "engine/memory/facts/fact_ledger/tenant_scope.hpp"
#include "engine/memory/plans/ledger_read/state_deltas.hpp"
#include "engine/memory/plans/plan_executor/plan_asof.hpp"
#include "engine/memory/plans/plan_executor/plan_count.hpp"
#include "engine/memory/plans/plan_executor/plan_diff.hpp"
#include "engine/memory/plans/plan_executor/plan_duration.hpp"
#include "engine/memory/plans/plan_executor/plan_freq.hpp"
#include "engine/memory/plans/plan_executor/plan_recovery.hpp"
#include "engine/memory/plans/plan_executor/plan_sum.hpp"
#include "engine/memory/plans/plan_executor/plan_when.hpp"

namespace engine::memory::plan_executor {

using fact_ledger::LedgerAnswer;
using fact_ledger::is_op;
using fact_ledger::require_project_id;

namespace {

using Json = nlohmann::ordered_json;
using ledger_read::OneOrMany;

// An absent or unset op becomes empty text and is left to is_op in execute_plan; a set op that is
// not text throws. Upper-casing lets "sum" match the upper-case names compared later.
std::string read_op(const Json& plan) {
  const auto it = plan.find("op");
  if (it == plan.end() || !common::is_set(*it)) return "";
  if (!it->is_string()) throw TypeError("plan op must be text, not " + text_of(*it));
  return common::upper(it->get<std::string>());
}

// Expects op already upper-cased. Only a single type is widened for SUM: "payment" becomes both
// spending types, while the array ["payment"] stays as given.
OneOrMany read_event_type(const Json& plan, std::string_view op) {
  const auto it = plan.find("event_type");
  if (it == plan.end() || !common::is_set(*it)) return std::monostate{};
  if (it->is_array()) {
    std::vector<std::string> many;
    for (const auto& v : *it) many.push_back(text_of(v));
    return many;
  }
  std::string one = text_of(*it);
  // A payment and a purchase are the same spending to a total.
  if (op == "SUM" && (one == "payment" || one == "purchase")) return std::vector<std::string>{"payment", "purchase"};
  return one;
}

// Reached when is_op accepts an operation that neither execute_plan nor execute_branch handles.
LedgerAnswer unreachable() { return LedgerAnswer{std::nullopt, "unreachable"}; }

// The branch of an operation that answers from the support rows (never
// empty here), or none for an operation without one.
std::optional<LedgerAnswer> execute_branch(PlanCall& call) {
  const std::string& op = call.op;
  if (op == "COUNT") return _execute_count(call);
  if (op == "SUM") return _execute_sum(call);
  if (op == "WHEN") return _execute_when(call);
  if (op == "ORDINAL") return _execute_ordinal(call);
  if (op == "AGO") return _execute_ago(call);
  if (op == "DURATION") return _execute_duration(call);
  if (op == "DELTA_AROUND") return _execute_delta_around(call);
  if (op == "ASOF") return _execute_asof(call);
  return std::nullopt;
}

const common::Regex& amount_re() {
  static const common::Regex re(R"(-?\d[\d,]*(?:\.\d+)?)");
  return re;
}

// AVG: the plan run as SUM on a copy, the total divided by its support. A
// widening or recovery of the inner SUM is the average's too: the mark is
// carried back to the caller's plan, whose certificate reads it.
LedgerAnswer execute_avg(core::Connection& conn, const PlanRef& plan) {
  // The nested run marks and reads this copy, so the caller's plan keeps its own op.
  Json copy = plan.get();
  copy["op"] = "SUM";
  LedgerAnswer out = avg_of_sum(execute_plan(conn, copy));
  if (common::is_set(copy.value("_fuzzy", Json(nullptr)))) plan.mark_fuzzy();
  return out;
}

}  // namespace

LedgerAnswer avg_of_sum(LedgerAnswer sub) {
  if (!sub.answer) return sub;
  // SUM cites its rows after dropping retold facts, so a fact told twice counts once in the total
  // and once in the divisor.
  const std::size_t n = sub.support_ids.size();
  if (n == 0) return abstain("no rows for average", sub.support_ids);
  // Without the commas "$1,200" parses as 1200, which over 3 support ids averages to 400.
  const std::string plain = common::replace_all(*sub.answer, ",", "");
  const auto m = amount_re().search(plain);
  const auto total = m ? common::parse_float(m->str()) : std::nullopt;
  if (!total) return abstain("unparseable sum for average", sub.support_ids);
  const std::string matched(m->str());
  const double v = *total / static_cast<double>(n);
  const bool dollars = sub.answer->starts_with("$");
  std::string tail;
  if (!dollars) {
    const auto at = sub.answer->rfind(matched);
    if (at != std::string::npos) tail = sub.answer->substr(at + matched.size());
  }
  return LedgerAnswer{(dollars ? "$" : "") + number_text(v) + tail, std::nullopt, std::move(sub.support_ids),
                      sub.support_score};
}

LedgerAnswer execute_plan(core::Connection& conn, PlanRef plan) {
  const Json& p = plan.get();
  const std::string op = read_op(p);
  if (!is_op(op)) return LedgerAnswer{std::nullopt, "unknown op " + common::py_repr(op)};

  std::optional<std::string> pid;
  if (const auto it = p.find("project_id"); it != p.end() && !it->is_null()) {
    // A refused scope becomes an abstention here instead of an exception, and no rows are read for
    // it.
    try {
      pid = require_project_id(text_of(*it));
    } catch (const std::exception& e) {
      return LedgerAnswer{std::nullopt, std::string("tenant-scope: ") + e.what()};
    }
  }
  // These two paths receive the plan and not pid, so for them the check above serves only to
  // refuse a bad scope early; the nested SUM of AVG checks it again.
  if (op == "BALANCE" || op == "ROLLUP") return ledger_read::_execute_state_delta_plan(conn, p);
  if (op == "AVG") return execute_avg(conn, plan);

  PlanCall call{.conn = conn,
                .plan = plan,
                .op = op,
                .pid = std::move(pid),
                .ent = set_text(p, "entity").value_or(""),
                .etype = read_event_type(p, op),
                .t0 = set_text(p, "t0"),
                .t1 = set_text(p, "t1"),
                .eset = read_list(p, "entity_set"),
                .incl_planned = common::is_set(p.value("include_planned", Json(nullptr)))};

  // FREQ reads the habitual rows itself and never takes the shared pull.
  if (op == "FREQ") return _execute_freq(call);

  call.pull_support();
  // Having no rows is itself a result for EXISTS, so it is answered before recovery could replace
  // the rows or abstain with "empty support set".
  if (op == "EXISTS") return _execute_exists(call);
  if (op == "DIFF") return _execute_diff(call);
  // Past this line call.rows is not empty, which the branches depend on: WHEN takes rows.back()
  // without a check.
  if (auto empty = recover_support(call)) return *empty;
  if (auto answer = execute_branch(call)) return *answer;
  return unreachable();
}

}  // namespace engine::memory::plan_executor
