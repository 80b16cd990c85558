// The core API's costs: GET /health requests per second and latency
// percentiles over concurrent keep-alive connections, what the per-request
// database connection adds to a plain route, and, for the real `api`
// process, start to ready, idle memory and CPU, and the time from the
// shutdown route to the process's end; telemetry posts and the code-context
// block under load.
//   BM_IdleCoreCpu: CPU of a started `api` process with no request, per
//     second, in nanosecond task counters over 10 idle seconds, against the
//     budget of 0.5 ms per second (a laptop's battery): cpu_ms_per_s, the
//     embedding worker's share worker_ms_per_s, budget_ms_per_s and
//     ratio_to_budget. With QS_BASELINE_BINARY set, rounds alternate between
//     that program and ours (base_cpu_ms_per_s, base_worker_ms_per_s).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <sstream>
#include <thread>
#include <fcntl.h>
#include <functional>
#include <vector>

#include "common/net/http.hpp"
#include "native_peers.hpp"
#include "common/resources.hpp"
#include "core/api/app.hpp"
#include "core/api_server/route_table.hpp"
#include "core/storage/db.hpp"
#include "engine/consent.hpp"
#include "support/api_process.hpp"

extern char** environ;

namespace {

namespace api = core::api;
using Clock = std::chrono::steady_clock;

std::filesystem::path temp_dir(const std::string& tag) {
  auto dir = std::filesystem::temp_directory_path() / ("qs-bench-" + tag + "-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

// The core application served in-process, with its real route table and a
// database in a private directory.
class Served {
 public:
  Served() : dir_(temp_dir("core")) {
    db_ = (dir_ / "core.db").string();
    {
      core::Connection conn = core::storage::open_core_file(db_);
      core::storage::init_db(conn);
    }
    // The default connection road (the pooled get_conn) on this file.
    ::setenv("TY_DB_PATH", db_.c_str(), 1);
    api::CoreAppOptions options;
    app_ = std::make_unique<api::CoreApp>(options);
    core::api_server::register_core_routes(*app_);
    for (bool with_conn : {false, true}) {
      api::Route r{.method = "GET", .path = with_conn ? "/bench/conn" : "/bench/plain", .name = "bench"};
      r.uses_conn = with_conn;
      r.plain = [](api::RouteCall& call) -> api::Reply {
        nlohmann::ordered_json out;
        out["ok"] = call.conn == nullptr || call.conn->scalar("SELECT 1")->as_int() == 1;
        return out;
      };
      app_->add_route(std::move(r));
    }
    common::net::ServerOptions server_options;
    server_ = std::make_unique<common::net::HttpServer>(
        server_options, [this](common::net::Request& req, common::net::ResponseWriter& w) { return app_->handle(req, w); });
    port_ = server_->listen();
    thread_ = std::thread([this] { server_->run(); });
  }
  ~Served() {
    server_->stop();
    thread_.join();
    std::filesystem::remove_all(dir_);
  }
  std::uint16_t port() const { return port_; }

 private:
  std::filesystem::path dir_;
  std::string db_;
  std::unique_ptr<api::CoreApp> app_;
  std::unique_ptr<common::net::HttpServer> server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// One keep-alive connection sending GET `path` and reading whole replies.
class Connection {
 public:
  explicit Connection(std::uint16_t port) : fd_(benchsupport::connect_loopback(port)) {
    if (fd_ < 0) throw std::runtime_error("connect");
  }
  ~Connection() { ::close(fd_); }

  bool get(const std::string& path) { return send("GET", path, {}); }
  bool post(const std::string& path, const std::string& body) { return send("POST", path, body); }

  bool send(const std::string& method, const std::string& path, const std::string& body) {
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: bench\r\n";
    if (!body.empty()) {
      request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    request += "\r\n" + body;
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
    std::size_t need = std::string::npos;
    std::string got;
    char buf[2048];
    while (need == std::string::npos || got.size() < need) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got.append(buf, static_cast<std::size_t>(n));
      auto end = got.find("\r\n\r\n");
      if (end != std::string::npos && need == std::string::npos) {
        auto cl = got.find("Content-Length: ");
        if (cl == std::string::npos) return false;
        need = end + 4 + std::stoul(got.substr(cl + 16));
      }
    }
    return got.compare(9, 3, "200") == 0;
  }

 private:
  int fd_;
};

std::atomic<Served*> g_served{nullptr};
std::mutex g_latency_mutex;
std::vector<double> g_latencies_us;

void run_requests(benchmark::State& state, const std::function<bool(Connection&, int)>& send) {
  if (state.thread_index() == 0) {
    if (!g_served) g_served = new Served();
    std::lock_guard lock(g_latency_mutex);
    g_latencies_us.clear();
  }
  while (!g_served) std::this_thread::yield();
  Connection conn(g_served.load()->port());
  std::vector<double> mine;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!send(conn, state.thread_index())) {
      state.SkipWithError("request failed");
      break;
    }
    mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations());
  {
    std::lock_guard lock(g_latency_mutex);
    g_latencies_us.insert(g_latencies_us.end(), mine.begin(), mine.end());
  }
  // Thread 0 reports once everyone has added theirs (the benchmark joins
  // threads after the loop, so the last one to finish sees them all).
  static std::atomic<int> done{0};
  if (++done == state.threads()) {
    done = 0;
    std::lock_guard lock(g_latency_mutex);
    auto all = g_latencies_us;
    std::sort(all.begin(), all.end());
    if (!all.empty()) {
      state.counters["p50_us"] = all[all.size() / 2];
      state.counters["p99_us"] = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    }
  }
}

void run_gets(benchmark::State& state, const std::string& path) {
  run_requests(state, [&path](Connection& conn, int) { return conn.get(path); });
}

void BM_CoreHealth(benchmark::State& state) { run_gets(state, "/health"); }
void BM_PlainRouteWithoutConn(benchmark::State& state) { run_gets(state, "/bench/plain"); }
void BM_PlainRouteWithConn(benchmark::State& state) { run_gets(state, "/bench/conn"); }

// POST /telemetry/session from keep-alive clients: one row per post, each a
// priced call with a counterfactual and a user turn of its own (every post
// runs the probes and the hand-over; one session per client). The database's synchronous mode is
// reported as a counter (2 = FULL, 1 = NORMAL).
void BM_TelemetryPost(benchmark::State& state) {
  run_requests(state, [](Connection& conn, int thread) {
    static std::atomic<long> next_turn{0};
    const long turn = ++next_turn;
    const std::string body = R"({"session_id":"bench-)" + std::to_string(thread) + R"(","turn_id":)" +
                             std::to_string(turn) +
                             R"(,"project_id":"bench","provider":"anthropic","model":"claude-sonnet-4",)"
                             R"("actual_input_tokens":1200,"actual_output_tokens":80,"cached_input_tokens":1000,)"
                             R"("injected":true,"counterfactual_input_tokens":9000,"user_turn_id":"u)" + std::to_string(turn) + R"("})";
    return conn.post("/telemetry/session", body);
  });
  if (state.thread_index() == 0) {
    core::Connection conn = core::storage::get_conn();
    state.counters["synchronous"] = static_cast<double>(conn.scalar("PRAGMA synchronous")->as_int());
  }
}

// GET /context/injection for a project whose watcher store holds
// state.range(0) chunk rows (20 per file), and for one whose ingest store
// holds that many (20 chunks per file).
void seed_chunks(const std::string& project, long rows, bool ingest) {
  core::Connection conn = core::storage::get_conn();
  if (conn.scalar(ingest ? "SELECT COUNT(*) FROM codebase_chunks WHERE project_id = ?"
                         : "SELECT COUNT(*) FROM core_code_chunks WHERE project_id = ?",
                  {project})
          ->as_int() > 0) {
    return;
  }
  const std::string text(200, 'x');
  for (long i = 0; i < rows; ++i) {
    const std::string path = "/p/src/f" + std::to_string(i / 20) + (i / 20 % 10 == 0 ? ".md" : ".py");
    if (ingest) {
      if (i % 20 == 0) {
        conn.execute("INSERT INTO codebase_files (project_id, path, sha1, size_bytes, token_count) "
                     "VALUES (?, ?, 'h', 4000, ?)",
                     {project, path, 20 * (50 + i % 97)});
      }
      conn.execute("INSERT INTO codebase_chunks (project_id, path, chunk_idx, text, token_count) VALUES (?, ?, ?, ?, ?)",
                   {project, path, i % 20, text, 50 + i % 97});
    } else {
      conn.execute(
          "INSERT INTO core_code_chunks (project_id, file_path, language, line_start, line_end, stable_hash, text, "
          "token_estimate) VALUES (?, ?, 'python', ?, ?, ?, ?, ?)",
          {project, path, i % 20 * 10 + 1, i % 20 * 10 + 9, std::to_string(i), text, 50 + i % 97});
    }
  }
  conn.commit();
}

void BM_ContextInjection(benchmark::State& state) {
  const bool ingest = state.range(1) == 1;
  const std::string project = (ingest ? "ingest-" : "watched-") + std::to_string(state.range(0));
  if (state.thread_index() == 0) {
    if (!g_served) g_served = new Served();
    seed_chunks(project, state.range(0), ingest);
  }
  run_gets(state, "/context/injection?project_id=" + project + "&query=where%20is%20main");
}

// What one request's connection costs without the pool: get_conn (open,
// pragmas, the vector extension) and its close.
void BM_FreshRequestConnection(benchmark::State& state) {
  const auto dir = temp_dir("conn");
  const std::string db = (dir / "core.db").string();
  {
    core::Connection conn = core::storage::open_core_file(db);
    core::storage::init_db(conn);
  }
  ::setenv("TY_DB_PATH", db.c_str(), 1);
  for (auto _ : state) {
    core::Connection conn = core::storage::get_conn();
    benchmark::DoNotOptimize(conn.scalar("SELECT 1"));
  }
  std::filesystem::remove_all(dir);
}

// --- the real process ---------------------------------------------------------

std::filesystem::path binary() {
  if (const char* b = std::getenv("QS_BINARY")) return b;
  return common::executable_dir().parent_path() / "quillmere-scrivan";
}

long proc_field(pid_t pid, int index_after_name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto close = text.rfind(')');
  std::istringstream rest(text.substr(close + 2));
  std::string f;
  for (int i = 0; i <= index_after_name && rest >> f; ++i) {
  }
  return std::stol(f);
}

bool post_shutdown(std::uint16_t port) {
  int fd = benchsupport::connect_loopback(port);
  if (fd < 0) return false;
  const std::string body = R"({"confirmed":true,"source":"bench"})";
  const std::string req = "POST /system/shutdown HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  char buf[512];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  return n > 12 && std::string(buf, 12).find("202") != std::string::npos;
}

// Start to ready (the port accepts connections), idle RSS and CPU over two
// idle seconds, and shutdown route to exit, over a few fresh starts with a
// fresh home (the first start creates the database).
void BM_ApiProcess(benchmark::State& state) {
  const auto home = temp_dir("home");
  setenv("HOME", home.c_str(), 1);
  engine::record_required_consent(true);
  double rss_kib = 0, idle_cpu_pct = 0, shutdown_ms = 0, runs = 0;
  for (auto _ : state) {
    const std::uint16_t port = testsupport::free_loopback_port();
    std::vector<std::string> env_text = {"HOME=" + home.string(), "TY_DATA_DIR=" + (home / "data").string(),
                                         "QUILLMERE_DISABLE_PRICING_SYNC=1", "TY_OLLAMA_URL=http://127.0.0.1:9",
                                         "DBUS_SESSION_BUS_ADDRESS=disabled:"};
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = binary().string(), cmd = "api", flag = "--port", port_text = std::to_string(port);
    char* argv[] = {bin.data(), cmd.data(), flag.data(), port_text.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const auto start = Clock::now();
    if (posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    posix_spawn_file_actions_destroy(&actions);
    int fd = -1;
    while ((fd = benchsupport::connect_loopback(port)) < 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    ::close(fd);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());

    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long ticks_before = proc_field(pid, 11) + proc_field(pid, 12);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long ticks_after = proc_field(pid, 11) + proc_field(pid, 12);
    idle_cpu_pct += 100.0 * static_cast<double>(ticks_after - ticks_before) / sysconf(_SC_CLK_TCK) / 2.0;
    rss_kib += static_cast<double>(proc_field(pid, 21) * (sysconf(_SC_PAGESIZE) / 1024));

    const auto asked = Clock::now();
    post_shutdown(port);
    int status = 0;
    ::waitpid(pid, &status, 0);
    shutdown_ms += std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
    runs += 1;
  }
  state.counters["idle_rss_kib"] = rss_kib / runs;
  state.counters["idle_cpu_pct"] = idle_cpu_pct / runs;
  state.counters["shutdown_ms"] = shutdown_ms / runs;
  std::filesystem::remove_all(home);
}

// CPU nanoseconds of every thread of `pid` (from schedstat), and of the
// threads named `name` alone.
std::pair<double, double> task_cpu_ns(pid_t pid, const std::string& name) {
  double all = 0, named = 0;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream sched(task.path() / "schedstat"), comm(task.path() / "comm");
    double ns = 0;
    std::string thread;
    sched >> ns;
    std::getline(comm, thread);
    all += ns;
    if (thread == name) named += ns;
  }
  return {all, named};
}

void BM_IdleCoreCpu(benchmark::State& state) {
  struct Program {
    std::string path;
    double cpu_ms = 0, worker_ms = 0, seconds = 0;
  };
  std::vector<Program> programs{{testsupport::binary_path().string()}};
  if (const char* base = std::getenv("QS_BASELINE_BINARY")) programs.push_back({base});
  const auto idle = std::chrono::seconds(10);
  for (auto _ : state) {
    for (auto& program : programs) {
      ::setenv("QS_TEST_BINARY", program.path.c_str(), 1);
      testsupport::ApiProcess api;
      std::this_thread::sleep_for(std::chrono::seconds(3));  // start-up work done
      const auto before = task_cpu_ns(api.pid(), "embedding-worke");
      const auto t = Clock::now();
      std::this_thread::sleep_for(idle);
      const auto after = task_cpu_ns(api.pid(), "embedding-worke");
      program.seconds += std::chrono::duration<double>(Clock::now() - t).count();
      program.cpu_ms += (after.first - before.first) / 1e6;
      program.worker_ms += (after.second - before.second) / 1e6;
    }
    ::setenv("QS_TEST_BINARY", programs[0].path.c_str(), 1);
  }
  state.counters["cpu_ms_per_s"] = programs[0].cpu_ms / programs[0].seconds;
  state.counters["worker_ms_per_s"] = programs[0].worker_ms / programs[0].seconds;
  state.counters["budget_ms_per_s"] = 0.5;
  state.counters["ratio_to_budget"] = programs[0].cpu_ms / programs[0].seconds / 0.5;
  if (programs.size() > 1) {
    state.counters["base_cpu_ms_per_s"] = programs[1].cpu_ms / programs[1].seconds;
    state.counters["base_worker_ms_per_s"] = programs[1].worker_ms / programs[1].seconds;
  }
}

}  // namespace

BENCHMARK(BM_CoreHealth)->Threads(1)->Threads(32)->UseRealTime();
BENCHMARK(BM_PlainRouteWithoutConn)->Threads(1)->UseRealTime();
BENCHMARK(BM_PlainRouteWithConn)->Threads(1)->UseRealTime();
BENCHMARK(BM_TelemetryPost)->Threads(1)->Threads(32)->UseRealTime();
BENCHMARK(BM_ContextInjection)
    ->Args({10000, 0})
    ->Args({100000, 0})
    ->Args({10000, 1})
    ->Args({100000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_FreshRequestConnection)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ApiProcess)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleCoreCpu)->Iterations(3)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
