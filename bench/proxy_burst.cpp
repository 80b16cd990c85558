// A burst on the built proxy (`start`) in front of a core that writes
// telemetry rows one at a time (`ms per row` each, as a busy core's single
// writer takes them) while it serves context blocks at once: 16 keep-alive clients
// send `burst` chat completions with the same question (its block cached
// after the first), then one request asks a new question. Printed: the
// burst's rate, the most background tasks pending while it ran and right
// after it, the tasks dropped, the telemetry rows waiting and lost, and for
// the new question the time to its
// answer and whether its context block reached the provider; beside them
// the anchors measured on the proxy before its task limit and context pool
// (1,443 tasks pending after 1,482 requests; a new question waited 3.0 s
// for the pool and went out without memory). Not part of the test run.
//
//   build/bench/bench_proxy_burst [path/to/quillmere-scrivan] [burst] [ms per row]
//
// Defaults: build/quillmere-scrivan, 1500, 4.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/net/http.hpp"
#include "keep_alive_client.hpp"
#include "support/loopback.hpp"
#include "support/proxy_process.hpp"

namespace {

namespace net = common::net;
using Clock = std::chrono::steady_clock;

std::atomic<bool> g_block_seen{false};

net::Task<void> provider_answer(net::Request& request, net::ResponseWriter& writer) {
  auto body = co_await request.read_body(1 << 24);
  if (body.body.find("NEW QUESTION") != std::string::npos && body.body.find("PROJECT STATE") != std::string::npos)
    g_block_seen = true;
  net::Response r;
  r.headers.set("content-type", "application/json");
  r.body = R"({"id":"c","object":"chat.completion","model":"gpt-4o","choices":[{"index":0,)"
           R"("message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}],)"
           R"("usage":{"prompt_tokens":1500,"completion_tokens":2}})";
  co_await writer.send(std::move(r));
}

// Rows are taken one after another, g_row_cost each, without holding up
// other requests (as the core's single writer does).
std::mutex g_lane;
Clock::time_point g_lane_free{};
std::chrono::milliseconds g_row_cost{4};

net::Task<void> core_answer(net::Request& request, net::ResponseWriter& writer) {
  co_await request.read_body(1 << 24);
  net::Response r;
  r.headers.set("content-type", "application/json");
  if (request.path == "/context/injection") {
    r.body = R"({"block_text":"PROJECT STATE\nThe entry point is src/app.py.\n","block_hash":"0123abcd",)"
             R"("block_built_at":"2026-12-17T10:00:00Z","token_count":12,"expiry_hint_s":3600})";
  } else if (request.path == "/sessions") {
    r.body = R"({"watcher_session_id":"w-1"})";
  } else {
    Clock::time_point slot;
    {
      std::lock_guard lock(g_lane);
      g_lane_free = std::max(g_lane_free, Clock::now()) + g_row_cost;
      slot = g_lane_free;
    }
    co_await net::sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(slot - Clock::now()));
    r.body = "{}";
  }
  co_await writer.send(std::move(r));
}

std::string chat(const std::string& question) {
  const std::string body = R"({"model":"gpt-4o","messages":[{"role":"user","content":")" + question + R"("}]})";
  return "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Connection: close\r\nAuthorization: Bearer sk-bench\r\nx-session-id: burst\r\nx-project-id: bench\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

nlohmann::json detail(std::uint16_t port) {
  const auto raw = testsupport::raw_exchange(
      port, "GET /health/detail HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  return nlohmann::json::parse(testsupport::raw_body(raw), nullptr, false);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) ::setenv("QS_TEST_BINARY", argv[1], 1);
  const int burst = argc > 2 ? std::atoi(argv[2]) : 1500;
  if (argc > 3) g_row_cost = std::chrono::milliseconds(std::atoi(argv[3]));
  testsupport::ServerThread provider(provider_answer, {.threads = 4});
  testsupport::ServerThread core(core_answer, {.threads = 2});
  testsupport::ProxyProcess proxy(testsupport::harness_toml(core.url(""), {{"openai", provider.url("")}}));
  testsupport::raw_exchange(proxy.port(), chat("Where is the entry point?"));  // session and cached block

  std::atomic<bool> running{true};
  std::atomic<long> most{0};
  std::thread watch([&] {
    while (running) {
      const auto d = detail(proxy.port());
      if (d.is_object()) most = std::max<long>(most, d.value("pending_tasks", 0L));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::atomic<int> next{0}, ok{0};
  const auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < 16; ++c)
    clients.emplace_back([&] {
      benchsupport::KeepAliveClient client(proxy.port());
      const std::string request = chat("Where is the entry point?");
      for (int i; (i = next++) < burst;) {
        const std::string body = request.substr(request.find("\r\n\r\n") + 4);
        ok += client.call("POST", "/v1/chat/completions", body,
                          "Authorization: Bearer sk-bench\r\nx-session-id: burst\r\nx-project-id: bench\r\n") == 200;
      }
    });
  for (auto& t : clients) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  running = false;
  watch.join();
  const auto after = detail(proxy.port());

  const auto asked = Clock::now();
  const int status = testsupport::raw_status(testsupport::raw_exchange(
      proxy.port(), chat("NEW QUESTION: which module parses the rows?"), std::chrono::seconds(30)));
  const double wait_s = std::chrono::duration<double>(Clock::now() - asked).count();

  std::printf("burst %d requests (%d answered) in %.2f s: %.0f requests/s\n", burst, ok.load(), seconds,
              burst / seconds);
  std::printf("background tasks pending: most %ld, right after %ld (limit %s), dropped %s   [anchor: 1443 pending]\n",
              most.load(), after.value("pending_tasks", -1L),
              after.contains("pending_task_limit") ? after["pending_task_limit"].dump().c_str() : "none",
              after.contains("dropped_tasks") ? after["dropped_tasks"].dump().c_str() : "not counted");
  std::printf("telemetry rows: %s\n",
              after.contains("telemetry_queue") ? after["telemetry_queue"].dump().c_str() : "not counted");
  std::printf("new question: status %d after %.3f s, context block %s   [anchor: 3.0 s, without memory]\n", status,
              wait_s, g_block_seen ? "injected" : "MISSING");
  return 0;
}
