// Turn telemetry against a real core database: the table of bodies against
// golden rows from an independent Python script
// (tests/core/golden/core_telemetry_golden.py), output savings with a
// cohort that has statistics, the baseline route, refused bodies, and the
// concurrency faults of parallel posts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/json_text.hpp"
#include "core/storage/telemetry_timeline.hpp"
#include "core_db_server.hpp"

namespace {

using json = nlohmann::ordered_json;

// The columns a case checks, joined with "|" (NULL as "null", reals in
// Python's repr).
std::string row_text(core::Connection& conn, const std::string& columns, const std::string& where) {
  auto row = conn.query_one("SELECT " + columns + " FROM telemetry_session_timeline WHERE " + where);
  if (!row) return "<no row>";
  std::string out;
  for (std::size_t i = 0; i < row->size(); ++i) {
    const auto& v = (*row)[i];
    if (i) out += "|";
    switch (v.type()) {
      case core::Value::Type::null: out += "null"; break;
      case core::Value::Type::integer: out += std::to_string(v.as_int()); break;
      case core::Value::Type::real: out += common::float_repr(v.as_double()); break;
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

class Stats final : public core::api::CohortApi {
 public:
  void ensure_table(core::Connection&) const override {}
  bool is_in_baseline_window(const std::string& p, core::Connection&) const override { return p == "in"; }
  std::optional<long long> days_remaining(const std::string&, core::Connection&) const override { return 3; }
  void compute_and_close_baseline(const std::string&, core::Connection&) const override {}
  std::optional<std::pair<double, double>> get_baseline_stats(const std::string&,
                                                              core::Connection&) const override {
    return std::pair{2.0, 500.5};  // rounds half to even: 500
  }
};

void seed_price(core::Connection& conn) {
  conn.execute(
      "INSERT INTO provider_pricing (provider, model, input_per_m, output_per_m, cache_read_per_m, "
      "pricing_overrides_json, fetched_at) VALUES ('anthropic', 'claude-x', 3.0, 15.0, 0.3, "
      "'[{\"min_prompt_tokens\": 200000, \"input_per_m\": 6.0}]', '2026-01-01')");
  conn.commit();
}

json golden() {
  std::ifstream in(testsupport::source_dir() / "tests/core/golden/core_telemetry_golden.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return json::parse(ss.str());
}

json value_json(const core::Value& v) {
  switch (v.type()) {
    case core::Value::Type::null: return nullptr;
    case core::Value::Type::integer: return v.as_int();
    case core::Value::Type::real: return v.as_double();
    default: return v.as_text();
  }
}

// Every body of the golden table posted in order; afterwards every stored
// row (in id order, every written column) and every chat session must be
// what the independent script worked out.
TEST(TelemetryRoute, GoldenRowsForTheTableOfBodies) {
  testsupport::CoreDbServer core;
  auto conn = core.conn();
  seed_price(conn);
  const json g = golden();
  for (const auto& b : g["bodies"]) {
    auto a = core.post("/telemetry/session", b);
    ASSERT_EQ(a.status, 200) << b.dump() << " " << a.body;
    EXPECT_EQ(a.body, R"({"id":")" + b["session_id"].get<std::string>() +
                          R"(","received_at":"2026-01-01T00:00:00.123456+00:00"})");
  }
  const auto rows = conn.query(
      "SELECT t.*, c.provider_id || '/' || c.external_session_id AS chat FROM telemetry_session_timeline t "
      "LEFT JOIN chat_sessions c ON c.id = t.chat_session_id ORDER BY t.id");
  ASSERT_EQ(rows.size(), g["rows"].size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const json& want = g["rows"][i];
    SCOPED_TRACE("row " + std::to_string(i) + " " + want.dump());
    for (const auto& [column, expected] : want.items()) {
      const auto& stored = column == "chat_session_id" ? rows[i]["chat"] : rows[i][column];
      EXPECT_EQ(value_json(stored), expected) << column;
    }
  }
  json chats = json::array();
  for (const auto& r : conn.query("SELECT provider_id, external_session_id, turn_count FROM chat_sessions")) {
    chats.push_back({{"provider_id", r[0].as_text()}, {"external_session_id", r[1].as_text()},
                     {"turn_count", r[2].as_int()}});
  }
  EXPECT_EQ(chats, g["chat_sessions"]);
  // Every row was queued for embedding once, under its own id.
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM embedding_queue q JOIN telemetry_session_timeline t "
                        "ON t.id = q.timeline_id")
                ->as_int(),
            static_cast<std::int64_t>(rows.size()));
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM embedding_queue")->as_int(), static_cast<std::int64_t>(rows.size()));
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

// Rows the proxy could not deliver add up in the database (not in the
// process, whose figures a restart would forget), so the dashboard can say
// its figures miss them; a body that is no positive count is refused and
// changes nothing.
TEST(TelemetryRoute, LostRowsAddUpAndTheDashboardSaysItsFiguresAreIncomplete) {
  testsupport::CoreDbServer core;
  EXPECT_EQ(core.request("GET", "/api/dashboard/completeness").body, R"({"lost_turn_rows":0,"figures_complete":true})");
  struct Case {
    json body;
    int status;
    std::int64_t total;  // the count told afterwards
  };
  const std::vector<Case> cases = {
      {{{"rows", 3}}, 200, 3},
      {{{"rows", 0}}, 422, 3},
      {{{"rows", -2}}, 422, 3},
      {{{"rows", "4"}}, 200, 7},  // read as the intake reads integers
      {{{"rows", "four"}}, 422, 7},
      {{{"rows", 2000000000}}, 422, 7},
      {json::object(), 422, 7},
      {{{"rows", 1}}, 200, 8},
  };
  for (const auto& c : cases) {
    auto a = core.post("/telemetry/lost", c.body);
    EXPECT_EQ(a.status, c.status) << c.body.dump() << " " << a.body;
    if (c.status == 200) {
      EXPECT_EQ(a.json()["lost_turn_rows"], c.total) << c.body.dump();
    }
    EXPECT_EQ(core.request("GET", "/api/dashboard/completeness").json()["lost_turn_rows"], c.total) << c.body.dump();
  }
  EXPECT_EQ(core.request("GET", "/api/dashboard/completeness").json()["figures_complete"], false);
  auto conn = core.conn();
  EXPECT_EQ(core::storage::timeline_lost_rows(conn), 8);
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM telemetry_session_timeline")->as_int(), 0);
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

namespace {

// Another connection holds the write lock for 3 s: the telemetry posts wait
// for it (busy timeout) and then all land, while /health, which touches no
// database, keeps answering at once: its 99th percentile stays within 20 ms
// of its own just before and just after, the machine's noise, which a
// loaded machine raises for every process.
TEST(TelemetryRoute, PostsWaitOutAHeldWriteLockWhileHealthStaysFast) {
  using clock = std::chrono::steady_clock;
  testsupport::CoreDbServer core;
  // /health asked one request after another for `span`: the times, sorted.
  auto time_health = [&](clock::duration span) {
    std::vector<double> ms;
    const auto until = clock::now() + span;
    while (clock::now() < until) {
      const auto start = clock::now();
      EXPECT_EQ(core.request("GET", "/health").status, 200);
      ms.push_back(std::chrono::duration<double, std::milli>(clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms;
  };
  auto p99 = [](const std::vector<double>& sorted) { return sorted.empty() ? 0.0 : sorted[sorted.size() * 99 / 100]; };
  const double idle_before = p99(time_health(std::chrono::milliseconds(500)));
  auto holder = core.conn();
  holder.execute("BEGIN IMMEDIATE");
  std::atomic<int> failures{0};
  std::vector<std::thread> posts;
  for (int i = 0; i < 64; ++i) {
    posts.emplace_back([&, i] {
      if (core.post("/telemetry/session", body({{"session_id", "w" + std::to_string(i)}})).status != 200) ++failures;
    });
  }
  const auto health_ms = time_health(std::chrono::seconds(3));
  EXPECT_EQ(core.conn().scalar("SELECT COUNT(*) FROM telemetry_session_timeline")->as_int(), 0);
  holder.commit();
  for (auto& t : posts) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(core.conn().scalar("SELECT COUNT(*) FROM telemetry_session_timeline")->as_int(), 64);
  const double idle = std::max(idle_before, p99(time_health(std::chrono::milliseconds(500))));
  ASSERT_GT(health_ms.size(), 10u);
  EXPECT_LT(p99(health_ms), idle + 20.0) << "health p99 " << p99(health_ms) << " ms over " << health_ms.size()
                                         << " requests, " << idle << " ms idle";
}

}  // namespace
