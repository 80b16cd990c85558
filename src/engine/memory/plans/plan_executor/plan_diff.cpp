/*
 * Compares stored numbers and returns either an answer with the rows behind it or an abstention.
 * One branch pulls two sides of its own, totals each without retold facts and reports the distance
 * between the totals. The other scans the rows already pulled for the values around an anchor date
 * and reports a signed change. Both collect the non-empty units before subtracting.
 */
#include "engine/memory/plans/plan_executor/plan_diff.hpp"

#include <algorithm>
#include <cmath>
#include <set>

namespace engine::memory::plan_executor {

using fact_ledger::LedgerAnswer;
using ledger_read::LedgerRow;

namespace {

// The numbers of the valued rows, in order, the units they carry and the
// rows they come from.
struct SideValues {
  std::vector<double> values;
  std::set<std::string> units;
  std::vector<LedgerRow> rows;
};

// A fact told twice adds once, by the rule every total follows.
void add_values(core::Connection& conn, const std::vector<LedgerRow>& rows, SideValues& into) {
  // The tracker is made anew for each call, so repeats are looked for within one side; a fact
  // present on both sides still enters both totals.
  RetoldRows retold(conn, row_ids(rows));
  for (const auto& r : rows) {
    if (!r.value_num || retold.repeats(r, *r.value_num, r.unit.value_or(""))) continue;
    into.values.push_back(*r.value_num);
    into.rows.push_back(r);
    // Rows without a unit raise no conflict: $120 and a bare 30 add to 150 with "$" as the only
    // unit.
    if (r.unit && !r.unit->empty()) into.units.insert(*r.unit);
  }
}

double total(const std::vector<double>& values) {
  double s = 0.0;
  for (const double v : values) s += v;
  return s;
}

}  // namespace

std::optional<std::string> _known_units(const std::vector<LedgerRow>& rows) {
  for (const auto& r : rows)
    if (r.unit && !r.unit->empty()) return r.unit;
  return std::nullopt;
}

LedgerAnswer _execute_diff(const PlanCall& call) {
  const auto ent_b = call.slot_text("entity_b");
  const auto set_b = call.slot_list("entity_b_set");
  if (!ent_b && set_b.empty()) return abstain("DIFF without entity_b", call.ids);

  const auto a_rows = call._side(call.ent, call.eset);
  const auto b_rows = call._side(ent_b.value_or(""), set_b);
  SideValues a, b;
  add_values(call.conn, a_rows, a);
  add_values(call.conn, b_rows, b);
  if (a.values.empty() || b.values.empty()) return abstain("one side has no numeric value", row_ids(a_rows));

  // The answer cites the rows it adds, each fact once.
  auto both = a.rows;
  both.insert(both.end(), b.rows.begin(), b.rows.end());
  const auto support = row_ids(both);
  std::set<std::string> units = a.units;
  units.insert(b.units.begin(), b.units.end());
  if (units.size() > 1) return abstain("mixed units " + unit_list(units), support);

  // Totals of 150 and 200 give 50 whichever side is larger.
  const double d = std::fabs(total(a.values) - total(b.values));
  return LedgerAnswer{amount_text(d, _known_units(both).value_or("")), std::nullopt, support, call.score};
}

LedgerAnswer _execute_delta_around(const PlanCall& call) {
  const auto anchor = call.select(call.slot_text("anchor_entity").value_or(""), call.slot_list("anchor_set"),
                                  std::monostate{}, PullFilters{}, false);
  if (anchor.empty()) return abstain("anchor event not found");
  const LedgerRow& a0 = anchor.front();
  // With no anchor date this is empty text, which nothing sorts before, so last_before stays null
  // and the branch abstains.
  const std::string t_anchor = a0.t_valid.value_or("");

  const LedgerRow* last_before = nullptr;
  const LedgerRow* first_after = nullptr;
  for (const auto& r : call.rows) {
    if (!r.value_num) continue;
    const std::string tv = r.t_valid.value_or("");
    // Each earlier row overwrites the one before it, while the first later row is kept, so
    // call.rows must run oldest first for these to be the nearest values. A row dated exactly at
    // the anchor is used for neither.
    if (tv < t_anchor) last_before = &r;
    else if (tv > t_anchor && !first_after) first_after = &r;
  }
  if (!last_before || !first_after) {
    auto support = call.ids;
    support.push_back(a0.event_id);
    return abstain("no value on both sides of the anchor", std::move(support));
  }
  std::vector<std::int64_t> support = {last_before->event_id, first_after->event_id, a0.event_id};
  std::set<std::string> units;
  for (const auto* r : {last_before, first_after})
    if (r->unit && !r->unit->empty()) units.insert(*r->unit);
  if (units.size() > 1) return abstain("mixed units " + unit_list(units), std::move(support));

  // A fall stays negative: 180 before and 150 after gives -30.
  const double d = *first_after->value_num - *last_before->value_num;
  const bool dollars = call.rows.front().unit == "$";
  return LedgerAnswer{(dollars ? "$" : "") + number_text(d), std::nullopt, std::move(support), call.score};
}

}  // namespace engine::memory::plan_executor
