#include "engine/memory/plans/plan_executor/plan_count.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/json_text.hpp"
#include "common/logging.hpp"
#include "common/pytext.hpp"
#include "engine/memory/facts/entities/entity_resolution.hpp"
#include "engine/memory/facts/fact_ledger/fact_keys.hpp"
#include "engine/memory/facts/fact_ledger/provenance.hpp"
#include "engine/memory/facts/fact_ledger/state_projection.hpp"
#include "engine/memory/plans/ledger_read/row_selectors.hpp"
#include "engine/memory/plans/plan_executor/plan_count_stated.hpp"
#include "engine/memory/base/readings/lexical_features.hpp"
#include "engine/memory/base/decisions/error_kinds.hpp"

namespace engine::memory::plan_executor {

using fact_ledger::CurrentStateRow;
using fact_ledger::LedgerAnswer;
using fact_ledger::_norm_ws;
using fact_ledger::current_state_rows;

namespace {

using Json = nlohmann::ordered_json;
using ledger_read::LedgerRow;

GraphCounter& installed_counter() {
  thread_local GraphCounter counter;
  return counter;
}

// is_content_entity with its answers kept for the call: the rows of one
// thing repeat its text, and the test is pure.
class ContentTest {
 public:
  bool operator()(const std::string& text) {
    const auto it = known_.find(text);
    if (it != known_.end()) return it->second;
    const bool content = entities::is_content_entity(std::string_view(text));
    known_.emplace(text, content);
    return content;
  }

 private:
  std::unordered_map<std::string, bool> known_;
};

// Whether the plan's slot holds exactly this text.
bool slot_is(const PlanCall& call, std::string_view key, std::string_view text) {
  const Json* v = call.slot(key);
  return v && v->is_string() && v->get_ref<const std::string&>() == text;
}

LedgerAnswer counted(std::size_t n, std::vector<std::int64_t> ids, double score) {
  return LedgerAnswer{std::to_string(n), std::nullopt, std::move(ids), score};
}

// A count the ledger keeps as state: exactly one current value, whole, not
// negative, in "count" or no unit, exact.
std::optional<LedgerAnswer> count_state(const PlanCall& call) {
  if (!slot_is(call, "count_type", "state")) return std::nullopt;
  if (!call.pid || call.pid->empty()) return abstain("tenant-scope: project_id required for state COUNT (fail-closed)");
  const std::vector<std::string> targets = call.eset.empty() ? std::vector<std::string>{call.ent} : call.eset;
  std::vector<CurrentStateRow> numeric;
  for (auto& s : current_state_rows(call.conn, *call.pid, targets)) {
    const bool count_unit = !s.unit || s.unit->empty() || *s.unit == "count";
    const bool exact = !s.precision || s.precision->empty() || *s.precision == "exact";
    if (s.value_num && count_unit && exact) numeric.push_back(std::move(s));
  }
  if (numeric.size() != 1) return std::nullopt;
  const double v = *numeric.front().value_num;
  if (!(v >= 0) || !std::isfinite(v) || v != std::trunc(v)) return std::nullopt;
  return LedgerAnswer{number_text(v), std::nullopt, {numeric.front().event_id}, call.score};
}

// How often an event happened: one occurrence per distinct sentence (first
// 60 code points of the normal-form quote, else the entity) and day, among
// rows about a real-world thing.
std::optional<LedgerAnswer> count_occurrences(const PlanCall& call) {
  if (!slot_is(call, "count_type", "events") || call.rows.empty() || call.is_set("distinct")) return std::nullopt;
  // One amount told again in other words ("as I said, I paid $5 for paint
  // on March 18") is the same event, by the rule a total follows.
  RetoldRows retold(call.conn, call.ids);
  const auto& qm4 = retold.quotes();
  std::set<std::tuple<std::string, std::string, std::string>> occs;
  std::vector<std::int64_t> firsts;
  ContentTest is_content;
  for (const auto& r4 : call.rows) {
    std::string e4 = _norm_ws(r4.entity.value_or(""));
    if (e4.empty() || !is_content(e4)) continue;
    if (r4.value_num && retold.repeats(r4, *r4.value_num, r4.unit.value_or(""))) continue;
    const auto q = qm4.find(r4.event_id);
    std::string head(common::cp_head(_norm_ws(q == qm4.end() ? "" : q->second), 60));
    std::string day = r4.t_valid ? std::string(common::cp_head(*r4.t_valid, 10)) : std::string();
    // One sentence of a day is one occurrence; two amounts in it are two,
    // as a total adds them.
    std::string amount =
        r4.value_num ? common::float_repr(common::py_round(*r4.value_num, 4)) + " " + r4.unit.value_or("") : "";
    if (occs.emplace(head.empty() ? std::move(e4) : std::move(head), std::move(day), std::move(amount)).second)
      firsts.push_back(r4.event_id);
  }
  if (firsts.empty()) return std::nullopt;
  std::sort(firsts.begin(), firsts.end());
  const std::size_t n = firsts.size();
  return counted(n, std::move(firsts), call.score);
}

// Rows whose words told how many times they stand for («twice this week»)
// count that many, by the occurrences' rule above. Another row of the thing
// dated within such a row's days, or undated, may be one of those
// occurrences told apart: no count then, nor by any rule that counts rows
// or referents.
LedgerAnswer count_told_times(const PlanCall& call, const std::map<std::int64_t, TimesTold>& told) {
  const std::string apart = "a row stands for several occurrences; only a count of occurrences adds them";
  if (call.is_set("distinct") || call.is_set("stated_total") || slot_is(call, "count_type", "state") ||
      slot_is(call, "count_type", "total") || slot_is(call, "count_type", "referents"))
    return abstain(apart);
  RetoldRows retold(call.conn, call.ids);
  const auto& quotes = retold.quotes();
  std::set<std::tuple<std::string, std::string, std::string>> occs;
  std::vector<std::int64_t> kept;
  ContentTest is_content;
  for (const auto& r : call.rows) {
    std::string e = _norm_ws(r.entity.value_or(""));
    if (e.empty() || !is_content(e)) continue;
    if (r.value_num && retold.repeats(r, *r.value_num, r.unit.value_or(""))) continue;
    const auto q = quotes.find(r.event_id);
    std::string head(common::cp_head(_norm_ws(q == quotes.end() ? "" : q->second), 60));
    std::string day = r.t_valid ? std::string(common::cp_head(*r.t_valid, 10)) : std::string();
    std::string amount =
        r.value_num ? common::float_repr(common::py_round(*r.value_num, 4)) + " " + r.unit.value_or("") : "";
    if (occs.emplace(head.empty() ? std::move(e) : std::move(head), std::move(day), std::move(amount)).second)
      kept.push_back(r.event_id);
  }
  if (kept.empty()) return abstain(apart);
  std::map<std::int64_t, std::string> first_day;
  for (const auto& r : call.rows) first_day[r.event_id] = r.t_valid ? std::string(common::cp_head(*r.t_valid, 10)) : "";
  const auto days_of = [&](std::int64_t id) {
    const auto t = told.find(id);
    const std::string& first = first_day[id];
    return std::pair<std::string, std::string>{first, t == told.end() || t->second.last_day.empty() ? first
                                                                                                   : t->second.last_day};
  };
  std::size_t n = 0;
  for (const auto id : kept) {
    const auto t = told.find(id);
    const std::int64_t times = t == told.end() ? 1 : t->second.times;
    n += static_cast<std::size_t>(times);
    if (times < 2) continue;
    const auto [lo, hi] = days_of(id);
    for (const auto other : kept) {
      if (other == id) continue;
      const auto [olo, ohi] = days_of(other);
      if (lo.empty() || olo.empty() || !(ohi < lo || hi < olo)) return abstain(apart);
    }
  }
  std::sort(kept.begin(), kept.end());
  return counted(n, std::move(kept), call.score);
}

bool prefer_graph(const PlanCall& call) {
  const Json* use_graph = call.slot("use_graph");
  if (use_graph && !common::is_set(*use_graph)) return false;
  const Json* count_type = call.slot("count_type");
  const bool plain = !count_type || count_type->is_null() || slot_is(call, "count_type", "referents");
  return plain || call.is_set("distinct");
}

// Distinct canonical events of the event graph, citing one ledger row of
// the project per event (the rows every reader of support ids looks up).
// A graph that is missing or has no members gives no answer; any failure
// is logged by its kind and COUNT goes on without the graph.
std::optional<LedgerAnswer> count_by_graph(const PlanCall& call) {
  if (!prefer_graph(call)) return std::nullopt;
  std::optional<entities::GraphCount> g;
  try {
    const GraphCounter& installed = installed_counter();
    auto entity_like = call.ent.empty() ? std::nullopt : std::optional<std::string>(call.ent);
    auto entity_set = call.eset.empty() ? std::nullopt : std::optional<std::vector<std::string>>(call.eset);
    g = installed ? installed(call.conn, std::move(entity_like), std::move(entity_set), call.t0, call.t1, call.pid)
                  : entities::graph_count_distinct(call.conn, std::move(entity_like), std::move(entity_set), call.t0,
                                                   call.t1, call.pid);
  } catch (const std::exception&) {
    common::named_logger(PLAN_COUNT_LOGGER)
        ->warn("event-graph count failed ({}); counting without the graph",
               decisions::error_kind_name(std::current_exception()));
    return std::nullopt;
  }
  if (!g || g->count < 1) return std::nullopt;
  return LedgerAnswer{std::to_string(g->count), std::nullopt, g->ledger_ids,
                      call.support_score(static_cast<std::size_t>(g->count))};
}

// The members of a resolved entity set that have rows. An acquisition of
// two or three things in one row ("a tent and a stove") counts each thing;
// with "distinct", rows about one referent count once.
std::size_t count_set_members(const PlanCall& call) {
  const auto typemap = fact_event_types(call.conn, call.ids);
  std::vector<std::string> seen;
  std::unordered_set<std::string> seen_set;
  std::vector<LedgerRow> reps;
  std::size_t n_extra = 0;
  ContentTest is_content;
  for (const auto& r : call.rows) {
    std::string e = _norm_ws(r.entity.value_or(""));
    if (e.empty() || !is_content(e)) continue;
    std::vector<std::string> parts{e};
    const auto type = typemap.find(r.event_id);
    const bool acquisition = type != typemap.end() && (type->second == "purchase" || type->second == "possession");
    if (acquisition && e.find(" and ") != std::string::npos) {
      std::vector<std::string> cand;
      for (const auto& piece : split_and(e))
        if (auto p = std::string(common::strip(piece)); common::cp_len(p) >= 3) cand.push_back(std::move(p));
      if (cand.size() >= 2 && cand.size() <= 3 && _content_parts(cand)) parts = std::move(cand);
    }
    if (!seen_set.insert(parts.front()).second) continue;
    seen.push_back(parts.front());
    reps.push_back(r);
    n_extra += parts.size() - 1;
  }
  if (seen.empty()) return 0;
  if (seen.size() > 1 && call.is_set("distinct")) {
    std::vector<std::int64_t> rep_ids;
    for (const auto& r : reps) rep_ids.push_back(r.event_id);
    const auto qmap = fact_quotes(call.conn, rep_ids);
    for (auto& r : reps) {
      const auto q = qmap.find(r.event_id);
      r.quote = q == qmap.end() ? std::string() : q->second;
    }
    return ledger_read::_same_referent_groups(reps, call.ent).size() + n_extra;
  }
  return seen.size() + n_extra;
}

// The last strategies; with rows (never empty here) one of them answers.
LedgerAnswer count_referents(const PlanCall& call) {
  if (call.eset.size() > 1)
    if (const std::size_t n = count_set_members(call)) return counted(n, call.ids, call.score);

  std::vector<std::int64_t> content;
  ContentTest is_content;
  RetoldRows retold(call.conn, call.ids);
  for (const auto& r : call.rows)
    if (is_content(r.entity.value_or("")) && !(r.value_num && retold.repeats(r, *r.value_num, r.unit.value_or(""))))
      content.push_back(r.event_id);
  if (!content.empty()) {
    const std::size_t n = content.size();
    return counted(n, std::move(content), call.score);
  }

  std::unordered_set<std::string> texts;
  for (const auto& r : call.rows)
    if (auto e = _norm_ws(r.entity.value_or("")); !e.empty()) texts.insert(std::move(e));
  if (!texts.empty()) return counted(texts.size(), call.ids, call.score);
  return counted(call.rows.size(), call.ids, call.score);
}

}  // namespace

ScopedGraphCounter::ScopedGraphCounter(GraphCounter counter) : previous_(std::move(installed_counter())) {
  installed_counter() = std::move(counter);
}

ScopedGraphCounter::~ScopedGraphCounter() { installed_counter() = std::move(previous_); }

LedgerAnswer _execute_count(PlanCall& call) {
  // A level (a possession, a state) is how many there are, told on a day:
  // no count of events within a window of days.
  if ((call.t0 || call.t1) && !call.ids.empty())
    for (const auto& r : call.conn.query("SELECT event_type, aspect FROM fl_fact_events WHERE event_id IN "
                                         "(SELECT value FROM json_each(?))",
                                         {common::dumps(Json(call.ids))}))
      if (fact_ledger::is_stateful(r[0].opt_text().value_or(""), r[1].opt_text().value_or("")))
        return abstain("a level is no count of events within days", call.ids);
  const auto told = fact_times(call.conn, call.ids);
  if (std::any_of(told.begin(), told.end(), [](const auto& t) { return t.second.times > 1; }))
    return count_told_times(call, told);
  if (auto a = count_state(call)) return *a;
  // A number in doubt («20 to 30 minutes» copied as «20») is no count told.
  const auto in_doubt = fact_amounts_in_doubt(call.conn, call.ids);
  for (const auto& r : call.rows)
    if (in_doubt.count(r.event_id) && stated_count(r))
      return abstain("a count the words state is in doubt", {r.event_id});
  const StatedCounts sc = build_stated_counts(call);
  if (auto a = count_per_entity(call, sc)) return *a;
  if (auto a = count_stated_totals(call, sc)) return *a;
  if (auto a = count_with_additions(call, sc)) return *a;
  if (auto a = count_occurrences(call)) return *a;
  if (auto a = count_by_graph(call)) return *a;
  return count_referents(call);
}

}  // namespace engine::memory::plan_executor
