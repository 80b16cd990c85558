// Many large streams at once through the real executable: every byte arrives
// unchanged and the proxy's memory stays flat (each stream is relayed piece
// by piece, never gathered). Takes some tens of seconds.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <thread>

#include "common/hashing.hpp"
#include "common/net/http.hpp"
#include "support/fake_provider.hpp"
#include "support/proxy_process.hpp"
#include "support/sanitizers.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::FakeProvider;

namespace {

// Drives 200 concurrent streams of about 10 MiB each through the proxy process and checks each one
// by size and digest, while a sampler thread watches the process's resident memory. A single
// warm-up stream runs first: it makes the fake generate the body, supplies the expected digest and
// sets the memory reading to compare with. The load then runs on the same client and io_context,
// with four threads sharing the work. Each coroutine writes only to its own result, and the
// results are read after those threads have joined.
struct StreamResult {
  int status = 0;
  std::size_t bytes = 0;
  std::string sha256;
  std::string error;
};

// The url and body are taken by value, so they live in the coroutine frame; the client and the
// result are references and must outlive the run of the io_context.
common::net::Task<void> read_stream(common::net::HttpClient& client, std::string url, std::string body,
                                    StreamResult& out) {
  common::net::ClientRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.add("Content-Type", "application/json");
  request.headers.add("Authorization", "Bearer sk-load");
  request.body = std::move(body);
  request.timeouts = common::net::Timeouts{30s, 60s, 30s, 30s};
  try {
    auto stream = co_await client.open(std::move(request));
    out.status = stream->status();
    common::Hasher hasher;
    for (;;) {
      auto piece = co_await stream->read_some();
      if (!piece) break;
      out.bytes += piece->size();
      hasher.update(*piece);
    }
    // The digest is set only after a clean end of stream. A read that throws leaves it empty, so a
    // broken stream can't be counted as exact even if its byte count matches.
    out.sha256 = hasher.hex_digest();
  } catch (const std::exception& e) {
    out.error = e.what();
  }
}

}  // namespace

TEST(ChatStreamLoad, TwoHundredConcurrentTenMegabyteStreamsAreExactInBoundedMemory) {
  constexpr int kStreams = 200;
  constexpr std::size_t kBytes = 10u << 20;
  FakeProvider provider;
  FakeProvider core;
  core.script_one("/context/injection",
                  {{"body_json", {{"block_text", "PROJECT STATE\nload"}, {"block_hash", "feed01"},
                                  {"block_built_at", "2026-12-17T10:00:00Z"}, {"token_count", 5},
                                  {"expiry_hint_s", 3600}}}});
  core.script_one("/sessions", {{"body_json", {{"watcher_session_id", "w"}}}});
  // This is asked once per stream, warm-up included, which is why the last check waits for 200 + 1
  // = 201 requests.
  core.script_one("/telemetry/session", {{"body_json", {{"ok", true}}}});
  provider.script_one("/v1/chat/completions",
                      {{"generate", {{"kind", "openai_sse"}, {"total_bytes", kBytes}, {"piece", 16384}}},
                       {"headers", {{"Content-Type", "text/event-stream"}}}});
  testsupport::ProxyProcess proxy(testsupport::harness_toml(core.base_url(), {{"openai", provider.base_url()}}));

  // Warm-up: the body is generated once by the fake, and its digest taken.
  boost::asio::io_context ioc;
  common::net::HttpClient client(ioc.get_executor(), common::net::ClientOptions{.max_idle_per_host = 0});
  const std::string body =
      R"({"model":"gpt-4o","stream":true,"messages":[{"role":"user","content":"stream please"}]})";
  StreamResult warm;
  boost::asio::co_spawn(ioc, read_stream(client, proxy.url("/v1/chat/completions"), body, warm), boost::asio::detached);
  ioc.run();
  ASSERT_EQ(warm.status, 200) << warm.error;
  auto recorded = provider.wait_requests("/v1/chat/completions", 1, true);
  ASSERT_EQ(recorded.size(), 1u);
  const std::string expected = recorded[0]["outcome"]["sha256"];
  ASSERT_EQ(warm.sha256, expected);
  // The generated body may fall short of the requested total by up to 512 bytes, so the later
  // comparisons use the warm-up's real size.
  ASSERT_GE(warm.bytes, kBytes - 512);
  const long rss_before = proxy.rss_kib();

  std::atomic<bool> running{true};
  std::atomic<long> rss_max{0};
  std::thread sampler([&] {
    while (running) {
      long now = proxy.rss_kib();
      if (now > rss_max) rss_max = now;
      std::this_thread::sleep_for(20ms);
    }
  });
  // Sized once before the coroutines start, since each holds a reference to its element and a
  // reallocation would leave it dangling.
  std::vector<StreamResult> results(kStreams);
  // The warm-up's run ended for lack of work, which leaves the context stopped; without the
  // restart the next run would return at once.
  ioc.restart();
  for (int i = 0; i < kStreams; ++i)
    boost::asio::co_spawn(ioc, read_stream(client, proxy.url("/v1/chat/completions"), body, results[i]),
                          boost::asio::detached);
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { ioc.run(); });
  for (auto& t : threads) t.join();
  const auto took = std::chrono::steady_clock::now() - started;
  // Cleared only after the load threads have joined, so that sampling covers the whole load.
  running = false;
  sampler.join();

  int exact = 0;
  for (const auto& r : results) {
    EXPECT_EQ(r.status, 200) << r.error;
    if (r.sha256 == expected && r.bytes == warm.bytes) ++exact;
  }
  EXPECT_EQ(exact, kStreams);
  if (testsupport::kResidentSetBoundsHold) {
    // The bound is 100 MiB, while holding all 200 bodies at once would take about 2000 MiB.
    EXPECT_LT(rss_max.load(), 100 * 1024) << "resident set before the load: " << rss_before << " KiB";
  }
  std::printf("200 x %zu bytes in %.1f s; proxy RSS %ld KiB before, %ld KiB peak during the load\n", warm.bytes,
              std::chrono::duration<double>(took).count(), rss_before, rss_max.load());
  // Every stream ended with a turn record.
  EXPECT_EQ(core.wait_requests("/telemetry/session", kStreams + 1, false, 20000ms).size(),
            static_cast<std::size_t>(kStreams + 1));
}
