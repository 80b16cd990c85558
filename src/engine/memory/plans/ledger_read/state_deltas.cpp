/*
 * Computes a balance or a net change by replaying the state rows of one key within one project.
 * The plan's slots are checked first, then read_state_stream fetches the rows once, and the whole
 * stream must be exact and in one unit before anything is added up. Any failed check returns early
 * through abstain, so the arithmetic at the end can rely on at least one row and a single unit.
 */
#include "engine/memory/plans/ledger_read/state_deltas.hpp"

#include <cmath>
#include <cstdio>
#include <set>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "engine/memory/facts/fact_ledger/provenance.hpp"
#include "engine/memory/facts/fact_ledger/state_delta.hpp"
#include "engine/memory/facts/fact_ledger/tenant_scope.hpp"

namespace engine::memory::ledger_read {

namespace {

using fact_ledger::LedgerAnswer;
using Json = nlohmann::ordered_json;

// The plan's value of `key` as text when it is set; an absent, null or
// empty value counts as unset. Non-text values read as their JSON text.
std::string slot(const Json& plan, const char* key) {
  const auto it = plan.find(key);
  if (it == plan.end() || !common::is_set(*it)) return "";
  return it->is_string() ? it->get<std::string>() : common::dumps(*it);
}

LedgerAnswer abstain(std::string reason, std::vector<std::int64_t> support = {}) {
  return LedgerAnswer{std::nullopt, std::move(reason), std::move(support), 0.0, false};
}

std::string number_text(double value) {
  // Infinity equals its own floor, so without the isfinite test it would take the whole-number
  // path.
  if (std::isfinite(value) && value == std::floor(value)) {
    if (value == 0.0) return "0";  // -0.0 too: an integer has no sign of zero
    // The largest double prints as 309 digits, so sign and terminator fit with room to spare.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.0f", value);
    return buf;
  }
  return common::float_repr(common::py_round(value, 2));
}

}  // namespace

LedgerAnswer _execute_state_delta_plan(core::Connection& conn, const Json& plan) {
  const std::string op = common::upper(slot(plan, "op"));
  const bool rollup = op == "ROLLUP";
  std::string project;
  try {
    // Not read through slot(), which would turn an empty text into an unset one; here it reaches
    // require_project_id, which decides on it.
    const auto it = plan.find("project_id");
    std::optional<std::string> given;
    if (it != plan.end() && !it->is_null()) given = it->is_string() ? it->get<std::string>() : common::dumps(*it);
    project = fact_ledger::require_project_id(given);
  } catch (const fact_ledger::TenantScopeError& e) {
    return abstain(std::string("tenant-scope: ") + e.what());
  }
  std::string key = slot(plan, "state_key");
  if (key.empty()) key = slot(plan, "entity");
  key = fact_ledger::_norm_ws(key);
  if (key.empty()) return abstain("state key is required");
  std::string asof = slot(plan, "asof");
  if (asof.empty()) asof = slot(plan, "qdate");
  asof = std::string(common::cp_head(asof, 10));
  // A balance ignores any window in its plan, since a window could leave out the SET row it must
  // start from.
  const std::string t0 = rollup ? slot(plan, "t0") : "";
  const std::string t1 = rollup ? slot(plan, "t1") : "";

  const auto rows = fact_ledger::read_state_stream(conn, key, project, asof, t0, t1);
  if (rows.empty()) return abstain("no state deltas for key");
  std::vector<std::int64_t> all;
  std::set<std::string> units;
  bool exact = true;
  for (const auto& r : rows) {
    all.push_back(r.event_id);
    // An empty unit counts as a unit of its own, so rows in "" and "$" together are refused as
    // mixed.
    units.insert(r.unit);
    exact = exact && (r.precision.empty() || r.precision == "exact");
  }
  // One inexact row refuses the whole stream, even if it precedes the last SET row and would not
  // enter the balance.
  if (!exact) return abstain("state stream contains non-exact delta", all);
  if (units.size() > 1) {
    std::string listed;
    for (const auto& u : units) listed += (listed.empty() ? "" : ", ") + common::py_repr(u);
    return abstain("mixed state units [" + listed + "]", all);
  }
  const std::string& unit = *units.begin();

  double value = 0.0;
  std::vector<std::int64_t> support;
  if (rollup) {
    for (const auto& r : rows) {
      if (r.delta_kind != "delta") continue;
      value += r.amount;
      support.push_back(r.event_id);
    }
    // Tests the rows, not the sum: deltas of 5 and -5 answer "0", while a window holding only SET
    // rows is refused.
    if (support.empty()) return abstain("no delta entries in rollup window", all);
  } else {
    // rows.size() stands for "no SET row found", as no index can equal it.
    std::size_t last_set = rows.size();
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (rows[i].delta_kind == "set") last_set = i;
    if (last_set == rows.size()) return abstain("opening balance unknown; no SET fact", all);
    double after = 0.0;
    // For SET 100, DELTA -20, SET 50, DELTA 5 the start is index 2, the value is 55 and the
    // support is the last two rows. This relies on the order in which read_state_stream returns
    // them.
    for (std::size_t i = last_set; i < rows.size(); ++i) {
      support.push_back(rows[i].event_id);
      if (i > last_set && rows[i].delta_kind == "delta") after += rows[i].amount;
    }
    value = rows[last_set].amount + after;
  }
  std::string answer = (unit == "$" ? "$" : "") + number_text(value);
  if (unit != "$" && unit != "count" && !unit.empty()) answer += " " + unit;
  return LedgerAnswer{std::move(answer), std::nullopt, std::move(support), 1.0, false};
}

}  // namespace engine::memory::ledger_read
