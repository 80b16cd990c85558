// A burst of chat completions through the real proxy in front of the real
// core: every answered model call must leave its telemetry row in the core's
// database (the user's costs and token figures are those rows), and the
// proxy must report no row lost. Sixteen clients finish their turns far
// faster than the core stores rows, so rows wait for it; four do not.
//
// Built into the "real_core" program.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/net/http.hpp"
#include "core/storage/db.hpp"
#include "support/api_process.hpp"
#include "support/loopback.hpp"
#include "support/proxy_process.hpp"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

namespace net = common::net;
using Clock = std::chrono::steady_clock;

net::Task<void> provider_answer(net::Request& request, net::ResponseWriter& writer) {
  co_await request.read_body(1 << 20);
  net::Response r;
  r.headers.set("content-type", "application/json");
  r.body = R"({"id":"c","object":"chat.completion","model":"gpt-4o","choices":[{"index":0,)"
           R"("message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}],)"
           R"("usage":{"prompt_tokens":40,"completion_tokens":2}})";
  co_await writer.send(std::move(r));
}

// One client: `turns` chat completions one after another on one kept-alive
// connection, each a new user turn of the client's own session.
net::Task<void> client_loop(net::HttpClient& http, std::string url, int client, int turns, std::atomic<long>& answered,
                            std::atomic<long>& failed) {
  for (int i = 0; i < turns; ++i) {
    net::ClientRequest request;
    request.method = "POST";
    request.url = url;
    request.headers.add("Content-Type", "application/json");
    request.headers.add("Authorization", "Bearer sk-burst");
    request.headers.add("x-session-id", "burst-" + std::to_string(client));
    request.headers.add("x-project-id", "burst");
    request.body = R"({"model":"gpt-4o","messages":[{"role":"user","content":"question )" + std::to_string(i) +
                   R"("}]})";
    request.timeouts = net::Timeouts{10s, 30s, 30s, 30s};
    try {
      const auto response = co_await http.request(std::move(request));
      (response.status == 200 ? answered : failed)++;
    } catch (const std::exception&) {
      failed++;
    }
  }
}

json health_detail(std::uint16_t port) {
  const auto raw =
      testsupport::raw_exchange(port, "GET /health/detail HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  return json::parse(testsupport::raw_body(raw), nullptr, false);
}

// The proxy is quiet once no background task runs and no row waits.
bool quiet(const json& report) {
  return report.is_object() && report.value("pending_tasks", -1L) == 0 &&
         report.value("/telemetry_queue/queued_rows"_json_pointer, 0L) == 0;
}

// Rows the proxy says it lost, and tasks it dropped.
long lost_or_dropped(const json& report) {
  long total = report.value("dropped_tasks", 0L);
  const json lost = report.value("/telemetry_queue/lost_rows"_json_pointer, json::object());
  for (const auto& [reason, count] : lost.items()) total += count.get<long>();
  return total;
}

struct BurstCase {
  const char* name;
  int clients;
  int turns;  // each
};

void PrintTo(const BurstCase& c, std::ostream* out) { *out << c.clients << " clients, " << c.turns << " turns each"; }

class TelemetryBurst : public ::testing::TestWithParam<BurstCase> {};

TEST_P(TelemetryBurst, EveryAnsweredTurnLeavesItsRow) {
  const BurstCase& c = GetParam();
  testsupport::ApiProcess core;
  testsupport::ServerThread provider(provider_answer, {.threads = 4});
  testsupport::ProxyProcess proxy(testsupport::harness_toml(core.url(""), {{"openai", provider.url("")}}));

  std::atomic<long> answered{0}, failed{0};
  {
    std::vector<std::thread> clients;
    for (int n = 0; n < c.clients; ++n)
      clients.emplace_back([&, n] {
        boost::asio::io_context ioc;
        net::HttpClient http(ioc.get_executor(), net::ClientOptions{.max_idle_per_host = 1});
        boost::asio::co_spawn(ioc, client_loop(http, proxy.url("/v1/chat/completions"), n, c.turns, answered, failed),
                              boost::asio::detached);
        ioc.run();
      });
    for (auto& t : clients) t.join();
  }
  ASSERT_EQ(answered.load(), c.clients * c.turns);
  EXPECT_EQ(failed.load(), 0);

  // Rows on their way arrive; a lost one never does, and is counted.
  auto conn = core::storage::open_core_file(core.db_path());
  json report;
  std::int64_t rows = 0;
  for (const auto until = Clock::now() + 60s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
    report = health_detail(proxy.port());
    rows = conn.scalar("SELECT COUNT(*) FROM telemetry_session_timeline")->as_int();
    if (quiet(report) && (rows == answered.load() || lost_or_dropped(report) > 0)) break;
  }
  ASSERT_TRUE(quiet(report)) << report.dump();
  EXPECT_EQ(rows, answered.load()) << report.dump();
  EXPECT_EQ(report["dropped_tasks"], 0) << report.dump();
  const json lost = report.value("/telemetry_queue/lost_rows"_json_pointer, json());
  for (const char* reason : {"queue_full", "not_sent", "rejected", "at_stop"})
    EXPECT_EQ(lost.value(reason, -1), 0) << reason << " " << report.dump();
}

INSTANTIATE_TEST_SUITE_P(Clients, TelemetryBurst,
                         ::testing::Values(BurstCase{"sixteen", 16, 30}, BurstCase{"four", 4, 30}),
                         [](const auto& info) { return std::string(info.param.name); });


json completeness(std::uint16_t core_port) {
  const auto raw = testsupport::raw_exchange(
      core_port, "GET /api/dashboard/completeness HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  return json::parse(testsupport::raw_body(raw), nullptr, false);
}

// Rows answered while the core is down cannot reach it and are lost; once
// the core is back, the end of the next row's queue tells it how many, and
// its dashboard then says its figures are incomplete by that many calls.
TEST(TelemetryLostRows, RowsLostWhileTheCoreWasDownShowOnItsDashboard) {
  const std::uint16_t core_port = testsupport::free_loopback_port();
  testsupport::ServerThread provider(provider_answer, {.threads = 2});
  testsupport::ProxyProcess proxy(testsupport::harness_toml("http://127.0.0.1:" + std::to_string(core_port),
                                                            {{"openai", provider.url("")}}));
  std::atomic<long> answered{0}, failed{0};
  const auto turns = [&](int client, int count) {
    boost::asio::io_context ioc;
    net::HttpClient http(ioc.get_executor());
    boost::asio::co_spawn(ioc, client_loop(http, proxy.url("/v1/chat/completions"), client, count, answered, failed),
                          boost::asio::detached);
    ioc.run();
  };
  const auto lost_not_sent = [&] {
    return health_detail(proxy.port()).value("/telemetry_queue/lost_rows/not_sent"_json_pointer, -1L);
  };
  turns(0, 3);
  ASSERT_EQ(answered.load(), 3) << "answered without the core";
  json report;
  for (const auto until = Clock::now() + 20s; lost_not_sent() != 3 && Clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(lost_not_sent(), 3) << health_detail(proxy.port()).dump();

  testsupport::ApiProcess core(testsupport::ApiProcess::Options{.port = core_port});
  EXPECT_EQ(completeness(core_port), json::parse(R"({"lost_turn_rows":0,"figures_complete":true})"));
  turns(1, 1);
  json told;
  for (const auto until = Clock::now() + 20s; Clock::now() < until; std::this_thread::sleep_for(20ms))
    if ((told = completeness(core_port)).value("lost_turn_rows", 0) == 3) break;
  EXPECT_EQ(told, json::parse(R"({"lost_turn_rows":3,"figures_complete":false})"));
  EXPECT_EQ(health_detail(proxy.port()).value("/telemetry_queue/lost_rows_unreported"_json_pointer, -1L), 0);
  auto conn = core::storage::open_core_file(core.db_path());
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM telemetry_session_timeline")->as_int(), 1);
}

}  // namespace
