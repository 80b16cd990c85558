// The project registry's costs: registering a new folder over HTTP with 200
// folders registered (the alias scan grows with the registry), `enqueue`
// alone, the listing of 200 projects and the active-project read; and the
// time from a file save in a watched folder to its dependent fact marked
// dirty (inotify, the watcher's 0.5 s debounce, the staleness bridge).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <spdlog/spdlog.h>

#include "common/net/http.hpp"
#include "core/api/app.hpp"
#include "core/api_server/route_table.hpp"
#include "core/storage/db.hpp"
#include "core/ingestion_service/lifecycle.hpp"
#include "engine/overlay/mount.hpp"
#include "engine/projects/operation_manager.hpp"
#include "engine/projects/registration.hpp"

namespace {

namespace fs = std::filesystem;
namespace api = core::api;
using Clock = std::chrono::steady_clock;

// Each instance is a complete server on its own temporary directory: the constructor creates the
// database, builds the app and runs the HTTP server on a thread, and the destructor undoes this.
// The thread and the handlers hold `this`, so the object has to stay where it was built. The
// directory name carries the tag and the process id, so concurrent runs do not share a database.
class Served {
 public:
  explicit Served(const std::string& tag) : dir_(fs::temp_directory_path() / ("qs-bench-projects-" + tag + "-" +
                                                                                std::to_string(::getpid()))) {
    fs::create_directories(dir_);
    // `canonical` throws on a path that does not exist, so the directory is created first. Every
    // folder handed out later is built on this resolved path, even where the temporary directory
    // is a symlink.
    dir_ = fs::canonical(dir_);
    db_ = dir_ / "core.db";
    // The core's own connection road (pooled get_conn) on this file.
    ::setenv("TY_DB_PATH", db_.c_str(), 1);
    {
      auto conn = core::storage::get_conn();
      core::storage::init_db(conn);
    }
    app_ = std::make_unique<api::CoreApp>();
    core::api_server::register_core_routes(*app_);
    // The path is given as a callable that reads `db_` through `this` when it is called.
    engine::overlay::mount(*app_, {.db_path = [this] { return db_; }});
    server_ = std::make_unique<common::net::HttpServer>(
        common::net::ServerOptions{},
        [this](common::net::Request& req, common::net::ResponseWriter& w) { return app_->handle(req, w); });
    // Listening comes before the thread starts, so `port_` is already set when the first `url()`
    // is built.
    port_ = server_->listen();
    thread_ = std::thread([this] { server_->run(); });
  }
  // The order matters: `stop` lets `run` return, and the join waits for it. Only then is the app
  // that the handler dereferences dropped, and the directory with its database goes last.
  ~Served() {
    server_->stop();
    thread_.join();
    app_.reset();
    fs::remove_all(dir_);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Creates the directory as well as naming it, so a registered path exists on disk. Asking twice
  // for the same name is harmless.
  fs::path folder(const std::string& name) const {
    fs::create_directories(dir_ / name);
    return dir_ / name;
  }
  core::Connection conn() const { return core::storage::get_conn(); }
  api::CoreApp& app() { return *app_; }
  const fs::path& db() const { return db_; }

 private:
  fs::path dir_;
  fs::path db_;
  std::unique_ptr<api::CoreApp> app_;
  std::unique_ptr<common::net::HttpServer> server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Blocks until the reply is in. An empty body sends no Content-Type, which is how the GET
// benchmarks call it.
common::net::ClientResponse request(const std::string& method, const std::string& url, const std::string& body = {}) {
  common::net::ClientRequest req;
  req.method = method;
  req.url = url;
  if (!body.empty()) {
    req.headers.add("Content-Type", "application/json");
    req.body = body;
  }
  return common::net::fetch_blocking(std::move(req));
}

// Takes its own copy because it sorts. There must be at least one sample. With 200 samples the
// median is index 100 and the 95th percentile index 190; with 10 samples they are 5 and 9. The
// input is in microseconds, the counters in milliseconds.
void percentiles(benchmark::State& state, std::vector<double> micros) {
  std::sort(micros.begin(), micros.end());
  state.counters["p50_ms"] = micros[micros.size() / 2] / 1000.0;
  state.counters["p95_ms"] = micros[std::min(micros.size() - 1, micros.size() * 95 / 100)] / 1000.0;
}

double since_us(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Writes the rows directly through one connection, without going over HTTP, so seeding uses none
// of the route under test.
void seed_projects(Served& s, int count) {
  auto conn = s.conn();
  for (int i = 0; i < count; ++i)
    engine::projects::persist_managed_project(conn, s.folder("seed" + std::to_string(i)).string());
}

void BM_RegisterWith200(benchmark::State& state) {
  Served s("register");
  seed_projects(s, 200);
  std::vector<double> micros;
  int n = 0;
  for (auto _ : state) {
    // The folder and the JSON are made before the clock starts, so p50_ms and p95_ms cover only
    // the HTTP round trip. Each iteration registers a new folder, so the registry grows from 200
    // to 400 projects over the run.
    const std::string body = nlohmann::json{{"path", s.folder("new" + std::to_string(n++)).string()}}.dump();
    const auto start = Clock::now();
    auto answer = request("POST", s.url("/projects/register"), body);
    micros.push_back(since_us(start));
    if (answer.status != 200) state.SkipWithError("registration refused");
  }
  percentiles(state, micros);
}
BENCHMARK(BM_RegisterWith200)->Iterations(200)->UseRealTime();

void BM_Enqueue(benchmark::State& state) {
  Served s("enqueue");
  auto manager = engine::projects::operation_manager(s.app());
  auto conn = s.conn();
  std::vector<double> micros;
  int n = 0;
  for (auto _ : state) {
    // A new id each time (p0, p1, ...) means that no call meets an operation queued earlier for
    // the same project.
    const std::string id = "p" + std::to_string(n++);
    const auto start = Clock::now();
    manager->enqueue(conn, id, "attach", "/nowhere/" + id);
    micros.push_back(since_us(start));
  }
  percentiles(state, micros);
}
BENCHMARK(BM_Enqueue)->Iterations(500)->UseRealTime();

void BM_ListAndActive(benchmark::State& state) {
  Served s("list");
  seed_projects(s, 200);
  {
    // The scope gives up this connection before the timing begins, and the commit makes the
    // setting visible to the server's own connections. The subquery picks one of the seeded
    // projects, so the active read has a project to find.
    auto conn = s.conn();
    conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('active_scrivan_project_id', "
                 "(SELECT project_id FROM managed_code_projects LIMIT 1))");
    conn.commit();
  }
  const bool list = state.range(0) == 0;
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto answer = request("GET", s.url(list ? "/api/projects" : "/api/projects/active"));
    micros.push_back(since_us(start));
    if (answer.status != 200) state.SkipWithError("refused");
  }
  state.SetLabel(list ? "GET /api/projects (200)" : "GET /api/projects/active");
  percentiles(state, micros);
}
BENCHMARK(BM_ListAndActive)->Arg(0)->Arg(1)->Iterations(200)->UseRealTime();

// From the write of a file in a watched folder to its fact's dirty flag.
void BM_SaveToDirty(benchmark::State& state) {
  Served s("save");
  const fs::path repo = s.folder("repo");
  // The file exists before the folder is attached, so the timed saves change a known file and do
  // not create one.
  std::ofstream(repo / "app.py") << "def f():\n    return 0\n";
  auto service = std::make_shared<core::ingestion_service::IngestionService>(s.db().string());
  s.app().state().ingestion_service.set_value(service);
  auto conn = s.conn();
  // The name "repo" passed here is the same `project_id` that the facts below are inserted with.
  auto registered = engine::projects::persist_managed_project(conn, repo.string(), "repo", "ide");
  engine::projects::attach(service, registered.path, registered.project_id);
  // Waits, with a bound, for the sweep thread, so that its work does not overlap the timed saves.
  service->get_project(registered.path)->sweep_thread->join_for(30);
  std::vector<double> micros;
  int n = 0;
  for (auto _ : state) {
    // Each iteration adds a new fact that refers to app.py, since the facts of earlier rounds are
    // already dirty. It is committed before the save so that other connections can see it.
    const auto fact =
        conn.execute(
                "INSERT INTO facts (project_id, type, text, embedding, importance, created_at, valid_from, "
                "recorded_at, source_episode_ids, status, referenced_files) VALUES ('repo', 'mutable_fact', 'f', "
                "x'00', 5, '2000-01-01T00:00:00Z', '2000-01-01T00:00:00Z', '2000-01-01T00:00:00Z', '[]', 'active', "
                "'[\"app.py\"]')")
            .lastrowid();
    conn.commit();
    const auto start = Clock::now();
    // The temporary stream closes at the end of the statement, so the write is complete before
    // polling starts. The counter makes each save differ from the last: `return 1`, then `return
    // 2`.
    std::ofstream(repo / "app.py") << "def f():\n    return " << ++n << "\n";
    while (conn.scalar("SELECT dirty FROM facts WHERE id = ?", {fact})->as_int() == 0) {
      // 10e6 microseconds is 10 s, the longest wait for one save.
      if (since_us(start) > 10e6) {
        state.SkipWithError("never marked");
        break;
      }
      // Polling every 2 ms adds about that much to a sample at most, little beside the 0.5 s
      // debounce.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    micros.push_back(since_us(start));
  }
  // Stopped while the watched folder still exists; `s` removes it when the function returns.
  service->stop();
  percentiles(state, micros);
}
BENCHMARK(BM_SaveToDirty)->Iterations(10)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::warn);  // the registry's per-folder info lines would drown the figures
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
