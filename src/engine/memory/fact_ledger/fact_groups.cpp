/*
 * Triggers on the fact, session and snapshot tables note changes in work lists inside the
 * database, and a pass later takes the notes off and visits just what they name. A trigger can
 * only write an entity as stored, so take_changed normalises the entries as it reads them, then
 * goes back through flw_fact_forms to the stored texts and from those to the rows. statements() is
 * the one source of the schema: apply_fact_group_lists runs it and has_fact_group_lists counts the
 * objects it names. A pass that gets no value from take_changed walks everything and calls
 * clear_changed instead.
 */
#include "engine/memory/fact_ledger/fact_groups.hpp"

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>

#include "common/json_text.hpp"
#include "engine/memory/fact_ledger/fact_keys.hpp"
#include "engine/memory/fact_ledger/provenance.hpp"

namespace engine::memory::fact_ledger {

using core::Connection;

namespace {

struct ListSpec {
  GroupList list;
  std::string_view table;
  std::string_view columns;  // the fact columns the pass reads or writes
};

// Each column list goes unaltered into an AFTER UPDATE OF clause, so a pass that starts to read or
// write another column needs it here, or updates of that column leave the group off the list. A
// database that already has the trigger keeps the columns it was created with, because the
// statements say IF NOT EXISTS.
constexpr ListSpec kLists[] = {
    {GroupList::dedup, "flw_dedup_dirty",
     "event_id, entity, predicate, event_type, value_num, value_text, t_valid, t_valid_end, aspect, session_id, "
     "quote, project_id, unit, row_state, dedup_of, t_ingested, precision"},
    {GroupList::activation, "flw_activation_dirty",
     "event_id, entity, predicate, event_type, value_num, value_text, t_valid, t_ingested, aspect, project_id, "
     "row_state, dedup_of, superseded_by, unit, quote, session_id, precision"},
    {GroupList::projections, "flw_state_dirty",
     "event_id, entity, predicate, event_type, aspect, value_num, unit, value_text, precision, t_valid, "
     "t_valid_end, session_id, row_state, project_id, dedup_of, t_ingested"},
};

const ListSpec& spec_of(GroupList list) {
  for (const auto& s : kLists)
    if (s.list == list) return s;
  // Not reached for the three enumerators, each of which has an entry above.
  return kLists[0];
}

// Past this many groups, one read of every row of the scope is cheaper than
// a lookup per group.
constexpr std::size_t kGroupsForWholePass = 2000;

// SQL text of a row's list entry: group_of("new") gives (COALESCE(new.project_id,'default'),
// COALESCE(new.entity,'')). The list columns are NOT NULL and the inserts say OR IGNORE, so
// without COALESCE a row with a null project would be left off the list without an error.
std::string group_of(std::string_view row) {
  return "(COALESCE(" + std::string(row) + ".project_id,'default'), COALESCE(" + std::string(row) + ".entity,''))";
}

// object_names() cuts a name out of each entry, so each must contain IF NOT EXISTS followed by a
// name that ends at a space or an opening bracket, and no two may share a name.
std::vector<std::string> statements() {
  std::vector<std::string> out = {
      // Every stored entity text under its group; a text no row holds any
      // more stays, costing one look-up.
      "CREATE TABLE IF NOT EXISTS flw_fact_forms (project TEXT NOT NULL, entity TEXT NOT NULL, form TEXT NOT NULL, "
      "PRIMARY KEY (project, entity, form)) WITHOUT ROWID",
      "CREATE TABLE IF NOT EXISTS flw_fact_unkeyed (event_id INTEGER PRIMARY KEY)",
      "CREATE TABLE IF NOT EXISTS flw_dedup_window (project TEXT PRIMARY KEY, window_days INTEGER NOT NULL)",
      // Activation's first step reads only the rows still to activate.
      "CREATE INDEX IF NOT EXISTS flw_fact_verified ON fl_fact_events(event_id) WHERE row_state = 'verified'",
      R"SQL(CREATE TRIGGER IF NOT EXISTS flw_keys_ai AFTER INSERT ON fl_fact_events BEGIN
    INSERT OR IGNORE INTO flw_fact_unkeyed(event_id) VALUES (new.event_id);
END)SQL",
      R"SQL(CREATE TRIGGER IF NOT EXISTS flw_keys_au AFTER UPDATE OF event_id, project_id, entity ON fl_fact_events BEGIN
    INSERT OR IGNORE INTO flw_fact_unkeyed(event_id) VALUES (old.event_id), (new.event_id);
END)SQL",
      R"SQL(CREATE TRIGGER IF NOT EXISTS flw_keys_ad AFTER DELETE ON fl_fact_events BEGIN
    INSERT OR IGNORE INTO flw_fact_unkeyed(event_id) VALUES (old.event_id);
END)SQL",
  };
  for (const auto& s : kLists) {
    const std::string t(s.table);
    // flw_dedup_dirty loses its six-character suffix and becomes flw_dedup, the stem of trigger
    // names such as flw_dedup_fact_ai; a table in kLists must therefore end in _dirty.
    const std::string name = t.substr(0, t.size() - std::string_view("_dirty").size());
    out.push_back("CREATE TABLE IF NOT EXISTS " + t +
                  " (project TEXT NOT NULL, entity TEXT NOT NULL, PRIMARY KEY (project, entity)) WITHOUT ROWID");
    out.push_back("CREATE TRIGGER IF NOT EXISTS " + name + "_fact_ai AFTER INSERT ON fl_fact_events BEGIN\n"
                  "    INSERT OR IGNORE INTO " + t + " VALUES " + group_of("new") + ";\nEND");
    // A row moved from entity A to entity B changes both groups, so both are listed. When the
    // group stays the same, the second insert meets the primary key and is ignored.
    out.push_back("CREATE TRIGGER IF NOT EXISTS " + name + "_fact_au AFTER UPDATE OF " + std::string(s.columns) +
                  " ON fl_fact_events BEGIN\n    INSERT OR IGNORE INTO " + t + " VALUES " + group_of("old") + ", " +
                  group_of("new") + ";\nEND");
    out.push_back("CREATE TRIGGER IF NOT EXISTS " + name + "_fact_ad AFTER DELETE ON fl_fact_events BEGIN\n"
                  "    INSERT OR IGNORE INTO " + t + " VALUES " + group_of("old") + ";\nEND");
    // A row without a date takes its session's day.
    const std::string of_session = " INSERT OR IGNORE INTO " + t +
                                   " SELECT DISTINCT COALESCE(f.project_id,'default'), COALESCE(f.entity,'') "
                                   "FROM fl_fact_events f WHERE f.session_id = ";
    out.push_back("CREATE TRIGGER IF NOT EXISTS " + name + "_session_ai AFTER INSERT ON fl_sessions BEGIN\n   " +
                  of_session + "new.session_id;\nEND");
    // Rows under both the old and the new session id are looked up, since changing the id takes
    // the day away from one set of rows and gives it to the other.
    out.push_back("CREATE TRIGGER IF NOT EXISTS " + name +
                  "_session_au AFTER UPDATE OF session_id, t_occurred ON fl_sessions BEGIN\n   " + of_session +
                  "old.session_id;\n   " + of_session + "new.session_id;\nEND");
    out.push_back("CREATE TRIGGER IF NOT EXISTS " + name + "_session_ad AFTER DELETE ON fl_sessions BEGIN\n   " +
                  of_session + "old.session_id;\nEND");
  }
  // Deleting a snapshot changes no fact row, so the fact triggers would not put its group back on
  // the list.
  out.push_back(R"SQL(CREATE TRIGGER IF NOT EXISTS flw_state_snapshot_ad AFTER DELETE ON fl_state_snapshots BEGIN
    INSERT OR IGNORE INTO flw_state_dirty VALUES (old.project_id, old.entity);
END)SQL");
  // The rows whose snapshot may be due: watched as the projections' groups
  // are, row by row.
  const std::string projected(spec_of(GroupList::projections).columns);
  const std::string of_session =
      " INSERT OR IGNORE INTO flw_state_rows(event_id) SELECT f.event_id FROM fl_fact_events f WHERE f.session_id = ";
  // Deleting a fact neither adds nor removes an id here, so flw_state_rows can hold ids whose fact
  // row is gone, and readers of the list have to allow for that.
  out.insert(out.end(), {
      "CREATE TABLE IF NOT EXISTS flw_state_rows (event_id INTEGER PRIMARY KEY)",
      "CREATE TRIGGER IF NOT EXISTS flw_state_rows_fact_ai AFTER INSERT ON fl_fact_events BEGIN\n"
      "    INSERT OR IGNORE INTO flw_state_rows(event_id) VALUES (new.event_id);\nEND",
      "CREATE TRIGGER IF NOT EXISTS flw_state_rows_fact_au AFTER UPDATE OF " + projected +
          " ON fl_fact_events BEGIN\n    INSERT OR IGNORE INTO flw_state_rows(event_id) VALUES (old.event_id), "
          "(new.event_id);\nEND",
      "CREATE TRIGGER IF NOT EXISTS flw_state_rows_session_ai AFTER INSERT ON fl_sessions BEGIN\n   " + of_session +
          "new.session_id;\nEND",
      "CREATE TRIGGER IF NOT EXISTS flw_state_rows_session_au AFTER UPDATE OF session_id, t_occurred ON fl_sessions "
      "BEGIN\n   " + of_session + "old.session_id;\n   " + of_session + "new.session_id;\nEND",
      "CREATE TRIGGER IF NOT EXISTS flw_state_rows_session_ad AFTER DELETE ON fl_sessions BEGIN\n   " + of_session +
          "old.session_id;\nEND",
      "CREATE TRIGGER IF NOT EXISTS flw_state_rows_snapshot_ad AFTER DELETE ON fl_state_snapshots BEGIN\n"
      "    INSERT OR IGNORE INTO flw_state_rows(event_id) VALUES (old.event_id);\nEND",
  });
  return out;
}

std::vector<std::string> object_names() {
  std::vector<std::string> out;
  for (const auto& statement : statements()) {
    // "CREATE <kind> IF NOT EXISTS <name> ..."
    const auto at = statement.find("IF NOT EXISTS ") + std::string_view("IF NOT EXISTS ").size();
    // In "CREATE TABLE IF NOT EXISTS flw_state_rows (event_id" the name starts right after the
    // marker and stops at the space, giving flw_state_rows.
    out.push_back(statement.substr(at, statement.find_first_of(" (", at) - at));
  }
  return out;
}

void add_form(Connection& conn, const core::Value& project, const core::Value& entity) {
  conn.execute("INSERT OR IGNORE INTO flw_fact_forms(project, entity, form) VALUES (?,?,?)",
               {project, _norm_ws(text_or_empty(entity)), text_or_empty(entity)});
}

// Brings the stored entity texts up to date with the rows inserted or given
// another entity or project since.
void refresh_forms(Connection& conn) {
  // The join skips noted ids whose fact has since been deleted; the DELETE below clears those too,
  // as they have no text to add.
  const auto rows = conn.query(
      "SELECT DISTINCT COALESCE(f.project_id,'default'), f.entity "
      "FROM flw_fact_unkeyed u JOIN fl_fact_events f ON f.event_id = u.event_id");
  for (const auto& row : rows) add_form(conn, row[0], row[1]);
  conn.execute("DELETE FROM flw_fact_unkeyed");
}

}  // namespace

// The fact, session and snapshot tables must exist already, since SQLite refuses a trigger on an
// absent table. Run again on a complete database, it creates and refills nothing, so pending
// entries stay as they are.
void apply_fact_group_lists(Connection& conn) {
  // Read before the statements run, because afterwards a table just created could not be told from
  // an older one. The underscore is escaped because LIKE would otherwise let it match any
  // character.
  std::set<std::string> existing;
  for (const auto& row : conn.query("SELECT name FROM sqlite_master WHERE name LIKE 'flw\\_%' ESCAPE '\\'"))
    existing.insert(row[0].as_text());
  for (const auto& statement : statements()) conn.execute(statement);
  if (!existing.count("flw_fact_forms")) {
    for (const auto& row :
         conn.query("SELECT DISTINCT COALESCE(project_id,'default'), entity FROM fl_fact_events"))
      add_form(conn, row[0], row[1]);
    // The scan above has stored every text, so ids noted so far need no second reading.
    conn.execute("DELETE FROM flw_fact_unkeyed");
    // Each row's group, kept by earlier versions: the stored texts hold it.
    conn.execute("DROP TABLE IF EXISTS flw_fact_keys");
  }
  for (const auto& s : kLists)
    if (!existing.count(std::string(s.table)))
      conn.execute("INSERT OR IGNORE INTO " + std::string(s.table) +
                   " SELECT DISTINCT COALESCE(project_id,'default'), COALESCE(entity,'') FROM fl_fact_events");
  if (!existing.count("flw_state_rows"))
    conn.execute("INSERT OR IGNORE INTO flw_state_rows(event_id) SELECT event_id FROM fl_fact_events");
  // A current state whose facts are all gone is a group to empty.
  if (!existing.count("flw_state_dirty"))
    conn.execute("INSERT OR IGNORE INTO flw_state_dirty SELECT DISTINCT project_id, entity FROM fl_current_state");
}

bool has_fact_group_lists(Connection& conn) {
  // Asked several times per session: a connection that found the lists at a
  // schema version answers from that until the version moves. Found inside
  // a transaction, they may be its own, still to be rolled back: not kept.
  constexpr std::string_view kFound = "fact_group_lists_found_at";
  // SQLite changes this number with every schema change, so dropping one of the objects also
  // outdates the remembered answer.
  const std::int64_t version = conn.scalar("PRAGMA schema_version")->as_int();
  if (conn.note(kFound) == version) return true;
  const auto names = object_names();
  nlohmann::json list = nlohmann::json::array();
  for (const auto& n : names) list.push_back(n);
  // Comparing counts is enough because the names are distinct: one absent object makes the count
  // fall short.
  const bool found = conn.scalar("SELECT count(*) FROM sqlite_master WHERE name IN (SELECT value FROM json_each(?))",
                                 {common::dumps(list)})
                         ->as_int() == static_cast<std::int64_t>(names.size());
  conn.set_note(kFound, found && !conn.in_transaction() ? std::optional<std::int64_t>(version) : std::nullopt);
  return found;
}

// Both early returns come before anything is deleted, so a caller that gets no value finds the
// list as it was.
std::optional<ChangedGroups> take_changed(Connection& conn, GroupList list,
                                          const std::optional<std::string>& project) {
  if (!has_fact_group_lists(conn)) return std::nullopt;
  const std::string table(spec_of(list).table);
  const auto entries =
      project ? conn.query("SELECT project, entity FROM " + table + " WHERE project = ?", {*project})
              : conn.query("SELECT project, entity FROM " + table);
  // Stored texts with one normal form fall together here, so the limit below counts normalised
  // groups: 2000 are still walked one by one, 2001 send the caller to a whole pass.
  std::set<std::pair<std::string, std::string>> groups;
  for (const auto& row : entries) groups.emplace(row[0].as_text(), _norm_ws(row[1].as_text()));
  if (groups.size() > kGroupsForWholePass) return std::nullopt;
  // Must precede the look-ups below: the text of a newly inserted row may not be in flw_fact_forms
  // yet, and the row would be passed over while its list entry is deleted.
  refresh_forms(conn);
  ChangedGroups out;
  for (const auto& [p, entity] : groups) {
    // A row has one project and one entity text, and a text has one normal form, so no id is
    // collected twice.
    for (const auto& form : conn.query("SELECT form FROM flw_fact_forms WHERE project = ? AND entity = ?", {p, entity}))
      for (const auto& row : conn.query(
               "SELECT event_id FROM fl_fact_events WHERE COALESCE(project_id,'default') = ? AND entity = ? "
               "AND row_state IN ('verified','active') AND dedup_of IS NULL",
               {p, form[0]}))
        out.rows.push_back(row[0].as_int());
    // A group without live rows is still reported, so the caller learns that it changed.
    out.groups.emplace_back(p, entity);
  }
  // Ids were gathered group by group, so their ascending order has to be made here.
  std::sort(out.rows.begin(), out.rows.end());
  const std::string del = "DELETE FROM " + table;
  if (project)
    conn.execute(del + " WHERE project = ?", {*project});
  else
    conn.execute(del);
  return out;
}

void clear_changed(Connection& conn, GroupList list, const std::optional<std::string>& project) {
  if (!has_fact_group_lists(conn)) return;
  // A whole pass also brings the stored entity texts up to date, so that
  // the next pass over changed groups finds only its own rows to read.
  refresh_forms(conn);
  const std::string table(spec_of(list).table);
  if (project)
    conn.execute("DELETE FROM " + table + " WHERE project = ?", {*project});
  else
    conn.execute("DELETE FROM " + table);
  // flw_state_rows holds no project, so a pass over one project cannot pick out its own ids and
  // leaves them all for take_changed_state_rows.
  if (list == GroupList::projections && !project) conn.execute("DELETE FROM flw_state_rows");
}

std::vector<std::int64_t> take_changed_state_rows(Connection& conn) {
  std::vector<std::int64_t> out;
  for (const auto& row : conn.query("SELECT event_id FROM flw_state_rows ORDER BY event_id"))
    out.push_back(row[0].as_int());
  conn.execute("DELETE FROM flw_state_rows");
  return out;
}

// No ids give an empty JSON array, for which the IN matches no row.
std::string id_array(const std::vector<std::int64_t>& ids) { return common::dumps(nlohmann::json(ids)); }

}  // namespace engine::memory::fact_ledger
