/*
 * Inspects the core's SQLite database and turns the findings into a list of Diagnostic rows.
 * _database_checks picks the file, opens one connection and passes it to helpers that each append
 * a row to the same vector, so the row order is the call order. In between, it polls one grouped
 * telemetry query until each required provider shows a measured turn or the time limit passes. The
 * last result of that poll feeds the provider, savings and unpriced-model rows, so these agree
 * with one another. If no database file is found, a single failing row is returned and no
 * connection is opened.
 */
#include "engine/diagnostics/database_checks.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "common/pytext.hpp"
#include "common/timefmt.hpp"
#include "core/storage/db.hpp"
#include "core/pricing/lookup.hpp"
#include "core/storage/schema.hpp"
#include "engine/diagnostics/endpoint_checks.hpp"
#include "settings/paths.hpp"

namespace engine::diagnostics {

namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using core::Connection;
using core::Row;
using core::Value;

constexpr auto kWaitLimit = std::chrono::milliseconds(5000);
constexpr auto kPause = std::chrono::milliseconds(100);
// Caps the paths listed as evidence, not the count in the detail: with 25 missing projects, 20 are
// listed and the text says missing=25.
constexpr std::size_t kMissingPathLimit = 20;
// In hours; leaves six hours of slack over the 24-hour refresh that the advice in
// pricing_refresh_row mentions.
constexpr double kFreshHours = 30.0;

// These names must match the column aliases in grouped_query, since each is looked up by name in
// the result rows. Their order is the key order of the JSON evidence, because ordered_json keeps
// insertion order.
const char* const kGroupColumns[] = {"provider",         "model",         "user_turns", "model_invocations",
                                     "mcp_tool_calls",   "input_usd",     "cache_usd",  "injected_turns",
                                     "max_actual_input", "max_full_repo", "last_seen"};

bool regular_file(const fs::path& p) {
  // The error_code overload makes a missing or unreachable path answer false instead of throwing.
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// A variable set to an empty string still counts as present.
bool env_present(const char* name) { return std::getenv(name) != nullptr; }

// NULL becomes the text "None", so a caller that must tell NULL from text has to test for it
// first, as model_text does.
std::string value_text(const Value& v) {
  switch (v.type()) {
    case Value::Type::null:
      return "None";
    case Value::Type::integer:
      return std::to_string(v.as_int());
    case Value::Type::real:
      return common::py_repr(nlohmann::json(v.as_double()));
    default:
      return v.as_text();
  }
}

ojson value_json(const Value& v) {
  switch (v.type()) {
    case Value::Type::null:
      return nullptr;
    case Value::Type::integer:
      return v.as_int();
    case Value::Type::real:
      return v.as_double();
    default:
      // Text is passed through the decoder first because nlohmann's dump() throws by default on a
      // string that is not valid UTF-8.
      return common::decode_utf8_replace(v.as_text());
  }
}

/// A count or sum read as a number: NULL as 0, text by its numeric reading.
double number_of(const Value& v) {
  switch (v.type()) {
    case Value::Type::integer:
    case Value::Type::real:
      return v.as_double();
    case Value::Type::text:
      return common::parse_float(v.as_text()).value_or(0.0);
    default:
      return 0.0;
  }
}

/// An integer reading: NULL (or unreadable) as 0, a fraction truncated.
std::int64_t int_of(const Value& v) {
  if (v.type() == Value::Type::integer || v.type() == Value::Type::real) return v.as_int();
  if (v.type() == Value::Type::text) return static_cast<std::int64_t>(common::parse_float(v.as_text()).value_or(0.0));
  return 0;
}

std::set<std::string> column_names(Connection& conn, const std::string& table) {
  std::set<std::string> names;
  for (const Row& row : conn.query("PRAGMA table_info(" + table + ")")) names.insert(value_text(row[1]));
  return names;
}

struct TurnExpressions {
  std::string user_turns;
  std::string injected_turns;
};

// Chooses how to count turns by the columns the table has, since naming an absent column would
// make the whole query fail. The second expression repeats the first with the injected condition
// added, and both leave out 'mcp' rows.
TurnExpressions turn_expressions(const std::set<std::string>& columns) {
  const bool turn_id = columns.count("user_turn_id") > 0;
  const bool turn_start = columns.count("is_user_turn_start") > 0;
  // Rows sharing a session and turn id count once, and a row with a blank id counts if it starts a
  // turn. Three rows with id u1 in one session, plus two blank-id rows flagged 1 and 0, give 1 + 1
  // = 2 turns. The X'1F' separator keeps session "a" with turn "bc" apart from session "ab" with
  // turn "c". The CASE has no ELSE, so rows that don't qualify become NULL, which COUNT(DISTINCT)
  // ignores.
  if (turn_id && turn_start)
    return {"COUNT(DISTINCT CASE WHEN LOWER(COALESCE(provider,'')) <> 'mcp' AND TRIM(COALESCE(user_turn_id,'')) <> '' "
            "THEN COALESCE(session_id,'') || X'1F' || user_turn_id END) + SUM(CASE WHEN LOWER(COALESCE(provider,'')) "
            "<> 'mcp' AND TRIM(COALESCE(user_turn_id,'')) = '' AND COALESCE(is_user_turn_start,1)=1 THEN 1 ELSE 0 END)",
            "COUNT(DISTINCT CASE WHEN LOWER(COALESCE(provider,'')) <> 'mcp' AND COALESCE(injected,0)=1 AND "
            "TRIM(COALESCE(user_turn_id,'')) <> '' THEN COALESCE(session_id,'') || X'1F' || user_turn_id END) + "
            "SUM(CASE WHEN LOWER(COALESCE(provider,'')) <> 'mcp' AND COALESCE(injected,0)=1 AND "
            "TRIM(COALESCE(user_turn_id,'')) = '' AND COALESCE(is_user_turn_start,1)=1 THEN 1 ELSE 0 END)"};
  // Without turn ids, the start flag alone decides, and a NULL flag counts as a start.
  if (turn_start)
    return {"SUM(CASE WHEN LOWER(COALESCE(provider,'')) <> 'mcp' THEN COALESCE(is_user_turn_start,1) ELSE 0 END)",
            "SUM(CASE WHEN LOWER(COALESCE(provider,'')) <> 'mcp' AND COALESCE(injected,0)=1 AND "
            "COALESCE(is_user_turn_start,1)=1 THEN 1 ELSE 0 END)"};
  // Without the start flag, each row that is not 'mcp' is one turn, even if user_turn_id exists.
  return {"SUM(CASE WHEN LOWER(COALESCE(provider,'')) <> 'mcp' THEN 1 ELSE 0 END)",
          "SUM(CASE WHEN LOWER(COALESCE(provider,'')) <> 'mcp' THEN COALESCE(injected,0) ELSE 0 END)"};
}

// Builds one row per provider and model pair. Both placeholders take the same start time; binding
// NULL switches the time filter off. The limit keeps the 30 groups seen last, so the later checks
// know of no others.
std::string grouped_query(const std::set<std::string>& columns) {
  const TurnExpressions turns = turn_expressions(columns);
  const std::string incomplete = columns.count("incomplete") ? "AND COALESCE(incomplete,0)=0\n" : "";
  return "SELECT provider, model,\n" + turns.user_turns +
         " AS user_turns,\n"
         "SUM(CASE WHEN LOWER(COALESCE(provider,'')) <> 'mcp'\n"
         "THEN 1 ELSE 0 END) AS model_invocations,\n"
         "SUM(CASE WHEN LOWER(COALESCE(provider,'')) = 'mcp'\n"
         "THEN 1 ELSE 0 END) AS mcp_tool_calls,\n"
         "SUM(COALESCE(saved_input_cost_usd,0)) AS input_usd,\n"
         "SUM(COALESCE(saved_cache_cost_usd,0)) AS cache_usd,\n" +
         turns.injected_turns +
         " AS injected_turns,\n"
         "MAX(COALESCE(actual_input_tokens,0)) AS max_actual_input,\n"
         "MAX(COALESCE(baseline_full_repo,0)) AS max_full_repo,\n"
         "MAX(recorded_at) AS last_seen\n"
         "FROM telemetry_session_timeline\n"
         "WHERE provider IS NOT NULL\n" +
         incomplete +
         "AND (? IS NULL OR recorded_at >= ?)\n"
         "GROUP BY provider, model\n"
         "ORDER BY last_seen DESC LIMIT 30";
}

// A group counts as measured only if it has real input tokens and at least one injected turn;
// either alone is not enough.
bool measured(const Row& group) {
  return int_of(group["max_actual_input"]) > 0 && int_of(group["injected_turns"]) > 0;
}

// SQL groups by exact spelling, so "Alpha" and "alpha" arrive as two groups; folding the case
// brings them under one key.
std::string provider_key(const Row& group) { return common::casefold(value_text(group["provider"])); }

std::string model_text(const Row& group) {
  const Value& model = group["model"];
  // NULL gives an empty string rather than "None", so callers can skip a group without a model by
  // testing empty().
  return model.is_null() ? "" : value_text(model);
}

std::string fixed2(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", value);
  return buf;
}

void integrity_row(Connection& conn, const fs::path& path, const fs::path& selected, std::vector<Diagnostic>& rows) {
  // A sound database answers with the single row "ok". Only the first row is read, so with several
  // problems the detail shows just the first one.
  const auto check = conn.query_one("PRAGMA quick_check");
  const std::string result = check ? value_text((*check)[0]) : "";
  std::set<std::string> tables;
  for (const Row& row : conn.query("SELECT name FROM sqlite_master WHERE type='table'"))
    tables.insert(value_text(row[0]));
  // The core's file-chunk table stands for the project index here.
  const std::string required[] = {std::string(core::storage::CODE_CHUNKS_TABLE), "telemetry_session_timeline",
                                  "managed_code_projects", "provider_pricing"};
  std::string missing_tables;
  for (const std::string& name : required)
    if (!tables.count(name)) missing_tables += (missing_tables.empty() ? "" : ", ") + name;
  const bool schema = missing_tables.empty();
  ojson evidence = ojson::object();
  evidence["path"] = path.string();
  evidence["selected_path"] = selected.string();
  evidence["used_canonical_fallback"] = path != selected;
  // Passing takes both an "ok" result and all the required tables, so an intact file that lacks a
  // table still fails.
  rows.push_back(_diag("database.integrity", "telemetry", result == "ok" && schema ? "pass" : "fail", true,
                       "quick_check=" + result + "; required tables " +
                           (schema ? std::string("present") : "missing: " + missing_tables),
                       "Back up the database and attach diagnostics before attempting repair.", std::move(evidence)));
}

void project_paths_row(Connection& conn, std::vector<Diagnostic>& rows) {
  const auto projects = conn.query("SELECT project_path, project_id, enabled FROM managed_code_projects");
  std::vector<std::string> missing;
  for (const Row& row : projects) {
    const std::string path = value_text(row[0]);
    std::error_code ec;
    // A path that can't be examined counts as missing, because the error_code overload returns
    // false on failure.
    if (!fs::is_directory(path, ec)) missing.push_back(path);
  }
  ojson listed = ojson::array();
  for (std::size_t i = 0; i < missing.size() && i < kMissingPathLimit; ++i) listed.push_back(missing[i]);
  ojson evidence = ojson::object();
  evidence["missing_paths"] = std::move(listed);
  // With no projects registered, nothing can be missing: the status is "pass" and the flag after
  // it is false.
  rows.push_back(_diag("projects.paths", "projects", missing.empty() ? "pass" : "fail", !projects.empty(),
                       "registered=" + std::to_string(projects.size()) + "; missing=" + std::to_string(missing.size()),
                       "Relocate or remove missing projects in the dashboard.", std::move(evidence)));
}

void required_project_row(Connection& conn, const std::string& project, std::vector<Diagnostic>& rows) {
  // The lookup compares whole strings, so the path is put in canonical form first; a stored path
  // spelled differently would not match.
  const std::string resolved = canonical_path_text(project, true);
  const auto row = conn.query_one(
      "SELECT project_id, enabled FROM managed_code_projects\n"
      "WHERE project_path = ?",
      {resolved});
  std::int64_t chunks = 0;
  if (row) {
    const auto count = conn.scalar(
        "SELECT COUNT(*) FROM " + std::string(core::storage::CODE_CHUNKS_TABLE) + " WHERE project_id = ?",
        {(*row)[0]});
    chunks = count ? int_of(*count) : 0;
  }
  // The test of row comes first because the next operand dereferences it. A project that is
  // disabled, or registered but without chunks yet, is not ready.
  const bool ready = row && number_of((*row)[1]) != 0 && chunks > 0;
  rows.push_back(_diag("projects.required-project", "projects", ready ? "pass" : "fail", true,
                       "path=" + resolved + "; registered=" + std::string(flag_text(row.has_value())) +
                           "; chunks=" + std::to_string(chunks),
                       "Add the project in the dashboard and wait for initial indexing."));
}

void pricing_refresh_row(Connection& conn, const common::Clock& clock, std::vector<Diagnostic>& rows) {
  const auto columns = column_names(conn, "provider_pricing");
  std::int64_t count = 0;
  std::optional<Value> newest;
  // Without the column the query would fail, so it is skipped; the count then stays 0 and the row
  // ends as "warn".
  if (columns.count("fetched_at")) {
    // An aggregate over an empty table still returns one row, with a count of 0 and a NULL
    // maximum, hence the separate NULL test.
    if (auto row = conn.query_one("SELECT COUNT(*), MAX(fetched_at) FROM provider_pricing")) {
      count = int_of((*row)[0]);
      if (!(*row)[1].is_null()) newest = (*row)[1];
    }
  }
  std::optional<double> age;
  if (newest && !value_text(*newest).empty()) {
    // A trailing "Z" is rewritten as a numeric offset before parsing. If the text can't be parsed,
    // age stays empty and the rates are not called fresh, though the evidence still carries the
    // stored value.
    if (auto when = common::parse_iso8601(common::replace_all(value_text(*newest), "Z", "+00:00"))) {
      const auto seconds = std::chrono::duration<double>(clock.now() - *when).count();
      // A timestamp ahead of the clock would give a negative age, so it is raised to 0. A
      // timestamp 97200 seconds old gives 27.0 hours, which is within the limit; exactly 30.0 also
      // passes.
      age = std::max(0.0, seconds / 3600.0);
    }
  }
  const bool fresh = count != 0 && age && *age <= kFreshHours;
  std::string detail = "OpenRouter rows=" + std::to_string(count);
  if (age)
    detail += "; latest=" + value_text(*newest) + "; age_hours=" + fixed2(*age);
  else
    detail += "; freshness unavailable";
  ojson evidence = ojson::object();
  evidence["pricing_rows"] = count;
  evidence["latest_fetched_at"] = newest ? value_json(*newest) : ojson(nullptr);
  rows.push_back(_diag("telemetry.pricing-refresh", "telemetry", fresh ? "pass" : "warn", false, detail,
                       "Keep the core runtime online; it refreshes at startup, every 24 hours, and retries transient "
                       "failures after 15 minutes.",
                       std::move(evidence)));
}

}  // namespace

std::vector<Diagnostic> _database_checks(const DatabaseCheckOptions& options) {
  const fs::path selected = core::storage::get_db_path();
  fs::path path = selected;
  const fs::path canonical = settings::paths_detail::home_dir() / ".quillmere" / "core.db";
  // Falls back to the database under the home directory only if the selected file is absent,
  // TY_DATA_DIR is set and TY_DB_PATH is not. A path named through TY_DB_PATH is thus never
  // swapped for another; integrity_row reports when the fallback was used.
  if (!regular_file(selected) && !env_present("TY_DB_PATH") && env_present("TY_DATA_DIR") &&
      regular_file(canonical))
    path = canonical;
  if (!regular_file(path))
    return {_diag("database.present", "telemetry", "fail", true, "database is absent: " + path.string(),
                  "Start the core runtime once and rerun diagnostics.")};

  Connection conn(path.string(), core::storage::CORE_BUSY_TIMEOUT_S);
  // Closes the connection on each way out, including an exception from a query. It is declared
  // after conn, so it is destroyed first, while conn still exists.
  struct Closer {
    Connection& conn;
    ~Closer() { conn.close(); }
  } closer{conn};

  std::vector<Diagnostic> rows;
  integrity_row(conn, path, selected, rows);
  project_paths_row(conn, rows);

  const std::string query = grouped_query(column_names(conn, "telemetry_session_timeline"));
  const std::optional<std::string> since = _sqlite_since(options.since);
  const Value bound = since ? Value(*since) : Value();
  std::set<std::string> wanted;
  for (const std::string& provider : options.required_providers) wanted.insert(common::casefold(provider));
  // Only required providers are worth waiting for; without them the deadline is already due.
  const auto deadline = std::chrono::steady_clock::now() + (wanted.empty() ? std::chrono::milliseconds(0) : kWaitLimit);
  std::vector<Row> recent;
  for (;;) {
    // Queried before the deadline is tested, so there is always at least one result. Each round
    // replaces the former one, letting a turn written during the wait show up.
    recent = conn.query(query, {bound, bound});
    std::set<std::string> seen;
    for (const Row& group : recent)
      if (measured(group)) seen.insert(provider_key(group));
    // With nothing wanted this stays true, and the loop ends after one query.
    bool all = true;
    for (const std::string& provider : wanted) all = all && seen.count(provider) > 0;
    if (all || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kPause);
  }

  ojson groups = ojson::array();
  for (const Row& group : recent) {
    ojson entry = ojson::object();
    for (const char* column : kGroupColumns) entry[column] = value_json(group[column]);
    groups.push_back(std::move(entry));
  }
  ojson evidence = ojson::object();
  evidence["providers"] = std::move(groups);
  rows.push_back(_diag("telemetry.providers", "telemetry", recent.empty() ? "warn" : "pass", false,
                       "provider/model groups recorded=" + std::to_string(recent.size()),
                       "Run one routed cloud and one local turn, then rerun diagnostics.", std::move(evidence)));

  // Holds pointers into recent, which must not be changed from here on.
  std::map<std::string, std::vector<const Row*>> by_provider;
  for (const Row& group : recent) by_provider[provider_key(group)].push_back(&group);
  // Walks the caller's list rather than the folded set, so rows keep its order and a repeated
  // provider gets a repeated row. Only is_measured decides the status; the price and savings flags
  // are merely reported.
  for (const std::string& provider : options.required_providers) {
    const std::string key = common::casefold(provider);
    const auto it = by_provider.find(key);
    // A named empty vector lets both branches of the choice below be lvalues, so list refers to
    // the stored vector without a copy. A provider with no groups then simply reports groups=0 and
    // fails.
    static const std::vector<const Row*> none;
    const auto& list = it == by_provider.end() ? none : it->second;
    bool is_measured = false, priced = false, input_nonzero = false, any_nonzero = false;
    for (const Row* group : list) {
      is_measured = is_measured || measured(*group);
      const std::string model = model_text(*group);
      // One model with a known rate is enough, so the lookups stop after the first hit.
      if (!priced && !model.empty())
        priced = core::pricing::get_rates(provider, model, &conn).has_value();
      const double input = number_of((*group)["input_usd"]);
      const double cache = number_of((*group)["cache_usd"]);
      input_nonzero = input_nonzero || input > 0;
      any_nonzero = any_nonzero || input > 0 || cache > 0;
    }
    rows.push_back(_diag("telemetry.provider." + key, "telemetry", is_measured ? "pass" : "fail", true,
                         "groups=" + std::to_string(list.size()) + "; measured=" + std::string(flag_text(is_measured)) +
                             "; priced=" + std::string(flag_text(priced)) +
                             "; input_savings_nonzero=" + std::string(flag_text(input_nonzero)) +
                             "; any_savings_nonzero=" + std::string(flag_text(any_nonzero)),
                         "Run a routed, context-injected turn after the diagnostic start time."));
  }

  if (options.required_project && !options.required_project->empty())
    required_project_row(conn, *options.required_project, rows);

  std::vector<std::string> unpriced;
  for (const Row& group : recent) {
    const std::string model = model_text(group);
    // The set is searched with the case-folded key, so its entries must be in folded form to
    // match.
    if (model.empty() || _LOCAL_UNPRICED_PROVIDERS.count(provider_key(group))) continue;
    const std::string provider = value_text(group["provider"]);
    if (!core::pricing::get_rates(provider, model, &conn)) unpriced.push_back(provider + "/" + model);
  }
  std::string listed;
  for (const std::string& entry : unpriced) listed += (listed.empty() ? "" : ", ") + entry;
  rows.push_back(_diag("telemetry.pricing", "telemetry", unpriced.empty() ? "pass" : "warn", false,
                       unpriced.empty() ? "all recorded priced models resolve to a rate"
                                        : "unpriced cloud models: " + listed,
                       "Do not claim dollar savings for an unpriced model; update only from provider evidence."));

  pricing_refresh_row(conn, options.clock ? *options.clock : common::system_clock(), rows);
  return rows;
}

}  // namespace engine::diagnostics
