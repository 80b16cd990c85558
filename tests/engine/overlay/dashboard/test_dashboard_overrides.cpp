// The overlay's dashboard routes on the real core application: the state
// and sessions overrides (local providers, test sessions, client sources,
// token components and the status rule), the session lookups, and the
// baseline cohort through the core's routes, including concurrent first
// posts on a table from before the version column.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../../../core/api/core_db_server.hpp"
#include "support/user_home.hpp"
#include "engine/overlay/answers/cohort_api.hpp"
#include "engine/overlay/dashboard/dashboard_overrides.hpp"
#include "engine/overlay/mount.hpp"

namespace {

using json = nlohmann::ordered_json;
using namespace engine::overlay;

// One row of telemetry_session_timeline. The defaults describe a finished call from a coding
// client to a cloud provider, so a test spells out just the fields that matter to it. Designated
// initializers must follow the order of these fields, so moving one breaks the callers.
struct Call {
  std::string session = "s1";
  std::optional<std::string> provider = "openai";
  std::optional<std::string> client = "harness";
  std::optional<std::string> chat;
  int incomplete = 0;
  double input_usd = 0, cache_usd = 0, output_usd = 0;
  int injected = 0;
  // The architecture estimate is the counterfactual minus this, for injected calls: with the
  // default 100, a counterfactual of 300 gives 200 tokens saved.
  std::optional<int> actual = 100;
  std::optional<int> counterfactual;
  int cached = 0;
};

// Runs the overlay over a real core and its database: tests write rows with add() and read them
// back through the routes with get(). The member order matters, because home is built before the
// core and outlives it.
class DashboardOverlay : public ::testing::Test {
 protected:
  // The path is handed over as a callback that reads s.db when called; it captures the fixture,
  // which outlives the application it owns.
  void SetUp() override { mount(s.app, {.db_path = [this] { return s.db; }}); }
  // Writes one call straight into the table, bypassing the telemetry route and whatever that would
  // derive. The project is 'p' and the turn 0 for all of them. A linked chat gets its own row
  // first, and OR IGNORE lets several calls name the same chat.
  void add(const Call& c) {
    auto conn = s.conn();
    if (c.chat)
      conn.execute("INSERT OR IGNORE INTO chat_sessions (id, provider_id, external_session_id) VALUES (?, 'openai', ?)",
                   {*c.chat, "ext-" + *c.chat});
    // Values bind by position, in the order of the column list and not of the struct: the token
    // counts come before the money here.
    conn.execute(
        "INSERT INTO telemetry_session_timeline (session_id, turn_id, project_id, provider, client_source,"
        " chat_session_id, incomplete, injected, actual_input_tokens, counterfactual_input_tokens,"
        " cached_input_tokens, saved_input_cost_usd, saved_cache_cost_usd, saved_output_cost_usd)"
        " VALUES (?, 0, 'p', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {c.session, c.provider, c.client, c.chat, c.incomplete, c.injected, c.actual, c.counterfactual, c.cached,
         c.input_usd, c.cache_usd, c.output_usd});
    // Without the commit the row would be rolled back when this local connection closes, and the
    // route would not see it.
    conn.commit();
  }
  json get(const std::string& path) {
    auto a = s.request("GET", path);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json();
  }
  testsupport::UserHome home;
  testsupport::CoreDbServer s;
};

// SetUp has already mounted the overlay once, so the pointers taken here come from the first
// mount. Finding the same pointers after the second mount shows that it replaced nothing.
TEST_F(DashboardOverlay, MountedTwiceKeepsOneRouteAndOneCohort) {
  const auto cohort = s.app.state().cohort_api.get();
  ASSERT_NE(dynamic_cast<const OrvoCohortApi*>(cohort.get()), nullptr);
  const auto extras = s.app.state().dashboard_extras.get();
  mount(s.app, {.db_path = [this] { return s.db; }});
  EXPECT_EQ(s.app.state().cohort_api.get(), cohort);
  EXPECT_EQ(s.app.state().dashboard_extras.get(), extras);
  for (const char* path : {"/api/dashboard/state", "/api/dashboard/sessions"}) {
    std::vector<std::string> names;
    for (const auto& r : s.app.routes())
      if (r.path == path) names.push_back(r.name);
    EXPECT_EQ(names.size(), 1u) << path;
    // The name must end in "_orvo", five characters, which shows that the one remaining route is
    // the overlay's and not the core's.
    EXPECT_EQ(names.at(0).rfind("_orvo"), names.at(0).size() - 5) << names.at(0);
  }
  ASSERT_TRUE(extras);
  EXPECT_EQ(extras->size(), 7u);
}

TEST_F(DashboardOverlay, EmptyTableAndKeyOrder) {
  const json st = get("/api/dashboard/state");
  for (const char* k : {"total_input_saved_usd", "total_saved_usd", "chat_saved_usd", "coding_saved_usd"})
    EXPECT_EQ(st[k], 0.0) << k;
  EXPECT_EQ(st["total_tokens_saved_est"], 0);
  EXPECT_EQ(st["token_savings_status"], "pending_no_injection");
  // The order can be checked because the alias is ordered_json; plain nlohmann::json would sort
  // the keys by name. The two token components are appended after the other thirty keys.
  std::vector<std::string> keys;
  for (const auto& [k, v] : st.items()) keys.push_back(k);
  ASSERT_EQ(keys.size(), 32u);
  EXPECT_EQ(keys[0], "status");
  EXPECT_EQ(keys[29], "coding_saved_usd");
  EXPECT_EQ(keys[30], "cache_tokens_saved_est");
  EXPECT_EQ(keys[31], "architecture_tokens_saved_est");
}

// Each row isolates one reason to count or to leave out. Money remains from two rows, 0.5 of input
// and 0.25 of cache, which makes 0.75. These are exact in binary, so comparing with EXPECT_EQ
// holds.
TEST_F(DashboardOverlay, StateCountsOnlyCloudCodingMoney) {
  add({.provider = "openai", .input_usd = 0.5});
  add({.session = "o", .provider = "Ollama", .input_usd = 1.0, .cached = 50});
  // Injected with 900 against 100, so it would add 800 architecture tokens if this provider were
  // counted; the total of 350 shows that it is not.
  add({.session = "m", .provider = "MCP", .injected = 1, .counterfactual = 900});
  add({.session = "test-1", .input_usd = 2.0, .cached = 70});
  add({.session = "E2E-x", .output_usd = 3.0});
  // Treated differently by each figure: its 4.0 of money and 9 cached tokens are left out, yet its
  // 400 - 100 = 300 architecture tokens count.
  add({.session = "x_pricing-test", .cache_usd = 4.0, .injected = 1, .counterfactual = 400, .cached = 9});
  add({.session = "b", .client = "browser_ext", .input_usd = 5.0, .injected = 1, .counterfactual = 800, .cached = 7});
  add({.session = "inc", .incomplete = 1, .input_usd = 6.0, .cached = 11});
  add({.session = "chat-linked", .chat = "c1", .output_usd = 7.0, .injected = 1, .counterfactual = 150, .cached = 3});
  // A missing provider and client still count as coding money. The large counterfactual adds
  // nothing, because the call was not injected.
  add({.session = "null-client", .provider = std::nullopt, .client = std::nullopt, .cache_usd = 0.25,
       .counterfactual = 10000});
  // 200 - 500 would be -300; the difference is floored at 0 for the call, so it does not eat into
  // what other calls saved.
  add({.session = "under", .injected = 1, .actual = 500, .counterfactual = 200});
  const json st = get("/api/dashboard/state");
  EXPECT_EQ(st["total_input_saved_usd"], 0.5);
  EXPECT_EQ(st["total_cache_saved_usd"], 0.25);
  EXPECT_EQ(st["total_output_saved_usd"], 0.0);
  EXPECT_EQ(st["total_saved_usd"], 0.75);
  EXPECT_EQ(st["coding_saved_usd"], st["total_saved_usd"]);
  EXPECT_EQ(st["coding_input_saved_usd"], 0.5);
  // The chat figures stay at zero although the chat-linked row carries 7.0 of output money: that
  // amount is dropped, not moved to the chat side.
  for (const char* k : {"chat_input_saved_usd", "chat_cache_saved_usd", "chat_output_saved_usd", "chat_saved_usd"})
    EXPECT_EQ(st[k], 0.0) << k;
  // Architecture: the pricing-test session (300) and the chat-linked call
  // (50) count; an injected call under its counterfactual adds 0.
  EXPECT_EQ(st["architecture_tokens_saved_est"], 350);
  // Just the chat-linked call's 3 cached tokens remain; the local, test, browser and incomplete
  // rows hold the others.
  EXPECT_EQ(st["cache_tokens_saved_est"], 3);
  EXPECT_EQ(st["total_tokens_saved_est"], 353);
  EXPECT_EQ(st["token_savings_status"], "measured");
}

// The status advances by stages: no injection, then injection without a cache hit, then a hit. In
// the last case the hit in the excluded session is enough to leave "pending_no_cache_hit", but no
// call has a counterfactual, so the result is not "measured".
TEST_F(DashboardOverlay, StatusRule) {
  struct Case {
    const char* name;
    std::vector<Call> calls;
    const char* status;
  };
  const Case cases[] = {
      {"nothing injected", {{.cached = 0}}, "pending_no_injection"},
      {"injected, never cached", {{.injected = 1}}, "pending_no_cache_hit"},
      {"cached only in an uppercase-excluded session",
       {{.injected = 1}, {.session = "run_FINAL_E2E", .cached = 40}},
       "unmeasurable_missing_baseline"},
  };
  for (const auto& c : cases) {
    auto conn = s.conn();
    conn.execute("DELETE FROM telemetry_session_timeline");
    // The cases share one database, so each starts from an emptied table. The delete must be
    // committed before add() writes on a second connection, since SQLite allows one writer at a
    // time.
    conn.commit();
    for (const auto& call : c.calls) add(call);
    EXPECT_EQ(get("/api/dashboard/state")["token_savings_status"], c.status) << c.name;
  }
}

TEST_F(DashboardOverlay, SessionsZeroLocalProvidersAndFindTheirTokens) {
  add({.session = "lm", .provider = "lmstudio", .input_usd = 1.0, .cached = 40});
  add({.session = "cloud", .provider = "openai", .input_usd = 0.5, .injected = 1, .counterfactual = 300, .cached = 5});
  const json got = get("/api/dashboard/sessions");
  std::map<std::string, json> by_id;
  for (const auto& r : got["sessions"]) by_id[r["external_session_id"].get<std::string>()] = r;
  // Stops here if a session is missing, because operator[] on the map would otherwise insert a
  // null entry and blur the failure.
  ASSERT_TRUE(by_id.count("lm") && by_id.count("cloud")) << got.dump();
  for (const char* k : {"tokens_saved_est", "cache_tokens_saved_est", "architecture_tokens_saved_est"})
    EXPECT_EQ(by_id["lm"][k], 0) << k;
  for (const char* k : {"input_saved_usd", "cache_saved_usd", "output_saved_usd"}) EXPECT_EQ(by_id["lm"][k], 0.0);
  // 300 - 100 = 200 from injection plus 5 cached gives the 205 below.
  EXPECT_EQ(by_id["cloud"]["architecture_tokens_saved_est"], 200);
  EXPECT_EQ(by_id["cloud"]["cache_tokens_saved_est"], 5);
  EXPECT_EQ(by_id["cloud"]["tokens_saved_est"], 205);
  EXPECT_EQ(by_id["cloud"]["input_saved_usd"], 0.5);
  EXPECT_EQ(got["total_count"], got["sessions"].size());
}

// Calls the rewrite directly on hand-made rows, without a database, to pin down which key finds a
// session's tokens. The last two numbers of a row are its architecture and cache tokens.
TEST(DashboardSessionLookups, ChatThenSessionAndProviderThenAnyProvider) {
  using Row = core::storage::TimelineSessionTokens;
  const std::vector<Row> rows = {
      {std::nullopt, "s", std::nullopt, 10, 1},  // (s, harness)
      {std::nullopt, "s", "openai", 20, 2},
      {std::nullopt, "t", "openai", 30, 3},
      {std::nullopt, "t", "anthropic", 40, 4},
      {"c1", "ext", "openai", 50, 5},
  };
  json core = {{"sessions",
                {{{"external_session_id", "s"}},                                      // no provider: harness
                 {{"external_session_id", "t"}},                                      // harness missing: any
                 {{"external_session_id", "t"}, {"provider_id", "openai"}},           // exact pair
                 {{"external_session_id", "u"}, {"provider_id", "openai"}},           // nothing
                 {{"chat_session_id", "c1"}, {"external_session_id", "s"}},           // chat key wins
                 {{"chat_session_id", "c2"}, {"external_session_id", "s"}},           // chat without rows
                 {{"external_session_id", "t"}, {"provider_id", "LM-Studio"}, {"input_saved_usd", 3.0}}}},
               {"total_count", 7}};
  const json got = _rewrite_session_savings(core, rows);
  // In the order of the sessions above. The second adds both providers of "t", 30 + 40 and 3 + 4.
  // The sixth is zero although "s" has rows: a chat key that finds nothing does not fall back to
  // the session. The last is zero because its provider is local, even though "t" has tokens.
  const std::vector<std::pair<int, int>> want = {{10, 1}, {70, 7}, {30, 3}, {0, 0}, {50, 5}, {0, 0}, {0, 0}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    const json& r = got["sessions"][i];
    EXPECT_EQ(r["architecture_tokens_saved_est"], want[i].first) << i;
    EXPECT_EQ(r["cache_tokens_saved_est"], want[i].second) << i;
    EXPECT_EQ(r["tokens_saved_est"], want[i].first + want[i].second) << i;
  }
  EXPECT_EQ(got["sessions"][6]["input_saved_usd"], 0.0);
  EXPECT_FALSE(got["sessions"][0].contains("input_saved_usd")) << "money only written for local providers";
  EXPECT_EQ(got["total_count"], 7);
}

// Follows one project through its baseline: the first status request creates its row, and a later
// telemetry post closes it.
TEST_F(DashboardOverlay, BaselineStatusThroughTheCore) {
  const json first = get("/baseline/status?project_id=c1");
  EXPECT_EQ(first.dump(), R"({"in_baseline":true,"days_remaining":6})");
  auto conn = s.conn();
  const std::string started = conn.scalar("SELECT baseline_started FROM cohort_baseline WHERE project_id = 'c1'")
                                  ->as_text();
  EXPECT_EQ(started.substr(started.size() - 6), "+00:00") << started;
  {
    testsupport::ScopedEnv env;
    env.set("TY_DEV_BYPASS_BASELINE", "TRUE");
    EXPECT_EQ(get("/baseline/status?project_id=c2").dump(), R"({"in_baseline":false,"days_remaining":null})");
    // With the bypass on, the status answer leaves no row behind, so no window has started for c2.
    EXPECT_FALSE(conn.query_one("SELECT 1 FROM cohort_baseline WHERE project_id = 'c2'"));
  }
  // Eight days on, one telemetry post closes the window with the defaults.
  conn.execute("UPDATE cohort_baseline SET baseline_started = '2020-01-01T00:00:00+00:00' WHERE project_id = 'c1'");
  // Committed before the post, which writes the same table through the application and must see
  // the old start date.
  conn.commit();
  const auto post = s.post("/telemetry/session", {{"session_id", "s"}, {"turn_id", 1}, {"project_id", "c1"}});
  EXPECT_EQ(post.status, 200) << post.body;
  auto row = conn.query_one(
      "SELECT baseline_avg_turns, baseline_avg_output_tokens, baseline_ended FROM cohort_baseline"
      " WHERE project_id = 'c1'");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)[0].as_double(), 1.0);
  EXPECT_EQ((*row)[1].as_double(), 200.0);
  EXPECT_FALSE((*row)[2].is_null());
  // The post that closes the window is itself already stored as outside the baseline.
  EXPECT_EQ(conn.scalar("SELECT baseline_period FROM telemetry_session_timeline WHERE project_id = 'c1'")->as_int(), 0);
}

// Sixteen posts race over four projects, four to each, so they compete both to upgrade the table
// and to create the same project's row. A lost race must neither fail a request nor leave its call
// unmarked.
TEST_F(DashboardOverlay, ConcurrentFirstPostsOnAnUpgradedTableAreAllMarked) {
  {
    // The inner block closes this connection before the threads start, so it cannot hold them up.
    auto conn = s.conn();
    conn.executescript(
        "DROP TABLE IF EXISTS cohort_baseline;"
        "CREATE TABLE cohort_baseline (project_id TEXT PRIMARY KEY, baseline_started TEXT NOT NULL,"
        " baseline_ended TEXT, baseline_avg_turns REAL, baseline_avg_output_tokens REAL, active_started TEXT,"
        " last_recomputed TEXT);");
  }
  constexpr int N = 16;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < N; ++i) {
    // The index is captured by value, since the loop changes it while earlier threads still run.
    threads.emplace_back([&, i] {
      const auto a = s.post("/telemetry/session", {{"session_id", "par" + std::to_string(i)},
                                                   {"turn_id", 1},
                                                   {"project_id", "up" + std::to_string(i % 4)}});
      if (a.status != 200) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  auto conn = s.conn();
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM telemetry_session_timeline WHERE session_id LIKE 'par%'"
                        " AND baseline_period = 1")
                ->as_int(),
            N);
}

}  // namespace
