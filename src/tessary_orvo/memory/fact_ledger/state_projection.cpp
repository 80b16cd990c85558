/*
 * Rebuilds two tables from the fact events: fl_current_state, emptied and refilled with one row
 * per project, entity and predicate, and fl_state_snapshots, upserted with one row per event. The
 * refresh walks the events from oldest to newest, so the last active one wins its key. state_as_of
 * then answers from the snapshots for a given day, and current_state_rows from the current table.
 * Entities pass through _norm_ws both when written and when looked up, which is what lets the two
 * sides match.
 */
#include "tessary_orvo/memory/fact_ledger/state_projection.hpp"

#include <string>
#include <unordered_map>
#include <vector>

#include "common/json_text.hpp"
#include "tessary_orvo/memory/fact_ledger/fact_keys.hpp"
#include "tessary_orvo/memory/fact_ledger/provenance.hpp"
#include "tessary_orvo/memory/fact_ledger/tenant_scope.hpp"

namespace tessary_orvo::memory::fact_ledger {

using quillmere::Connection;

// Returns the number of current keys and the number of events read. It neither begins nor commits
// a transaction, so a caller that needs both tables to change together must hold one.
std::pair<std::int64_t, std::int64_t> refresh_state_materializations(Connection& conn) {
  // The state predicate is SQLite's own trim and lower (spaces only, ASCII
  // letters only), as the readers of these tables compare it.
  // A value stated without a date holds from its session's day on.
  const auto rows = conn.query(
      "SELECT f.event_id, f.entity, "
      "CASE WHEN f.aspect='habitual' THEN '' ELSE lower(trim(COALESCE(f.predicate,''))) END, "
      "f.value_num, f.unit, f.value_text, f.precision, COALESCE(f.t_valid, substr(s.t_occurred, 1, 10)) AS t_day, "
      "f.t_valid_end, f.session_id, f.row_state, COALESCE(f.project_id,'default') FROM fl_fact_events f "
      "LEFT JOIN fl_sessions s ON s.session_id = f.session_id "
      "WHERE f.dedup_of IS NULL AND f.row_state IN ('active','superseded') "
      "AND (f.event_type IN ('possession','preference_statement','statement','measurement') OR f.aspect='habitual') "
      "ORDER BY COALESCE(t_day,''), f.t_ingested, f.event_id");
  // Emptied because its rows are derived afresh below; the refill uses plain inserts with no
  // conflict clause.
  conn.execute("DELETE FROM fl_current_state");
  // The snapshots as stored, in the order of the insert's values: a row whose
  // stored values already equal the new ones is left alone (the upsert
  // would rewrite it unchanged), so an activation writes only what moved.
  std::unordered_map<std::int64_t, std::vector<quillmere::Value>> stored;
  for (auto& row : conn.query("SELECT event_id, project_id, entity, predicate, value_num, unit, value_text, "
                              "precision, valid_from, valid_to, source_session_id, policy_version "
                              "FROM fl_state_snapshots")) {
    const std::vector<quillmere::Value>& values = row.values();
    // Dropping the event id leaves eleven values that are compared by position, so this select,
    // the `values` list below and the insert must keep one column order.
    stored.emplace(values[0].as_int(), std::vector<quillmere::Value>(values.begin() + 1, values.end()));
  }

  struct Current {
    std::string project, entity, predicate;
    // Points into `rows`, which outlives `order` and is not changed, so no row is copied.
    const quillmere::Row* row;
  };
  std::vector<Current> order;
  // Maps a key to its position in `order`, which keeps the keys in first-seen order.
  std::unordered_map<std::string, std::size_t> slot;
  for (const auto& row : rows) {
    const std::string entity = _norm_ws(text_or_empty(row[1]));
    const std::string& project = row[11].as_text();
    const std::string& predicate = row[2].as_text();
    const std::vector<quillmere::Value> values = {project, entity, predicate, row[3], row[4], row[5],
                                                  row[6],  row[7], row[8],    row[9], "state-v1"};
    const auto it_stored = stored.find(row[0].as_int());
    if (it_stored == stored.end() || it_stored->second != values)
      conn.execute(
          "INSERT INTO fl_state_snapshots(project_id, entity, predicate, event_id, value_num, unit, value_text, "
          "precision, valid_from, valid_to, source_session_id, policy_version) "
          "VALUES (?,?,?,?,?,?,?,?,?,?,?,'state-v1') "
          "ON CONFLICT(event_id) DO UPDATE SET entity=excluded.entity, project_id=excluded.project_id, "
          "predicate=excluded.predicate, value_num=excluded.value_num, unit=excluded.unit, "
          "value_text=excluded.value_text, precision=excluded.precision, valid_from=excluded.valid_from, "
          "valid_to=excluded.valid_to, source_session_id=excluded.source_session_id, policy_version='state-v1'",
          {project, entity, predicate, row[0], row[3], row[4], row[5], row[6], row[7], row[8], row[9]});
    // Superseded events get a snapshot, for questions about the past, but cannot become the
    // current state.
    if (row[10].as_text() != "active") continue;
    const std::string key = KeyBuilder().add(project).add(entity).add(predicate).str();
    // A repeated key keeps its slot and only the row pointer moves to the later event. With event
    // 5 before event 9 on one key, 5 opens slot 0 and 9 replaces it: one current row, two
    // snapshots.
    const auto [it, inserted] = slot.emplace(key, order.size());
    if (inserted)
      order.push_back({project, entity, predicate, &row});
    else
      order[it->second].row = &row;
  }
  for (const auto& c : order) {
    const auto& row = *c.row;
    conn.execute(
        "INSERT INTO fl_current_state(project_id, entity, predicate, event_id, value_num, unit, value_text, "
        "precision, valid_from, source_session_id, policy_version) VALUES (?,?,?,?,?,?,?,?,?,?,'state-v1')",
        {c.project, c.entity, c.predicate, row[0], row[3], row[4], row[5], row[6], row[7], row[9]});
  }
  return {static_cast<std::int64_t>(order.size()), static_cast<std::int64_t>(rows.size())};
}

// The interval is half-open: a value valid from 2024-01-01 to 2024-03-01 matches 2024-02-29 but
// not 2024-03-01. Days are compared as text, so `asof` must have the stored form. Without a
// predicate, the newest match over all predicates of the entity is returned.
std::optional<quillmere::Row> state_as_of(Connection& conn, std::string_view entity, std::string_view asof,
                                          std::optional<std::string_view> predicate,
                                          std::optional<std::string_view> project_id) {
  const std::string project = require_project_id(project_id);
  // `project_id` is NOT NULL in every shape of this table (created so, or
  // added with a default), so the plain comparison equals the ledger's
  // COALESCE(project_id,'default') and lets idx_fl_state_asof serve.
  std::string sql =
      "SELECT event_id, value_num, unit, value_text, valid_from, valid_to, precision FROM fl_state_snapshots "
      "WHERE project_id=? AND entity=? AND COALESCE(valid_from,'') <= ? AND (valid_to IS NULL OR valid_to > ?)";
  // `asof` is bound twice, once for each end of the interval.
  std::vector<quillmere::Value> params = {project, _norm_ws(entity), asof, asof};
  if (predicate) {
    sql += " AND predicate=?";
    params.emplace_back(_norm_ws(*predicate));
  }
  // SQLite sorts NULL last in descending order, so an undated value wins only when no dated one
  // matches. The higher snapshot_id decides between equal days.
  sql += " ORDER BY valid_from DESC, snapshot_id DESC LIMIT 1";
  return conn.query_one(sql, quillmere::Params(std::move(params)));
}

// The entities travel as one JSON array, so their number does not run into SQLite's limit on bound
// parameters. An empty list yields no rows, and a repeated entity does not repeat its rows. The
// query sets no order.
std::vector<CurrentStateRow> current_state_rows(Connection& conn, std::string_view project_id,
                                                const std::vector<std::string>& entities) {
  nlohmann::json keys = nlohmann::json::array();
  for (const auto& e : entities) keys.push_back(_norm_ws(e));
  std::vector<CurrentStateRow> out;
  for (const auto& row : conn.query("SELECT event_id,value_num,unit,precision FROM fl_current_state "
                                    "WHERE COALESCE(project_id,'default')=? "
                                    "AND entity IN (SELECT value FROM json_each(?))",
                                    {std::string(project_id), common::dumps(keys)}))
    out.push_back(CurrentStateRow{row[0].as_int(), row[1].opt_double(), row[2].opt_text(), row[3].opt_text()});
  return out;
}

}  // namespace tessary_orvo::memory::fact_ledger
