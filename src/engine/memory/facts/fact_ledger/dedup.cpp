#include "engine/memory/facts/fact_ledger/dedup.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/pytext.hpp"
#include "common/timefmt.hpp"
#include "engine/memory/facts/fact_ledger/fact_groups.hpp"
#include "engine/memory/facts/fact_ledger/fact_keys.hpp"
#include "engine/memory/facts/fact_ledger/provenance.hpp"
#include "engine/memory/facts/fact_ledger/tenant_scope.hpp"
#include "engine/memory/base/ledger/batch.hpp"
#include "engine/memory/base/readings/lexical_features.hpp"

namespace engine::memory::fact_ledger {

using core::Connection;

namespace {

constexpr std::int64_t kUnreadableDistance = 1000000;

// The candidate rows of the scope, or only those of `rows` (ids), in ingest
// order. Every row is read in the table's own order and then sorted: through
// the registry's partial index of the same rows, the read visits them in
// entity order and fetches each from the table, a third slower.
std::vector<core::Row> read_rows(Connection& conn, const std::optional<std::string>& project,
                                      const std::optional<std::vector<std::int64_t>>& rows) {
  std::string sql =
      "SELECT event_id, entity, predicate, event_type, value_num, value_text, t_valid, aspect, session_id, quote, "
      "COALESCE(project_id,'default'), unit, "
      "(SELECT substr(s.t_occurred, 1, 10) FROM fl_sessions s WHERE s.session_id = fl_fact_events.session_id), "
      "t_valid_end FROM fl_fact_events" +
      std::string(rows ? "" : " NOT INDEXED") + " WHERE row_state IN ('verified','active') AND dedup_of IS NULL";
  core::Params params;
  if (rows) {
    if (rows->empty()) return {};
    sql += " AND event_id IN (SELECT value FROM json_each(?))";
    params = {id_array(*rows)};
  } else if (project) {
    sql += " AND COALESCE(project_id,'default')=?";
    params = {*project};
  }
  sql += " ORDER BY t_ingested, event_id";
  return conn.query(sql, params);
}

// A group left alone by a pass of one window holds no match under it or any
// narrower one, but may under a wider one: the rows changed since the last
// pass are enough only when no pass since walked the groups with a
// narrower window than this one.
bool changed_rows_suffice(Connection& conn, const std::optional<std::string>& project, std::int64_t window_days) {
  const auto narrowest =
      project ? conn.scalar("SELECT window_days FROM flw_dedup_window WHERE project = ?", {*project})
              : conn.scalar("SELECT min(window_days) FROM flw_dedup_window");
  return !narrowest || narrowest->is_null() || narrowest->as_int() >= window_days;
}

void record_window(Connection& conn, const std::optional<std::string>& project, std::int64_t window_days,
                   const std::vector<core::Row>& rows) {
  if (project) {
    conn.execute("INSERT OR REPLACE INTO flw_dedup_window(project, window_days) VALUES (?,?)", {*project, window_days});
    return;
  }
  conn.execute("UPDATE flw_dedup_window SET window_days = ?", {window_days});
  std::set<std::string> projects;
  for (const auto& row : rows) projects.insert(row[10].as_text());
  for (const auto& p : projects)
    conn.execute("INSERT OR REPLACE INTO flw_dedup_window(project, window_days) VALUES (?,?)", {p, window_days});
}

std::string day_of(const core::Value& t_valid) {
  return t_valid.is_null() ? std::string() : std::string(common::cp_head(t_valid.as_text(), 10));
}

std::optional<std::int64_t> days_from_civil(std::string_view text);

struct Kept {
  std::int64_t event_id;
  std::string day;
  std::string last;  // the last day a vague phrase («last week») means; else `day`
  std::string session_id;
  std::size_t at;    // position in the walk
  std::optional<std::int64_t> day_number;  // `day` read once, for `_days_apart`
};

// `_days_apart` of two days already read.
std::int64_t days_between(const std::optional<std::int64_t>& a, const std::optional<std::int64_t>& b) {
  if (!a || !b) return kUnreadableDistance;
  return std::llabs(*a - *b);
}

// Marks the repeats of a quote and returns the rows left unmarked, in their
// order: what reading the rows again would give.
std::vector<core::Row> quote_pass(Connection& conn, std::vector<core::Row> rows, std::int64_t& marked) {
  std::unordered_map<std::string, std::int64_t> first;
  std::vector<core::Row> kept;
  kept.reserve(rows.size());
  for (auto& row : rows) {
    const std::string day = day_of(row[6]);
    if (!day.empty()) {
      KeyBuilder key;
      key.add(row[10].as_text()).add(_norm_ws(text_or_empty(row[1]))).add(_norm_ws(text_or_empty(row[2])));
      key.add(day).add(_norm_ws(text_or_empty(row[9])));
      const auto [it, inserted] = first.emplace(key.str(), row[0].as_int());
      if (!inserted) {
        conn.execute("UPDATE fl_fact_events SET dedup_of=? WHERE event_id=?", {it->second, row[0]});
        ++marked;
        continue;
      }
    }
    kept.push_back(std::move(row));
  }
  return kept;
}

std::int64_t value_pass(Connection& conn, const std::vector<core::Row>& rows, std::int64_t window_days) {
  DoubtMarks doubt(conn);
  std::unordered_map<std::string, std::vector<Kept>> kept;
  // Per routine (project and entity), the frequency each of its rows stated,
  // with its position in the walk: a routine's latest word is never folded
  // into a statement that a different word said after.
  std::unordered_map<std::string, std::vector<std::pair<std::size_t, std::string>>> routine_words;
  using Aspect = RowDoubt::Aspect;
  std::int64_t marked = 0;
  for (std::size_t at = 0; at < rows.size(); ++at) {
    const auto& row = rows[at];
    const bool habitual = text_or_empty(row[7]) == "habitual";
    KeyBuilder key;
    key.add(row[10].as_text()).add(_norm_ws(text_or_empty(row[1])));
    std::string routine, frequency;
    if (habitual) {
      routine = key.str();
      frequency = KeyBuilder().add_value(row[4]).str();
      key.add("habitual").add_value(row[4]);
    } else {
      // The same thing, kind and amount, whatever the verb: «I paid $40 for
      // gas» retold as «I spent $40 on gas». An amount is its number and
      // unit, however it was written; a statement without one, its words.
      key.add(text_or_empty(row[3])).add_value(row[4]);
      key.add(row[4].is_null() ? _norm_ws(text_or_empty(row[5])) : _norm_ws(text_or_empty(row[11])));
    }
    // A row without date words happened on its session's day: «I paid $60
    // for parking» retold later as «On February 25 I spent $60 on parking».
    const std::string day = row[6].is_null() ? day_of(row[12]) : day_of(row[6]);
    // Read once: a kept row meets every later row of its key.
    const auto day_number = days_from_civil(day);
    const std::string last = row[13].is_null() ? day : std::max(day, day_of(row[13]));
    const std::string session = text_or_empty(row[8]);
    const std::string signal = habitual ? "neutral" : readings::discourse_signal(text_or_empty(row[9]));
    // «again», «another»: the speaker says it is another event.
    const bool repeat = signal == "reoccurrence";
    // «as I mentioned», «like I said», «Again,»: the speaker says it was told
    // before, in this session too, and a stretch («last week») that holds
    // the day told before is that day.
    const bool retold = signal == "remention";
    auto& list = kept[key.str()];
    const Kept* match = nullptr;
    for (const auto& k : list) {
      if (repeat) {
        // «I spent $60 on parking on April 20 again», told in a later
        // session about a past day (or one within the stretch told before)
        // with the same amount: one more, or the same one told again. Neither reading is certain, so no exact
        // count or sum rests on them. Told on the day itself («I bought a
        // bagel again tonight»), it is one more.
        // (A stretch up to the session's day, a day the words did not fix,
        // may be a past day.)
        if (k.session_id != session && !day.empty() && !k.day.empty() && k.day <= last && day <= k.last &&
            day_of(row[12]) > day)
          doubt.add(k.event_id, row[0].as_int(), RowDoubt().add(Aspect::amount).add(Aspect::count));
        continue;
      }
      if (retold && !day.empty() && !k.day.empty() && day <= k.day && k.last <= last) {
        match = &k;
        break;
      }
      // One of them told as a stretch of days holding the other's day(s) in
      // the same session («The other day I paid $45 for it», «as I
      // mentioned, on February 4 it cost me $45»): the same event, or
      // another one; neither reading is certain.
      if (!habitual && k.session_id == session && (k.last != k.day || last != day) &&
          (k.day != day || k.last != last) && !day.empty() && !k.day.empty() && k.day <= last && day <= k.last) {
        doubt.add(k.event_id, row[0].as_int(), RowDoubt().add(Aspect::amount).add(Aspect::count).add(Aspect::day));
        continue;
      }
      if (k.session_id == session) continue;
      if (habitual) {
        const auto& words = routine_words[routine];
        const bool replaced = std::any_of(words.begin(), words.end(), [&](const auto& w) {
          return w.first > k.at && w.second != frequency;
        });
        if (replaced) continue;
        match = &k;
        break;
      }
      if ((k.last != k.day || last != day) && (k.day != day || k.last != last)) {
        // One of them was told as a stretch of days that holds the other's
        // day(s): the same event retold, or another one. Neither is merged,
        // and no exact count, sum or day rests on them.
        if (!day.empty() && !k.day.empty() && k.day <= last && day <= k.last)
          doubt.add(k.event_id, row[0].as_int(), RowDoubt().add(Aspect::amount).add(Aspect::count).add(Aspect::day));
        continue;
      }
      if (days_between(k.day_number, day_number) <= window_days) {
        match = &k;
        break;
      }
    }
    if (habitual) routine_words[routine].emplace_back(at, frequency);
    if (match) {
      conn.execute("UPDATE fl_fact_events SET dedup_of = ? WHERE event_id = ?", {match->event_id, row[0]});
      ++marked;
    } else {
      list.push_back({row[0].as_int(), day, last, session, at, day_number});
    }
  }
  doubt.flush();
  return marked;
}

// One field of a date as int() reads it.
std::optional<std::int64_t> field(std::string_view text, std::size_t start, std::size_t count) {
  return common::parse_int(common::cp_slice(text, start, count));
}

std::optional<std::int64_t> days_from_civil(std::string_view text) {
  const auto y = field(text, 0, 4), m = field(text, 5, 2), d = field(text, 8, 2);
  if (!y || !m || !d || *y > 9999) return std::nullopt;
  return common::civil_day_number(*y, *m, *d);
}

}  // namespace

void mark_pair_in_doubt(core::Connection& conn, std::int64_t a, std::int64_t b, RowDoubt aspects) {
  DoubtMarks marks(conn);
  marks.add(a, b, aspects);
  marks.flush();
}

void DoubtMarks::add(std::int64_t a, std::int64_t b, RowDoubt aspects) {
  for (const std::int64_t id : {a, b}) {
    auto& held = pending_[id];
    for (const auto aspect : {RowDoubt::Aspect::amount, RowDoubt::Aspect::count, RowDoubt::Aspect::day,
                              RowDoubt::Aspect::payer, RowDoubt::Aspect::event})
      if (aspects.about(aspect)) held.add(aspect);
  }
}

void DoubtMarks::flush() {
  if (pending_.empty()) return;
  std::vector<std::int64_t> ids;
  for (const auto& [id, aspects] : pending_) ids.push_back(id);
  for (const auto& row : conn_.query("SELECT event_id, precision, doubt FROM fl_fact_events WHERE event_id IN "
                                     "(SELECT value FROM json_each(?))",
                                     {id_array(ids)})) {
    const std::int64_t id = row[0].as_int();
    const std::string precision = row[1].opt_text().value_or("exact");
    const bool exact = precision.empty() || precision == "exact";
    RowDoubt held = RowDoubt::of_row(exact ? "exact" : precision, row[2].opt_text());
    // A row already in doubt about everything (no names stored) stays so.
    if (!exact && held == RowDoubt::everything() && !row[2].opt_text()) continue;
    const RowDoubt& aspects = pending_.at(id);
    for (const auto aspect : {RowDoubt::Aspect::amount, RowDoubt::Aspect::count, RowDoubt::Aspect::day,
                              RowDoubt::Aspect::payer, RowDoubt::Aspect::event})
      if (aspects.about(aspect)) held.add(aspect);
    const auto text = held.text();
    if (!exact && text == row[2].opt_text()) continue;  // nothing new
    conn_.execute("UPDATE fl_fact_events SET precision=CASE WHEN precision='exact' OR precision='' THEN 'approximate' "
                  "ELSE precision END, doubt=? WHERE event_id=?",
                  {text, id});
  }
  pending_.clear();
}

std::int64_t _days_apart(std::optional<std::string_view> a, std::optional<std::string_view> b) {
  if (!a || !b) return kUnreadableDistance;
  const auto da = days_from_civil(*a), db = days_from_civil(*b);
  if (!da || !db) return kUnreadableDistance;
  return std::llabs(*da - *db);
}

std::int64_t dedup_events(Connection& conn, std::int64_t window_days, std::optional<std::string_view> project_id) {
  std::optional<std::string> project;
  if (project_id) project = require_project_id(project_id);
  // The value pass sees the rows the quote pass left unmarked; they are
  // read once.
  // Rows of different keys (a day's quotes, a kind and amount, a routine)
  // never meet, so only the keys of the rows changed are walked.
  const bool lists = has_fact_group_lists(conn);
  std::optional<DedupWork> work;
  if (lists && changed_rows_suffice(conn, project, window_days)) work = take_dedup_work(conn, project, window_days);
  if (lists && !work) clear_changed(conn, GroupList::dedup, project);
  auto rows = read_rows(conn, project, work ? std::optional(work->rows) : std::nullopt);
  if (lists) record_window(conn, project, window_days, rows);
  std::int64_t marked = 0;
  auto kept = quote_pass(conn, std::move(rows), marked);
  if (work && !work->quotes_only.empty()) {
    // Rows read for their day alone: their amounts' other rows were not
    // read, and no amount of theirs changed.
    const auto& quotes_only = work->quotes_only;
    std::erase_if(kept, [&](const core::Row& row) {
      return std::binary_search(quotes_only.begin(), quotes_only.end(), row[0].as_int());
    });
  }
  marked += value_pass(conn, kept, window_days);
  ledger::commit_write(conn);
  return marked;
}

}  // namespace engine::memory::fact_ledger
