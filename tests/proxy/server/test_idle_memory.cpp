// The real executable after a burst of concurrent 100 KB chat requests: once
// nothing comes in, its resident memory goes back close to where it started
// within a couple of seconds, and while it stays idle it uses no CPU.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include "common/heap_release.hpp"
#include "common/net/http.hpp"
#include "support/loopback.hpp"
#include "support/proxy_process.hpp"
#include "support/sanitizers.hpp"

using namespace std::chrono_literals;
namespace net = common::net;

namespace {

// Provider and core in one native peer (a Python fake would be the slower
// side of the load).
net::Task<void> peer_answer(net::Request& request, net::ResponseWriter& writer) {
  co_await request.read_body(1 << 24);
  net::Response r;
  r.headers.set("content-type", "application/json");
  if (request.path == "/v1/chat/completions") {
    r.body = R"({"id":"c","object":"chat.completion","model":"gpt-4o","choices":[{"index":0,"message":)"
             R"({"role":"assistant","content":"It starts in main."},"finish_reason":"stop"}],)"
             R"("usage":{"prompt_tokens":25000,"completion_tokens":5,"total_tokens":25005}})";
  } else if (request.path == "/context/injection") {
    r.body = R"({"block_text":"PROJECT STATE\n[src/main.py] DEF main","block_hash":"0123abcd",)"
             R"("block_built_at":"2026-12-17T10:00:00Z","token_count":12,"expiry_hint_s":3600,)"
             R"("raw_codebase_tokens":5000})";
  } else if (request.path == "/sessions") {
    r.body = R"({"watcher_session_id":"w-1"})";
  } else {
    r.body = "{}";
  }
  co_await writer.send(std::move(r));
}

// A chat body of about `bytes` bytes: one long user question.
std::string chat_body(std::size_t bytes) {
  std::string prompt = "Where is the entry point of this project? ";
  while (prompt.size() < bytes) prompt += "The loader reads each row and hands it on. ";
  return R"({"model":"gpt-4o","messages":[{"role":"system","content":"You are terse."},)"
         R"({"role":"user","content":")" + prompt + R"("}]})";
}

net::Task<void> client_requests(net::HttpClient& client, std::string url, const std::string& body, int client_id,
                                int count, std::atomic<int>& ok) {
  for (int i = 0; i < count; ++i) {
    net::ClientRequest request;
    request.method = "POST";
    request.url = url;
    request.headers.add("Content-Type", "application/json");
    request.headers.add("Authorization", "Bearer sk-load");
    request.headers.add("x-session-id", "load-" + std::to_string(client_id));
    request.body = body;
    request.timeouts = net::Timeouts{30s, 30s, 30s, 30s};
    try {
      auto reply = co_await client.request(std::move(request));
      if (reply.status == 200) ++ok;
    } catch (const std::exception&) {
    }
  }
}

}  // namespace

TEST(ProxyIdleMemory, ABurstOfLargeRequestsIsGivenBackOnceQuietAndIdleCostsNoCpu) {
  constexpr int kClients = 64;
  constexpr int kEach = 8;
  testsupport::ServerThread peer(peer_answer, net::ServerOptions{.threads = 4});
  const std::string base = "http://127.0.0.1:" + std::to_string(peer.port());
  testsupport::ProxyProcess proxy(testsupport::harness_toml(base, {{"openai", base}}));
  const long at_start = proxy.rss_kib();

  std::atomic<int> ok{0};
  {
    boost::asio::io_context ioc;
    net::HttpClient client(ioc.get_executor());
    const std::string body = chat_body(100 * 1024);
    for (int c = 0; c < kClients; ++c)
      boost::asio::co_spawn(ioc, client_requests(client, proxy.url("/v1/chat/completions"), body, c, kEach, ok),
                            boost::asio::detached);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] { ioc.run(); });
    for (auto& t : threads) t.join();
  }  // the client's kept-alive connections close here
  ASSERT_EQ(ok.load(), kClients * kEach);
  const long after_load = proxy.rss_kib();

  // Given back within a couple of seconds of the last request, down to what
  // the proxy keeps on purpose: the code it has run by now, the tokenizer's
  // rank table, a few small tables. Before, each serving thread kept its free
  // heap (80 MiB and more above the start); then the turn tracker kept every
  // session's whole user texts (6.4 MiB here) and each thread its token-count
  // cache, which left it near 38 MiB. Counted from the start, whose resident
  // set varies from run to run (19.1-20.7 MiB in one sitting, and once quiet
  // 8.6-9.1 MiB above it, 27.9-29.4 MiB). Since each session keeps the block
  // its conversation opens with and registers beside its first request, and
  // the last read of each recent conversation is kept for its next call, a
  // quiet proxy sat 10.4-11.2 MiB above its start after this burst; with 64
  // freed blocks of each size cached per thread (instead of none) it sits
  // 11.1-11.3 MiB above it (31.4-31.6 MiB).
  const long bound = at_start + 13 * 1024;
  long now = after_load;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (testsupport::kResidentSetBoundsHold && (now = proxy.rss_kib()) > bound &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  std::printf("proxy RSS %ld KiB at start, %ld KiB right after the load, %ld KiB once quiet\n", at_start,
              after_load, now);
  if (testsupport::kResidentSetBoundsHold) { EXPECT_LE(now, bound); }

  // Idle: no thread runs (a tick is 10 ms; two allow for one late timer).
  std::this_thread::sleep_for(300ms);
  const long ticks = proxy.cpu_ticks();
  std::this_thread::sleep_for(1500ms);
  EXPECT_LE(proxy.cpu_ticks() - ticks, 2);
}

// The server starts itself again in place with glibc's per-thread caches of
// freed blocks made larger (the default 7 of a size sent most of a request's
// frees down the allocator's slow path); a setting of the user's own is
// kept, and theirs for the caches wins. (glibc
// cuts the variable where it parses it in the process's own copy of the
// environment, so the settings are looked for anywhere in that copy.)
TEST(ProxyIdleMemory, TheServerRunsWithLargerThreadCachesAndKeepsTheUsersTunables) {
  const std::string ours = common::THREAD_CACHES;
  struct Case {
    const char* given;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {"", {ours}, {}},
      {"glibc.malloc.arena_max=4", {"glibc.malloc.arena_max=4", ours}, {}},
      {"glibc.malloc.tcache_count=7", {"glibc.malloc.tcache_count=7"}, {ours}},
  };
  testsupport::ServerThread peer(peer_answer, net::ServerOptions{.threads = 1});
  const std::string base = "http://127.0.0.1:" + std::to_string(peer.port());
  for (const auto& c : cases) {
    testsupport::ProxyProcess proxy(testsupport::harness_toml(base, {{"openai", base}}),
                                    {std::string("GLIBC_TUNABLES=") + c.given});
    // The process that serves is the one that was started: its environment
    // is the one it was run again with.
    std::ifstream in("/proc/" + std::to_string(proxy.pid()) + "/environ", std::ios::binary);
    const std::string environ((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_NE(environ.find("GLIBC_TUNABLES="), std::string::npos) << "given: " << c.given;
    for (const auto& setting : c.present)
      EXPECT_NE(environ.find(setting), std::string::npos) << setting << ", given: " << c.given;
    for (const auto& setting : c.absent)
      EXPECT_EQ(environ.find(setting), std::string::npos) << setting << ", given: " << c.given;
  }
}
