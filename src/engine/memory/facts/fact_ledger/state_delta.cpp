#include "engine/memory/facts/fact_ledger/state_delta.hpp"

#include <map>
#include <vector>

#include "common/pytext.hpp"
#include "common/regex.hpp"
#include "engine/memory/facts/fact_ledger/fact_keys.hpp"
#include "engine/memory/facts/fact_ledger/provenance.hpp"
#include "engine/memory/base/ledger/batch.hpp"

namespace engine::memory::fact_ledger {

using core::Connection;

namespace {

constexpr common::Regex::Options kCaseless{.caseless = true};

const common::Regex& positive_cue() {
  static const common::Regex re(R"(\b(?:add(?:ed)?|gain(?:ed)?|receive[ds]?|acquire[ds]?|bought|purchase[ds]?)\b)",
                                kCaseless);
  return re;
}

const common::Regex& negative_cue() {
  static const common::Regex re(std::string(R"(\b(?:remove[ds]?|lose|lost|sell|sold|use[ds]?|gave)") +
                                    std::string(common::PY_SPACE) + R"(+away|discard(?:ed)?)\b)",
                                kCaseless);
  return re;
}

// A stream's row as its order sees it: its day (undated: the empty text)
// and its id.
struct StreamPlace {
  std::string day;
  std::int64_t delta_id = 0;
  std::int64_t event_id = 0;
  bool operator<(const StreamPlace& o) const { return day != o.day ? day < o.day : delta_id < o.delta_id; }
};

std::optional<StreamPlace> place_of(const std::optional<core::Row>& row) {
  if (!row) return std::nullopt;
  return StreamPlace{(*row)[0].as_text(), (*row)[1].as_int(), (*row)[2].as_int()};
}

// The first row in the stream of (project, key) under `where` (on
// t_valid and delta_id), from the end when `last`; idx_fl_delta_state
// serves each read.
std::optional<StreamPlace> first_of(Connection& conn, const std::string& project, const std::string& key,
                                    const std::string& where, std::vector<core::Value> values, bool last) {
  const std::string down = last ? " DESC" : "";
  values.insert(values.begin(), {project, key});
  return place_of(conn.query_one("SELECT COALESCE(t_valid,''), delta_id, event_id FROM fl_state_deltas "
                                 "WHERE project_id=? AND state_key=? AND " + where + " ORDER BY t_valid" + down +
                                     ", delta_id" + down + " LIMIT 1",
                                 core::Params(std::move(values))));
}

// Of two candidates, the nearer to `at` from its side.
std::optional<StreamPlace> nearer(std::optional<StreamPlace> a, std::optional<StreamPlace> b, bool before) {
  if (!a) return b;
  if (!b) return a;
  return (*a < *b) == before ? b : a;
}

// The row just before (`before`) or just after `at` in the stream of
// (project, key). The stream's order puts the undated rows (no t_valid, or
// the empty one) first, by id, and the index orders the two apart, so that
// stretch is read as its two parts.
std::optional<StreamPlace> neighbour(Connection& conn, const std::string& project, const std::string& key,
                                     const StreamPlace& at, bool before) {
  const std::string side = before ? "<" : ">";
  const auto undated = [&](const std::string& bound) {
    std::vector<core::Value> id;
    if (!bound.empty()) id.emplace_back(at.delta_id);
    return nearer(first_of(conn, project, key, "t_valid IS NULL" + bound, id, before),
                  first_of(conn, project, key, "t_valid = ''" + bound, id, before), before);
  };
  if (at.day.empty()) {
    if (auto same = undated(" AND delta_id" + side + "?")) return same;
    if (before) return std::nullopt;
    return first_of(conn, project, key, "t_valid > ''", {}, false);
  }
  if (auto same = first_of(conn, project, key, "t_valid = ? AND delta_id" + side + "?", {at.day, at.delta_id}, before))
    return same;
  if (!before) return first_of(conn, project, key, "t_valid > ?", {at.day}, false);
  if (auto dated = first_of(conn, project, key, "t_valid > '' AND t_valid < ?", {at.day}, true)) return dated;
  return undated("");
}

void link(Connection& conn, const core::Value& source, const core::Value& target, const std::string& key) {
  conn.execute(
      "INSERT OR IGNORE INTO fl_event_edges(source_event_id,target_event_id,relation,state_key,method) "
      "VALUES (?,?,'state_transition',?,'ordered-state-stream')",
      {source, target, key});
}

}  // namespace

std::optional<DeltaShape> _delta_shape(std::optional<std::string_view> event_type,
                                       std::optional<std::string_view> aspect, std::string_view predicate,
                                       std::string_view quote, double value, std::string_view unit) {
  if (is_stateful(event_type.value_or(std::string_view()), aspect.value_or(std::string_view())))
    return DeltaShape{"set", value};
  if (unit != "count") return std::nullopt;
  std::string evidence(predicate);
  evidence.push_back(' ');
  evidence.append(quote);
  const bool up = positive_cue().contains(evidence);
  const bool down = negative_cue().contains(evidence);
  if (up == down) return std::nullopt;
  return DeltaShape{"delta", up ? value : -value};
}

std::int64_t materialize_state_deltas(Connection& conn, std::optional<std::string_view> session_id) {
  std::string sql =
      "SELECT f.event_id,f.session_id,f.entity,f.event_type,f.aspect,f.predicate,f.value_num,f.unit,f.t_valid,"
      "f.quote,f.precision,f.provenance_hash,COALESCE(f.project_id,'default') FROM fl_fact_events f "
      "JOIN fl_turns t ON t.turn_id=f.turn_id WHERE t.role='user' AND f.row_state='active' "
      "AND f.dedup_of IS NULL AND f.value_num IS NOT NULL AND f.event_status='realized' "
      // A fact already in the stream adds nothing: its row stays as it is
      // (rows are never rewritten), and its key got every edge when it came
      // in, since a key is re-linked in the pass that adds a row to it.
      "AND NOT EXISTS (SELECT 1 FROM fl_state_deltas d WHERE d.event_id = f.event_id)";
  core::Params params;
  const bool one_session = session_id && !session_id->empty();
  if (one_session) {
    sql += " AND f.session_id=?";
    params = {*session_id};
  } else {
    // Only rows that are new or changed since they were last read.
    sql += " AND f.event_id IN (SELECT event_id FROM flw_delta_unread)";
  }
  const auto rows = conn.query(sql + " ORDER BY f.event_id", params);

  std::int64_t inserted = 0;
  // (project, key) -> the fact rows this pass added to its stream, with
  // their places in it.
  std::map<std::pair<std::string, std::string>, std::map<std::int64_t, StreamPlace>> touched;
  for (const auto& row : rows) {
    const auto shape = _delta_shape(row[3].opt_text(), row[4].opt_text(), text_or_empty(row[5]),
                                    text_or_empty(row[9]), row[6].as_double(), text_or_empty(row[7]));
    if (!shape) continue;
    const std::string key = _norm_ws(text_or_empty(row[2]));
    const std::string& project = row[12].as_text();
    const std::string unit = text_or_empty(row[7]);
    const std::string precision = text_or_empty(row[10]);
    const std::int64_t before = conn.total_changes();
    conn.execute(
        "INSERT OR IGNORE INTO fl_state_deltas(project_id,state_key,session_id,event_id,delta_kind,amount,unit,"
        "t_valid,quote,precision,provenance_hash) VALUES (?,?,?,?,?,?,?,?,?,?,?)",
        {project, key, row[1], row[0], shape->first, shape->second, unit.empty() ? "count" : unit, row[8],
         row[9], precision.empty() ? "exact" : precision, text_or_empty(row[11])});
    auto& added = touched[{project, key}];
    if (conn.total_changes() > before) {
      ++inserted;
      added.emplace(row[0].as_int(), StreamPlace{text_or_empty(row[8]), conn.last_insert_rowid(), row[0].as_int()});
    }
  }

  for (const auto& [group, added] : touched) {
    const auto& [project, key] = group;
    // `project_id` is NOT NULL in every shape of this table, so the plain
    // comparison equals COALESCE(project_id,'default') and idx_fl_delta_state
    // serves the read.
    // Rows are only ever added to a stream off the relink list, and two
    // neighbours with neither one new were neighbours before: only the
    // pairs at a new row can be missing (none when the pass added none).
    const bool whole =
        conn.query_one("SELECT 1 FROM flw_delta_relink WHERE project = ? AND state_key = ?", {project, key})
            .has_value();
    if (!whole && added.empty()) continue;
    if (whole) {
      conn.execute("DELETE FROM flw_delta_relink WHERE project = ? AND state_key = ?", {project, key});
      const auto stream = conn.query(
          "SELECT event_id FROM fl_state_deltas WHERE state_key=? AND project_id=? ORDER BY COALESCE(t_valid,''),delta_id",
          {key, project});
      for (std::size_t i = 1; i < stream.size(); ++i) link(conn, stream[i - 1][0], stream[i][0], key);
      continue;
    }
    // Each new row's pairs with the rows before and after it, written in the
    // stream's order (by the pair's first row), as a walk of the whole stream
    // would write them.
    std::map<StreamPlace, std::int64_t> pairs;
    for (const auto& [event_id, at] : added) {
      if (const auto before = neighbour(conn, project, key, at, true)) pairs.emplace(*before, event_id);
      if (const auto after = neighbour(conn, project, key, at, false)) pairs.emplace(at, after->event_id);
    }
    for (const auto& [first, second] : pairs) link(conn, first.event_id, second, key);
  }
  if (!one_session) conn.execute("DELETE FROM flw_delta_unread");
  ledger::commit_write(conn);
  return inserted;
}

std::vector<StateStreamRow> read_state_stream(Connection& conn, std::string_view key, std::string_view project_id,
                                              std::optional<std::string_view> asof,
                                              std::optional<std::string_view> t0,
                                              std::optional<std::string_view> t1) {
  // A row stated without a date is dated by its session, for the order and
  // the window alike: "my rent is $950 right now" in a newer session comes
  // after an older dated level, and stays out of a window it was not in.
#define QS_DELTA_DATE "COALESCE(d.t_valid, substr(s.t_occurred, 1, 10))"
  std::string sql =
      "SELECT d.delta_id,d.event_id,d.delta_kind,d.amount,d.unit," QS_DELTA_DATE ",d.precision FROM fl_state_deltas d "
      "LEFT JOIN fl_sessions s ON s.session_id=d.session_id WHERE d.state_key=? AND COALESCE(d.project_id,'default')=?";
  std::vector<core::Value> params{std::string(key), std::string(project_id)};
  // Calendar days on both sides, so that a bound or a row written with a
  // time of day still counts on its own day.
  const auto bound = [&](std::optional<std::string_view> value, const char* clause) {
    if (!value || value->empty()) return;
    sql += clause;
    params.emplace_back(std::string(common::cp_head(*value, 10)));
  };
  bound(asof, " AND (" QS_DELTA_DATE " IS NULL OR substr(" QS_DELTA_DATE ",1,10)<=?)");
  bound(t0, " AND (" QS_DELTA_DATE " IS NULL OR substr(" QS_DELTA_DATE ",1,10)>=?)");
  bound(t1, " AND (" QS_DELTA_DATE " IS NULL OR substr(" QS_DELTA_DATE ",1,10)<=?)");
  sql += " ORDER BY COALESCE(" QS_DELTA_DATE ",''),d.delta_id";
#undef QS_DELTA_DATE
  std::vector<StateStreamRow> out;
  for (const auto& r : conn.query(sql, core::Params(params)))
    out.push_back(StateStreamRow{r[0].as_int(), r[1].as_int(), r[2].as_text(), r[3].as_double(), text_or_empty(r[4]),
                                 r[5].opt_text(), text_or_empty(r[6])});
  return out;
}

}  // namespace engine::memory::fact_ledger
