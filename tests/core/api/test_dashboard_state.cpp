// Dashboard aggregates over small fixture databases: the snapshot's keys and
// figures (test-session filter, MCP rows, turn keys, rates, statuses, money
// rounding) and the session list's blocks, limits and exclusions; then both
// routes through the application.
#include <gtest/gtest.h>

#include <map>

#include "core_db_server.hpp"
#include "core/api/dashboard_state.hpp"

namespace {

using json = nlohmann::ordered_json;
using core::Value;

// Seeds a fresh SQLite file for each test or table case, then compares what the two dashboard
// functions compute from it. Rows go in through one fixture that fills in default columns, and are
// read back over the same connection, so the seeding needs no commit there. The snapshot cases
// pick figures that would change if a row were wrongly counted; the list tests also check the
// order of the blocks. The route test instead writes through a connection of its own and must
// commit before it asks the server.
struct Db {
  Db() : conn(testsupport::CoreDbServer::open(dir.path() / "core.db")) { core::storage::init_db(conn); }

  // One telemetry row; `cols` overrides the defaults.
  void row(std::map<std::string, Value> cols) {
    std::map<std::string, Value> all = {{"session_id", "s1"}, {"turn_id", 1}, {"project_id", "p"},
                                        {"client_source", "coding"}};
    // An override replaces the default even when it is nullptr, so {"client_source", nullptr}
    // stores NULL rather than "coding". A column named in neither map is left to the table's own
    // default.
    for (auto& [k, v] : cols) all[k] = v;
    std::string names, marks;
    std::vector<Value> values;
    // Names, marks and values grow in the same pass, which keeps the nth mark bound to the nth
    // column. The four defaults alone give four names and "?, ?, ?, ?".
    for (auto& [k, v] : all) {
      names += (names.empty() ? "" : ", ") + k;
      marks += marks.empty() ? "?" : ", ?";
      values.push_back(v);
    }
    conn.execute("INSERT INTO telemetry_session_timeline (" + names + ") VALUES (" + marks + ")", values);
  }
  void chat(const std::string& id, const std::string& external, const std::string& last_seen,
            const std::string& provider = "openai") {
    // first_seen and last_seen get the same time, so a test that orders sessions has one date to
    // set.
    conn.execute(
        "INSERT INTO chat_sessions (id, provider_id, external_session_id, title, first_seen, last_seen)"
        " VALUES (?, ?, ?, ?, ?, ?)",
        {id, provider, external, "t-" + id, last_seen, last_seen});
  }
  json state() { return core::api::_compute_dashboard_state(conn); }
  json sessions() { return core::api::_compute_dashboard_sessions(conn); }

  // Members are built in declaration order and destroyed in reverse: the directory must stand
  // before conn opens a file in it, and must outlive the connection.
  testsupport::TempDir dir;
  core::Connection conn;
};

TEST(DashboardState, EmptyDatabaseGivesTheThirtyKeysInOrderWithZeros) {
  Db db;
  const json s = db.state();
  const std::vector<std::string> keys = {
      "status", "sessions", "turns", "model_invocations", "mcp_tool_calls", "mcp_context_tokens",
      "total_input_tokens", "total_output_tokens", "injected_turns", "cache_hit_turns", "cache_hit_invocations",
      "injection_rate_pct", "cache_hit_rate_pct", "savings_pct", "recall_pct", "total_tokens_saved_est",
      "token_savings_status", "token_savings_explanation", "total_input_saved_usd", "total_cache_saved_usd",
      "total_output_saved_usd", "total_saved_usd", "chat_input_saved_usd", "chat_cache_saved_usd",
      "chat_output_saved_usd", "chat_saved_usd", "coding_input_saved_usd", "coding_cache_saved_usd",
      "coding_output_saved_usd", "coding_saved_usd"};
  std::vector<std::string> got;
  // ordered_json iterates in insertion order, so this comparison fails on a moved key as well as
  // on a missing one. A plain nlohmann::json would sort the keys and hide the order.
  for (auto it = s.begin(); it != s.end(); ++it) got.push_back(it.key());
  EXPECT_EQ(got, keys);
  EXPECT_EQ(s["status"], "alive");
  EXPECT_EQ(s["token_savings_status"], "pending_no_injection");
  EXPECT_EQ(s["token_savings_explanation"], "Not measured yet: no routed turn received Quillmere context.");
  for (const auto& k : keys) {
    if (s[k].is_number()) {
      EXPECT_EQ(s[k].get<double>(), 0.0) << k;
    }
  }
  // The JSON comparison treats 0 and 0.0 as equal, so the loop above cannot tell them apart. The
  // number type is checked separately because it shows in the serialized text.
  EXPECT_TRUE(s["recall_pct"].is_number_float());
  EXPECT_TRUE(s["turns"].is_number_integer());
  EXPECT_EQ(db.sessions().dump(), R"({"sessions":[],"total_count":0})");
}

// Each case seeds rows and checks a few snapshot figures.
TEST(DashboardState, FiguresOverFixtureRows) {
  // A case lists just the figures it cares about in `expect`. They are compared without tolerance,
  // so a money or percentage figure must come back already rounded.
  struct Case {
    const char* name;
    std::function<void(Db&)> seed;
    std::map<std::string, json> expect;
  };
  const std::vector<Case> cases = {
      {"test sessions are ignored, e2e_run is not",
       [](Db& db) {
         // Each of these ids carries 5 tokens, so a single one slipping through the filter would
         // give 12 tokens and 2 sessions instead of 7 and 1. Upper and lower case are mixed on
         // purpose of the match: "E2E-y" must be dropped like "e2e-x".
         for (const char* id : {"e2e-x", "E2E-y", "test-1", "Demo-2", "x_PRICING-TEST", "a_final_e2e", "zE2E-TURNz"})
           db.row({{"session_id", id}, {"actual_input_tokens", 5}});
         db.row({{"session_id", "e2e_run"}, {"actual_input_tokens", 7}});
       },
       {{"sessions", 1}, {"turns", 1}, {"model_invocations", 1}, {"total_input_tokens", 7}}},
      {"incomplete rows are ignored, NULL counts as complete",
       [](Db& db) {
         db.row({{"incomplete", 1}, {"actual_input_tokens", 5}});
         // In SQL a comparison with NULL is not true, so a bare test for "not incomplete" would
         // lose this row. It has to count: the total is 3, not 0, and not 8 with the incomplete
         // row.
         db.row({{"incomplete", nullptr}, {"actual_input_tokens", 3}});
       },
       {{"model_invocations", 1}, {"total_input_tokens", 3}}},
      {"MCP rows count apart but still in money and tokens saved",
       [](Db& db) {
         db.row({{"actual_input_tokens", 10}, {"actual_output_tokens", 4}});
         // The 300 input tokens appear as MCP context and stay out of the total of 10, as the 9
         // output tokens stay out of the 4. The id u9 adds no turn. The 20 cached tokens and the
         // 0.5 still reach the savings.
         db.row({{"provider", "MCP"}, {"actual_input_tokens", 300}, {"actual_output_tokens", 9},
                 {"cached_input_tokens", 20}, {"saved_input_cost_usd", 0.5}, {"user_turn_id", "u9"}});
       },
       {{"turns", 1}, {"model_invocations", 1}, {"mcp_tool_calls", 1}, {"mcp_context_tokens", 300},
        {"total_input_tokens", 10}, {"total_output_tokens", 4}, {"total_tokens_saved_est", 20},
        {"total_input_saved_usd", 0.5}, {"token_savings_status", "measured"}}},
      {"one turn of three invocations",
       [](Db& db) {
         for (int i = 1; i <= 3; ++i)
           db.row({{"user_turn_id", "u1"}, {"model_invocation_index", i}, {"is_user_turn_start", i == 1}});
       },
       {{"turns", 1}, {"model_invocations", 3}, {"sessions", 1}}},
      {"one user-turn id in two sessions counts 2",
       [](Db& db) {
         // A turn is told apart by session and user-turn id together; by the id alone these two
         // rows would give 1.
         db.row({{"session_id", "a"}, {"user_turn_id", "u1"}});
         db.row({{"session_id", "b"}, {"user_turn_id", "u1"}});
       },
       {{"turns", 2}, {"sessions", 2}}},
      {"blank turn ids count when they start a turn",
       [](Db& db) {
         // A blank id cannot group rows, so each row is judged by its start flag: 1 and NULL
         // count, 0 does not. The first two share session and turn_id and still give 2 turns.
         db.row({{"user_turn_id", "  "}, {"is_user_turn_start", 1}});
         db.row({{"user_turn_id", nullptr}, {"is_user_turn_start", nullptr}});
         db.row({{"user_turn_id", ""}, {"is_user_turn_start", 0}});
       },
       {{"turns", 2}, {"model_invocations", 3}}},
      {"3 of 7 injected gives 42.9; cached turn without saving is unmeasurable",
       [](Db& db) {
         // 3 / 7 is 42.857..., rounded to one decimal. No row has cached tokens, hence the status
         // pending_no_cache_hit.
         for (int i = 0; i < 7; ++i)
           db.row({{"user_turn_id", "u" + std::to_string(i)}, {"injected", i < 3}});
       },
       {{"injection_rate_pct", 42.9}, {"recall_pct", 42.9}, {"injected_turns", 3},
        {"token_savings_status", "pending_no_cache_hit"}}},
      {"a positive saving is measured without injection",
       [](Db& db) {
         db.row({{"counterfactual_input_tokens", 900}, {"actual_input_tokens", 400}});
         // This row's difference of -300 is dropped rather than subtracted, and the next row has
         // no actual figure to compare with. The estimate is therefore 900 - 400 = 500; summing
         // the negative too would give 200.
         db.row({{"counterfactual_input_tokens", 100}, {"actual_input_tokens", 400}});
         db.row({{"counterfactual_input_tokens", 900}, {"actual_input_tokens", nullptr}});
       },
       {{"total_tokens_saved_est", 500}, {"token_savings_status", "measured"}, {"injected_turns", 0}}},
      {"cache rates",
       [](Db& db) {
         // A cached count of 0 is no cache hit, and neither is NULL, even in an injected turn.
         db.row({{"user_turn_id", "u1"}, {"cached_input_tokens", 0}, {"injected", 1}});
         db.row({{"user_turn_id", "u1"}, {"cached_input_tokens", nullptr}});
         db.row({{"user_turn_id", "u2"}, {"cached_input_tokens", 0}});
       },
       {{"cache_hit_invocations", 0}, {"cache_hit_rate_pct", 0.0}, {"savings_pct", 0.0}}},
      {"chat session rows: missing chat session counts money only",
       [](Db& db) {
         db.chat("cs_1", "ext1", "2026-01-01 00:00:00");
         db.row({{"chat_session_id", "cs_1"}, {"client_source", "chat"}, {"saved_cache_cost_usd", 0.00005}});
         db.conn.commit();
         db.conn.execute("PRAGMA foreign_keys = OFF");
         // With enforcement off, the row can name a chat session that does not exist. It is
         // missing from the session and invocation counts, yet its 8 cached tokens and its money
         // are added: 0.00005 + 0.00015 = 0.0002.
         db.row({{"session_id", "s2"}, {"chat_session_id", "cs_gone"}, {"client_source", "chat"},
                 {"saved_cache_cost_usd", 0.00015}, {"cached_input_tokens", 8}});
       },
       {{"sessions", 1}, {"model_invocations", 1}, {"total_tokens_saved_est", 8},
        {"total_cache_saved_usd", 0.0002}, {"chat_cache_saved_usd", 0.0002}, {"chat_saved_usd", 0.0002}}},
      {"unknown client sources are left out; classes split the money",
       [](Db& db) {
         db.row({{"client_source", "invalid"}, {"saved_input_cost_usd", 1.0}});
         // "harness" falls in the coding class and "web" in the chat class. Money is rounded to
         // four decimals: 0.12344 + 0.2 = 0.32344 gives 0.3234, and with the output saving 0.42344
         // gives 0.4234.
         db.row({{"client_source", "harness"}, {"saved_input_cost_usd", 0.12344}, {"saved_output_cost_usd", 0.1}});
         db.row({{"client_source", "web"}, {"session_id", "w"}, {"saved_input_cost_usd", 0.2}});
       },
       {{"model_invocations", 2}, {"total_input_saved_usd", 0.3234}, {"coding_input_saved_usd", 0.1234},
        {"coding_saved_usd", 0.2234}, {"chat_input_saved_usd", 0.2}, {"total_saved_usd", 0.4234}}},
  };
  for (const auto& c : cases) {
    // A new database for each case keeps one case's rows out of the next one's figures.
    Db db;
    c.seed(db);
    const json s = db.state();
    for (const auto& [k, v] : c.expect) {
      EXPECT_EQ(s[k], v) << c.name << ": " << k;
    }
  }
}

TEST(DashboardState, StatusFollowsTheFirstConditionThatHolds) {
  Db db;
  db.row({{"user_turn_id", "u1"}, {"injected", 1}});
  EXPECT_EQ(db.state()["token_savings_status"], "pending_no_cache_hit");
  // A cache-hit turn whose cached tokens are cancelled by a (bad) negative
  // figure: injected and cached, but nothing measured.
  db.row({{"user_turn_id", "u2"}, {"cached_input_tokens", 5}});
  // 5 - 5 leaves 0 tokens saved, while u2 alone is a cache hit: 1 of 3 turns, or 33.3 percent. The
  // injection and cache-hit conditions are thus both met and the last status remains.
  db.row({{"user_turn_id", "u3"}, {"cached_input_tokens", -5}});
  const json s = db.state();
  EXPECT_EQ(s["token_savings_status"], "unmeasurable_missing_baseline");
  EXPECT_EQ(s["cache_hit_turns"], 1);
  EXPECT_EQ(s["cache_hit_rate_pct"], 33.3);
}

TEST(DashboardSessions, BlocksKindsAndFigures) {
  Db db;
  db.chat("cs_a", "ext-a", "2026-01-02 00:00:00", "anthropic");
  db.chat("cs_b", "ext-b", "2026-01-03 00:00:00");  // no telemetry: zeros
  db.row({{"session_id", "ext-a"}, {"chat_session_id", "cs_a"}, {"client_source", "chat"}, {"user_turn_id", "u1"},
          {"actual_input_tokens", 10}, {"counterfactual_input_tokens", 25}, {"saved_input_cost_usd", 0.00004}});
  // This MCP call shares turn u1, so the turn count stays 1. In a chat session's entry its 50
  // tokens are part of the input total, 10 + 50 = 60, unlike in the snapshot.
  db.row({{"session_id", "ext-a"}, {"chat_session_id", "cs_a"}, {"client_source", "chat"}, {"user_turn_id", "u1"},
          {"provider", "mcp"}, {"actual_input_tokens", 50}});
  // Unlinked chat, and a coding session whose id is a chat session's external id.
  db.row({{"session_id", "ext-a"}, {"client_source", "chat"}, {"provider", "xai"}, {"recorded_at", "2026-01-01 00:00:05"}});
  // ext-b is already listed as cs_b, so this row makes no coding entry. It carries no
  // chat_session_id either, so cs_b keeps its zeros.
  db.row({{"session_id", "ext-b"}, {"client_source", "coding"}});
  db.row({{"session_id", "code1"}, {"client_source", "coding"}, {"provider", ""}, {"recorded_at", "2026-01-01 00:00:01"},
          {"actual_input_tokens", 7}, {"user_turn_id", "t1"}});
  // With no client source, the provider "mcp" still places the row in code1's coding entry. It
  // supplies the provider_id, since the other row's is empty, and the later last_seen, but its
  // turn t2 and 30 tokens stay out of the coding figures.
  db.row({{"session_id", "code1"}, {"client_source", nullptr}, {"provider", "mcp"}, {"recorded_at", "2026-01-01 00:00:09"},
          {"actual_input_tokens", 30}, {"user_turn_id", "t2"}});
  db.row({{"session_id", "code2"}, {"client_source", nullptr}, {"provider", "openai"}});  // a chat provider: neither

  const json out = db.sessions();
  // This must be fatal: the lines below index four entries, and reading past the end of a const
  // JSON array is undefined.
  ASSERT_EQ(out["total_count"], 4) << out.dump();
  const json& l = out["sessions"];
  EXPECT_EQ(l[0]["chat_session_id"], "cs_b");
  EXPECT_EQ(l[0]["turn_count"], 0);
  EXPECT_EQ(l[0]["model_invocations"], 0);
  EXPECT_EQ(l[0]["title"], "t-cs_b");
  EXPECT_EQ(l[1]["chat_session_id"], "cs_a");
  EXPECT_EQ(l[1]["provider_id"], "anthropic");
  EXPECT_EQ(l[1]["turn_count"], 1);
  EXPECT_EQ(l[1]["model_invocations"], 1);
  EXPECT_EQ(l[1]["mcp_tool_calls"], 1);
  EXPECT_EQ(l[1]["mcp_context_tokens"], 50);
  EXPECT_EQ(l[1]["total_input_tokens"], 60);
  EXPECT_EQ(l[1]["tokens_saved_est"], 15);
  // 0.00004 rounds to 0.0 at four decimals.
  EXPECT_EQ(l[1]["input_saved_usd"], 0.0);
  EXPECT_EQ(l[1]["source"], "chat");
  EXPECT_EQ(l[2]["chat_session_id"], nullptr);
  EXPECT_EQ(l[2]["provider_id"], "xai");
  EXPECT_EQ(l[2]["external_session_id"], "ext-a");
  EXPECT_EQ(l[2]["source"], "chat");
  EXPECT_EQ(l[2]["first_seen"], "2026-01-01 00:00:05");
  EXPECT_EQ(l[3]["external_session_id"], "code1");
  EXPECT_EQ(l[3]["provider_id"], "mcp");
  EXPECT_EQ(l[3]["source"], "coding");
  EXPECT_EQ(l[3]["turn_count"], 1);
  EXPECT_EQ(l[3]["model_invocations"], 1);
  EXPECT_EQ(l[3]["mcp_tool_calls"], 1);
  EXPECT_EQ(l[3]["total_input_tokens"], 7);
  EXPECT_EQ(l[3]["first_seen"], "2026-01-01 00:00:01");
  EXPECT_EQ(l[3]["last_seen"], "2026-01-01 00:00:09");
  EXPECT_EQ(l[3].size(), 19u);
}

TEST(DashboardSessions, LimitsKeepTheMostRecent) {
  Db db;
  char ts[32];
  for (int i = 0; i < 205; ++i) {
    // Zero-padded fields make text order equal time order; i = 204 becomes 03:24:00, the newest.
    std::snprintf(ts, sizeof ts, "2026-01-01 %02d:%02d:00", i / 60, i % 60);
    db.chat("cs_" + std::to_string(i), "e" + std::to_string(i), ts);
  }
  for (int i = 0; i < 55; ++i) {
    std::snprintf(ts, sizeof ts, "2026-01-01 00:%02d:00", i);
    db.row({{"session_id", "c" + std::to_string(i)}, {"recorded_at", std::string(ts)}});
    db.row({{"session_id", "w" + std::to_string(i)}, {"client_source", "web"}, {"recorded_at", std::string(ts)}});
  }
  const json out = db.sessions();
  // The count is that of the entries returned, 200 + 50 + 50, not of the 315 sessions seeded.
  ASSERT_EQ(out["total_count"], 300);
  const json& l = out["sessions"];
  EXPECT_EQ(l[0]["chat_session_id"], "cs_204");
  EXPECT_EQ(l[199]["chat_session_id"], "cs_5");
  EXPECT_EQ(l[200]["external_session_id"], "w54");
  EXPECT_EQ(l[249]["external_session_id"], "w5");
  // c54 is newer than w5 just before it: recency orders entries within a block, while the blocks
  // themselves follow one another.
  EXPECT_EQ(l[250]["external_session_id"], "c54");
  EXPECT_EQ(l[299]["source"], "coding");
}

TEST(DashboardRoutes, ServeTheSnapshotAndTheList) {
  testsupport::CoreDbServer server;
  {
    auto conn = server.conn();
    conn.execute(
        "INSERT INTO telemetry_session_timeline (session_id, turn_id, project_id, client_source, user_turn_id)"
        " VALUES ('s', 1, 'p', 'coding', 'u')");
    // SQLite shows uncommitted rows to the writing connection alone, so without this commit other
    // connections would find an empty table.
    conn.commit();
  }
  const auto state = server.request("GET", "/api/dashboard/state");
  ASSERT_EQ(state.status, 200) << state.body;
  EXPECT_EQ(state.json()["turns"], 1);
  EXPECT_EQ(state.json().size(), 30u);
  const auto sessions = server.request("GET", "/api/dashboard/sessions");
  ASSERT_EQ(sessions.status, 200) << sessions.body;
  EXPECT_EQ(sessions.json()["total_count"], 1);
}

}  // namespace
