#include "engine/memory/plans/ledger_read/row_selectors.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <numeric>
#include <unordered_map>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "engine/memory/base/readings/lexical_features.hpp"
#include "engine/memory/facts/fact_ledger/provenance.hpp"

namespace engine::memory::ledger_read {

namespace {

using fact_ledger::_norm_ws;

#define QS_EFFECTIVE_DATE "COALESCE(f.t_valid, substr(s.t_occurred, 1, 10))"

constexpr std::string_view BASE_SQL =
    "SELECT f.event_id, f.value_num, f.unit, f.value_text, " QS_EFFECTIVE_DATE
    " AS t_valid, f.entity FROM fl_active_facts f LEFT JOIN fl_sessions s ON f.session_id = s.session_id WHERE 1=1";
// The same over the active rows and the ones a later value replaced, with
// the active view's other conditions.
constexpr std::string_view HISTORY_SQL =
    "SELECT f.event_id, f.value_num, f.unit, f.value_text, " QS_EFFECTIVE_DATE
    " AS t_valid, f.entity FROM fl_fact_events f LEFT JOIN fl_sessions s ON f.session_id = s.session_id "
    "WHERE f.row_state IN ('active', 'superseded') AND f.dedup_of IS NULL AND COALESCE(s.degraded, 0) = 0";
constexpr std::string_view FROM_CLAUSE = " AND (" QS_EFFECTIVE_DATE " IS NULL OR substr(" QS_EFFECTIVE_DATE
                                         ", 1, 10) >= ?)";
constexpr std::string_view TO_CLAUSE = " AND (" QS_EFFECTIVE_DATE " IS NULL OR substr(" QS_EFFECTIVE_DATE
                                       ", 1, 10) <= ?)";
constexpr std::string_view ORDER_CLAUSE = " ORDER BY " QS_EFFECTIVE_DATE ", f.event_id";

#undef QS_EFFECTIVE_DATE

constexpr std::array<std::string_view, 28> PLAN_STOP_WORDS = {
    "a",    "an",   "and",     "did",   "for",   "get",  "go",   "got",  "how",  "in",
    "main", "many", "much",    "my",    "of",    "on",   "or",   "related", "spent", "the",
    "three", "time", "to",     "went",  "what",  "when", "where", "with"};
static_assert(std::is_sorted(PLAN_STOP_WORDS.begin(), PLAN_STOP_WORDS.end()));

bool present(std::optional<std::string_view> v) { return v && !v->empty(); }

// Appends " AND <column> = ?" or " AND <column> IN (?,...)" for a set filter.
void add_one_or_many(ActiveRowsQuery& q, std::string_view column, const OneOrMany& value) {
  if (const auto* one = std::get_if<std::string>(&value); one && !one->empty()) {
    q.sql.append(" AND ").append(column).append(" = ?");
    q.params.emplace_back(*one);
  } else if (const auto* many = std::get_if<std::vector<std::string>>(&value); many && !many->empty()) {
    q.sql.append(" AND ").append(column).append(" IN (");
    for (std::size_t i = 0; i < many->size(); ++i) {
      q.sql.append(i ? ",?" : "?");
      q.params.emplace_back((*many)[i]);
    }
    q.sql.append(")");
  }
}

std::string rstrip_s(std::string_view token) {
  std::size_t n = token.size();
  while (n > 0 && token[n - 1] == 's') --n;
  return std::string(token.substr(0, n));
}

// Lower-cased, every character that is neither a word character nor white
// space blanked, split at white space, tokens of at least 5 code points.
std::vector<std::string> long_words(std::string_view text) {
  std::u32string cps = common::to_u32(common::lower(text));
  for (auto& c : cps)
    if (!common::is_word_cp(c) && !common::is_space_cp(c)) c = U' ';
  std::vector<std::string> out;
  for (auto& w : common::split_whitespace(common::from_u32(cps)))
    if (common::cp_len(w) >= 5) out.push_back(std::move(w));
  return out;
}

}  // namespace

void append_window_clauses(std::string& sql, std::vector<core::Value>& params,
                           std::optional<std::string_view> t0, std::optional<std::string_view> t1) {
  // Calendar days on both sides: a bound written with a time of day still
  // keeps the rows of its own day, and a row dated with a time stays in it.
  if (present(t0)) {
    sql.append(FROM_CLAUSE);
    params.emplace_back(std::string(common::cp_head(*t0, 10)));
  }
  if (present(t1)) {
    sql.append(TO_CLAUSE);
    params.emplace_back(std::string(common::cp_head(*t1, 10)));
  }
}

ActiveRowsQuery _active_rows_query(std::optional<std::string_view> entity_like, const OneOrMany& event_type,
                                   std::optional<std::string_view> t0, std::optional<std::string_view> t1,
                                   const ActiveRowsOptions& options) {
  ActiveRowsQuery q{std::string(options.with_replaced ? HISTORY_SQL : BASE_SQL), {}};
  if (const auto& pid = options.project.project_id()) {
    q.sql.append(kRowProjectClause);
    q.params.emplace_back(*pid);
  }
  add_one_or_many(q, "event_status", options.status);
  if (present(options.aspect)) {
    q.sql.append(" AND aspect = ?");
    q.params.emplace_back(*options.aspect);
  } else if (options.exclude_habitual) {
    q.sql.append(" AND aspect != 'habitual'");
  }
  if (!options.exact_entities.empty()) {
    q.sql.append(" AND entity IN (SELECT value FROM json_each(?))");
    q.params.emplace_back(common::dumps(nlohmann::json(options.exact_entities)));
  } else if (!options.entity_set.empty()) {
    std::vector<std::string> normed;
    for (const auto& e : options.entity_set) normed.push_back(_norm_ws(e));
    add_one_or_many(q, "lower(entity)", OneOrMany(std::move(normed)));
  } else if (present(entity_like)) {
    q.sql.append(" AND lower(entity) = ?");
    q.params.emplace_back(_norm_ws(*entity_like));
  }
  add_one_or_many(q, "event_type", event_type);
  append_window_clauses(q.sql, q.params, t0, t1);
  q.sql.append(ORDER_CLAUSE);
  return q;
}

std::vector<std::string> active_entity_texts(core::Connection& conn) {
  // The partial index on (entity, ...) WHERE row_state = 'active' covers
  // this read.
  std::vector<std::string> out;
  for (const auto& r : conn.query("SELECT DISTINCT entity FROM fl_fact_events WHERE row_state = 'active'"))
    if (r[0].type() == core::Value::Type::text) out.push_back(r[0].as_text());
  return out;
}

std::vector<LedgerRow> _active_rows(core::Connection& conn, std::optional<std::string_view> entity_like,
                                    const OneOrMany& event_type, std::optional<std::string_view> t0,
                                    std::optional<std::string_view> t1, const ActiveRowsOptions& options) {
  const ActiveRowsQuery q = _active_rows_query(entity_like, event_type, t0, t1, options);
  std::vector<LedgerRow> out;
  for (const auto& r : conn.query(q.sql, core::Params(q.params)))
    out.push_back(LedgerRow{r[0].as_int(), r[1].opt_double(), r[2].opt_text(), r[3].opt_text(), r[4].opt_text(),
                            r[5].opt_text(), std::nullopt});
  return out;
}

std::set<std::string> phrase_tokens(std::optional<std::string_view> entity,
                                    std::span<const std::string_view> stop_words) {
  std::set<std::string> out;
  const std::string text = common::replace_all(_norm_ws(entity.value_or("")), "'", " ");
  for (const auto& token : common::split_whitespace(text)) {
    if (common::cp_len(token) < 3) continue;
    if (std::binary_search(stop_words.begin(), stop_words.end(), std::string_view(token))) continue;
    out.insert(rstrip_s(token));
  }
  return out;
}

std::set<std::string> _plan_content_tokens(std::optional<std::string_view> entity) {
  return phrase_tokens(entity, PLAN_STOP_WORDS);
}

std::set<std::string> text_stems(std::string_view text) {
  std::u32string cps = common::to_u32(common::lower(text));
  for (auto& c : cps)
    if (!common::is_word_cp(c) && !common::is_space_cp(c)) c = U' ';
  std::set<std::string> out;
  for (const auto& w : common::split_whitespace(common::from_u32(cps))) out.insert(rstrip_s(w));
  return out;
}

std::vector<std::vector<LedgerRow>> _same_referent_groups(const std::vector<LedgerRow>& rows,
                                                          std::optional<std::string_view> plan_entity) {
  std::set<std::string> stop;
  for (auto w : readings::EVENT_TYPE_CUE_WORDS) stop.insert(rstrip_s(w));
  for (const auto& t : _plan_content_tokens(plan_entity)) stop.insert(t);
  for (const auto& w : std::vector<std::string>(stop.begin(), stop.end())) stop.insert(w + "s");

  const std::size_t n = rows.size();
  // Every long word of every row (entity and quote), with the rows that hold
  // it; the entity words that may link.
  std::map<std::string, std::vector<std::size_t>> holders;
  std::set<std::string> linking;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string entity = rows[i].entity.value_or("");
    for (auto& w : long_words(entity + " " + rows[i].quote.value_or(""))) {
      auto& h = holders[w];
      if (h.empty() || h.back() != i) h.push_back(i);
    }
    for (auto& w : long_words(_norm_ws(entity)))
      if (!stop.count(w) && !stop.count(rstrip_s(w))) linking.insert(std::move(w));
  }

  // A linking word joins a pair exactly when the rows holding a word of its
  // family (equal, or one a prefix of the other) are that pair and no third
  // row: the word is an entity word of one of the two, so that row holds it,
  // and the other must hold a family member. Grouping depends only on the
  // linked pairs, not on the order in which they are merged, so each word
  // is looked at once instead of once per pair.
  std::vector<std::size_t> parent(n);
  std::iota(parent.begin(), parent.end(), 0);
  const auto find = [&](std::size_t x) {
    while (parent[x] != x) {
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  };
  for (const auto& tok : linking) {
    std::vector<std::size_t> family;
    const auto add = [&](const std::vector<std::size_t>& rs) {
      for (auto r : rs)
        if (std::find(family.begin(), family.end(), r) == family.end()) family.push_back(r);
      return family.size() <= 2;
    };
    bool distinctive = true;
    // Words that start with tok sit right after it in the map's order.
    for (auto it = holders.lower_bound(tok); distinctive && it != holders.end() && it->first.starts_with(tok); ++it)
      distinctive = add(it->second);
    // Words that tok starts with: its proper prefixes at code-point ends.
    for (std::size_t len = 0; distinctive && len < tok.size();) {
      std::size_t cp = 0;
      common::decode_at(tok, len, cp);
      len += cp;
      if (len >= tok.size()) break;
      if (auto it = holders.find(tok.substr(0, len)); it != holders.end()) distinctive = add(it->second);
    }
    if (!distinctive || family.size() != 2) continue;
    const std::size_t a = find(family[0]), b = find(family[1]);
    if (a != b) parent[std::max(a, b)] = std::min(a, b);
  }

  std::vector<std::vector<LedgerRow>> groups;
  std::unordered_map<std::size_t, std::size_t> slot;
  for (std::size_t i = 0; i < n; ++i) {
    const auto [it, fresh] = slot.emplace(find(i), groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(rows[i]);
  }
  return groups;
}

}  // namespace engine::memory::ledger_read
