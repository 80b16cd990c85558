#include "engine/memory/facts/fact_ledger/fact_groups.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "common/json_text.hpp"
#include "common/timefmt.hpp"
#include "engine/memory/facts/fact_ledger/fact_keys.hpp"
#include "engine/memory/facts/fact_ledger/provenance.hpp"

namespace engine::memory::fact_ledger {

using core::Connection;

namespace {

struct ListSpec {
  GroupList list;
  std::string_view table;
  std::string_view columns;  // the fact columns the pass reads or writes
};

constexpr ListSpec kLists[] = {
    {GroupList::dedup, "flw_dedup_keys",
     "event_id, entity, predicate, event_type, value_num, value_text, t_valid, t_valid_end, aspect, session_id, "
     "quote, project_id, unit, row_state, dedup_of, t_ingested, precision"},
    {GroupList::activation, "flw_activation_keys",
     "event_id, entity, predicate, event_type, value_num, value_text, t_valid, t_ingested, aspect, project_id, "
     "row_state, dedup_of, superseded_by, unit, quote, session_id, precision"},
    {GroupList::projections, "flw_state_dirty",
     "event_id, entity, predicate, event_type, aspect, value_num, unit, value_text, precision, t_valid, "
     "t_valid_end, session_id, row_state, project_id, dedup_of, t_ingested"},
};

// The group lists of duplicate marking and activation before they kept
// keys: dropped when the key lists are made.
// So do the triggers that listed an amount without its days and the index
// that read an amount whole: an amount's key carries its row's days, and
// the rows are read through the index by day.
constexpr std::string_view kRetired[] = {
    "flw_dedup_fact_ai",       "flw_dedup_fact_au",       "flw_dedup_fact_ad",       "flw_dedup_session_ai",
    "flw_dedup_session_au",    "flw_dedup_session_ad",    "flw_activation_fact_ai",  "flw_activation_fact_au",
    "flw_activation_fact_ad",  "flw_activation_session_ai", "flw_activation_session_au",
    "flw_activation_session_ad", "flw_dedup_dirty",       "flw_activation_dirty",
    "flw_dedup_key_fact_ai",   "flw_dedup_key_fact_au",   "flw_dedup_key_fact_ad",   "flw_dedup_key_session_ai",
    "flw_dedup_key_session_au", "flw_dedup_key_session_ad", "flw_dedup_by_amount",
};

const ListSpec& spec_of(GroupList list) {
  for (const auto& s : kLists)
    if (s.list == list) return s;
  return kLists[0];
}

// Past this many groups, one read of every row of the scope is cheaper than
// a lookup per group.
constexpr std::size_t kGroupsForWholePass = 2000;

std::string group_of(std::string_view row) {
  return "(COALESCE(" + std::string(row) + ".project_id,'default'), COALESCE(" + std::string(row) + ".entity,''))";
}

// The rows a pass compares: verified or active, not marked a duplicate.
constexpr std::string_view kLive = "row_state IN ('verified','active') AND dedup_of IS NULL";
// The rows supersession walks (and the projections read).
constexpr std::string_view kStatefulLive =
    "row_state = 'active' AND dedup_of IS NULL "
    "AND (event_type IN ('possession','preference_statement','statement','measurement') OR aspect = 'habitual')";

// The day of a date column as the duplicate passes compare it when it is
// written as a date (four digits, two, two); '~' for any other text (it
// sorts after every date), no value for none. Rows whose days are dates are
// read by day; the others with every written row of their amount.
std::string date_day(std::string_view column) {
  const std::string day = "substr(" + std::string(column) + ", 1, 10)";
  return "CASE WHEN " + std::string(column) + " IS NULL THEN NULL WHEN " + day +
         " GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]' THEN " + day + " ELSE '~' END";
}

// The keys under which duplicate marking compares row `r` (old or new), as
// rows of its key list: a habitual row's whole group (a routine's rows
// depend on each other's order); else its kind and amount ('v', with the
// first and last day the row is told of: kind, day and last day joined by
// \x1f; a day that is no date as `date_day` gives it, none as '') and,
// when dated, its day ('q', the quote pass's). A key that does not apply
// has no kind, and the list's NOT NULL constraint leaves it out (the
// triggers insert OR IGNORE): a trigger's INSERT ... SELECT ... WHERE would
// build a temporary table at every row it fires for.
std::vector<std::string> dedup_keys_of(std::string_view r) {
  const std::string g = group_of(r);
  const std::string of = "(" + g.substr(1, g.size() - 2) + ", ";
  const std::string row(r);
  const std::string habitual = row + ".aspect IS 'habitual'";
  const std::string day = "substr(" + row + ".t_valid, 1, 10)";
  const std::string first = "COALESCE(" + date_day(row + ".t_valid") + ", '')";
  const std::string end = date_day(row + ".t_valid_end");
  const std::string last = "CASE WHEN " + end + " IS NULL THEN " + first + " ELSE max(" + first + ", " + end + ") END";
  return {of + "CASE WHEN " + habitual + " THEN 'g' END, '', NULL)",
          of + "CASE WHEN NOT " + habitual + " THEN 'v' END, COALESCE(" + row + ".event_type,'') || char(31) || " +
              first + " || char(31) || " + last + ", " + row + ".value_num)",
          of + "CASE WHEN NOT " + habitual + " AND " + day + " <> '' THEN 'q' END, " + day + ", NULL)"};
}

// The same for activation: the group's stateful rows ('s') for a row that
// supersession walks, the correction key's kind and day ('c') for a point
// event (its own day, else its session's), as the two walks select them.
std::vector<std::string> activation_keys_of(std::string_view r) {
  const std::string g = group_of(r);
  const std::string of = "(" + g.substr(1, g.size() - 2) + ", ";
  const std::string row(r);
  // A list of equalities, not IN, for the same reason. Both give no value
  // for no type.
  std::string levels;
  for (const char* type : {"possession", "preference_statement", "statement", "measurement"})
    levels += std::string(levels.empty() ? "(" : " OR ") + row + ".event_type = '" + type + "'";
  levels += ")";
  const std::string day = "substr(COALESCE(" + row + ".t_valid, (SELECT s.t_occurred FROM fl_sessions s WHERE "
                          "s.session_id = " + row + ".session_id)), 1, 10)";
  return {of + "CASE WHEN " + levels + " OR " + row + ".aspect = 'habitual' THEN 's' END, '', NULL)",
          of + "CASE WHEN " + row + ".aspect = 'episodic' AND NOT " + levels + " AND " + day + " <> '' THEN 'c' END, " +
              row + ".event_type, " + day + ")"};
}

// One statement for the keys a trigger lists.
std::string inserts_of(const std::string& table, const std::vector<std::string>& keys) {
  std::string out = "\n    INSERT OR IGNORE INTO " + table + " VALUES ";
  for (std::size_t i = 0; i < keys.size(); ++i) out += (i ? ",\n        " : "") + keys[i];
  return out + ";";
}

// The three triggers that list what a session's rows touch when the session
// is written, moved or removed; `of_session` ends where the session id goes.
void add_session_triggers(std::vector<std::string>& out, const std::string& name, const std::string& of_session) {
  out.push_back("CREATE TRIGGER IF NOT EXISTS " + name + "_session_ai AFTER INSERT ON fl_sessions BEGIN\n   " +
                of_session + "new.session_id;\nEND");
  out.push_back("CREATE TRIGGER IF NOT EXISTS " + name +
                "_session_au AFTER UPDATE OF session_id, t_occurred ON fl_sessions BEGIN\n   " + of_session +
                "old.session_id;\n   " + of_session + "new.session_id;\nEND");
  out.push_back("CREATE TRIGGER IF NOT EXISTS " + name + "_session_ad AFTER DELETE ON fl_sessions BEGIN\n   " +
                of_session + "old.session_id;\nEND");
}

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
  {
    // The projections' list: groups.
    const ListSpec& s = spec_of(GroupList::projections);
    const std::string t(s.table);
    const std::string name = "flw_state";
    out.push_back("CREATE TABLE IF NOT EXISTS " + t +
                  " (project TEXT NOT NULL, entity TEXT NOT NULL, PRIMARY KEY (project, entity)) WITHOUT ROWID");
    out.push_back("CREATE TRIGGER IF NOT EXISTS " + name + "_fact_ai AFTER INSERT ON fl_fact_events BEGIN\n"
                  "    INSERT OR IGNORE INTO " + t + " VALUES " + group_of("new") + ";\nEND");
    out.push_back("CREATE TRIGGER IF NOT EXISTS " + name + "_fact_au AFTER UPDATE OF " + std::string(s.columns) +
                  " ON fl_fact_events BEGIN\n    INSERT OR IGNORE INTO " + t + " VALUES " + group_of("old") + ", " +
                  group_of("new") + ";\nEND");
    out.push_back("CREATE TRIGGER IF NOT EXISTS " + name + "_fact_ad AFTER DELETE ON fl_fact_events BEGIN\n"
                  "    INSERT OR IGNORE INTO " + t + " VALUES " + group_of("old") + ";\nEND");
    // A row without a date takes its session's day.
    const std::string of_session = " INSERT OR IGNORE INTO " + t +
                                   " SELECT DISTINCT COALESCE(f.project_id,'default'), COALESCE(f.entity,'') "
                                   "FROM fl_fact_events f WHERE f.session_id = ";
    add_session_triggers(out, name, of_session);
  }
  for (const GroupList list : {GroupList::dedup, GroupList::activation}) {
    const ListSpec& s = spec_of(list);
    const std::string t(s.table);
    const std::string name = list == GroupList::dedup ? "flw_dedup_day" : "flw_activation_key";
    const auto keys_of = list == GroupList::dedup ? dedup_keys_of : activation_keys_of;
    // Its unique index holds each key once and serves a project's pass.
    auto both = keys_of("old");
    for (auto& key : keys_of("new")) both.push_back(std::move(key));
    out.push_back("CREATE TABLE IF NOT EXISTS " + t +
                  " (project TEXT NOT NULL, entity TEXT NOT NULL, kind TEXT NOT NULL, a TEXT NOT NULL, b, "
                  "UNIQUE (project, entity, kind, a, b))");
    out.push_back("CREATE TRIGGER IF NOT EXISTS " + name + "_fact_ai AFTER INSERT ON fl_fact_events BEGIN" +
                  inserts_of(t, keys_of("new")) + "\nEND");
    out.push_back("CREATE TRIGGER IF NOT EXISTS " + name + "_fact_au AFTER UPDATE OF " + std::string(s.columns) +
                  " ON fl_fact_events BEGIN" + inserts_of(t, both) + "\nEND");
    out.push_back("CREATE TRIGGER IF NOT EXISTS " + name + "_fact_ad AFTER DELETE ON fl_fact_events BEGIN" +
                  inserts_of(t, keys_of("old")) + "\nEND");
    // A session's day is the day of its undated rows: their groups whole.
    const std::string of_session = " INSERT INTO " + t +
                                   " SELECT DISTINCT COALESCE(f.project_id,'default'), COALESCE(f.entity,''), 'g', "
                                   "'', NULL FROM fl_fact_events f WHERE f.session_id = ";
    add_session_triggers(out, name, of_session);
  }
  // The live rows of a group by kind and amount, and by day: the keys'
  // rows, read without the rest of their group.
  out.push_back("CREATE INDEX IF NOT EXISTS flw_dedup_by_amount_day ON fl_fact_events(COALESCE(project_id,'default'), "
                "entity, COALESCE(event_type,''), value_num, " + date_day("t_valid") + ") WHERE " + std::string(kLive));
  out.push_back("CREATE INDEX IF NOT EXISTS flw_dedup_by_amount_end ON fl_fact_events(COALESCE(project_id,'default'), "
                "entity, COALESCE(event_type,''), value_num, " + date_day("t_valid_end") + ") WHERE " +
                std::string(kLive) + " AND t_valid_end IS NOT NULL");
  out.push_back("CREATE INDEX IF NOT EXISTS flw_dedup_by_day ON fl_fact_events(COALESCE(project_id,'default'), "
                "entity, substr(t_valid, 1, 10)) WHERE " + std::string(kLive));
  // A group's active stateful rows, without its point events.
  out.push_back("CREATE INDEX IF NOT EXISTS flw_activation_stateful ON fl_fact_events(COALESCE(project_id,'default'), "
                "entity) WHERE " + std::string(kStatefulLive));
  out.push_back(R"SQL(CREATE TRIGGER IF NOT EXISTS flw_state_snapshot_ad AFTER DELETE ON fl_state_snapshots BEGIN
    INSERT OR IGNORE INTO flw_state_dirty VALUES (old.project_id, old.entity);
END)SQL");
  // The rows whose snapshot may be due: watched as the projections' groups
  // are, row by row.
  const std::string projected(spec_of(GroupList::projections).columns);
  const std::string of_session =
      " INSERT OR IGNORE INTO flw_state_rows(event_id) SELECT f.event_id FROM fl_fact_events f WHERE f.session_id = ";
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
  const auto rows = conn.query(
      "SELECT DISTINCT COALESCE(f.project_id,'default'), f.entity "
      "FROM flw_fact_unkeyed u JOIN fl_fact_events f ON f.event_id = u.event_id");
  for (const auto& row : rows) add_form(conn, row[0], row[1]);
  conn.execute("DELETE FROM flw_fact_unkeyed");
}

// The entries of a work list (`columns` of `table`) for `project`, every
// project's without one.
std::vector<core::Row> list_entries(Connection& conn, const std::string& table, std::string_view columns,
                                    const std::optional<std::string>& project) {
  const std::string read = "SELECT " + std::string(columns) + " FROM " + table;
  return project ? conn.query(read + " WHERE project = ?", {*project}) : conn.query(read);
}

// Takes the entries of a work list for `project` (every project's without
// one) off the list.
void empty_list(Connection& conn, const std::string& table, const std::optional<std::string>& project) {
  const std::string del = "DELETE FROM " + table;
  if (project)
    conn.execute(del + " WHERE project = ?", {*project});
  else
    conn.execute(del);
}

std::vector<std::string> forms_of(Connection& conn, const std::string& project, const std::string& entity) {
  std::vector<std::string> out;
  for (const auto& row : conn.query("SELECT form FROM flw_fact_forms WHERE project = ? AND entity = ?", {project, entity}))
    out.push_back(row[0].as_text());
  return out;
}

struct KeyEntry {
  std::string kind;
  core::Value a, b;
};

// The entries of a key list for `project` (every project without one) by
// group (project, normalised entity), taken off the list; no value, taking
// off nothing, when the lists are missing or hold too many groups.
std::optional<std::map<std::pair<std::string, std::string>, std::vector<KeyEntry>>> take_keys(
    Connection& conn, GroupList list, const std::optional<std::string>& project) {
  if (!has_fact_group_lists(conn)) return std::nullopt;
  const std::string table(spec_of(list).table);
  std::map<std::pair<std::string, std::string>, std::vector<KeyEntry>> out;
  for (const auto& row : list_entries(conn, table, "DISTINCT project, entity, kind, a, b", project))
    out[{row[0].as_text(), _norm_ws(row[1].as_text())}].push_back(KeyEntry{row[2].as_text(), row[3], row[4]});
  if (out.size() > kGroupsForWholePass) return std::nullopt;
  refresh_forms(conn);
  empty_list(conn, table, project);
  return out;
}
// The kind of an amount's key, whatever its days.
std::string amount_kind(const std::string& key) { return key.substr(0, key.find('\x1f')); }

struct Reach {
  std::string kind, from, to;
};

// A date written as four digits, two and two, read as days since the epoch.
std::optional<std::int64_t> date_number(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  for (const std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  const auto number = [&](std::size_t at, std::size_t n) {
    std::int64_t v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  return common::civil_day_number(number(0, 4), number(5, 2), number(8, 2));
}

std::string date_text(std::int64_t day_number) {
  const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{day_number}}};
  char out[16];
  std::snprintf(out, sizeof out, "%04d-%02u-%02u", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()));
  return out;
}

// The days the rows an amount's key (kind, day, last day) can meet are told
// of, as date texts: the row's own stretch widened by the window. No value
// when its days are no dates (or none), or the window reaches past the
// years a date is written in: the amount is read whole.
std::optional<Reach> meeting_days(const std::string& key, std::int64_t window_days) {
  const auto first_sep = key.find('\x1f');
  if (first_sep == std::string::npos) return std::nullopt;  // a key from before the days
  const auto second_sep = key.find('\x1f', first_sep + 1);
  if (second_sep == std::string::npos) return std::nullopt;
  const auto first = date_number(std::string_view(key).substr(first_sep + 1, second_sep - first_sep - 1));
  const auto last = date_number(std::string_view(key).substr(second_sep + 1));
  constexpr std::int64_t kYears = 3650000;  // 10,000 years of days: past it no date text holds the stretch
  if (!first || !last || window_days < 0 || window_days > kYears) return std::nullopt;
  const std::int64_t from = *first - window_days, to = *last + window_days;
  if (from < *common::civil_day_number(1, 1, 1) || to > *common::civil_day_number(9999, 12, 31)) return std::nullopt;
  return Reach{key.substr(0, first_sep), date_text(from), date_text(to)};
}

}  // namespace

void apply_fact_group_lists(Connection& conn) {
  std::map<std::string, std::string> existing;  // name -> type
  for (const auto& row : conn.query("SELECT name, type FROM sqlite_master WHERE name LIKE 'flw\\_%' ESCAPE '\\'"))
    existing.emplace(row[0].as_text(), row[1].as_text());
  for (const auto& statement : statements()) conn.execute(statement);
  if (!existing.count("flw_fact_forms")) {
    for (const auto& row :
         conn.query("SELECT DISTINCT COALESCE(project_id,'default'), entity FROM fl_fact_events"))
      add_form(conn, row[0], row[1]);
    conn.execute("DELETE FROM flw_fact_unkeyed");
    // Each row's group, kept by earlier versions: the stored texts hold it.
    conn.execute("DROP TABLE IF EXISTS flw_fact_keys");
  }
  // The group lists that the key lists replace go, with what they held:
  // a new key list holds every group whole.
  for (const auto name : kRetired)
    if (const auto it = existing.find(std::string(name)); it != existing.end())
      conn.execute("DROP " + it->second + " " + it->first);
  for (const auto& s : kLists) {
    if (existing.count(std::string(s.table))) continue;
    const bool keys = s.list != GroupList::projections;
    conn.execute("INSERT " + std::string(keys ? "" : "OR IGNORE ") + "INTO " + std::string(s.table) +
                 " SELECT DISTINCT COALESCE(project_id,'default'), COALESCE(entity,'')" +
                 (keys ? ", 'g', '', NULL" : "") + " FROM fl_fact_events");
  }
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
  const std::int64_t version = conn.scalar("PRAGMA schema_version")->as_int();
  if (conn.note(kFound) == version) return true;
  const auto names = object_names();
  nlohmann::json list = nlohmann::json::array();
  for (const auto& n : names) list.push_back(n);
  nlohmann::json retired = nlohmann::json::array();
  for (const auto n : kRetired) retired.push_back(std::string(n));
  const auto counts = conn.query_one(
      "SELECT count(*) FILTER (WHERE name IN (SELECT value FROM json_each(?))), "
      "count(*) FILTER (WHERE name IN (SELECT value FROM json_each(?))) FROM sqlite_master",
      {common::dumps(list), common::dumps(retired)});
  const bool found = (*counts)[0].as_int() == static_cast<std::int64_t>(names.size()) && (*counts)[1].as_int() == 0;
  conn.set_note(kFound, found && !conn.in_transaction() ? std::optional<std::int64_t>(version) : std::nullopt);
  return found;
}

std::optional<ChangedGroups> take_changed(Connection& conn, const std::optional<std::string>& project) {
  if (!has_fact_group_lists(conn)) return std::nullopt;
  const std::string table(spec_of(GroupList::projections).table);
  std::set<std::pair<std::string, std::string>> groups;
  for (const auto& row : list_entries(conn, table, "project, entity", project))
    groups.emplace(row[0].as_text(), _norm_ws(row[1].as_text()));
  if (groups.size() > kGroupsForWholePass) return std::nullopt;
  refresh_forms(conn);
  ChangedGroups out{{groups.begin(), groups.end()}};
  empty_list(conn, table, project);
  return out;
}

std::vector<std::int64_t> group_state_rows(Connection& conn,
                                           const std::vector<std::pair<std::string, std::string>>& groups) {
  std::vector<std::int64_t> out;
  for (const auto& [p, entity] : groups)
    for (const auto& form : forms_of(conn, p, entity))
      for (const auto& row : conn.query(
               "SELECT event_id FROM fl_fact_events WHERE COALESCE(project_id,'default') = ? AND entity = ? AND " +
                   std::string(kStatefulLive),
               {p, form}))
        out.push_back(row[0].as_int());
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<DedupWork> take_dedup_work(Connection& conn, const std::optional<std::string>& project,
                                         std::int64_t window_days) {
  auto keys = take_keys(conn, GroupList::dedup, project);
  if (!keys) return std::nullopt;
  std::set<std::int64_t> rows, compared;
  const std::string of_group = "SELECT event_id, aspect FROM fl_fact_events WHERE COALESCE(project_id,'default') = ? "
                               "AND entity = ? AND ";
  // The rows of an amount a row told of days [lo - window, hi + window] can
  // meet: those told of a day in that stretch, those of a stretch reaching
  // into it, and those whose days are no date (or their session's); each
  // read through one stretch of an index.
  const std::string of_amount = of_group + "COALESCE(event_type,'') = ? AND value_num IS ? AND ";
  const std::string day = date_day("t_valid"), end = date_day("t_valid_end");
  const std::string live(kLive);
  const std::string meeting = of_amount + day + " IS NULL AND " + live + " UNION ALL " + of_amount + day + " = '~' AND " +
                              live + " UNION ALL " + of_amount + day + " BETWEEN ? AND ? AND " + live + " UNION ALL " +
                              of_amount + end + " >= ? AND " + live + " AND t_valid_end IS NOT NULL";
  for (const auto& [group, entries] : *keys) {
    const auto forms = forms_of(conn, group.first, group.second);
    std::vector<std::int64_t> amount, day_rows;
    bool whole = false;
    for (const auto& e : entries) {
      if (e.kind == "g") whole = true;
      if (whole) break;
      const auto reach = e.kind == "v" ? meeting_days(e.a.as_text(), window_days) : std::nullopt;
      for (const auto& form : forms) {
        const auto found =
            e.kind != "v" ? conn.query(of_group + "substr(t_valid, 1, 10) = ? AND " + std::string(kLive),
                                       {group.first, form, e.a})
            : reach ? conn.query(meeting, {group.first, form, reach->kind, e.b, group.first, form, reach->kind, e.b,
                                           group.first, form, reach->kind, e.b, reach->from, reach->to, group.first,
                                           form, reach->kind, e.b, reach->from})
                    : conn.query(of_amount + std::string(kLive), {group.first, form, amount_kind(e.a.as_text()), e.b});
        for (const auto& row : found) {
          // A habitual row's routine is compared whole.
          if (text_or_empty(row[1]) == "habitual") whole = true;
          (e.kind == "v" ? amount : day_rows).push_back(row[0].as_int());
        }
      }
    }
    if (whole) {
      for (const auto& form : forms)
        for (const auto& row : conn.query(of_group + std::string(kLive), {group.first, form})) {
          rows.insert(row[0].as_int());
          compared.insert(row[0].as_int());
        }
      continue;
    }
    rows.insert(amount.begin(), amount.end());
    rows.insert(day_rows.begin(), day_rows.end());
    compared.insert(amount.begin(), amount.end());
  }
  DedupWork out;
  out.rows.assign(rows.begin(), rows.end());
  for (const auto id : rows)
    if (!compared.count(id)) out.quotes_only.push_back(id);
  return out;
}

std::optional<ActivationWork> take_activation_work(Connection& conn, const std::optional<std::string>& project) {
  auto keys = take_keys(conn, GroupList::activation, project);
  if (!keys) return std::nullopt;
  std::set<std::int64_t> stateful, point;
  const std::string of_group =
      "SELECT event_id FROM fl_fact_events WHERE COALESCE(project_id,'default') = ? AND entity = ? AND ";
  for (const auto& [group, entries] : *keys) {
    const auto forms = forms_of(conn, group.first, group.second);
    const bool whole = std::any_of(entries.begin(), entries.end(), [](const KeyEntry& e) { return e.kind == "g"; });
    const bool states = std::any_of(entries.begin(), entries.end(), [](const KeyEntry& e) { return e.kind == "s"; });
    for (const auto& form : forms) {
      if (whole) {
        for (const auto& row : conn.query(of_group + std::string(kLive), {group.first, form})) {
          stateful.insert(row[0].as_int());
          point.insert(row[0].as_int());
        }
        continue;
      }
      if (states)
        for (const auto& row : conn.query(of_group + std::string(kStatefulLive), {group.first, form}))
          stateful.insert(row[0].as_int());
      for (const auto& e : entries) {
        if (e.kind != "c") continue;
        // A row without a date is on its session's day.
        const core::Params params{group.first, form, e.a, e.b};
        for (const auto& row : conn.query(of_group + "event_type = ? AND substr(t_valid, 1, 10) = ? AND " +
                                              std::string(kLive),
                                          params))
          point.insert(row[0].as_int());
        for (const auto& row : conn.query(
                 of_group + "event_type = ? AND substr(t_valid, 1, 10) IS NULL AND " + std::string(kLive) +
                     " AND (SELECT substr(s.t_occurred, 1, 10) FROM fl_sessions s "
                     "WHERE s.session_id = fl_fact_events.session_id) = ?",
                 params))
          point.insert(row[0].as_int());
      }
    }
  }
  return ActivationWork{{stateful.begin(), stateful.end()}, {point.begin(), point.end()}};
}

void clear_changed(Connection& conn, GroupList list, const std::optional<std::string>& project) {
  if (!has_fact_group_lists(conn)) return;
  // A whole pass also brings the stored entity texts up to date, so that
  // the next pass over changed groups finds only its own rows to read.
  refresh_forms(conn);
  empty_list(conn, std::string(spec_of(list).table), project);
  if (list == GroupList::projections && !project) conn.execute("DELETE FROM flw_state_rows");
}

std::vector<std::int64_t> take_changed_state_rows(Connection& conn) {
  std::vector<std::int64_t> out;
  for (const auto& row : conn.query("SELECT event_id FROM flw_state_rows ORDER BY event_id"))
    out.push_back(row[0].as_int());
  conn.execute("DELETE FROM flw_state_rows");
  return out;
}

std::string id_array(const std::vector<std::int64_t>& ids) { return common::dumps(nlohmann::json(ids)); }

}  // namespace engine::memory::fact_ledger
