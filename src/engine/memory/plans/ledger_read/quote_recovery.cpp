/*
 * Three selectors read the active facts left-joined to their sessions, narrow them in SQL by
 * status, project and day window, and decide in C++ which rows speak of the plan's phrase. Each
 * first turns the phrase into search words and returns before touching the database when none
 * remain. SUM and WHEN share one scan that hands every row and its joined text to a callback.
 * COUNT runs its own statement, because it matches patterns against the quote alone and drops
 * repeated quotes.
 */
#include "engine/memory/plans/ledger_read/quote_recovery.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <unordered_set>

#include "common/pytext.hpp"
#include "common/regex.hpp"
#include "engine/memory/base/readings/lexical_features.hpp"
#include "engine/memory/facts/fact_ledger/provenance.hpp"
#include "engine/memory/plans/ledger_read/row_selectors.hpp"
#include "engine/memory/plans/ledger_read/row_values.hpp"

namespace engine::memory::ledger_read {

namespace {

using fact_ledger::_norm_ws;

// Cues are compared with tokens that have lost every trailing "s", so "hours" and "trips" in a
// phrase meet "hour" and "trip" here. A cue that itself ended in "s" could never match.
constexpr std::array<std::string_view, 5> HOURS_CUES = {"drive", "driving", "hour", "road", "trip"};
constexpr std::array<std::string_view, 6> MONEY_CUES = {"bike", "cost", "dollar", "expense", "spend", "spent"};
constexpr std::array<std::string_view, 16> WHEN_STOP_WORDS = {"and",  "did",  "for",  "get",  "go",   "got",
                                                              "how",  "many", "much", "the",  "time", "went",
                                                              "what", "when", "where", "with"};
// phrase_tokens looks words up by binary search, so a word out of order could be missed and pass
// as a content token.
static_assert(std::is_sorted(WHEN_STOP_WORDS.begin(), WHEN_STOP_WORDS.end()));
constexpr std::array<std::string_view, 3> SLEEP_TRIGGERS = {"bed", "bedtime", "sleep"};
constexpr std::array<std::string_view, 4> SLEEP_WORDS = {"sleep", "bedtime", "bed", "asleep"};
constexpr std::array<std::string_view, 5> CLOCK_WORDS = {"bed", "sleep", "wake", "morning", "night"};

template <std::size_t N>
bool any_in(const std::set<std::string>& tokens, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return tokens.count(std::string(w)) > 0; });
}

// Whether a content token is one of the text's whole word stems.
bool contains_any(std::string_view text, const std::set<std::string>& tokens) {
  const auto stems = text_stems(text);
  return std::any_of(tokens.begin(), tokens.end(), [&](const std::string& t) { return stems.count(t) > 0; });
}

// Phrases, quotes and value texts pass through here before they reach a pattern: malformed bytes
// are dropped, well-formed text comes back unchanged.
std::string valid(std::string text) {
  if (!common::valid_utf8(text)) text = common::drop_invalid_utf8(text);
  return text;
}

// Clause and parameter are added together or not at all. Placeholders are bound by position, so
// the order of these calls must match the order of the clauses in the statement.
void add_project(std::string& sql, std::vector<core::Value>& params, const ProjectFilter& project,
                 std::string_view clause) {
  if (!project.project_id()) return;
  sql.append(clause);
  params.emplace_back(*project.project_id());
}

// Relies on both statements here selecting the same first six columns in this order. The quote
// stays unset even though it was read, which keeps the shape of _active_rows.
LedgerRow ledger_row(const core::Row& r) {
  return LedgerRow{r[0].as_int(),  r[1].opt_double(), r[2].opt_text(), r[3].opt_text(),
                   r[4].opt_text(), r[5].opt_text(),   std::nullopt};
}

// Runs `keep` over the rows of the SUM and WHEN reads (event_id, value_num,
// unit, value_text, effective date, entity, quote, predicate) inside the
// calendar-day window with each row's lower-cased text (entity, value text,
// quote and predicate joined by blanks), one row at a time.
template <class Keep>
void scan(core::Connection& conn, std::string_view where, const ProjectFilter& project,
          std::optional<std::string_view> t0, std::optional<std::string_view> t1, Keep keep) {
  std::string sql =
      "SELECT f.event_id, f.value_num, f.unit, f.value_text, COALESCE(f.t_valid, substr(s.t_occurred, 1, 10)), "
      "f.entity, f.quote, f.predicate FROM fl_active_facts f LEFT JOIN fl_sessions s ON f.session_id = s.session_id "
      "WHERE ";
  // The condition is spliced in as SQL text ahead of the bound clauses. It must be a fixed string
  // without placeholders, or the parameters that follow would bind to the wrong ones.
  sql.append(where);
  std::vector<core::Value> params;
  add_project(sql, params, project, kRowProjectClause);
  append_window_clauses(sql, params, t0, t1);
  sql.append(" ORDER BY f.event_id");
  auto cursor = conn.execute(sql, core::Params(params));
  std::string joined;
  while (const auto r = cursor.fetchone()) {
    joined.clear();
    // Entity, value text, quote, predicate. A null column still leaves its blank, so words of
    // neighbouring columns never run together.
    for (int i : {5, 3, 6, 7}) {
      if (i != 5) joined += ' ';
      if (!(*r)[i].is_null()) joined += (*r)[i].as_text();
    }
    keep(*r, common::lower(joined));
  }
}

const common::Regex& clock_time() {
  // A bare hour needs "am" or "pm", while a time with minutes does not: "2 am" and "11:30" match,
  // "2" alone does not. The letters are lower case, so the text must be lowered first.
  static const common::Regex re(common::replace_all(
      R"(\b\d{1,2}\s*:\s*\d{2}\s*(am|pm)?\b|\b\d{1,2}\s*(am|pm)\b)", "\\s", common::PY_SPACE));
  return re;
}

}  // namespace

std::vector<LedgerRow> _sum_recover_rows(core::Connection& conn, std::optional<std::string_view> entity,
                                         std::optional<std::string_view> unit_hint, const ProjectFilter& project,
                                         std::optional<std::string_view> t0, std::optional<std::string_view> t1) {
  const auto tokens = _plan_content_tokens(entity);
  if (tokens.empty()) return {};
  std::string hint(unit_hint.value_or(""));
  // Hours are tried before money and the first hit wins: "bike trip cost" holds cues of both kinds
  // and gets "hours".
  if (hint.empty() && any_in(tokens, HOURS_CUES)) hint = "hours";
  if (hint.empty() && any_in(tokens, MONEY_CUES)) hint = "$";

  std::vector<LedgerRow> out;
  scan(conn, "f.aspect != 'habitual' AND f.event_status = 'realized'", project, t0, t1,
       [&](const core::Row& r, const std::string& text) {
         // The topic test first, as it is the cheapest: a row off the topic
         // can pass only as an hours row of an hours hint that speaks of
         // driving or hours, whatever its number and unit turn out to be.
         const bool on_topic = contains_any(text, tokens);
         // A substring test, looser than the stems: "driver" and "hourly" count too.
         const bool drive_words =
             hint == "hours" && (text.find("drive") != std::string::npos || text.find("hour") != std::string::npos);
         if (!on_topic && !drive_words) return;
         LedgerRow row = ledger_row(r);
         if (!_row_num(row)) return;
         const std::string u = _row_unit(row);
         if (!on_topic && u != "hours") return;
         const std::string vt = row.value_text.value_or("");
         // A row without a unit passes, and so does any row when the caller's hint is neither
         // "hours" nor "$". Under the hint "$", a row in "hours" with the value text "$60 for two
         // hours" stays because of its "$".
         if (!hint.empty() && !u.empty() && u != hint) {
           if (hint == "hours" && common::lower(vt).find("hour") == std::string::npos) return;
           if (hint == "$" && vt.find('$') == std::string::npos &&
               common::lower(vt).find("dollar") == std::string::npos)
             return;
         }
         out.push_back(std::move(row));
       });
  return out;
}

std::vector<LedgerRow> _count_recover_from_quotes(core::Connection& conn, std::optional<std::string_view> entity,
                                                  std::optional<std::string_view> t0,
                                                  std::optional<std::string_view> t1, const ProjectFilter& project) {
  std::set<std::string> hints;
  for (const auto& t : _plan_content_tokens(entity))
    if (common::cp_len(t) >= 3) hints.insert(t);
  if (std::string phrase = _norm_ws(entity.value_or("")); common::cp_len(phrase) >= 3) hints.insert(std::move(phrase));
  if (hints.empty()) return {};
  std::vector<common::Regex> patterns;
  // Escaping makes punctuation in a hint literal. Quotes are not stemmed here, so the hint
  // "doctor" finds "doctor" but not "doctors".
  for (const auto& h : hints) patterns.emplace_back("\\b" + common::regex_escape(valid(h)) + "\\b");

  std::string sql =
      "SELECT f.event_id, f.value_num, f.unit, f.value_text, COALESCE(f.t_valid, substr(s.t_occurred, 1, 10)), "
      "f.entity, f.quote FROM fl_active_facts f LEFT JOIN fl_sessions s ON f.session_id = s.session_id "
      "WHERE f.aspect != 'habitual' AND f.event_status = 'realized'";
  std::vector<core::Value> params;
  add_project(sql, params, project, kRowProjectClause);
  append_window_clauses(sql, params, t0, t1);
  // With this order, the lowest event id among repeated quotes is the one kept.
  sql.append(" ORDER BY f.event_id");

  std::unordered_set<std::string> seen;
  std::vector<LedgerRow> out;
  auto cursor = conn.execute(sql, core::Params(params));
  while (const auto next = cursor.fetchone()) {
    const core::Row& r = *next;
    const std::string q = valid(_norm_ws(r[6].is_null() ? "" : r[6].as_text()));
    if (q.empty()) continue;
    std::string head(common::cp_head(q, 50));
    if (seen.count(head)) continue;
    if (std::none_of(patterns.begin(), patterns.end(), [&](const common::Regex& p) { return p.contains(q); })) continue;
    // Recorded only after a match, so a quote that fails the patterns cannot hide a later one that
    // opens alike but names the topic further on.
    seen.insert(std::move(head));
    auto stored = r[5].opt_text();
    // Kept quotes already differ within their first 50 code points, so 60 give each pronoun row a
    // distinct entity.
    std::optional<std::string> key =
        readings::is_pronoun_entity(stored.value_or("")) ? std::string(common::cp_head(q, 60)) : stored;
    LedgerRow row = ledger_row(r);
    row.entity = std::move(key);
    out.push_back(std::move(row));
  }
  return out;
}

std::vector<LedgerRow> _when_recover_rows(core::Connection& conn, std::optional<std::string_view> entity,
                                          [[maybe_unused]] const std::vector<std::string>& entity_set,
                                          const ProjectFilter& project, std::optional<std::string_view> t0,
                                          std::optional<std::string_view> t1) {
  auto tokens = phrase_tokens(entity, WHEN_STOP_WORDS);
  // No word to look for and no clock word: nothing can match.
  if (tokens.empty()) return {};
  if (any_in(tokens, SLEEP_TRIGGERS))
    for (auto w : SLEEP_WORDS) tokens.insert(std::string(w));
  // Tested after the sleep words went in, so "bedtime" alone also counts as a clock topic through
  // the added "bed".
  const bool clock_topic = any_in(tokens, CLOCK_WORDS);

  std::vector<LedgerRow> out;
  scan(conn, "f.event_status = 'realized'", project, t0, t1, [&](const core::Row& r, const std::string& text) {
    // The clock test reads the value text only: for "bed", a row valued "2 AM" passes without
    // sharing a word, but a time found only in the quote does not admit it.
    if (contains_any(text, tokens) ||
        (clock_topic && clock_time().contains(valid(common::lower(r[3].is_null() ? "" : r[3].as_text())))))
      out.push_back(ledger_row(r));
  });
  return out;
}

}  // namespace engine::memory::ledger_read
