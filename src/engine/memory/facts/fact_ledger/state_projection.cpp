#include "engine/memory/facts/fact_ledger/state_projection.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/json_text.hpp"
#include "engine/memory/facts/fact_ledger/fact_groups.hpp"
#include "engine/memory/facts/fact_ledger/fact_keys.hpp"
#include "engine/memory/facts/fact_ledger/provenance.hpp"
#include "engine/memory/facts/fact_ledger/tenant_scope.hpp"

namespace engine::memory::fact_ledger {

using core::Connection;

namespace {

// The state predicate is SQLite's own trim and lower (spaces only, ASCII
// letters only), as the readers of these tables compare it.
// A value stated without a date holds from its session's day on.
constexpr std::string_view kStatefulRows =
    "SELECT f.event_id, f.entity, "
    "CASE WHEN f.aspect='habitual' THEN '' ELSE lower(trim(COALESCE(f.predicate,''))) END, "
    "f.value_num, f.unit, f.value_text, f.precision, COALESCE(f.t_valid, substr(s.t_occurred, 1, 10)) AS t_day, "
    "f.t_valid_end, f.session_id, f.row_state, COALESCE(f.project_id,'default') FROM fl_fact_events f "
    "LEFT JOIN fl_sessions s ON s.session_id = f.session_id "
    "WHERE f.dedup_of IS NULL AND f.row_state IN ('active','superseded') "
    "AND (f.event_type IN ('possession','preference_statement','statement','measurement') OR f.aspect='habitual')";
constexpr std::string_view kRowOrder = " ORDER BY COALESCE(t_day,''), f.t_ingested, f.event_id";

constexpr std::string_view kSnapshotColumns =
    "SELECT event_id, project_id, entity, predicate, value_num, unit, value_text, precision, valid_from, valid_to, "
    "source_session_id, policy_version FROM fl_state_snapshots";

using StoredSnapshots = std::unordered_map<std::int64_t, std::vector<core::Value>>;

StoredSnapshots stored_snapshots(const std::vector<core::Row>& rows) {
  StoredSnapshots stored;
  for (const auto& row : rows) {
    const std::vector<core::Value>& values = row.values();
    stored.emplace(values[0].as_int(), std::vector<core::Value>(values.begin() + 1, values.end()));
  }
  return stored;
}

struct Current {
  std::string project, entity, predicate;
  const core::Row* row;
};

// Upserts the snapshot of every row read whose stored one differs (a row
// whose stored values already equal the new ones is left alone: the upsert
// would rewrite it unchanged). A snapshot is made from its own row and that
// row's session alone.
void write_snapshots(Connection& conn, const std::vector<core::Row>& rows, const StoredSnapshots& stored) {
  for (const auto& row : rows) {
    const std::string entity = _norm_ws(text_or_empty(row[1]));
    const std::string& project = row[11].as_text();
    const std::string& predicate = row[2].as_text();
    const std::vector<core::Value> values = {project, entity, predicate, row[3], row[4], row[5],
                                                  row[6],  row[7], row[8],    row[9], "state-v1"};
    const auto it_stored = stored.find(row[0].as_int());
    if (it_stored != stored.end() && it_stored->second == values) continue;
    conn.execute(
        "INSERT INTO fl_state_snapshots(project_id, entity, predicate, event_id, value_num, unit, value_text, "
        "precision, valid_from, valid_to, source_session_id, policy_version) "
        "VALUES (?,?,?,?,?,?,?,?,?,?,?,'state-v1') "
        "ON CONFLICT(event_id) DO UPDATE SET entity=excluded.entity, project_id=excluded.project_id, "
        "predicate=excluded.predicate, value_num=excluded.value_num, unit=excluded.unit, "
        "value_text=excluded.value_text, precision=excluded.precision, valid_from=excluded.valid_from, "
        "valid_to=excluded.valid_to, source_session_id=excluded.source_session_id, policy_version='state-v1'",
        {project, entity, predicate, row[0], row[3], row[4], row[5], row[6], row[7], row[8], row[9]});
  }
}

// The latest active row of each key among the rows read (in their order),
// in the order the keys first got one.
std::vector<Current> latest_active(const std::vector<core::Row>& rows) {
  std::vector<Current> order;
  std::unordered_map<std::string, std::size_t> slot;
  for (const auto& row : rows) {
    if (row[10].as_text() != "active") continue;
    const std::string entity = _norm_ws(text_or_empty(row[1]));
    const std::string& project = row[11].as_text();
    const std::string& predicate = row[2].as_text();
    const std::string key = KeyBuilder().add(project).add(entity).add(predicate).str();
    const auto [it, inserted] = slot.emplace(key, order.size());
    if (inserted)
      order.push_back({project, entity, predicate, &row});
    else
      order[it->second].row = &row;
  }
  return order;
}

// The current-state row of a key, in the order of the insert's values after
// the key: event_id, value_num, unit, value_text, precision, valid_from,
// source_session_id, policy_version.
std::vector<core::Value> current_values(const core::Row& row) {
  return {row[0], row[3], row[4], row[5], row[6], row[7], row[9], "state-v1"};
}

void insert_current(Connection& conn, const Current& c) {
  const auto v = current_values(*c.row);
  conn.execute(
      "INSERT INTO fl_current_state(project_id, entity, predicate, event_id, value_num, unit, value_text, "
      "precision, valid_from, source_session_id, policy_version) VALUES (?,?,?,?,?,?,?,?,?,?,?)",
      {c.project, c.entity, c.predicate, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]});
}

}  // namespace

std::pair<std::int64_t, std::int64_t> refresh_state_materializations(Connection& conn) {
  const auto rows = conn.query(std::string(kStatefulRows) + std::string(kRowOrder));
  conn.execute("DELETE FROM fl_current_state");
  write_snapshots(conn, rows, stored_snapshots(conn.query(std::string(kSnapshotColumns))));
  const auto order = latest_active(rows);
  for (const auto& c : order) insert_current(conn, c);
  return {static_cast<std::int64_t>(order.size()), static_cast<std::int64_t>(rows.size())};
}

std::int64_t refresh_changed_state_materializations(Connection& conn) {
  const auto changed = take_changed(conn, std::nullopt);
  if (!changed) {
    clear_changed(conn, GroupList::projections, std::nullopt);
    return refresh_state_materializations(conn).second;
  }
  // A snapshot changes only with its own row (or that row's session), so
  // only the rows written since are read for them.
  const auto touched_ids = take_changed_state_rows(conn);
  const core::Params touched = {id_array(touched_ids)};
  const auto written =
      conn.query(std::string(kStatefulRows) + " AND f.event_id IN (SELECT value FROM json_each(?))" +
                     std::string(kRowOrder),
                 touched);
  write_snapshots(
      conn, written,
      stored_snapshots(conn.query(std::string(kSnapshotColumns) + " WHERE event_id IN (SELECT value FROM json_each(?))",
                                  touched)));
  if (changed->groups.empty()) return static_cast<std::int64_t>(written.size());
  // A key's current row is the latest of its active rows. Rows unchanged
  // since the last pass keep their order, so the latest of a changed group
  // is among its current rows and the rows written since; the group is read
  // whole when one of its current rows itself changed or is gone.
  using Group = std::pair<std::string, std::string>;
  std::map<Group, std::map<std::string, std::vector<core::Value>>> have;
  std::map<Group, std::vector<std::int64_t>> current_ids;
  for (const auto& group : changed->groups) {
    auto& held = have[group];
    for (const auto& row : conn.query(
             "SELECT predicate, event_id, value_num, unit, value_text, precision, valid_from, source_session_id, "
             "policy_version FROM fl_current_state WHERE project_id = ? AND entity = ?",
             {group.first, group.second})) {
      const std::vector<core::Value>& values = row.values();
      held.emplace(values[0].as_text(), std::vector<core::Value>(values.begin() + 1, values.end()));
      current_ids[group].push_back(values[1].as_int());
    }
  }
  std::set<Group> whole;
  std::set<std::int64_t> ids;
  for (const auto& [group, current] : current_ids)
    for (const auto id : current) {
      if (std::binary_search(touched_ids.begin(), touched_ids.end(), id)) whole.insert(group);
      ids.insert(id);
    }
  for (const auto& row : written)
    if (row[10].as_text() == "active") ids.insert(row[0].as_int());
  const std::string active_of = std::string(kStatefulRows) +
                                " AND f.row_state='active' AND f.event_id IN (SELECT value FROM json_each(?))" +
                                std::string(kRowOrder);
  auto rows = conn.query(active_of, {id_array({ids.begin(), ids.end()})});
  std::set<std::int64_t> found;
  for (const auto& row : rows) found.insert(row[0].as_int());
  for (const auto& [group, current] : current_ids)
    for (const auto id : current)
      if (!found.count(id)) whole.insert(group);
  if (!whole.empty()) {
    for (const auto id : group_state_rows(conn, {whole.begin(), whole.end()})) ids.insert(id);
    rows = conn.query(active_of, {id_array({ids.begin(), ids.end()})});
  }
  const auto order = latest_active(rows);
  // Each changed group's current rows, rewritten unless they already are
  // the new ones (keys are unique, so the rows compare by predicate).
  std::map<Group, std::vector<const Current*>> wanted;
  for (const auto& c : order) wanted[{c.project, c.entity}].push_back(&c);
  for (const auto& group : changed->groups) {
    const auto it = wanted.find(group);
    std::map<std::string, std::vector<core::Value>> want;
    if (it != wanted.end())
      for (const auto* c : it->second) want.emplace(c->predicate, current_values(*c->row));
    if (want == have[group]) continue;
    conn.execute("DELETE FROM fl_current_state WHERE project_id = ? AND entity = ?", {group.first, group.second});
    if (it != wanted.end())
      for (const auto* c : it->second) insert_current(conn, *c);
  }
  return static_cast<std::int64_t>(written.size());
}

std::optional<core::Row> state_as_of(Connection& conn, std::string_view entity, std::string_view asof,
                                          std::optional<std::string_view> predicate,
                                          std::optional<std::string_view> project_id) {
  const std::string project = require_project_id(project_id);
  // `project_id` is NOT NULL in every shape of this table (created so, or
  // added with a default), so the plain comparison equals the ledger's
  // COALESCE(project_id,'default') and lets idx_fl_state_asof serve.
  std::string sql =
      "SELECT event_id, value_num, unit, value_text, valid_from, valid_to, precision FROM fl_state_snapshots "
      "WHERE project_id=? AND entity=? AND COALESCE(valid_from,'') <= ? AND (valid_to IS NULL OR valid_to > ?)";
  std::vector<core::Value> params = {project, _norm_ws(entity), asof, asof};
  if (predicate) {
    sql += " AND predicate=?";
    params.emplace_back(_norm_ws(*predicate));
  }
  sql += " ORDER BY valid_from DESC, snapshot_id DESC LIMIT 1";
  return conn.query_one(sql, core::Params(std::move(params)));
}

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

}  // namespace engine::memory::fact_ledger
