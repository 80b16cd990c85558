// Turn telemetry against a real core database: the edge table (one body
// after another on one database, each followed by the row it must leave),
// savings from a stored price row, the baseline route, and the concurrency
// faults of parallel posts.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/json_text.hpp"
#include "core_db_server.hpp"

namespace {

using json = nlohmann::ordered_json;

// The columns a case checks, joined with "|" (NULL as "null", reals in
// Python's repr).
std::string row_text(quillmere::Connection& conn, const std::string& columns, const std::string& where) {
  auto row = conn.query_one("SELECT " + columns + " FROM telemetry_session_timeline WHERE " + where);
  if (!row) return "<no row>";
  std::string out;
  for (std::size_t i = 0; i < row->size(); ++i) {
    const auto& v = (*row)[i];
    if (i) out += "|";
    switch (v.type()) {
      case quillmere::Value::Type::null: out += "null"; break;
      case quillmere::Value::Type::integer: out += std::to_string(v.as_int()); break;
      case quillmere::Value::Type::real: out += common::float_repr(v.as_double()); break;
      default: out += v.as_text();
    }
  }
  return out;
}

json body(json extra) {
  json b = {{"session_id", "s1"}, {"turn_id", 1}, {"project_id", "proj"}};
  for (auto& [k, v] : extra.items()) b[k] = v;
  return b;
}

class Stats final : public quillmere::api::CohortApi {
 public:
  void ensure_table(quillmere::Connection&) const override {}
  bool is_in_baseline_window(const std::string& p, quillmere::Connection&) const override { return p == "in"; }
  std::optional<long long> days_remaining(const std::string&, quillmere::Connection&) const override { return 3; }
  void compute_and_close_baseline(const std::string&, quillmere::Connection&) const override {}
  std::optional<std::pair<double, double>> get_baseline_stats(const std::string&,
                                                              quillmere::Connection&) const override {
    return std::pair{2.0, 500.5};  // rounds half to even: 500
  }
};

void seed_price(quillmere::Connection& conn) {
  conn.execute(
      "INSERT INTO provider_pricing (provider, model, input_per_m, output_per_m, cache_read_per_m, "
      "pricing_overrides_json, fetched_at) VALUES ('anthropic', 'claude-x', 3.0, 15.0, 0.3, "
      "'[{\"min_prompt_tokens\": 200000, \"input_per_m\": 6.0}]', '2026-01-01')");
  conn.commit();
}

struct Step {
  std::string name;
  json body;
  std::string columns;
  std::string where;
  std::string expect;
};

TEST(TelemetryRoute, EdgeTable) {
  testsupport::CoreDbServer core;
  auto seed = core.conn();
  seed_price(seed);
  const std::string money = "saved_input_cost_usd, saved_cache_cost_usd, saved_output_cost_usd, measurement_basis";
  const json priced = {{"provider", "anthropic"}, {"model", "claude-x-20251201"}, {"actual_input_tokens", 20000}};
  auto with = [&](json extra) {
    json b = body(priced);
    for (auto& [k, v] : extra.items()) b[k] = v;
    return b;
  };
  const std::vector<Step> steps = {
      {"priced call with counterfactual and cache",
       with({{"session_id", "money"}, {"counterfactual_input_tokens", 250000}, {"cached_input_tokens", 10000},
             {"injected", true}}),
       money + ", counterfactual_input_tokens, primary_output_invocation, baseline_period, client_source",
       "session_id = 'money'", "1.44|0.027|0.0|cache_measured|250000|0|0|coding"},
      {"second counterfactual of the session is not stored",
       with({{"session_id", "money"}, {"turn_id", 2}, {"counterfactual_input_tokens", 250000}, {"injected", true}}),
       money + ", counterfactual_input_tokens", "session_id = 'money' AND turn_id = 2",
       "0.0|0.0|0.0|input_measured|null"},
      {"message posted", body({{"message_id", "m1"}, {"text", "a"}, {"role", "user"}, {"provider", "openai"},
                               {"model", "gpt"}, {"injected", true}, {"block_hash", "h1"}}),
       "text, role, provider, model, injected, block_hash, turn_id", "message_id = 'm1'",
       "a|user|openai|gpt|1|h1|1"},
      {"message posted again rewrites measured columns, keeps identity",
       body({{"message_id", "m1"}, {"turn_id", 9}, {"text", "ab"}, {"role", "assistant"}, {"provider", "x"},
             {"model", "y"}, {"injected", false}, {"char_count", 2}}),
       "COUNT(*), text, char_count, role, provider, model, injected, block_hash, turn_id", "message_id = 'm1'",
       "1|ab|2|user|openai|gpt|1|h1|1"},
      {"browser label with blanks", body({{"session_id", "c1"}, {"client_source", " Browser_Ext "}}),
       "client_source", "session_id = 'c1'", "chat"},
      {"other label", body({{"session_id", "c2"}, {"client_source", "harness"}}), "client_source",
       "session_id = 'c2'", "coding"},
      {"invalid external id", body({{"session_id", "c3"}, {"external_session_id", "a b"}, {"provider", "claude"}}),
       "client_source, chat_session_id", "session_id = 'c3'", "invalid|null"},
      {"external id without provider", body({{"session_id", "c4"}, {"external_session_id", "ab"},
                                             {"client_source", "web"}}),
       "client_source, chat_session_id", "session_id = 'c4'", "chat|null"},
      {"index 1 of a turn", with({{"session_id", "t"}, {"user_turn_id", "u1"}, {"model_invocation_index", 1},
                                  {"actual_output_tokens", 100}}),
       "primary_output_invocation", "session_id = 't' AND model_invocation_index = 1", "1"},
      {"index 2 takes the primary output over",
       with({{"session_id", "t"}, {"user_turn_id", "u1"}, {"model_invocation_index", 2},
             {"actual_output_tokens", 100}}),
       "(SELECT primary_output_invocation || '/' || saved_output_cost_usd FROM telemetry_session_timeline "
       "WHERE session_id = 't' AND model_invocation_index = 1), primary_output_invocation",
       "session_id = 't' AND model_invocation_index = 2", "0/0.0|1"},
      {"index 2 of another turn", with({{"session_id", "t"}, {"user_turn_id", "u2"}, {"model_invocation_index", 2},
                                        {"actual_output_tokens", 100}}),
       "primary_output_invocation", "user_turn_id = 'u2' AND model_invocation_index = 2", "1"},
      {"index 1 after index 2 is not primary",
       with({{"session_id", "t"}, {"user_turn_id", "u2"}, {"model_invocation_index", 1},
             {"actual_output_tokens", 100}}),
       "primary_output_invocation, saved_output_cost_usd, (SELECT primary_output_invocation FROM "
       "telemetry_session_timeline WHERE user_turn_id = 'u2' AND model_invocation_index = 2)",
       "user_turn_id = 'u2' AND model_invocation_index = 1", "0|0.0|1"},
      {"incomplete", with({{"session_id", "inc"}, {"incomplete", true}, {"injected", true},
                           {"counterfactual_input_tokens", 90000}, {"cached_input_tokens", 500},
                           {"actual_output_tokens", 5}}),
       money + ", primary_output_invocation, counterfactual_input_tokens", "session_id = 'inc'",
       "0.0|0.0|0.0|input_measured|0|null"},
      {"local provider ollama", body({{"session_id", "l1"}, {"provider", "ollama"}, {"model", "qwen"},
                                      {"actual_input_tokens", 10}, {"injected", true},
                                      {"counterfactual_input_tokens", 9000}}),
       money + ", counterfactual_input_tokens", "session_id = 'l1'", "0.0|0.0|0.0|input_measured|null"},
      {"local provider lm-studio", body({{"session_id", "l2"}, {"provider", " LM-Studio "}, {"model", "m"},
                                         {"actual_input_tokens", 10}, {"injected", true},
                                         {"counterfactual_input_tokens", 9000}}),
       money + ", counterfactual_input_tokens, provider", "session_id = 'l2'",
       "0.0|0.0|0.0|input_measured|null| LM-Studio "},
      {"mcp", body({{"session_id", "l3"}, {"provider", "mcp"}, {"model", "m"}, {"actual_input_tokens", 10},
                    {"injected", true}, {"counterfactual_input_tokens", 9000}}),
       money + ", counterfactual_input_tokens", "session_id = 'l3'", "0.0|0.0|0.0|input_measured|null"},
      {"cached -5", with({{"session_id", "neg"}, {"cached_input_tokens", -5}, {"injected_context_tokens", -1}}),
       "cached_input_tokens, injected_context_tokens, saved_cache_cost_usd", "session_id = 'neg'", "0|0|0.0"},
      {"default cohort: no baseline period, no output saving",
       with({{"session_id", "coh"}, {"actual_output_tokens", 10}}),
       "baseline_period, saved_output_cost_usd, primary_output_invocation", "session_id = 'coh'", "0|0.0|1"},
      {"empty message id stored as null", body({{"session_id", "e"}, {"message_id", ""}, {"text", "one"}}),
       "message_id", "session_id = 'e' AND text = 'one'", "null"},
      {"second empty message id is a row of its own", body({{"session_id", "e"}, {"message_id", ""},
                                                            {"text", "two"}}),
       "COUNT(*)", "session_id = 'e'", "2"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto a = core.post("/telemetry/session", s.body);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, R"({"id":")" + s.body["session_id"].get<std::string>() +
                          R"(","received_at":"2026-01-01T00:00:00.123456+00:00"})");
    auto conn = core.conn();
    EXPECT_EQ(row_text(conn, s.columns, s.where), s.expect);
  }
  // Every written row was queued for embedding exactly once.
  auto conn = core.conn();
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM embedding_queue")->as_int(),
            conn.scalar("SELECT COUNT(*) FROM telemetry_session_timeline")->as_int());
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM embedding_queue WHERE timeline_id NOT IN "
                        "(SELECT id FROM telemetry_session_timeline)")
                ->as_int(),
            0);
}

TEST(TelemetryRoute, ChatLinkCountsTheFirstPostOfAMessageOnly) {
  testsupport::CoreDbServer core;
  const json b = body({{"external_session_id", " chat-1 "}, {"provider", " claude "}, {"message_id", "m"},
                       {"client_source", "chat"}});
  ASSERT_EQ(core.post("/telemetry/session", b).status, 200);
  ASSERT_EQ(core.post("/telemetry/session", b).status, 200);
  auto conn = core.conn();
  auto cs = conn.query_one("SELECT id, provider_id, external_session_id, turn_count FROM chat_sessions");
  ASSERT_TRUE(cs);
  EXPECT_EQ((*cs)["provider_id"].as_text(), "claude");
  EXPECT_EQ((*cs)["external_session_id"].as_text(), "chat-1");
  EXPECT_EQ((*cs)["turn_count"].as_int(), 1);
  EXPECT_EQ(row_text(conn, "chat_session_id, client_source, provider", "message_id = 'm'"),
            (*cs)["id"].as_text() + "|chat| claude ");
  // The repeated message's row (an update) was queued, not some other id.
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM embedding_queue")->as_int(), 1);
}

TEST(TelemetryRoute, OutputSavingsFollowTheCohortAndMoveWithThePrimaryOutput) {
  testsupport::CoreDbServer core;
  core.app.state().cohort_api.set(std::make_shared<Stats>());
  auto seed = core.conn();
  seed_price(seed);
  auto invocation = [&](int index, const std::string& project) {
    return body({{"project_id", project}, {"provider", "anthropic"}, {"model", "claude-x"},
                 {"actual_input_tokens", 10}, {"actual_output_tokens", 100}, {"user_turn_id", "u"},
                 {"model_invocation_index", index}});
  };
  ASSERT_EQ(core.post("/telemetry/session", invocation(1, "proj")).status, 200);
  ASSERT_EQ(core.post("/telemetry/session", invocation(2, "proj")).status, 200);
  auto conn = core.conn();
  const std::string cols = "primary_output_invocation, saved_output_cost_usd, measurement_basis, baseline_period";
  EXPECT_EQ(row_text(conn, cols, "model_invocation_index = 1"), "0|0.0|output_cohort_measured|0");
  EXPECT_EQ(row_text(conn, cols, "model_invocation_index = 2"), "1|0.006|output_cohort_measured|0");
  ASSERT_EQ(core.post("/telemetry/session", body({{"session_id", "b"}, {"project_id", "in"},
                                                  {"provider", "anthropic"}, {"model", "claude-x"},
                                                  {"actual_input_tokens", 10}, {"actual_output_tokens", 100}}))
                .status,
            200);
  EXPECT_EQ(row_text(conn, cols, "session_id = 'b'"), "1|0.0|input_measured|1");

  EXPECT_EQ(core.request("GET", "/baseline/status?project_id=in").body, R"({"in_baseline":true,"days_remaining":3})");
  EXPECT_EQ(core.request("GET", "/baseline/status").body, R"({"in_baseline":false,"days_remaining":null})");
}

TEST(TelemetryRoute, DefaultCohortBaselineStatusAndRefusedBodies) {
  testsupport::CoreDbServer core;
  EXPECT_EQ(core.request("GET", "/baseline/status?project_id=x").body,
            R"({"in_baseline":false,"days_remaining":null})");
  struct Case {
    json body;
    std::string type;
  };
  const std::vector<Case> cases = {
      {{{"turn_id", 1}, {"project_id", "p"}}, "missing"},
      {body({{"turn_id", "one"}}), "int_parsing"},
      {body({{"injected", "maybe"}}), "bool_parsing"},
      {body({{"cached_input_tokens", nullptr}}), "int_type"},
  };
  for (const auto& c : cases) {
    auto a = core.post("/telemetry/session", c.body);
    EXPECT_EQ(a.status, 422) << c.body.dump();
    EXPECT_EQ(a.json()["detail"][0]["type"], c.type) << a.body;
  }
  EXPECT_EQ(core.conn().scalar("SELECT COUNT(*) FROM telemetry_session_timeline")->as_int(), 0);
}

// Parallel tool calls of one session each carry the counterfactual: exactly
// one row may hold it. Distinct parallel posts all land.
TEST(TelemetryRoute, ParallelPostsClaimTheCounterfactualOnce) {
  testsupport::CoreDbServer core;
  auto run = [&](int n, auto make) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        if (core.post("/telemetry/session", make(i)).status != 200) ++failures;
      });
    }
    for (auto& t : threads) t.join();
    return failures.load();
  };
  EXPECT_EQ(run(32, [](int i) {
              return body({{"session_id", "par"}, {"turn_id", i}, {"provider", "anthropic"}, {"model", "claude-x"},
                           {"actual_input_tokens", 10}, {"injected", true}, {"counterfactual_input_tokens", 5000},
                           {"user_turn_id", "u"}, {"model_invocation_index", 1}, {"actual_output_tokens", 3}});
            }),
            0);
  auto conn = core.conn();
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM telemetry_session_timeline WHERE session_id = 'par'")->as_int(), 32);
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM telemetry_session_timeline WHERE session_id = 'par' AND "
                        "counterfactual_input_tokens IS NOT NULL")
                ->as_int(),
            1);
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM telemetry_session_timeline WHERE session_id = 'par' AND "
                        "primary_output_invocation = 1")
                ->as_int(),
            1);

  EXPECT_EQ(run(200, [](int i) { return body({{"session_id", "d" + std::to_string(i)}, {"message_id", ""}}); }), 0);
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM telemetry_session_timeline WHERE session_id LIKE 'd%'")->as_int(), 200);
}

TEST(TelemetryRoute, LargeTextIsStored) {
  testsupport::CoreDbServer core;
  const std::string text(5 * 1024 * 1024, 'x');
  ASSERT_EQ(core.post("/telemetry/session", body({{"text", text}})).status, 200);
  EXPECT_EQ(core.conn().scalar("SELECT length(text) FROM telemetry_session_timeline")->as_int(),
            static_cast<std::int64_t>(text.size()));
}

}  // namespace
