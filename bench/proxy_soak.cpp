// Soak of the built proxy binary: 500 whole chat answers in flight at once
// (the provider holds each answer 300 ms, so all of them overlap), then
// 20,000 requests over 32 keep-alive connections with the proxy's resident
// size read after every tenth of them. The provider and the core are native servers in
// this program. Not part of the test run: start it by hand.
//
//   build/bench/bench_proxy_soak [path/to/quillmere-scrivan] [requests, default 20000] [same]
//
// With "same", every request of a connection asks the same question (the
// context block then comes from the proxy's cache), else each asks a new one.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <latch>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/net/http.hpp"
#include "keep_alive_client.hpp"
#include "native_peers.hpp"
#include "engine/consent.hpp"

namespace {

namespace net = common::net;
namespace fs = std::filesystem;
using benchsupport::rss_kib;
using Clock = std::chrono::steady_clock;

// Every chat request gets this same answer, so reply size stays constant through the run and
// cannot account for a change in the proxy's memory.
const std::string kCompletion =
    R"({"id":"chatcmpl-s","object":"chat.completion","created":1700000000,"model":"gpt-4o","choices":[{"index":0,)"
    R"("message":{"role":"assistant","content":"The entry point is src/app.py."},"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":1500,"completion_tokens":12}})";

// The main thread sets the hold while the provider's server threads read it, and those threads
// update the two counters concurrently, hence atomics.
std::atomic<int> g_hold_ms{0};
std::atomic<int> g_in_flight{0};
std::atomic<int> g_most_in_flight{0};

net::Task<void> provider_answer(net::Request& request, net::ResponseWriter& writer) {
  co_await request.read_body(1 << 24);
  // Counting starts once the body has been read and stops before the answer is sent, so the figure
  // covers the hold alone.
  const int now = ++g_in_flight;
  // Raises the maximum without a lock. A failed exchange reloads most: with now 7 and most 5, if
  // another thread stores 8 first, the exchange fails, most becomes 8 and the loop ends without
  // lowering it.
  for (int most = g_most_in_flight.load(); now > most && !g_most_in_flight.compare_exchange_weak(most, now);) {
  }
  // Awaiting the sleep suspends this coroutine instead of blocking its thread, which lets a server
  // started with 4 threads hold hundreds of answers at once.
  if (const int hold = g_hold_ms.load()) co_await net::sleep_for(std::chrono::milliseconds(hold));
  --g_in_flight;
  net::Response r;
  r.headers.set("content-type", "application/json");
  r.body = kCompletion;
  co_await writer.send(std::move(r));
}

std::mutex g_core_lock;
std::map<std::string, int> g_core_paths;  // requests the core received, by path

net::Task<void> core_answer(net::Request& request, net::ResponseWriter& writer) {
  co_await request.read_body(1 << 24);
  {
    // The inner scope releases the mutex before the co_await below. A coroutine can resume on
    // another thread, and a std::mutex must be unlocked by the thread that locked it.
    std::lock_guard lock(g_core_lock);
    ++g_core_paths[request.path];
  }
  net::Response r;
  r.headers.set("content-type", "application/json");
  if (request.path == "/context/injection") {
    r.body = R"({"block_text":"PROJECT STATE\nsrc/app.py: main entry","block_hash":"0123abcd",)"
             R"("block_built_at":"2026-12-17T10:00:00Z","token_count":12,"expiry_hint_s":3600,"raw_codebase_tokens":5000})";
  } else if (request.path == "/sessions") {
    r.body = R"({"watcher_session_id":"w-1"})";
  } else {
    r.body = "{}";
  }
  co_await writer.send(std::move(r));
}

// The proxy process on a free port, stopped with SIGTERM at the end.
class Proxy {
 public:
  Proxy(const fs::path& binary, const fs::path& home) : port_(testsupport::free_loopback_port()) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the order they were added: descriptor 1 must be the log before it is
    // duplicated onto 2, or stderr would miss the log.
    posix_spawn_file_actions_addopen(&actions, 1, (home / "proxy.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> argv = {binary.string(), "start", "--port", std::to_string(port_), "--detached"};
    // This is the child's whole environment; nothing is inherited from the shell that started the
    // bench.
    std::vector<std::string> env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin", "DBUS_SESSION_BUS_ADDRESS=disabled:"};
    // These arrays only point into the strings of argv and env, so those vectors must stay
    // unchanged until posix_spawn returns. Both arrays need a closing null pointer.
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), envp.data()) != 0)
      throw std::runtime_error("cannot start " + argv[0]);
    posix_spawn_file_actions_destroy(&actions);
    // Readiness is a successful connection. Up to 500 pauses of 20 ms allow about 10 seconds, plus
    // the time the attempts take.
    for (int i = 0;; ++i) {
      try {
        benchsupport::KeepAliveClient probe(port_);
        break;
      } catch (const std::exception&) {
        if (i == 500) throw std::runtime_error("the proxy did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }
  ~Proxy() {
    ::kill(pid_, SIGTERM);
    // Blocks until the child has exited and reaps it; there is no time limit.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// Equal arguments give byte-identical bodies. chat_body(3, 0) asks "conversation 3, question 0:
// where is the entry point?", and changing either number makes a new question.
std::string chat_body(int conversation, int turn) {
  return R"({"model":"gpt-4o","messages":[{"role":"user","content":"conversation )" + std::to_string(conversation) +
         ", question " + std::to_string(turn) + R"(: where is the entry point?"}]})";
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path self = fs::canonical("/proc/self/exe");
  // Two levels up from the running program: build/bench/bench_proxy_soak gives
  // build/quillmere-scrivan.
  const fs::path binary = argc > 1 ? fs::path(argv[1]) : self.parent_path().parent_path() / "quillmere-scrivan";
  ::signal(SIGPIPE, SIG_IGN);

  char home_template[] = "/tmp/proxy-soak-XXXXXX";
  const fs::path home = ::mkdtemp(home_template);
  ::setenv("HOME", home.c_str(), 1);
  engine::record_required_consent(true);
  testsupport::ServerThread provider(provider_answer, {.threads = 4});
  testsupport::ServerThread core(core_answer, {.threads = 2});
  fs::create_directories(home / ".quillmere-orvo");
  // Both servers must exist by now, since their ports go into this file. The temporary stream
  // closes at the end of the statement, so the settings are on disk before the proxy starts.
  std::ofstream(home / ".quillmere-orvo" / "harness.toml")
      << "[tessary]\ncore_url = \"http://127.0.0.1:" << core.port()
      << "\"\napi_key = \"bench-core-key\"\n\n[provider.openai]\nupstream_url = \"http://127.0.0.1:" << provider.port()
      << "\"\n";
  // Declared after the two servers and so destroyed before them: the proxy is stopped while its
  // peers still answer.
  Proxy proxy(binary, home);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long rss_start = rss_kib(proxy.pid());
  std::cout << "proxy pid " << proxy.pid() << ", resident at start " << rss_start / 1024.0 << " MiB\n";

  // 500 whole answers at once.
  {
    constexpr int kClients = 500;
    g_hold_ms = 300;
    std::atomic<int> ok{0};
    // Each client arrives after its connection is open, so connection setup does not spread out
    // the requests.
    std::latch ready(kClients);
    std::vector<std::thread> clients;
    const auto started = Clock::now();
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        try {
          benchsupport::KeepAliveClient client(proxy.port());
          ready.arrive_and_wait();
          ok += client.call("POST", "/v1/chat/completions", chat_body(i, 0)) == 200;
        } catch (const std::exception&) {
          ready.count_down();
        }
      });
    }
    for (auto& t : clients) t.join();
    const double took = std::chrono::duration<double>(Clock::now() - started).count();
    // The held figure is the highest overlap the provider saw. A value below 500 means that some
    // requests did not reach it during the others' hold.
    std::cout << kClients << " whole answers at once: " << ok << " answered 200 in " << took << " s; the provider held "
              << g_most_in_flight << " at once; proxy resident " << rss_kib(proxy.pid()) / 1024.0 << " MiB\n";
    g_hold_ms = 0;
  }

  // 20,000 requests (or as many as asked) over 32 keep-alive connections,
  // one conversation each.
  {
    constexpr int kConnections = 32;
    const int kTotal = argc > 2 ? std::stoi(argv[2]) : 20000;
    // At least 1, because a step of 0 would never move the sampling threshold. 20000 gives samples
    // at 2000, 4000 and so on up to 20000; a total of 7 gives a step of 1.
    const int kStep = std::max(1, kTotal / 10);
    const bool same = argc > 3 && std::string(argv[3]) == "same";
    std::atomic<int> sent{0}, ok{0};
    std::vector<std::thread> clients;
    std::vector<std::pair<int, long>> samples;
    for (int c = 0; c < kConnections; ++c) {
      clients.emplace_back([&, c] {
        std::unique_ptr<benchsupport::KeepAliveClient> client;
        for (int turn = 0;; ++turn) {
          // fetch_add returns the old value, so exactly kTotal turns are handed out, numbered from
          // 0, whichever threads take them. Each thread overshoots once before it returns.
          if (sent.fetch_add(1) >= kTotal) return;
          if (!client) client = std::make_unique<benchsupport::KeepAliveClient>(proxy.port());
          if (client->call("POST", "/v1/chat/completions", chat_body(c, same ? 0 : turn)) == 200) {
            ++ok;
          } else {
            // Drops the connection after any other status; the next turn opens a new one. The
            // failed request still used up its turn and is not repeated.
            client.reset();
          }
        }
      });
    }
    const auto started = Clock::now();
    for (int next = kStep; next <= kTotal;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // Thresholds count successful answers, not sent requests. Memory is read when the poll
      // notices the threshold, so the real count may already be somewhat higher.
      if (ok.load() >= next) {
        samples.emplace_back(next, rss_kib(proxy.pid()));
        next += kStep;
      }
      // Ends only the sampling, for instance when too few answers succeed to reach the last
      // threshold. The clients still run to completion in the joins below.
      if (Clock::now() - started > std::chrono::minutes(10)) break;
    }
    for (auto& t : clients) t.join();
    const double took = std::chrono::duration<double>(Clock::now() - started).count();
    std::cout << kTotal << " requests over " << kConnections << " connections: " << ok << " answered 200 in " << took
              << " s\nrequests answered | proxy resident MiB\n";
    for (const auto& [count, kib] : samples) std::cout << count << " | " << kib / 1024.0 << "\n";
  }
  for (int seconds : {2, 10}) {
    // The second pause is 8 seconds because 2 have already passed, which puts the readings 2 and
    // 10 seconds after the load.
    std::this_thread::sleep_for(std::chrono::seconds(seconds == 2 ? 2 : 8));
    std::cout << "resident " << seconds << " s after the load: " << rss_kib(proxy.pid()) / 1024.0 << " MiB\n";
  }
  std::cout << "core requests:";
  {
    // The core server is still running and may be adding to the map, so reading it needs the lock
    // too.
    std::lock_guard lock(g_core_lock);
    for (const auto& [path, count] : g_core_paths) std::cout << " " << path << " " << count;
  }
  std::cout << std::endl;
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
