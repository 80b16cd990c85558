#include "engine/memory/plans/plan_executor/plan_sum.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <set>
#include <tuple>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "engine/memory/facts/entities/entity_resolution.hpp"
#include "engine/memory/facts/fact_ledger/provenance.hpp"
#include "engine/memory/plans/ledger_read/quote_recovery.hpp"
#include "engine/memory/plans/ledger_read/row_selectors.hpp"
#include "engine/memory/plans/ledger_read/row_values.hpp"
#include "engine/memory/base/readings/lexical_features.hpp"
#include "engine/memory/base/readings/numeric_normalization.hpp"

namespace engine::memory::plan_executor {

using fact_ledger::LedgerAnswer;
using fact_ledger::_norm_ws;

namespace {

using ledger_read::LedgerRow;

constexpr std::array<std::string_view, 4> PRONOUN_SUBJECTS = {"i", "me", "it", "we"};
constexpr std::array<std::string_view, 6> DURATIONS = {"minutes", "hours", "days", "weeks", "months", "years"};

template <std::size_t N>
bool member(const std::array<std::string_view, N>& set, std::string_view x) {
  return std::find(set.begin(), set.end(), x) != set.end();
}

// 1 for a currency, 2 for a duration unit, 0 for anything else.
int unit_kind(std::string_view u) {
  if (readings::is_currency_code(u)) return 1;
  return member(DURATIONS, u) ? 2 : 0;
}

// Minutes in one unit of time that has a fixed length.
std::optional<double> minutes_in(std::string_view u) {
  if (u == "minutes") return 1.0;
  if (u == "hours") return 60.0;
  if (u == "days") return 1440.0;
  if (u == "weeks") return 10080.0;
  return std::nullopt;
}

// The plan's unit slot as text, or none when it is not set.
std::optional<std::string> unit_slot(const PlanCall& call) {
  const auto* v = call.slot("unit");
  if (!v || !common::is_set(*v)) return std::nullopt;
  return v->is_string() ? v->get<std::string>() : common::dumps(*v);
}

// The stems of a row's own words: entity and quote, lower-cased, every
// character that is neither a word character nor white space blanked,
// trailing "s" removed.
std::set<std::string> row_stems(const LedgerRow& r, const std::map<std::int64_t, std::string>& qmap) {
  const auto q = qmap.find(r.event_id);
  return ledger_read::text_stems(r.entity.value_or("") + " " + (q == qmap.end() ? std::string() : q->second));
}

std::vector<std::int64_t> ids_of(const std::vector<NumericTriple>& triples) {
  std::vector<std::int64_t> out;
  out.reserve(triples.size());
  for (const auto& t : triples) out.push_back(t.r.event_id);
  return out;
}

// The rows among `ids` that are money back read whole (stored as a
// negative amount a total nets).
std::set<std::int64_t> money_back_rows(core::Connection& conn, const std::vector<std::int64_t>& ids) {
  std::set<std::int64_t> out;
  if (ids.empty()) return out;
  for (const auto& row : conn.query("SELECT event_id FROM fl_fact_events WHERE event_id IN (SELECT value FROM "
                                    "json_each(?)) AND precision<>'exact' AND (',' || doubt || ',') LIKE '%,refund,%'",
                                    {common::dumps(nlohmann::json(ids))}))
    out.insert(row[0].as_int());
  return out;
}

}  // namespace

std::vector<NumericTriple> coerce_rows(const std::vector<LedgerRow>& rows) {
  std::vector<NumericTriple> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    auto n = ledger_read::_row_num(r);
    out.push_back(NumericTriple{n, ledger_read::_row_unit(r), r});
  }
  return out;
}

bool _numbers_present(const std::vector<NumericTriple>& triples) {
  return std::any_of(triples.begin(), triples.end(), [](const NumericTriple& t) { return t.n.has_value(); });
}

bool any_pronoun_row(const std::vector<NumericTriple>& triples) {
  return std::any_of(triples.begin(), triples.end(), [](const NumericTriple& t) {
    return t.n.has_value() && member(PRONOUN_SUBJECTS, _norm_ws(t.r.entity.value_or("")));
  });
}

double sum_values(const std::vector<NumericTriple>& triples) {
  double s = 0.0;
  for (const auto& t : triples) s += *t.n;
  return s;
}

std::vector<LedgerRow> _sum_recover_rows_for(const PlanCall& call) {
  const auto hint = unit_slot(call);
  const auto view = [](const std::optional<std::string>& s) {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
  };
  return ledger_read::_sum_recover_rows(call.conn, call.ent, view(hint), call.project(), view(call.t0),
                                        view(call.t1));
}

LedgerAnswer _execute_sum(PlanCall& call) {
  auto coerced = coerce_rows(call.rows);
  if (!_numbers_present(coerced)) {
    if (auto rec = _sum_recover_rows_for(call); !rec.empty()) {
      call.take_rows(std::move(rec));
      coerced = coerce_rows(call.rows);
      call.mark_fuzzy();
    }
  }
  const std::vector<std::int64_t>& ids = call.ids;

  // Unit choice: a demanded unit, else dollars, else hours, else the one
  // unit there is.
  const std::string want(common::strip(unit_slot(call).value_or("")));
  std::set<std::string> units;
  for (const auto& t : coerced)
    if (t.n) units.insert(t.u);
  if (!want.empty() && !units.count(want)) return abstain("no rows in demanded unit " + common::py_repr(want), ids);
  std::string pick;
  if (!want.empty()) pick = want;
  else if (units.count("$")) pick = "$";
  else if (units.count("hours")) pick = "hours";
  else if (units.size() == 1) pick = *units.begin();
  else if (units.empty()) return abstain("rows missing numeric values", ids);
  else return abstain("mixed units " + unit_list(units), ids);

  // Without a demand, dollars beside euros (or hours beside days) cannot be
  // stated as one total: leaving the other amounts out would state an
  // understated sum as exact. Amounts of another kind (hours beside
  // dollars) answer another question and stay out.
  if (want.empty()) {
    if (const int kind = unit_kind(pick)) {
      std::set<std::string> clash;
      for (const auto& u : units)
        if (u != pick && unit_kind(u) == kind) clash.insert(u);
      if (!clash.empty()) {
        clash.insert(pick);
        return abstain("mixed units " + unit_list(clash), ids);
      }
    }
  }

  // A demanded unit of time takes the rows told in another: minutes, hours,
  // days and weeks convert exactly; months and years (of no fixed length)
  // cannot be added to them. (A demanded currency asks for that currency.)
  if (!want.empty() && unit_kind(want) == 2) {
    std::set<std::string> apart;
    for (const auto& u : units)
      if (u != want && unit_kind(u) == 2 && !(minutes_in(u) && minutes_in(want))) apart.insert(u);
    if (!apart.empty()) {
      apart.insert(want);
      return abstain("mixed units " + unit_list(apart), ids);
    }
  }
  std::vector<NumericTriple> urows;
  bool others = false;
  for (auto t : coerced) {
    if (!t.n) {
      others = true;
    } else if (t.u == pick) {
      urows.push_back(t);
    } else if (!want.empty() && minutes_in(t.u) && minutes_in(want)) {
      t.n = *t.n * *minutes_in(t.u) / *minutes_in(want);
      t.u = want;
      urows.push_back(t);
    }
  }

  // Completeness: a total over one entity does not silently skip rows it
  // cannot read a number from, unless the rows came from recovery.
  const auto* eset = call.slot("entity_set");
  const bool multi = eset && eset->is_array() && eset->size() > 1;
  const bool recovered = call.is_set("quote_recover") || any_pronoun_row(coerced);
  if (others && !multi && !recovered) return abstain("rows missing numeric values", ids);

  // One fact told twice counts once, by the rule every count follows.
  RetoldRows retold(call.conn, ids_of(urows));
  const auto& qmap = retold.quotes();
  std::vector<NumericTriple> deduped;
  for (auto& t : urows)
    if (!retold.repeats(t.r, *t.n, t.u)) deduped.push_back(std::move(t));
  const auto support = ids_of(deduped);

  // "coffee and tea": every named thing must be among the rows' words.
  const std::string e = _norm_ws(call.ent);
  if (e.find(" and ") != std::string::npos) {
    for (const auto& part : split_and(e)) {
      const auto ptoks = ledger_read::_plan_content_tokens(part);
      if (ptoks.empty()) continue;
      const bool hit = std::any_of(deduped.begin(), deduped.end(), [&](const NumericTriple& t) {
        const auto rtoks = row_stems(t.r, qmap);
        return std::any_of(ptoks.begin(), ptoks.end(), [&](const std::string& p) { return rtoks.count(p) > 0; });
      });
      if (!hit) return abstain("compound sum: no support for " + common::py_repr(part), support);
    }
  }

  const double s = sum_values(deduped);
  // An overflowing total is no amount to state.
  if (!std::isfinite(s)) return abstain("sum is not a finite number", support);
  // Money back nets what was spent; with no spending beside it, or more
  // back than spent, the spending it nets lies outside the rows.
  if (const auto back = money_back_rows(call.conn, support); !back.empty()) {
    const bool spent = std::any_of(deduped.begin(), deduped.end(), [&](const NumericTriple& t) {
      return !back.count(t.r.event_id) && *t.n > 0;
    });
    if (!spent || s < 0) return abstain("money back beyond the spending told", support);
  }
  return LedgerAnswer{amount_text(s, pick), std::nullopt, support, call.score};
}

}  // namespace engine::memory::plan_executor
