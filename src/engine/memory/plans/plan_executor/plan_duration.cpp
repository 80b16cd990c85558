#include "engine/memory/plans/plan_executor/plan_duration.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>
#include <tuple>
#include <unordered_map>

#include "common/pytext.hpp"
#include "engine/memory/base/readings/numeric_normalization.hpp"
#include "engine/memory/facts/fact_ledger/dedup.hpp"
#include "engine/memory/facts/fact_ledger/provenance.hpp"
#include "engine/memory/plans/plan_executor/plan_count_stated.hpp"

namespace engine::memory::plan_executor {

using fact_ledger::_days_apart;
using fact_ledger::_norm_ws;
using fact_ledger::LedgerAnswer;
using ledger_read::LedgerRow;

namespace {

// _days_apart's answer for a date it cannot read.
constexpr std::int64_t UNREADABLE_DAYS = 1000000;

// The table entry of `unit` read as a singular unit plus "s".
std::optional<double> days_of_plural(std::string_view unit) {
  if (!unit.ends_with('s')) return std::nullopt;
  const std::string_view singular = unit.substr(0, unit.size() - 1);
  for (const auto& e : readings::DAYS_PER_DURATION_UNIT)
    if (e.unit == singular) return e.days;
  return std::nullopt;
}

// The plan's unit slot lower-cased; empty when not set.
std::string plan_unit(const PlanCall& call) { return common::lower(call.slot_text("unit").value_or("")); }

std::int64_t days_between(const std::string& a, const std::string& b) {
  return _days_apart(std::min(a, b), std::max(a, b));
}

// Whether some stem can be among the word stems of `entity`: each stem is
// a lower-case piece of the normal form, so an ASCII entity without any
// stem inside its lower-case text shares none. Other entities are weighed.
bool may_share(const std::string& entity, const std::set<std::string>& stems) {
  std::string lower(entity);
  for (auto& c : lower) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return std::any_of(stems.begin(), stems.end(), [&](const std::string& t) { return lower.find(t) != std::string::npos; });
}

// The second event of DURATION when no row carries entity_b: among the
// dated realized rows of the project that are no routine, in the selector's order,
// the first of those whose entity holds the largest share (at least one
// half) of entity_b's stems. Only the rows of entities that share a stem
// are read: the overlap is the entity's, so no other row can be chosen.
std::optional<LedgerRow> second_by_stems(const PlanCall& call, std::string_view ent_b) {
  const auto b_stems = word_stems(ent_b, 3);
  if (b_stems.empty()) return std::nullopt;
  const double denom = static_cast<double>(b_stems.size());
  std::unordered_map<std::string, double> overlap_of;
  std::vector<std::string> matching;
  for (auto& entity : ledger_read::active_entity_texts(call.conn)) {
    if (!may_share(entity, b_stems)) continue;
    std::size_t shared = 0;
    for (const auto& s : word_stems(entity, 3)) shared += b_stems.count(s);
    const double overlap = static_cast<double>(shared) / denom;
    if (overlap < 0.5) continue;
    overlap_of.emplace(entity, overlap);
    matching.push_back(std::move(entity));
  }
  if (matching.empty()) return std::nullopt;
  auto cands = ledger_read::_active_rows(
      call.conn, std::nullopt, std::monostate{}, std::nullopt, std::nullopt,
      ledger_read::ActiveRowsOptions{.project = call.project(),
                                     .status = std::string("realized"),
                                     .exclude_habitual = true,
                                     .exact_entities = std::move(matching)});
  std::vector<OverlapCandidate> scored;
  for (std::size_t i = 0; i < cands.size(); ++i)
    if (cands[i].t_valid && !cands[i].t_valid->empty())
      scored.push_back(OverlapCandidate{overlap_of.at(cands[i].entity.value_or("")), i});
  if (scored.empty()) return std::nullopt;
  _by_descending_overlap(scored);
  return std::move(cands[scored.front().at]);
}

// Strategy 1: the time between the plan entity's latest event and the
// second event; none when it cannot be measured.
std::optional<LedgerAnswer> duration_between(const PlanCall& call) {
  const auto ent_b = call.slot_text("entity_b");
  if (!ent_b) return std::nullopt;
  // Only what happened ends a stretch of time: a plan, a hypothesis, a
  // negation or a question names no day an event took place, and a routine
  // has no day of its own.
  auto direct = call.select(*ent_b, call.slot_list("entity_b_set"), std::monostate{},
                            PullFilters{.exclude_habitual = true}, false);
  const std::optional<LedgerRow> second = direct.empty() ? second_by_stems(call, *ent_b) : direct.back();
  if (!second) return std::nullopt;
  // A second event found only by shared stems is a fuzzy match.
  if (direct.empty()) call.mark_fuzzy();
  const LedgerRow& last = call.rows.back();
  const std::string ta = day_of(last.t_valid);
  const std::string tb = day_of(second->t_valid);
  if (ta.empty() || tb.empty()) return std::nullopt;
  const std::int64_t days = days_between(ta, tb);
  if (days >= UNREADABLE_DAYS) return std::nullopt;
  std::string unit = plan_unit(call);
  if (unit.empty()) unit = "days";
  return LedgerAnswer{elapsed_text(days, unit), std::nullopt, {last.event_id, second->event_id}, call.score};
}

// Strategies 2 and 3.
LedgerAnswer stored_durations_or_span(const PlanCall& call) {
  std::vector<NumericTriple> dvals;
  for (auto& t : coerce_rows(call.rows))
    if (t.n && minutes_per_unit(common::lower(t.u))) dvals.push_back(std::move(t));
  std::string want_unit = plan_unit(call);
  if (want_unit.empty() && !dvals.empty()) want_unit = majority_unit(_lower_units(dvals));

  if (const auto want_minutes = minutes_per_unit(want_unit)) {
    // Every stored duration counts, converted to the wanted unit: adding
    // only the rows already in it would state a part as the whole. One
    // duration told twice counts once: the same entity, value (to 4
    // places), unit and day.
    std::set<std::tuple<std::string, double, std::string, std::string>> seen;
    std::vector<DurationPair> deduped;
    std::vector<std::int64_t> support;
    for (const auto& t : dvals)
      if (seen.emplace(_norm_ws(t.r.entity.value_or("")), common::py_round(*t.n, 4), common::lower(t.u),
                       day_of(t.r.t_valid))
              .second) {
        deduped.push_back(DurationPair{*t.n, t.u});
        support.push_back(t.r.event_id);
      }
    if (deduped.empty()) return abstain("no duration values stored", call.ids);
    // Rows that hold no duration beside the durations: the total would
    // leave them out.
    if (dvals.size() != call.rows.size()) return abstain("rows without a stored duration", call.ids);
    const double result = _minutes_of_pairs(deduped, want_unit) / *want_minutes;
    return LedgerAnswer{number_text(result) + " " + want_unit, std::nullopt, std::move(support), call.score};
  }

  const std::int64_t days = days_between(day_of(call.rows.front().t_valid), day_of(call.rows.back().t_valid));
  if (days < UNREADABLE_DAYS)
    return LedgerAnswer{std::to_string(days + 1) + " days", std::nullopt, call.ids, call.score};
  if (!dvals.empty()) {
    const double weeks = _minutes_of_triples(dvals) / *minutes_per_unit("weeks");
    return LedgerAnswer{number_text(weeks) + " weeks", std::nullopt, call.ids, call.score};
  }
  return abstain("unparseable dates", call.ids);
}

}  // namespace

std::optional<double> days_per_answer_unit(std::string_view unit) {
  if (unit == "minutes" || unit == "hours") return std::nullopt;
  return days_of_plural(unit);
}

std::optional<double> minutes_per_unit(std::string_view unit) {
  const auto days = days_of_plural(unit);
  return days ? std::optional(*days * 1440.0) : std::nullopt;
}

std::string elapsed_text(std::int64_t days, std::string_view unit) {
  const auto per = days_per_answer_unit(unit);
  if (!per || unit == "days") return std::to_string(days) + " days";
  // Rounded in the default mode: halves to even.
  const double n = std::nearbyint(static_cast<double>(days) / *per);
  return std::to_string(static_cast<std::int64_t>(n)) + " " + std::string(unit);
}

std::vector<std::string> _lower_units(const std::vector<NumericTriple>& dvals) {
  std::vector<std::string> out;
  out.reserve(dvals.size());
  for (const auto& t : dvals) out.push_back(common::lower(t.u));
  return out;
}

std::string majority_unit(const std::vector<std::string>& units) {
  std::vector<std::pair<std::string, std::size_t>> counts;  // in order of first appearance
  for (const auto& u : units) {
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == u; });
    if (it == counts.end()) counts.emplace_back(u, 1);
    else ++it->second;
  }
  std::string best;
  std::size_t most = 0;
  for (const auto& [u, n] : counts)
    if (n > most) {
      best = u;
      most = n;
    }
  return best;
}

double _minutes_of_pairs(const std::vector<DurationPair>& pairs, std::string_view want_unit) {
  const double fallback = minutes_per_unit(want_unit).value_or(0.0);
  double total = 0.0;
  for (const auto& p : pairs) total += p.value * minutes_per_unit(common::lower(p.unit)).value_or(fallback);
  return total;
}

double _minutes_of_triples(const std::vector<NumericTriple>& dvals) {
  double total = 0.0;
  for (const auto& t : dvals) {
    const std::string u = common::lower(t.u);
    total += *t.n * *minutes_per_unit(u.empty() ? "days" : u);
  }
  return total;
}

void _by_descending_overlap(std::vector<OverlapCandidate>& scored) {
  std::stable_sort(scored.begin(), scored.end(),
                   [](const OverlapCandidate& a, const OverlapCandidate& b) { return -a.overlap < -b.overlap; });
}

LedgerAnswer _execute_ago(const PlanCall& call) {
  std::string qd;
  for (const char* key : {"qdate", "asof"}) {
    const auto* v = call.slot(key);
    if (v && v->is_string() && !v->get_ref<const std::string&>().empty()) {
      qd = day_of(v->get<std::string>());
      break;
    }
  }
  const LedgerRow& last = call.rows.back();
  const std::string tv = day_of(last.t_valid);
  if (qd.empty() || tv.empty()) return abstain("no anchor/reference date for ago", call.ids);
  const std::int64_t days = days_between(qd, tv);
  if (days >= UNREADABLE_DAYS) return abstain("unparseable dates", call.ids);
  std::string unit = plan_unit(call);
  if (unit.empty()) unit = "days";
  return LedgerAnswer{elapsed_text(days, unit), std::nullopt, {last.event_id}, call.score};
}

LedgerAnswer _execute_duration(const PlanCall& call) {
  if (auto between = duration_between(call)) return *between;
  // A question about the time between two events whose second event no row
  // supports has no answer: the first event's own length answers another
  // question.
  if (call.slot_text("entity_b")) return abstain("no second event for entity_b", call.ids);
  return stored_durations_or_span(call);
}

}  // namespace engine::memory::plan_executor
