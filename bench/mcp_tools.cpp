// The MCP tools' costs: `get_context` over 100,000 turns of one project,
// `search_memory` over 1,000,000 turns (a frequent word, a rare one, and
// one that matches nothing: the whole table scanned), and 50 concurrent
// clients making 10,000 tool calls in all through the HTTP transport
// (errors, latency percentiles, resident memory before, after and at its
// peak). Percentiles are reported as counters in milliseconds.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/net/http.hpp"
#include "core/api/app.hpp"
#include "core/storage/db.hpp"
#include "core/storage/telemetry_timeline.hpp"
#include "core/mcp/builtin_tools.hpp"
#include "core/mcp/mcp_app.hpp"
#include "percentile.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace mcp = core::mcp;

// Builds a fixture of `turns` timeline rows and leaves TY_DB_PATH pointing at it. The tag and the
// process id in the directory name keep the fixtures, and runs at the same time, apart. The
// recursive query counts i from 0 to turns - 1; its seed row is unconditional, so even turns = 0
// would insert one row.
std::filesystem::path bench_db(const std::string& tag, long turns) {
  auto dir = std::filesystem::temp_directory_path() / ("qs-bench-mcp-" + tag + "-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / "core.db";
  auto conn = core::storage::open_core_file(path);
  core::storage::init_db(conn);
  // The timeline rows below carry this session's id, and the load benchmark asks for the history
  // of 'cs_1'.
  conn.execute("INSERT INTO chat_sessions (id, provider_id, external_session_id) VALUES ('cs_1', 'chatgpt', 'e1')");
  // One project, one turn a second; every tenth text repeats an earlier one.
  conn.execute(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?)"
      " INSERT INTO telemetry_session_timeline (session_id, turn_id, project_id, chat_session_id, role, text,"
      " recorded_at, provider)"
      " SELECT 's', i, 'p1', 'cs_1', CASE i % 2 WHEN 0 THEN 'user' ELSE 'assistant' END,"
      " 'turn ' || (CASE WHEN i % 10 = 9 THEN i - 9 ELSE i END) || ' about topic ' || (i % 1000) ||"
      " ' lorem ipsum dolor sit amet, consectetur adipiscing elit' || CASE WHEN i % 100000 = 7 THEN ' zebra' ELSE '' END,"
      " strftime('%Y-%m-%dT%H:%M:%SZ', 1767225600 + i, 'unixepoch'), 'openai' FROM n",
      {turns});
  conn.commit();
  ::setenv("TY_DB_PATH", path.c_str(), 1);
  return path;
}

using bench::percentile;

// Times each call itself, because percentiles need the single samples and the library reports one
// mean. They are computed after the loop, outside the measured time.
template <class Fn>
void timed(benchmark::State& state, Fn fn) {
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = Clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["p95_ms"] = percentile(ms, 0.95);
}

void BM_GetContext100k(benchmark::State& state) {
  // The static builds the file on first entry and later entries reuse it. The variable is still
  // set on every entry, since another benchmark may have pointed it at its own file.
  static const auto db = bench_db("ctx", 100'000);
  ::setenv("TY_DB_PATH", db.c_str(), 1);
  timed(state, [] { benchmark::DoNotOptimize(mcp::tool_get_context("p1", 20)); });
  // The newest-first read gives the rows of grouping every text.
  auto conn = core::storage::open_core_file(db);
  bool same = true;
  for (std::int64_t limit : {1, 20, 100}) {
    auto a = core::storage::timeline_recent_distinct_turns(conn, "p1", limit);
    auto b = core::storage::timeline_recent_distinct_turns_grouped(conn, "p1", limit);
    // The sizes are compared first because this form of std::equal reads b as far as a reaches,
    // which would run past the end of a shorter b.
    same = same && a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) { return x.values() == y.values(); });
  }
  conn.close();
  // A mismatch does not stop the run; it shows as 0 in this counter.
  state.counters["same_as_grouping"] = same ? 1 : 0;
}
BENCHMARK(BM_GetContext100k)->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_SearchMemory1M(benchmark::State& state) {
  // All three queries share this one file, so the million rows are inserted once.
  static const auto db = bench_db("search", 1'000'000);
  ::setenv("TY_DB_PATH", db.c_str(), 1);
  // 'zebra' is in the texts with i % 100000 = 7, that is ten rows of the million (7, 100007, up to
  // 900007).
  const char* queries[] = {"topic 42", "zebra", "no such words"};
  // The benchmark argument is an index into `queries`, so the registered values must stay within 0
  // to 2.
  const std::string q = queries[state.range(0)];
  state.SetLabel(q);
  timed(state, [&] { benchmark::DoNotOptimize(mcp::tool_search_memory(q, std::nullopt, 10)); });
}
BENCHMARK(BM_SearchMemory1M)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(20);

// Returns the number after `field`, which must include its colon. From "VmRSS:   5120 kB" atol
// skips the blanks, stops at the unit and gives 5120. A missing file or field gives 0.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  return 0;
}

// One keep-alive connection making calls one after another.
class Conn {
 public:
  explicit Conn(std::uint16_t port) : port_(port) { open(); }
  ~Conn() { ::close(fd_); }
  // Sends one request and blocks until its whole reply is in. Bytes are gathered in a local string
  // and reply ids are not compared, so calls on one connection must not overlap.
  bool call(const std::string& body) {
    std::string req = "POST /mcp/ HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body;
    // MSG_NOSIGNAL turns a connection closed by the server into a failed call; otherwise SIGPIPE
    // could end the whole process.
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
    std::string in;
    char buf[16384];
    // npos is the largest size, so the loop goes on until the headers give the real total. With
    // the blank line found at 150 and a length of 300, need becomes 150 + 4 + 300 = 454.
    std::size_t need = std::string::npos;
    while (in.size() < need) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<std::size_t>(n));
      auto head = in.find("\r\n\r\n");
      if (need == std::string::npos && head != std::string::npos) {
        // Both spellings are 16 characters long, so the offset below fits either. A reply without
        // a length counts as failed, since its end could not be told.
        auto cl = in.find("Content-Length: ");
        if (cl == std::string::npos) cl = in.find("content-length: ");
        if (cl == std::string::npos) return false;
        need = head + 4 + std::stoul(in.substr(cl + 16));
      }
    }
    // The status alone is not enough: MCP reports a tool's failure inside a normal result, marked
    // by isError.
    return in.rfind("HTTP/1.1 200", 0) == 0 && in.find("\"isError\":false") != std::string::npos;
  }

 private:
  // The result of connect is not looked at here; after a failed connect the first send fails and
  // call() returns false.
  void open() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  std::uint16_t port_;
  int fd_ = -1;
};

void BM_FiftyClients10kCalls(benchmark::State& state) {
  static const auto db = bench_db("load", 10'000);
  ::setenv("TY_DB_PATH", db.c_str(), 1);
  core::api::CoreApp app(core::api::CoreAppOptions{.conn_factory = [] { return core::storage::get_conn(); }});
  auto server = mcp::create_mcp_server();
  // The MCP apps are set before the server listens, so the first client already finds them.
  app.mcp().set_apps(server->http_app(), server->sse_app());
  // The handler holds `app` by reference, so `app` must be declared before the server and outlive
  // it.
  common::net::HttpServer http({}, [&](common::net::Request& r, common::net::ResponseWriter& w) { return app.handle(r, w); });
  // The port is known before the loop thread starts; clients that connect early wait in the
  // kernel's queue.
  const auto port = http.listen();
  std::thread loop([&] { http.run(); });

  const std::vector<std::string> bodies = {
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_context","arguments":{"project_id":"p1"}}})",
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_chat_sessions","arguments":{}}})",
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"get_chat_history","arguments":{"chat_session_id":"cs_1","limit":20}}})",
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"search_memory","arguments":{"query":"topic 7"}}})",
      R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"get_dashboard_stats","arguments":{}}})"};
  constexpr int kClients = 50, kCallsEach = 200;
  for (auto _ : state) {
    const long rss_before = status_kib("VmRSS:");
    std::atomic<int> errors{0};
    std::mutex mutex;
    std::vector<double> all;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
      clients.emplace_back([&, c] {
        // Connecting happens before the first t0, so it is in the iteration's time but in no
        // latency sample.
        Conn conn(port);
        std::vector<double> mine;
        for (int i = 0; i < kCallsEach; ++i) {
          auto t0 = Clock::now();
          // Clients start at different bodies, so tools run mixed: client 3 sends bodies 3, 4, 0,
          // 1, 2 and so on, each 40 times in 200 calls. A failed call still adds a sample.
          if (!conn.call(bodies[(c + i) % bodies.size()])) ++errors;
          mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        // Samples are merged once per client, so waiting for the lock never falls inside a timed
        // call.
        std::lock_guard lock(mutex);
        all.insert(all.end(), mine.begin(), mine.end());
      });
    // After the joins no client thread is left, so `all` and `errors` are read without the lock.
    for (auto& t : clients) t.join();
    state.counters["calls"] = static_cast<double>(all.size());
    // Counters are assigned, not added up, so the report shows the last iteration's values.
    state.counters["errors"] = errors.load();
    state.counters["p50_ms"] = percentile(all, 0.5);
    state.counters["p99_ms"] = percentile(all, 0.99);
    state.counters["rss_before_MiB"] = rss_before / 1024.0;
    state.counters["rss_after_MiB"] = status_kib("VmRSS:") / 1024.0;
    // VmHWM is the peak since the process started, so it also covers fixture building and
    // benchmarks run earlier. Server and clients share this process, and all the memory figures
    // include both.
    state.counters["rss_peak_MiB"] = status_kib("VmHWM:") / 1024.0;
  }
  // run() has to be told to stop before the join, which would otherwise wait for a loop that is
  // still serving.
  http.stop();
  loop.join();
}
// One iteration is the whole load of 50 x 200 calls, so the reported time is for 10,000 calls, not
// for one.
BENCHMARK(BM_FiftyClients10kCalls)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
