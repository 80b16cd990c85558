/*
 * Answers a counting question from numbers the user stated. build_stated_counts gathers the
 * candidate rows and picks out the whole counts whose entity shares a stem with the question. The
 * three strategies read that one StatedCounts without changing it and give nullopt when their
 * conditions fail. Two of them add several stated numbers; the third starts from a single one and
 * adds things acquired on later days.
 */
#include "engine/memory/plans/plan_executor/plan_count_stated.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "common/pytext.hpp"
#include "common/regex.hpp"
#include "engine/memory/facts/entities/event_graph.hpp"
#include "engine/memory/facts/fact_ledger/provenance.hpp"
#include "engine/memory/plans/ledger_read/row_selectors.hpp"
#include "engine/memory/plans/ledger_read/row_values.hpp"

namespace engine::memory::plan_executor {

using fact_ledger::LedgerAnswer;
using fact_ledger::_norm_ws;

namespace {

using ledger_read::LedgerRow;

// The word boundaries keep "new" from matching inside "news" or "renewed". The pattern is
// lower-case, so it is run on quotes in normal form.
const common::Regex& addition_re() {
  static const common::Regex re(R"(\b(just added|added a|added another|just got|new)\b)");
  return re;
}

// Both choices use the same comparison, so sets of equal size are still told apart. An empty set
// shares nothing.
bool shares(const std::set<std::string>& a, const std::set<std::string>& b) {
  const auto& small = a.size() <= b.size() ? a : b;
  const auto& big = a.size() <= b.size() ? b : a;
  return std::any_of(small.begin(), small.end(), [&](const std::string& x) { return big.count(x) > 0; });
}

// The quote in normal form, as a valid text for the addition pattern.
std::string quote_text(const std::map<std::int64_t, std::string>& quotes, std::int64_t id) {
  const auto it = quotes.find(id);
  if (it == quotes.end()) return "";
  std::string q = _norm_ws(it->second);
  return common::valid_utf8(q) ? q : common::drop_invalid_utf8(q);
}

}  // namespace

std::string stem(std::string_view word) {
  std::size_t n = word.size();
  while (n > 0 && word[n - 1] == 's') --n;
  return std::string(word.substr(0, n));
}

std::set<std::string> word_stems(std::string_view text, std::size_t min_len) {
  std::set<std::string> out;
  for (const auto& w : common::split_whitespace(_norm_ws(text)))
    if (min_len == 0 || common::cp_len(w) >= min_len) out.insert(stem(w));
  return out;
}

std::optional<double> stated_count(const LedgerRow& r) {
  const auto n = ledger_read::_row_num(r);
  if (!n) return std::nullopt;
  const std::string u = ledger_read::_row_unit(r);
  if (u != "count" && !u.empty()) return std::nullopt;
  // NaN passes the first comparison and is caught by the finiteness test. A 1 is refused here, so
  // "1 bike" is never a stated total but can still be weighed as an addition.
  if (*n < 2 || !std::isfinite(*n) || *n != std::trunc(*n)) return std::nullopt;
  return n;
}

StatedCounts build_stated_counts(const PlanCall& call) {
  StatedCounts sc;
  sc.cand_rows = call.rows;
  sc.p_stems = word_stems(call.ent, 3);
  // Without a stem nothing is a stated count of the question's thing, and
  // the candidate rows serve only the stated counts.
  if (sc.p_stems.empty()) return sc;
  std::unordered_set<std::int64_t> have;
  for (const auto& r : call.rows) have.insert(r.event_id);
  // The realized non-habitual rows of the same selection that the support
  // lacks: the static rows ("I own 3 bikes") that the episodic first rung
  // left out. That selection is the ladder's second rung, so after any
  // rung but the first it adds nothing (the second found these very rows;
  // a later rung or the recovery ran only because it found none), and
  // after the first it adds exactly the static rows, in its order.
  if (call.rung == 1)
    for (auto& r : call._pull(call.etype, PullFilters{.aspect = "static"}))
      if (!have.count(r.event_id)) sc.cand_rows.push_back(std::move(r));

  for (const auto& r : sc.cand_rows) {
    const auto n = stated_count(r);
    if (!n) continue;
    const std::string entity = r.entity.value_or("");
    if (!shares(sc.p_stems, word_stems(entity))) continue;
    // A later row replaces the earlier one under the same value, while by_entity keeps the first
    // value an entity gave. Rows saying 3 bikes, 4 bikes and 3 bikes leave stated with 3 (the
    // third row) and 4, and by_entity with bikes at 3.
    sc.stated[*n] = r;
    std::string e = _norm_ws(entity);
    if (!sc.by_entity.contains(e)) sc.by_entity[e] = *n;
  }
  return sc;
}

bool _single_value_sets(const PerEntity& per_ent) {
  return std::all_of(per_ent.begin(), per_ent.end(), [](const auto& kv) { return kv.second.size() == 1; });
}

double _sole_values(const PerEntity& per_ent) {
  double total = 0;
  for (const auto& kv : per_ent) total += kv.second.front();
  return total;
}

std::vector<std::int64_t> _event_ids_of(const std::vector<LedgerRow>& rows) {
  auto ids = row_ids(rows);
  std::sort(ids.begin(), ids.end());
  return ids;
}

bool _long_stems_in_quote(const std::set<std::string>& p_stems, std::string_view q2) {
  return std::any_of(p_stems.begin(), p_stems.end(), [&](const std::string& t) {
    return common::cp_len(t) >= 4 && q2.find(t) != std::string_view::npos;
  });
}

bool _content_parts(const std::vector<std::string>& parts) {
  return std::all_of(parts.begin(), parts.end(),
                     [](const std::string& p) { return entities::is_content_entity(std::string_view(p)); });
}

std::optional<LedgerAnswer> count_per_entity(const PlanCall& call, const StatedCounts& sc) {
  // The question itself must join things with "and"; two matching entities alone, such as road
  // bike and city bike, are not summed here.
  if (sc.by_entity.size() < 2 || _norm_ws(call.ent).find(" and ") == std::string::npos) return std::nullopt;
  PerEntity per_ent;
  for (const auto& r : sc.cand_rows) {
    const auto n = stated_count(r);
    if (!n) continue;
    std::string e = _norm_ws(r.entity.value_or(""));
    if (!sc.by_entity.contains(e)) continue;
    auto& values = per_ent[e];
    // Repeating a number leaves one value, but a second, different number makes the entity
    // ambiguous, and the check after the loop then gives up the whole sum. Cats 2, cats 2, dogs 3
    // gives 5; cats 2, cats 4, dogs 3 gives no answer.
    if (std::find(values.begin(), values.end(), *n) == values.end()) values.push_back(*n);
  }
  if (per_ent.size() < 2 || !_single_value_sets(per_ent)) return std::nullopt;
  const double total = std::trunc(_sole_values(per_ent));
  std::vector<std::int64_t> sup;
  for (const auto& r : sc.cand_rows)
    if (per_ent.contains(_norm_ws(r.entity.value_or("")))) sup.push_back(r.event_id);
  return LedgerAnswer{number_text(total), std::nullopt, std::move(sup), call.score};
}

std::optional<LedgerAnswer> count_stated_totals(const PlanCall& call, const StatedCounts& sc) {
  if (!call.is_set("stated_total") || sc.stated.size() < 2) return std::nullopt;
  std::vector<LedgerRow> rows_t;
  for (const auto& kv : sc.stated) rows_t.push_back(kv.second);
  const auto qm3 = fact_quotes(call.conn, row_ids(rows_t));
  // Two rows with one quote prefix may be one statement read twice.
  std::set<std::string> occ_qs;
  for (const auto& r : rows_t) {
    const auto q = qm3.find(r.event_id);
    // A missing quote counts as empty text, so two rows without quotes collide and the strategy
    // declines.
    occ_qs.insert(std::string(common::cp_head(_norm_ws(q == qm3.end() ? "" : q->second), 50)));
  }
  if (occ_qs.size() != rows_t.size()) return std::nullopt;
  double total = 0;
  for (const auto& kv : sc.stated) total += kv.first;
  return LedgerAnswer{number_text(total), std::nullopt, _event_ids_of(rows_t), call.score};
}

std::optional<LedgerAnswer> count_with_additions(const PlanCall& call, const StatedCounts& sc) {
  if (sc.stated.size() != 1) return std::nullopt;
  const auto& [n, r] = *sc.stated.begin();
  // The base day comes from the last candidate row that stated the value. Without a day nothing
  // can be called later, so the block below is skipped and the stated number is returned alone.
  const std::string base_tv = day_of(r.t_valid);
  std::vector<LedgerRow> incr;
  if (!base_tv.empty()) {
    const auto window = ledger_read::_active_rows(
        call.conn, std::nullopt, std::monostate{}, call.t0 ? std::optional<std::string_view>(*call.t0) : std::nullopt,
        call.t1 ? std::optional<std::string_view>(*call.t1) : std::nullopt,
        ledger_read::ActiveRowsOptions{.project = call.project(), .exclude_habitual = true});
    std::unordered_set<std::int64_t> cand_ids;
    for (const auto& c : sc.cand_rows) cand_ids.insert(c.event_id);

    // Rows of a later day that state no count of two or more; their quotes
    // are read together afterwards.
    std::vector<const LedgerRow*> later;
    const auto weigh = [&](const LedgerRow& r2) {
      if (r2.event_id == r.event_id) return;
      const std::string tv2 = day_of(r2.t_valid);
      // A row from the same day as the statement is not added, because the stated total may
      // already include it.
      if (tv2.empty() || tv2 <= base_tv) return;
      const auto n2 = ledger_read::_row_num(r2);
      std::string u2 = ledger_read::_row_unit(r2);
      if (n2 && (u2.empty() || u2 == "count") && *n2 >= 2) return;
      // These pointers lead into sc.cand_rows and window, so neither may change while later is in
      // use. Matches are copied into incr because window ends with this block.
      later.push_back(&r2);
    };
    for (const auto& r2 : sc.cand_rows) weigh(r2);
    for (const auto& r2 : window)
      if (!cand_ids.count(r2.event_id)) weigh(r2);

    std::vector<std::int64_t> later_ids;
    later_ids.reserve(later.size());
    for (const auto* r2 : later) later_ids.push_back(r2->event_id);
    const auto quotes = fact_quotes(call.conn, later_ids);
    for (const auto* r2 : later) {
      const std::string q2 = quote_text(quotes, r2->event_id);
      // The counted thing may be named by the row's entity or only in its quote. Inside the quote
      // a stem matches as a plain substring, even in the middle of a longer word, so that route
      // takes long stems only.
      if (!shares(sc.p_stems, word_stems(r2->entity.value_or(""))) && !_long_stems_in_quote(sc.p_stems, q2)) continue;
      if (addition_re().search(q2)) incr.push_back(*r2);
    }
  }
  std::vector<std::int64_t> sup{r.event_id};
  if (incr.empty()) return LedgerAnswer{number_text(n), std::nullopt, std::move(sup), call.score};
  std::set<std::string> seen_e;
  for (const auto& a : incr) {
    seen_e.insert(_norm_ws(a.entity.value_or("")));
    sup.push_back(a.event_id);
  }
  // Distinct entities are counted, not rows: a stated 5 with additions cactus, cactus and fern
  // gives 7 and cites the statement plus all three rows. Rows with no entity share one empty name
  // and together add one.
  return LedgerAnswer{number_text(n + static_cast<double>(seen_e.size())), std::nullopt, std::move(sup), call.score};
}

}  // namespace engine::memory::plan_executor
