// The sweep's rows and check groups: the start-time normaliser and version
// reader as tables, the dependency rows, the loopback probes against a fake
// that plays the proxy and the core, the public pages on a loopback fake,
// and the database group over small fixture databases.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "common/timefmt.hpp"
#include "settings/proxy_config/onboarding_record.hpp"
#include "engine/consent.hpp"
#include "core/sqlite_compat.hpp"
#include "support/table_server.hpp"
#include "support/loopback.hpp"
#include "support/scoped_env.hpp"
#include "support/user_home.hpp"
#include "engine/diagnostics/database_checks.hpp"
#include "engine/diagnostics/dependency_checks.hpp"
#include "engine/diagnostics/endpoint_checks.hpp"

namespace {

namespace fs = std::filesystem;
using namespace engine::diagnostics;
using json = nlohmann::ordered_json;
using testsupport::UserHome;

// Evidence is an ordered_json, so keys come out in insertion order: {"z","a"} stays z first, where
// plain nlohmann::json would sort a first. The exact dump string at the end depends on this, and
// on to_json writing its fields in that fixed order.
TEST(DiagnosticRows, DiagAndEquality) {
  EXPECT_EQ(_diag("a.b", "x", "pass", true, "d").evidence, json::object());
  // The array under "a" is built with json::array() because an empty brace pair would not give an
  // empty list in the dump.
  const auto row = _diag("a.b", "x", "warn", false, "d", "fix", json{{"z", 1}, {"a", json::array()}});
  EXPECT_EQ(row.evidence.begin().key(), "z") << "evidence keeps the order given";
  EXPECT_EQ(row, _diag("a.b", "x", "warn", false, "d", "fix", json{{"z", 1}, {"a", json::array()}}));
  EXPECT_EQ(to_json(row).dump(), R"({"id":"a.b","area":"x","status":"warn","required":false,"detail":"d",)"
                                 R"("remediation":"fix","evidence":{"z":1,"a":[]}})");
}

// Emptiness is decided before trimming: "" becomes no value, while three spaces are a value that
// trims to "". Times with an offset are moved to UTC, so 01:00 at +02:00 becomes 23:00 the day
// before, and the result has a space separator and six fraction digits. Text that is no date still
// gets its T replaced by a space and its final Z dropped, which turns "yesterdayTnoonZ" into
// "yesterday noon"; "not a date" has neither and comes back unchanged.
TEST(DiagnosticRows, SqliteSince) {
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> out;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"   ", ""},
      {"2026-03-01T10:20:30Z", "2026-03-01 10:20:30.000000"},
      {" 2026-03-01T10:20:30.5 ", "2026-03-01 10:20:30.500000"},
      {"2026-03-01 10:20", "2026-03-01 10:20:00.000000"},
      {"2026-03-01", "2026-03-01 00:00:00.000000"},
      {"2026-03-01T01:00:00+02:00", "2026-02-28 23:00:00.000000"},
      {"2026-03-01T10:00:00-01:30", "2026-03-01 11:30:00.000000"},
      {"yesterdayTnoonZ", "yesterday noon"},
      {"not a date", "not a date"},
  };
  for (const Case& c : cases) EXPECT_EQ(_sqlite_since(c.in), c.out) << (c.in ? *c.in : "<none>");
}

// Within a dot-separated part the non-digits are dropped and the remaining digits joined, so
// "4rc1" reads as 41 and "2b3" as 23. Parts that are absent count as 0, a fourth part is ignored,
// and an empty part ends the useful input: "1..5" gives 1.0.0, without the 5.
TEST(DependencyChecks, VersionTuple) {
  struct Case {
    const char* in;
    VersionTriple out;
  } cases[] = {
      {"0.6.11", {0, 6, 11}}, {"0.6", {0, 6, 0}}, {"0.6.4rc1", {0, 6, 41}}, {"2b3.1", {23, 1, 0}},
      {"dev", {0, 0, 0}},     {"1..5", {1, 0, 0}}, {"1.2.3.4", {1, 2, 3}},  {"", {0, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(_version_tuple(c.in), c.out) << c.in;
  // The minimum is 0.6.4. Compared as text, "11" would sort before "4" and a newer core would be
  // reported as too old.
  EXPECT_GT(_version_tuple("0.6.11"), _MINIMUM_CORE_VERSION) << "numeric, not text, comparison";
  EXPECT_LT(_version_tuple("0.6.3"), _MINIMUM_CORE_VERSION);
  // A two-part version is filled up with 0, so 0.6 means 0.6.0 and falls below the product minimum
  // of 0.6.3.
  EXPECT_LT(_version_tuple("0.6"), _MINIMUM_PRODUCT_VERSION);
  EXPECT_THROW(_installed_version("x", "nothing"), std::invalid_argument);
}

// The expected details spell out both the installed versions and the minimums, so raising any of
// these numbers means changing the strings here too. The order of the rows is part of what is
// checked, since they are read by index.
TEST(DependencyChecks, ThreeRowsInOrder) {
  const auto rows = _dependency_checks();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, "dependencies.core-version");
  EXPECT_EQ(rows[0].detail, "quillmere core=0.6.11; required>=0.6.4");
  EXPECT_EQ(rows[1].id, "dependencies.product-version");
  EXPECT_EQ(rows[1].detail, "quillmere-scrivan=0.6.32; required>=0.6.3");
  EXPECT_EQ(rows[2].id, "dependencies.watchdog");
  EXPECT_EQ(rows[2].area, "projects");
  for (const auto& row : rows) {
    EXPECT_EQ(row.status, "pass") << row.id << ": " << row.detail;
    EXPECT_TRUE(row.required);
  }
}

// The id is the name in lower case with each space and each slash turned into its own hyphen, so "
// / " yields three in a row. Runs are not collapsed, and commas and parentheses stay in the id.
TEST(IntegrationChecks, CheckIds) {
  struct Case {
    const char* name;
    const char* id;
  } cases[] = {
      {"Qwen / Ollama", "integration.qwen---ollama"},
      {"Quillmere daemon", "integration.quillmere-daemon"},
      {"Terminal agents (Claude, OpenAI, Aider, Kimi, Gemini)",
       "integration.terminal-agents-(claude,-openai,-aider,-kimi,-gemini)"},
      {"GitHub Copilot in VS Code", "integration.github-copilot-in-vs-code"},
      {"unknown", "integration.unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(integration_check_id(c.name), c.id);
}

// The seven entries give six rows, because an entry that is not an object is skipped. A missing
// name becomes "unknown", a missing status counts as unsupported, and a null or missing action
// leaves the remediation empty. "active", "routed" and "mcp-only" pass; "unsupported" fails a
// required integration but merely warns for an optional one, as the daemon and Codex entries show.
TEST(IntegrationChecks, RowsFromTheReport) {
  const json report = json::parse(R"({"integrations": [
      {"name": "Quillmere daemon", "status": "unsupported", "detail": "down", "action": "Start it."},
      {"name": "Qwen / Ollama", "status": "active", "detail": "ready"},
      {"name": "Continue", "status": "mcp-only", "detail": "mcp"},
      {"name": "Codex", "status": "unsupported", "detail": "absent", "action": null},
      {"status": "routed"},
      {"name": "Cursor"},
      "not an object"]})");
  struct Expect {
    const char* id;
    const char* status;
    bool required;
    const char* detail;
    const char* remediation;
  } expected[] = {
      {"integration.quillmere-daemon", "fail", true, "unsupported: down", "Start it."},
      {"integration.qwen---ollama", "pass", true, "active: ready", ""},
      {"integration.continue", "pass", false, "mcp-only: mcp", ""},
      {"integration.codex", "warn", false, "unsupported: absent", ""},
      {"integration.unknown", "pass", false, "routed: ", ""},
      {"integration.cursor", "warn", false, "unsupported: ", ""},
  };
  const auto rows = integration_rows(report);
  // This must stop the test on a mismatch, since the loop below indexes expected by the size of
  // rows.
  ASSERT_EQ(rows.size(), std::size(expected));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].id, expected[i].id);
    EXPECT_EQ(rows[i].status, expected[i].status) << rows[i].id;
    EXPECT_EQ(rows[i].required, expected[i].required) << rows[i].id;
    EXPECT_EQ(rows[i].detail, expected[i].detail) << rows[i].id;
    EXPECT_EQ(rows[i].remediation, expected[i].remediation) << rows[i].id;
    EXPECT_EQ(rows[i].area, "integrations");
  }
  // A report without an "integrations" key gives no rows and does not throw.
  EXPECT_TRUE(integration_rows(json::object()).empty());
}

// The records are written under the temporary home, so the first call sees none of them. The
// second call has to read the environment and the records afresh; a result cached from the first
// call would keep the rows failing.
TEST(LocalStateChecks, RecordsOfThisMachine) {
  UserHome home;
  home.env.set("QUILLMERE_PRODUCT", "basal");
  auto rows = _local_state_checks();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, "product.scrivan");
  EXPECT_EQ(rows[0].status, "fail");
  EXPECT_EQ(rows[0].detail, "effective product is 'basal'");
  EXPECT_EQ(rows[1].detail, "current required consent is absent");
  EXPECT_EQ(rows[2].detail, "onboarding completion marker is absent");
  home.env.set("QUILLMERE_PRODUCT", "scrivan");
  // Consent and the onboarding marker are separate records behind separate rows, so both must be
  // written before the second call can pass.
  engine::record_required_consent(true);
  settings::proxy_config::mark_onboarding_complete("scrivan");
  rows = _local_state_checks();
  for (const auto& row : rows) EXPECT_EQ(row.status, "pass") << row.id << ": " << row.detail;
  EXPECT_EQ(rows[1].detail, "current terms/privacy consent is recorded");
  EXPECT_EQ(rows[2].detail, "8-step runtime gate completed");
}

using FakeWorld = testsupport::TableServer;

// Loads the smallest replies that each endpoint row accepts. One server stands in for both the
// proxy and the core, which is why the tests pass the same port twice. Routes are keyed by method
// and path, so a later set() on the same key replaces the reply, and tests use that to break one
// endpoint at a time. The projects body is a parameter because the watcher row is computed from
// it.
void serve_healthy(FakeWorld& world, const std::string& projects) {
  world.set("GET /", 200, R"({"status": "alive", "version": "1"})")
      .set("GET /health/routing", 200, R"({"status": "ok"})")
      .set("GET /health", 200, R"({"status": "ok"})")
      .set("GET /api/dashboard/state", 200,
           R"({"coding_saved_usd": 0, "total_saved_usd": 0, "total_tokens_saved_est": 0, "injected_turns": 0})")
      .set("GET /api/dashboard/sessions", 200, "[]")
      .set("GET /api/projects", 200, projects)
      .set("GET /api/integrations", 200, R"({"integrations": []})")
      .set("POST /mcp/", 200, R"({"jsonrpc": "2.0", "result": {"serverInfo": {"name": "x"}}})");
}

// A body that does not parse as JSON is handed back as a string with its status kept, while an
// HTTP 500 is reported as status 0, the same as no answer. The big body is a bracket, 3 MiB of
// spaces and "1]"; cut after 2097152 bytes it has lost its closing bracket, so it arrives as a
// string of exactly that length.
TEST(EndpointChecks, JsonGet) {
  FakeWorld world;
  world.set("GET /text", 200, "plain words").set("GET /boom", 500, "{}").set("GET /big", 200,
                                                                           "[" + std::string(3 << 20, ' ') + "1]");
  auto text = _json_get(world.url("/text"));
  EXPECT_EQ(text.status, 200);
  EXPECT_EQ(text.body, "plain words");
  EXPECT_EQ(_json_get(world.url("/boom")).status, 0);
  auto big = _json_get(world.url("/big"));
  EXPECT_EQ(big.status, 200);
  ASSERT_TRUE(big.body.is_string()) << "cut at 2 MiB, so no longer JSON";
  EXPECT_EQ(big.body.get<std::string>().size(), 2u << 20);
}

TEST(EndpointChecks, AllHealthyAndOneStoppedWatcher) {
  UserHome home;
  FakeWorld world;
  fs::create_directories(home.path() / "a");
  // The registry entry carries the canonical path, which is what "~/a" has to expand and resolve
  // to further down for the required project to match.
  const std::string a = fs::canonical(home.path() / "a").string();
  // Three projects: one watched, one enabled with the number 1 in place of true but not watched,
  // and one disabled without a path. The first two count as enabled and one of them is watched,
  // hence enabled=2 and actively_watching=1.
  serve_healthy(world, R"({"count": 2, "projects": [{"project_path": ")" + a +
                           R"(", "enabled": true, "watching": true}, {"project_path": "/elsewhere", "enabled": 1,
                            "watching": false, "watcher_error": "no inotify"}, {"enabled": false}]})");
  auto rows = _endpoint_checks(world.port(), world.port(), std::nullopt);
  ASSERT_EQ(rows.size(), 9u);
  const char* ids[] = {"runtime.harness",    "runtime.routing",     "runtime.core",
                       "dashboard.state",    "dashboard.sessions",  "projects.registry",
                       "integrations.health", "mcp.initialize",     "projects.live-watcher"};
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(rows[i].id, ids[i]);
  // The stopped watcher fails its own row alone; the registry row judges the shape of the same
  // reply and still passes.
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(rows[i].status, "pass") << rows[i].id << ": " << rows[i].detail;
  EXPECT_EQ(rows[0].evidence["url"], world.url("/"));
  EXPECT_EQ(rows[7].detail, "HTTP 200; initialize response valid");
  EXPECT_EQ(rows[8].status, "fail");
  EXPECT_EQ(rows[8].detail, "enabled=2; actively_watching=1");
  EXPECT_EQ(rows[8].evidence["watcher_errors"], json::array({"no inotify"}));

  // Only the required project counts: it is watched.
  auto only_a = _endpoint_checks(world.port(), world.port(), std::string("~/a"));
  EXPECT_EQ(only_a[8].status, "pass") << only_a[8].detail;
  EXPECT_EQ(only_a[8].detail, "enabled=1; actively_watching=1");
  // ~/b was never created and is not in the registry. The project filter then leaves nothing to
  // count, so both numbers are 0.
  auto not_listed = _endpoint_checks(world.port(), world.port(), std::string("~/b"));
  EXPECT_EQ(not_listed[8].detail, "enabled=0; actively_watching=0");

  // Shapes: a state reply without injected_turns, or an array, is invalid.
  world.set("GET /api/dashboard/state", 200, R"({"coding_saved_usd": 0})").set("GET /api/projects", 200, "[]");
  rows = _endpoint_checks(world.port(), world.port(), std::nullopt);
  EXPECT_EQ(rows[3].detail, "HTTP 200; response shape invalid");
  EXPECT_EQ(rows[5].detail, "HTTP 200; response shape invalid");
  // The watcher row is still produced when the projects reply is unusable, with nothing counted
  // from it.
  EXPECT_EQ(rows[8].detail, "enabled=0; actively_watching=0");
}

// All nine rows are still reported when no connection can be made, so callers can rely on the
// positions.
TEST(EndpointChecks, NothingListening) {
  const int closed = testsupport::free_loopback_port();
  auto rows = _endpoint_checks(closed, closed, std::nullopt);
  ASSERT_EQ(rows.size(), 9u);
  for (const auto& row : rows) EXPECT_EQ(row.status, "fail") << row.id;
  // Status and shape are judged separately. The harness row calls its shape valid even without a
  // reply and fails because of the HTTP 0, whereas the state row needs fields from the body and so
  // reports an invalid shape as well.
  EXPECT_EQ(rows[0].detail, "HTTP 0; response shape valid");
  EXPECT_EQ(rows[3].detail, "HTTP 0; response shape invalid");
  EXPECT_EQ(rows[7].detail.rfind("initialize failed: ", 0), 0u) << rows[7].detail;
}

// Either serverInfo or protocolVersion is enough, and the second case shows that an event-stream
// body is accepted although it is not JSON as a whole. In the fourth case the marker starts right
// after 65536 bytes of padding and is not found, so the search is limited to the first 64 KiB. A
// 500 takes the failure path and is worded "initialize failed: " with no "HTTP 500" in front.
TEST(EndpointChecks, McpHandshake) {
  FakeWorld world;
  struct Case {
    int status;
    std::string body;
    std::string result;
    std::string detail_start;
  } cases[] = {
      {200, R"({"result": {"serverInfo": {}}})", "pass", "HTTP 200; initialize response valid"},
      {200, "event: message\ndata: {\"result\": {\"protocolVersion\": \"x\"}}\n\n", "pass",
       "HTTP 200; initialize response valid"},
      {202, "", "fail", "HTTP 202; initialize response invalid"},
      {200, std::string(65536, ' ') + "serverInfo", "fail", "HTTP 200; initialize response invalid"},
      {500, "{}", "fail", "initialize failed: "},
  };
  for (const Case& c : cases) {
    world.set("POST /mcp/", c.status, c.body);
    auto row = _mcp_check(world.port());
    EXPECT_EQ(row.status, c.result) << row.detail;
    // rfind with position 0 can match at the start alone, so this is a prefix test; the text after
    // "initialize failed: " is left open.
    EXPECT_EQ(row.detail.rfind(c.detail_start, 0), 0u) << row.detail;
    EXPECT_EQ(row.area, "mcp");
    EXPECT_TRUE(row.required);
  }
}

// A page that answers with an error status is a required failure, while a host that cannot be
// reached gives an optional warning. The first half tests the answers of a live server, the second
// points both addresses at a closed port.
TEST(LegalLinks, PagesOnALoopbackFake) {
  FakeWorld world;
  world.set("GET /terms", 200, "<html/>").set("GET /privacy", 404, "gone");
  testsupport::ScopedEnv env;
  // The addresses are read from the environment on each call, which lets the second call below see
  // the new values. ScopedEnv keeps the overrides inside this test.
  env.set("QS_TEST_TERMS_URL", world.url("/terms")).set("QS_TEST_PRIVACY_URL", world.url("/privacy"));
  auto rows = _legal_link_checks();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, "legal.terms");
  EXPECT_EQ(rows[0].status, "pass");
  EXPECT_EQ(rows[0].detail, "HTTP 200: " + world.url("/terms"));
  EXPECT_EQ(rows[1].id, "legal.privacy");
  EXPECT_EQ(rows[1].status, "fail");
  EXPECT_TRUE(rows[1].required);
  EXPECT_EQ(rows[1].detail, "HTTP 404: " + world.url("/privacy"));

  const std::string closed = "http://127.0.0.1:" + std::to_string(testsupport::free_loopback_port());
  env.set("QS_TEST_TERMS_URL", closed + "/t").set("QS_TEST_PRIVACY_URL", closed + "/p");
  rows = _legal_link_checks();
  for (const auto& row : rows) {
    EXPECT_EQ(row.status, "warn");
    EXPECT_FALSE(row.required);
    EXPECT_EQ(row.detail.rfind("could not verify " + closed, 0), 0u) << row.detail;
  }
}

// ---------------------------------------------------------------------------
// The database group over fixture databases.

class DatabaseChecks : public ::testing::Test {
 protected:
  // TY_DB_PATH alone selects the database here; TY_DATA_DIR is removed so that a value from the
  // developer's shell cannot take part. The clock stands at midnight UTC on 2 March 2026, the day
  // after the telemetry rows used below, which makes ages exact.
  DatabaseChecks() {
    home.env.set("TY_DB_PATH", db.string()).unset("TY_DATA_DIR");
    clock.set(common::UtcTime(std::chrono::sys_days(std::chrono::year(2026) / 3 / 2)));
  }
  // Every call makes a new connection, separate from the one the checks open, so inserted rows
  // must be committed before run() can see them. Opening also creates a missing file, so a test
  // about an absent database must not call this.
  core::Connection open() { return core::Connection(db.string()); }
  /// The four tables with the columns the checks read.
  void create(bool with_turn_ids = true, bool with_pricing = true) { create_at(db, with_turn_ids, with_pricing); }
  // Without turn ids the timeline table lacks the user_turn_id column, as in older databases;
  // without pricing the provider_pricing table is left out. The parent directory must exist
  // already, since only the file is created.
  void create_at(const fs::path& file, bool with_turn_ids = true, bool with_pricing = true) {
    core::Connection conn(file.string());
    conn.executescript(
        "CREATE TABLE managed_code_projects (project_id TEXT, project_path TEXT, enabled INTEGER);"
        "CREATE TABLE core_code_chunks (id INTEGER PRIMARY KEY, project_id TEXT);"
        "CREATE TABLE code_chunks (id INTEGER PRIMARY KEY);");
    conn.executescript(std::string("CREATE TABLE telemetry_session_timeline (provider TEXT, model TEXT, "
                                   "session_id TEXT, ") +
                       (with_turn_ids ? "user_turn_id TEXT, " : "") +
                       "is_user_turn_start INTEGER, injected INTEGER, incomplete INTEGER, "
                       "saved_input_cost_usd REAL, saved_cache_cost_usd REAL, actual_input_tokens INTEGER, "
                       "baseline_full_repo INTEGER, recorded_at TEXT);");
    if (with_pricing) conn.executescript("CREATE TABLE provider_pricing (provider TEXT, model TEXT, fetched_at TEXT);");
  }
  // Adds one turn start in session 's' and commits it. The columns not named here, such as
  // incomplete and saved_cache_cost_usd, stay NULL, so the checks have to cope with that.
  void turn(const std::string& provider, const std::string& model, const std::string& at, int injected = 1,
            int input_tokens = 100, const std::string& turn_id = "") {
    auto conn = open();
    conn.execute(
        "INSERT INTO telemetry_session_timeline (provider, model, session_id, is_user_turn_start, injected, "
        "saved_input_cost_usd, actual_input_tokens, recorded_at) VALUES (?, ?, 's', 1, ?, 0.5, ?, ?)",
        {provider, model, injected, input_tokens, at});
    // The turn id is set by a second statement so that the insert also works on a table without
    // that column. last_insert_rowid() belongs to the connection, so both statements must use the
    // same one, and the single commit keeps a reader from seeing the turn without its id.
    if (!turn_id.empty())
      conn.execute("UPDATE telemetry_session_timeline SET user_turn_id = ? WHERE rowid = last_insert_rowid()",
                   {turn_id});
    conn.commit();
  }
  // Options are taken by value so that tests can pass a braced list. The clock in them is always
  // replaced by the fixture's, which outlives the call.
  std::vector<Diagnostic> run(DatabaseCheckOptions options = {}) {
    options.clock = &clock;
    return _database_checks(options);
  }
  // Returns a reference into the vector passed in, so that vector must stay alive and unchanged
  // while the result is used. For an unknown id it records a failure and returns an empty static
  // row, which lets the test continue without a dangling reference.
  static const Diagnostic& row(const std::vector<Diagnostic>& rows, const std::string& id) {
    for (const auto& r : rows)
      if (r.id == id) return r;
    static Diagnostic none;
    ADD_FAILURE() << "no row " << id;
    return none;
  }
  // Declaration order matters: db is built from home.path(), so home has to come first. It is also
  // destroyed last, after everything that refers to its directory.
  UserHome home;
  const fs::path db = home.path() / "core.db";
  common::FixedClock clock{common::UtcTime{}};
};

TEST_F(DatabaseChecks, AbsentFileIsOneRow) {
  auto rows = run();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "database.present");
  EXPECT_EQ(rows[0].status, "fail");
  EXPECT_EQ(rows[0].detail, "database is absent: " + db.string());
  // Opening a connection would create an empty file, so its absence shows that the check looks at
  // the path first.
  EXPECT_FALSE(fs::exists(db)) << "no connection is made";
}

TEST_F(DatabaseChecks, CanonicalFallbackOnlyWithoutTheDbPathVariable) {
  fs::create_directories(home.path() / ".quillmere");
  create_at(home.path() / ".quillmere" / "core.db", true, false);
  fs::create_directories(home.path() / "data");
  home.env.unset("TY_DB_PATH").set("TY_DATA_DIR", (home.path() / "data").string());
  // rows.at(0) throws on an empty result, which makes the unchecked rows[0] after it valid.
  auto rows = run();
  EXPECT_EQ(rows.at(0).id, "database.integrity");
  EXPECT_EQ(rows[0].evidence["used_canonical_fallback"], true);
  EXPECT_EQ(rows[0].evidence["path"], (home.path() / ".quillmere" / "core.db").string());
  EXPECT_EQ(rows[0].evidence["selected_path"], (home.path() / "data" / "core.db").string());
  EXPECT_EQ(rows[0].detail, "quick_check=ok; required tables missing: provider_pricing");
  home.env.set("TY_DB_PATH", "");
  rows = run();
  EXPECT_EQ(rows.at(0).id, "database.present") << "a TY_DB_PATH that is present but empty stops the fall-back";
}

// No project or provider is required, so their rows do not appear and five remain. With no data
// the rows differ on purpose: no missing paths and no unpriced models both count as a pass, but no
// recorded telemetry and no price rows are warnings.
TEST_F(DatabaseChecks, SoundEmptyDatabase) {
  create();
  auto rows = run();
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"database.integrity", "projects.paths", "telemetry.providers",
                                           "telemetry.pricing", "telemetry.pricing-refresh"}));
  EXPECT_EQ(rows[0].status, "pass");
  EXPECT_EQ(rows[0].detail, "quick_check=ok; required tables present");
  EXPECT_EQ(rows[1].status, "pass");
  EXPECT_FALSE(rows[1].required);
  EXPECT_EQ(rows[1].detail, "registered=0; missing=0");
  EXPECT_EQ(rows[2].status, "warn");
  EXPECT_EQ(rows[2].detail, "provider/model groups recorded=0");
  EXPECT_EQ(rows[3].detail, "all recorded priced models resolve to a rate");
  EXPECT_EQ(rows[4].status, "warn");
  EXPECT_EQ(rows[4].detail, "OpenRouter rows=0; freshness unavailable");
  EXPECT_EQ(rows[4].evidence, (json{{"pricing_rows", 0}, {"latest_fetched_at", nullptr}}));
}

TEST_F(DatabaseChecks, MissingTables) {
  create(true, false);
  auto rows = run();
  EXPECT_EQ(rows[0].status, "fail");
  EXPECT_EQ(rows[0].detail, "quick_check=ok; required tables missing: provider_pricing");
  EXPECT_EQ(rows.back().detail, "OpenRouter rows=0; freshness unavailable") << "the other rows still come";
  // The pricing table may be absent and the run still finishes, but the projects table is queried
  // without such a fallback, so its loss ends the whole run with an exception and returns no rows.
  open().executescript("DROP TABLE managed_code_projects;");
  EXPECT_THROW(run(), core::OperationalError);
}

// The detail counts all 25 missing paths, while the evidence lists the first 20 in insertion
// order, gone0 to gone19. The row also changes from optional to required once a registered path is
// missing.
TEST_F(DatabaseChecks, VanishedProjects) {
  create();
  {
    auto conn = open();
    for (int i = 0; i < 25; ++i)
      conn.execute("INSERT INTO managed_code_projects VALUES (?, ?, 1)",
                   {"p" + std::to_string(i), (home.path() / ("gone" + std::to_string(i))).string()});
    conn.commit();
  }
  const auto rows = run();
  const auto& paths = row(rows, "projects.paths");
  EXPECT_EQ(paths.status, "fail");
  EXPECT_TRUE(paths.required);
  EXPECT_EQ(paths.detail, "registered=25; missing=25");
  ASSERT_EQ(paths.evidence["missing_paths"].size(), 20u);
  EXPECT_EQ(paths.evidence["missing_paths"][19], (home.path() / "gone19").string());
}

// The 31 models are recorded one minute apart, m0 at 10:00 to m30 at 10:30. Groups are sorted
// latest first and cut at 30, so m0 drops out, and the count in the detail is the number after the
// cut, not 31.
TEST_F(DatabaseChecks, ThirtyOfThirtyOneGroupsAndOldTelemetryTables) {
  create(false);
  for (int i = 0; i < 31; ++i) {
    char at[32];
    std::snprintf(at, sizeof at, "2026-03-01 10:%02d:00", i);
    turn("ollama", "m" + std::to_string(i), at);
  }
  auto rows = run();
  const auto& providers = row(rows, "telemetry.providers");
  EXPECT_EQ(providers.detail, "provider/model groups recorded=30");
  ASSERT_EQ(providers.evidence["providers"].size(), 30u);
  EXPECT_EQ(providers.evidence["providers"][0]["model"], "m30") << "latest first";
  EXPECT_EQ(providers.evidence["providers"][29]["model"], "m1") << "the oldest group is left out";
  EXPECT_EQ(providers.evidence["providers"][0]["user_turns"], 1) << "counted by is_user_turn_start alone";
  EXPECT_EQ(row(rows, "telemetry.pricing").status, "pass") << "a local provider needs no price";
  // The bound lies between m29 at 10:29:00 and m30 at 10:30:00, so a single group remains. The
  // next run starts after the last turn and finds none.
  auto later = run({.since = "2026-03-01T10:29:30Z"});
  EXPECT_EQ(row(later, "telemetry.providers").detail, "provider/model groups recorded=1");
  auto none = run({.since = "2027-01-01"});
  EXPECT_EQ(row(none, "telemetry.providers").status, "warn");
}

TEST_F(DatabaseChecks, ProvidersTurnsAndPrices) {
  create();
  turn("openai", "gpt-4o", "2026-03-01 10:00:00", 1, 100, "t1");
  turn("openai", "gpt-4o", "2026-03-01 10:00:01", 1, 100, "t1");  // same user turn
  turn("xai", "no-such-model-xyz", "2026-03-01 10:00:02", 0, 100);  // never injected
  turn("MCP", "tool", "2026-03-01 10:00:03", 1, 100);
  turn("mcp", "tool", "2026-03-01 10:00:04", 1, 100);
  // The provider is asked for as "OpenAI" but stored as "openai"; matching ignores case and the
  // row id is in lower case.
  auto rows = run({.required_providers = {"OpenAI"}});
  const auto& openai = row(rows, "telemetry.provider.openai");
  EXPECT_EQ(openai.status, "pass") << openai.detail;
  EXPECT_EQ(openai.detail.rfind("groups=1; measured=True; priced=", 0), 0u) << openai.detail;
  const auto& groups = row(rows, "telemetry.providers").evidence["providers"];
  for (const auto& g : groups) {
    if (g["provider"] == "openai") {
      // Both turns carry the id t1, so they are one user turn with two model invocations.
      EXPECT_EQ(g["user_turns"], 1);
      EXPECT_EQ(g["model_invocations"], 2);
    }
    if (g["provider"] == "MCP") {
      // Groups keep the stored spelling, so "MCP" and "mcp" are two groups with one tool call
      // each. Their injected flag of 1 is not counted as an injected turn.
      EXPECT_EQ(g["mcp_tool_calls"], 1);
      EXPECT_EQ(g["injected_turns"], 0);
    }
  }
  const auto& pricing = row(rows, "telemetry.pricing");
  EXPECT_EQ(pricing.status, "warn");
  // The invented xai model has no rate and is named in the warning. MCP groups are tools, not
  // priced models, so they must not appear there.
  EXPECT_NE(pricing.detail.find("xai/no-such-model-xyz"), std::string::npos) << pricing.detail;
  EXPECT_EQ(pricing.detail.find("MCP/"), std::string::npos) << pricing.detail;

  // Required but never measured: MCP rows only count as tool calls, and a
  // provider without injected context fails; both after the 5-second wait.
  const auto started = std::chrono::steady_clock::now();
  // Assigning to rows ends the life of the rows behind openai, groups and pricing, so every row is
  // looked up again from here on.
  rows = run({.required_providers = {"mcp", "xai", "openai"}});
  // The bound is 100 ms below the 5-second wait to leave room for timer differences.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4900));
  EXPECT_EQ(row(rows, "telemetry.provider.mcp").status, "fail");
  EXPECT_EQ(row(rows, "telemetry.provider.xai").detail.rfind("groups=1; measured=False", 0), 0u);
  EXPECT_EQ(row(rows, "telemetry.provider.openai").status, "pass");
}

// The turn arrives after about two seconds, inside the 5-second wait. A pass in under 5 seconds
// shows that the check queries repeatedly and stops as soon as the provider is measured. A long
// read transaction around the loop would hide the writer's commit and break this.
TEST_F(DatabaseChecks, MeasuredTurnCommittedWhileWaiting) {
  create();
  // The writer goes through turn(), which opens its own connection, so no connection is shared
  // between the threads.
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    turn("openai", "gpt-4o", "2026-03-01 10:00:00");
  });
  const auto started = std::chrono::steady_clock::now();
  auto rows = run({.required_providers = {"openai"}});
  const auto waited = std::chrono::steady_clock::now() - started;
  // A joinable std::thread must not be destroyed, so it is joined here, after the waiting time has
  // been taken.
  writer.join();
  EXPECT_EQ(row(rows, "telemetry.provider.openai").status, "pass") << "each query sees the latest commit";
  EXPECT_LT(waited, std::chrono::milliseconds(5000));
}

TEST_F(DatabaseChecks, NoRequiredProviderAbsentProvider) {
  create();
  auto rows = run({.required_providers = {}});
  // The final dot matters: without it the prefix would also match "telemetry.providers", which is
  // always reported.
  for (const auto& r : rows) EXPECT_EQ(r.id.rfind("telemetry.provider.", 0), std::string::npos) << r.id;
}

// The cases share one database and build on each other, so their order must be kept: nothing, then
// a registration, then a chunk, then the registration disabled. Passing needs an enabled
// registration and at least one chunk; a disabled project still shows registered=True in the
// detail but fails.
TEST_F(DatabaseChecks, RequiredProject) {
  create();
  fs::create_directories(home.path() / "proj");
  const std::string proj = fs::canonical(home.path() / "proj").string();
  struct Case {
    const char* name;
    const char* sql;
    std::string status;
    std::string detail_tail;
  } cases[] = {
      {"not registered", "", "fail", "; registered=False; chunks=0"},
      {"no chunks", "INSERT INTO managed_code_projects VALUES ('p', ?, 1)", "fail", "; registered=True; chunks=0"},
      {"indexed", "INSERT INTO core_code_chunks (project_id) VALUES ('p')", "pass", "; registered=True; chunks=1"},
      {"disabled", "UPDATE managed_code_projects SET enabled = 0 WHERE project_path = ?", "fail",
       "; registered=True; chunks=1"},
  };
  for (const Case& c : cases) {
    if (*c.sql) {
      auto conn = open();
      const std::string sql = c.sql;
      // The chunk insert has no placeholder, so the path is bound just for the statements that
      // contain one.
      if (sql.find('?') != std::string::npos)
        conn.execute(sql, {proj});
      else
        conn.execute(sql);
      conn.commit();
    }
    auto rows = run({.required_project = "~/proj"});
    const auto& r = row(rows, "projects.required-project");
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.detail, "path=" + proj + c.detail_tail) << c.name;
  }
}

// The limit is 30 hours inclusive: 30.00 passes and 31.00 warns. A time two hours ahead of the
// clock is held at age 0.00 and does not go negative. The three formatters cover a Z suffix, a
// numeric offset and no zone at all, which is read as UTC.
TEST_F(DatabaseChecks, PriceRefreshAge) {
  create();
  using namespace std::chrono;
  // The fixed clock gives 2 March 2026 00:00 UTC, so 29 hours earlier is 28 February 19:00 and the
  // two-decimal ages cannot drift with the run time.
  const auto now = clock.now();
  struct Case {
    std::string fetched_at;
    std::string status;
    std::string detail_tail;
  } cases[] = {
      {common::iso_utc_z(now - hours(29)), "pass", "; age_hours=29.00"},
      {common::iso_utc_offset(now - hours(30)), "pass", "; age_hours=30.00"},
      {common::iso_naive(now - hours(31)), "warn", "; age_hours=31.00"},
      {common::iso_utc_z(now + hours(2)), "pass", "; age_hours=0.00"},
      {"yesterday", "warn", "; freshness unavailable"},
  };
  for (const Case& c : cases) {
    auto conn = open();
    // The row looks at the latest fetch time, so the price from the previous case must go first or
    // it could hide the new one.
    conn.execute("DELETE FROM provider_pricing");
    conn.execute("INSERT INTO provider_pricing VALUES ('openai', 'gpt-x', ?)", {c.fetched_at});
    conn.commit();
    const auto rows = run();
    const auto& r = row(rows, "telemetry.pricing-refresh");
    EXPECT_EQ(r.status, c.status) << c.fetched_at;
    EXPECT_TRUE(r.detail.ends_with(c.detail_tail)) << r.detail;
    EXPECT_EQ(r.evidence["pricing_rows"], 1);
    // The evidence repeats the stored text as it is, even for "yesterday", which cannot be read as
    // a time.
    EXPECT_EQ(r.evidence["latest_fetched_at"], c.fetched_at);
  }
}

}  // namespace
