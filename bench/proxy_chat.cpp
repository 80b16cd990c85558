// What the proxy adds to a chat completion: the same requests sent straight
// to a fake provider and through the proxy (context block served from the
// core client's cache, the telemetry row posted in the background), whole
// and streamed, over one keep-alive connection per client thread.
//
// Reported per benchmark: requests per second (items_per_second), the
// median and 99th percentile of the request latency in microseconds
// (p50_us, p99_us), taken over every request of the run, and the process's
// CPU time per request in microseconds (cpu_us: proxy, fake provider and
// fake core together; the Direct rows give the fakes' and the clients' share).
// The 100k rows send a 100 KB conversation.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/net/http.hpp"
#include "native_peers.hpp"
#include "settings/proxy_config/config.hpp"
#include "proxy/server/app.hpp"

namespace {

namespace net = common::net;

// A constant reply, so that the fake provider spends little beyond reading the request and
// sending.
const std::string kCompletion =
    R"({"id":"chatcmpl-b","object":"chat.completion","created":1700000000,"model":"gpt-4o","choices":[{"index":0,)"
    R"("message":{"role":"assistant","content":"The entry point is src/app.py, function main."},)"
    R"("finish_reason":"stop"}],"usage":{"prompt_tokens":1500,"completion_tokens":12}})";

// Builds 22 server-sent events: 20 content chunks, one with the usage and the closing [DONE]. The
// blank line at the end of each one is what separates events in the stream.
std::vector<std::string> stream_events() {
  std::vector<std::string> out;
  for (int i = 0; i < 20; ++i)
    out.push_back(R"(data: {"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"tok)" +
                  std::to_string(i) + R"( "}}]})" + "\n\n");
  out.push_back(R"(data: {"id":"c","choices":[],"usage":{"prompt_tokens":1500,"completion_tokens":20}})" "\n\n");
  out.push_back("data: [DONE]\n\n");
  return out;
}

// Tells the two modes apart by searching the body text, so it depends on the spelling
// `"stream":true` without a space, as `chat_request` writes it. The read limit of 1 << 24 bytes
// (16 MiB) is far above the 100 KB conversations.
net::Task<void> provider_answer(net::Request& request, net::ResponseWriter& writer) {
  auto body = co_await request.read_body(1 << 24);
  if (body.body.find("\"stream\":true") == std::string::npos) {
    net::Response r;
    r.headers.set("content-type", "application/json");
    r.body = kCompletion;
    co_await writer.send(std::move(r));
    co_return;
  }
  net::Headers headers;
  headers.set("content-type", "text/event-stream");
  // A false result from the writer ends the handler early, here and after each event below.
  if (!co_await writer.begin_stream(200, std::move(headers))) co_return;
  static const std::vector<std::string> events = stream_events();
  // Each event is a write of its own, so a streamed reply costs 22 writes where a whole one costs
  // a single send.
  for (const auto& e : events)
    if (!co_await writer.write(e)) co_return;
  co_await writer.end_stream();
}

// Answers by path alone. The request body is read but not looked at, and a path not named here
// gets an empty JSON object.
net::Task<void> core_answer(net::Request& request, net::ResponseWriter& writer) {
  co_await request.read_body(1 << 24);
  net::Response r;
  r.headers.set("content-type", "application/json");
  if (request.path == "/context/injection") {
    // About 1200 tokens of varied project state, as a core would serve it.
    std::string block;
    // Appends lines until the block holds at least 6000 characters. The doubled backslash puts the
    // two characters \n into the text, which is the JSON escape; a real line break inside the
    // string would make the reply invalid JSON.
    for (int i = 0; block.size() < 6000; ++i)
      block += "[src/module" + std::to_string(i % 37) + "/file" + std::to_string(i) +
               ".py] DEF handle_request_" + std::to_string(i) + " | DEP config loader v" + std::to_string(i % 7) +
               " ACT returns parsed rows\\n";
    r.body = R"({"block_text":"PROJECT STATE\n)" + block +
             R"(","block_hash":"0123abcd","block_built_at":"2026-12-17T10:00:00Z","token_count":1200,)"
             R"("expiry_hint_s":3600,"raw_codebase_tokens":50000})";
  } else if (request.path == "/sessions") {
    r.body = R"({"watcher_session_id":"w-1"})";
  } else if (request.path == "/api/projects/active") {
    // The same project id that `chat_request` sends in its x-project-id header.
    r.body = R"({"active":{"project_id":"bench"}})";
  } else {
    r.body = "{}";
  }
  co_await writer.send(std::move(r));
}

// Runs a handler on a server and thread of its own. The members are initialised in the order they
// are declared, which this relies on: the server exists before `listen` gives the port, and the
// port is known before the thread starts to serve. The destructor stops the server first, since
// the join would otherwise wait for `run` forever.
class Served {
 public:
  explicit Served(net::Handler handler)
      : server_(net::ServerOptions{}, std::move(handler)), port_(server_.listen()), thread_([this] { server_.run(); }) {}
  ~Served() {
    server_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  net::HttpServer& server() { return server_; }

 private:
  net::HttpServer server_;
  std::uint16_t port_;
  std::thread thread_;
};

// The fake provider, the fake core and the real proxy in one process. `ProxyApp` needs the
// executor of the proxy's server, so that server is started first and its handler looks `app` up
// only when a request arrives. None can arrive before `app` is set, as the port is handed out only
// after construction. `app` is declared before `proxy` so that it would also outlive that server
// on destruction.
struct World {
  World()
      : provider(provider_answer),
        core(core_answer),
        proxy([this](net::Request& r, net::ResponseWriter& w) { return app->handle(r, w); }) {
    proxy::server::AppOptions options;
    const std::string provider_url = "http://127.0.0.1:" + std::to_string(provider.port());
    const std::string core_url = "http://127.0.0.1:" + std::to_string(core.port());
    // Captures the two URLs by value because the callable moves into the app and can be called
    // after this constructor's locals are gone.
    options.state_sources.load_config = [provider_url, core_url] {
      settings::proxy_config::Config c;
      c.providers.set("openai", settings::proxy_config::ProviderConfig{provider_url});
      c.tessary.core_url = core_url;
      return c;
    };
    app = std::make_unique<proxy::server::ProxyApp>(proxy.server().executor(), std::move(options));
  }
  Served provider;
  Served core;
  std::unique_ptr<proxy::server::ProxyApp> app;
  Served proxy;
};

World& world() {
  // A static local is initialised once even when 8 benchmark threads arrive together. The object
  // is not deleted, so the servers run until the process ends and all benchmarks share the proxy's
  // warm state.
  static World* w = new World();
  return *w;
}

// One keep-alive connection that sends a request and reads one whole reply
// (Content-Length or chunked).
class Connection {
 public:
  explicit Connection(std::uint16_t port) {
    fd_ = benchsupport::connect_loopback(port);
    if (fd_ < 0) throw std::runtime_error("connect");
  }
  ~Connection() { ::close(fd_); }

  // Sends one request and returns true once the whole reply is in. A short send, a status other
  // than 200, a closed connection or a receive error gives false, after which the connection
  // should not be reused, as part of a reply may still be unread.
  bool exchange(const std::string& request) {
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
    std::string got = std::move(leftover_);
    leftover_.clear();
    std::size_t head_end = std::string::npos;
    for (;;) {
      if (head_end == std::string::npos) head_end = got.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::string head = got.substr(0, head_end);
        // Header names are case-insensitive, so the head is lowered before the search for
        // content-length.
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The status code starts at offset 9, after "http/1.1 ".
        if (head.compare(9, 3, "200") != 0) return false;
        auto cl = head.find("content-length: ");
        if (cl != std::string::npos) {
          // The body starts 4 bytes after `head_end`, past the blank line, and 16 is the length of
          // "content-length: ". With the head ending at 100 and a length of 250, the reply is
          // complete at 354 bytes.
          std::size_t need = head_end + 4 + std::stoul(head.substr(cl + 16));
          if (got.size() >= need) return true;
        } else {
          // Without a length the reply is taken as chunked and ends with the zero-size chunk.
          // Searching from `head_end` also finds it when the body is empty, since the line break
          // before the 0 is then the end of the head.
          auto end = got.find("\r\n0\r\n\r\n", head_end);
          if (end != std::string::npos) return true;
        }
      }
      char buf[16384];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string leftover_;
};

// About `bytes` of varied source text, as a pasted file would carry.
std::string pasted_code(std::size_t bytes) {
  // Stops at the first line that reaches `bytes`, so the result is over by less than one line. The
  // text holds no quotes and its line breaks are already JSON escapes, so `chat_request` can
  // splice it into a JSON string as it is.
  std::string out;
  for (int i = 0; out.size() < bytes; ++i)
    out += "def handle_request_" + std::to_string(i) + "(rows, limit=" + std::to_string(i % 97) +
           "):\\n    return [r for r in rows if r.size < limit]  # v" + std::to_string(i % 13) + "\\n";
  return out;
}

// The body is the same for both routes; only the session and project headers are added for the
// proxy. Content-Length is computed from the finished body. There is no Connection header, so
// HTTP/1.1 keeps the connection open for the next exchange.
std::string chat_request(bool stream, bool via_proxy, std::size_t pasted_bytes) {
  const std::string question =
      pasted_bytes ? pasted_code(pasted_bytes) + "Where is the entry point?" : "Where is the entry point of this project?";
  std::string body = std::string(R"({"model":"gpt-4o",)") + (stream ? R"("stream":true,)" : "") +
                     R"("messages":[{"role":"system","content":"You are terse."},)"
                     R"({"role":"user","content":")" + question + R"("}]})";
  return "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Authorization: Bearer sk-bench\r\n" +
         std::string(via_proxy ? "x-session-id: bench-session\r\nx-project-id: bench\r\n" : "") +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::mutex g_latency_mutex;
// Samples of all threads of one run. Thread 0 empties it at the start and reads it at the end,
// under the mutex.
std::vector<double> g_latencies;

// User plus system time of every thread in the process, in microseconds: 1 s and 250,000 us give
// 1,250,000.
double process_cpu_us() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// The body of every benchmark below, run once by each benchmark thread on a connection of its own.
// Samples collect in a local vector and are merged under the lock after the loop, so the threads
// do not contend for the mutex while being timed.
void run(benchmark::State& state, bool stream, bool via_proxy, std::size_t pasted_bytes = 0) {
  World& w = world();
  if (state.thread_index() == 0) {
    std::lock_guard lock(g_latency_mutex);
    g_latencies.clear();
  }
  Connection conn(via_proxy ? w.proxy.port() : w.provider.port());
  const std::string request = chat_request(stream, via_proxy, pasted_bytes);
  // The first request of a connection fills the context cache and registers
  // the session; it is not measured.
  if (!conn.exchange(request)) {
    state.SkipWithError("warm-up request failed");
    return;
  }
  std::vector<double> mine;
  const double cpu_start = process_cpu_us();
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!conn.exchange(request)) {
      state.SkipWithError("request failed");
      break;
    }
    mine.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  // Each thread reports its own iterations; the library adds them up for items_per_second.
  state.SetItemsProcessed(state.iterations());
  // Let the background telemetry of the last requests finish inside the
  // measured CPU time.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (state.thread_index() == 0 && state.iterations() > 0)
    state.counters["cpu_us"] = benchmark::Counter((process_cpu_us() - cpu_start) / static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kDefaults);
  {
    std::lock_guard lock(g_latency_mutex);
    g_latencies.insert(g_latencies.end(), mine.begin(), mine.end());
  }
  if (state.thread_index() == 0) {
    // Wait for the other threads' samples (they finish together).
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lock(g_latency_mutex);
    auto all = g_latencies;
    // Stays empty when no request was measured, and then no percentile is set.
    if (!all.empty()) {
      std::sort(all.begin(), all.end());
      // Only thread 0 sets these, because the library sums a plain counter over the threads and 8
      // copies would show 8 times the latency. For 1000 samples the indexes are 500 and 990.
      state.counters["p50_us"] = all[all.size() / 2];
      state.counters["p99_us"] = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    }
  }
}

// Each Direct and Proxy pair differs only in the route, so subtracting the two rows gives what the
// proxy adds.
void BM_DirectWhole(benchmark::State& s) { run(s, false, false); }
void BM_ProxyWhole(benchmark::State& s) { run(s, false, true); }
void BM_DirectStream(benchmark::State& s) { run(s, true, false); }
void BM_ProxyStream(benchmark::State& s) { run(s, true, true); }
// 100 * 1024 asks for at least 102,400 bytes of pasted code ahead of the question.
void BM_DirectWhole100k(benchmark::State& s) { run(s, false, false, 100 * 1024); }
void BM_ProxyWhole100k(benchmark::State& s) { run(s, false, true, 100 * 1024); }
void BM_DirectStream100k(benchmark::State& s) { run(s, true, false, 100 * 1024); }
void BM_ProxyStream100k(benchmark::State& s) { run(s, true, true, 100 * 1024); }

}  // namespace

// Much of the work happens on the server threads while the benchmark thread waits in `recv`, so
// the rates are taken from wall time and not from that thread's CPU time.
BENCHMARK(BM_DirectWhole)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_ProxyWhole)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_DirectStream)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_ProxyStream)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_DirectWhole100k)->Threads(1)->UseRealTime();
BENCHMARK(BM_ProxyWhole100k)->Threads(1)->UseRealTime();
BENCHMARK(BM_DirectStream100k)->Threads(1)->UseRealTime();
BENCHMARK(BM_ProxyStream100k)->Threads(1)->UseRealTime();

BENCHMARK_MAIN();
