// Chat memory figures over one core database of 100k telemetry rows and 100k
// stored turn vectors, one chat of 1,000 embedded turns among them:
//   * the ranking of that chat's turns (storage::rank_chat_turns) beside a
//     plain in-memory cosine scan of the same vectors (the chat's 1,000 and
//     all 100k);
//   * the rewrite route's latency (p50/p99) through the HTTP server, the
//     model server being an in-process stand-in that answers at once;
//   * GET /context latency in project scope (grouping 100k rows' texts) and
//     in session scope;
//   * erasing all memory (the route's statements and commit) at 100k rows.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "common/net/http.hpp"
#include "core/api/app.hpp"
#include "core/api_server/route_table.hpp"
#include "core/storage/db.hpp"
#include "core/storage/timeline_vectors.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRows = 100000;
constexpr int kChatTurns = 1000;
// Length of the vectors in the table, in memory and in the query. cosine_distance reads this many
// floats through bare pointers, so a shorter vector would be read past its end.
constexpr int kDim = 768;
const char* kChat = "cs_0123456789abcdef";

// Every connection here is opened through this function, because SQLite keeps the foreign key
// setting and loaded extensions per connection.
core::Connection open_db(const fs::path& db) {
  auto conn = core::storage::open_core_file(db);
  conn.execute("PRAGMA foreign_keys = ON");
  core::storage::_load_vec_extension(conn);
  return conn;
}

// Draws normally distributed components and divides them by the vector's length, which gives a
// unit vector in a random direction. In 768 dimensions two such vectors are almost at right
// angles, so their cosine distances crowd around 1.
std::vector<double> random_vector(std::mt19937& rng) {
  std::normal_distribution<double> n;
  std::vector<double> v(kDim);
  double norm = 0;
  for (auto& x : v) {
    x = n(rng);
    norm += x * x;
  }
  for (auto& x : v) x /= std::sqrt(norm);
  return v;
}

// One database and the same vectors in memory, so that the plain scan and the SQL ranking work on
// equal data. The fixed seed repeats the data from run to run, and the process id in the path
// keeps concurrent runs apart.
struct Corpus {
  fs::path dir = fs::temp_directory_path() / ("qs-bench-chat-" + std::to_string(::getpid()));
  fs::path db = dir / "core.db";
  std::vector<std::vector<float>> vectors;  // by row id - 1
  std::vector<float> query;

  Corpus() {
    fs::create_directories(dir);
    std::mt19937 rng(7);
    auto conn = open_db(db);
    core::storage::init_db(conn);
    conn.execute("INSERT INTO chat_sessions (id, provider_id, external_session_id) VALUES (?, 'claude', 'c1')",
                 {kChat});
    // The chat's turns are spread over the table, one in 100 rows.
    conn.execute(
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ?)"
        " INSERT INTO telemetry_session_timeline (id, session_id, turn_id, project_id, client_source, role, text,"
        " chat_session_id, recorded_at)"
        " SELECT x, 's' || (x % 500), x, 'p', CASE WHEN x % 100 = 0 THEN 'chat' ELSE 'coding' END,"
        " CASE WHEN x % 2 = 0 THEN 'user' ELSE 'assistant' END,"
        " 'turn text number ' || (x % 20000) || ' that is long enough to be ranked, with some more words',"
        " CASE WHEN x % 100 = 0 THEN ? END, datetime('2026-01-01', '-' || (x % 1000) || ' minutes') FROM c",
        {kRows, kChat});
    // Each turn gets a queue entry that is already completed, so none is left waiting for its
    // embedding.
    conn.execute("INSERT INTO embedding_queue (timeline_id, completed_at) SELECT id, datetime('now')"
                 " FROM telemetry_session_timeline");
    // Ids rise from 1 in step with the pushes, which keeps row id 100 at vectors[99]; scan relies
    // on this.
    for (int id = 1; id <= kRows; ++id) {
      auto v = random_vector(rng);
      vectors.emplace_back(v.begin(), v.end());
      conn.execute("INSERT INTO telemetry_timeline_vec (timeline_id, embedding) VALUES (?, ?)",
                   {id, core::storage::pack_float32(v)});
    }
    // The benchmarks read through connections of their own, which see only committed rows.
    conn.commit();
    auto q = random_vector(rng);
    query.assign(q.begin(), q.end());
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~Corpus() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Built on the first call and shared by the whole program. Each benchmark touches it before its
// loop starts, so the long fill is not timed.
Corpus& corpus() {
  static Corpus c;
  return c;
}

// 0 for the same direction, 1 for a right angle, 2 for opposite directions. A zero vector would
// divide by zero and give a NaN, which has no place in a sort.
float cosine_distance(const float* a, const float* b) {
  float dot = 0, na = 0, nb = 0;
  for (int i = 0; i < kDim; ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  return 1.0f - dot / (std::sqrt(na) * std::sqrt(nb));
}

// Top 20 of `ids` by cosine distance to the query, as a plain loop.
void scan(const std::vector<int>& ids, benchmark::State& state) {
  const Corpus& c = corpus();
  std::vector<std::pair<float, int>> scored(ids.size());
  for (auto _ : state) {
    for (std::size_t i = 0; i < ids.size(); ++i)
      scored[i] = {cosine_distance(c.vectors[ids[i] - 1].data(), c.query.data()), ids[i]};
    // Needs at least 20 ids; the callers pass 1,000 and 100,000. Pairs compare by distance first,
    // so equal distances fall back to the lower id.
    std::partial_sort(scored.begin(), scored.begin() + 20, scored.end());
    benchmark::DoNotOptimize(scored.data());
  }
}

void BM_InMemoryScan_ChatTurns(benchmark::State& state) {
  std::vector<int> ids;
  // The same rule as the corpus insert (x % 100 = 0): 100, 200, up to 100,000, which is 1,000
  // turns.
  for (int id = 100; id <= kRows; id += 100) ids.push_back(id);
  scan(ids, state);
}
BENCHMARK(BM_InMemoryScan_ChatTurns)->Unit(benchmark::kMillisecond);

void BM_InMemoryScan_AllVectors(benchmark::State& state) {
  std::vector<int> ids;
  for (int id = 1; id <= kRows; ++id) ids.push_back(id);
  scan(ids, state);
}
BENCHMARK(BM_InMemoryScan_AllVectors)->Unit(benchmark::kMillisecond);

void BM_RankChatTurns(benchmark::State& state) {
  const Corpus& c = corpus();
  auto conn = open_db(c.db);
  std::vector<double> query(c.query.begin(), c.query.end());
  for (auto _ : state) {
    auto ranked = core::storage::rank_chat_turns(conn, kChat, "claude", query, 50, 20);
    if (ranked.size() != 20) state.SkipWithError("expected 20 candidates");
    benchmark::DoNotOptimize(ranked.data());
  }
}
BENCHMARK(BM_RankChatTurns)->Unit(benchmark::kMillisecond);

// The core on a loopback port over the corpus, with a model stand-in.
struct Served {
  // Members are initialised in this order and depend on it: the vector text before the model that
  // serves it, each listen() before the thread that runs its server, and the app before the core
  // that calls it.
  std::string vector_json;
  common::net::HttpServer model;
  std::uint16_t model_port;
  std::thread model_loop;
  core::api::CoreApp app;
  common::net::HttpServer core;
  std::uint16_t port;
  std::thread loop;

  Served()
      : vector_json(vector_text()),
        model({}, [this](common::net::Request& r, common::net::ResponseWriter& w) -> common::net::Task<void> {
          // The answer ignores the text sent and returns the corpus query vector, so the route
          // ranks with nearly the same query as BM_RankChatTurns.
          co_await r.read_body(1 << 20);
          common::net::Response answer;
          answer.headers.set("content-type", "application/json");
          answer.body = R"({"model":"nomic-embed-text","embeddings":[)" + vector_json + "]}";
          co_await w.send(std::move(answer));
        }),
        model_port(model.listen()),
        model_loop([this] { model.run(); }),
        core({}, [this](common::net::Request& r, common::net::ResponseWriter& w) { return app.handle(r, w); }),
        port(core.listen()),
        loop([this] { core.run(); }) {
    ::setenv("TY_OLLAMA_URL", ("http://127.0.0.1:" + std::to_string(model_port)).c_str(), 1);
    // Callers send their first request after the constructor returns, when the model address and
    // the routes are in place.
    core::api_server::register_core_routes(app);
  }
  ~Served() {
    // The core goes first, while the model it may be waiting for still answers. Both threads must
    // be joined before their members are destroyed, or std::thread ends the program.
    core.stop();
    loop.join();
    model.stop();
    model_loop.join();
  }
  // std::to_string writes six decimals, so the served vector is slightly rounded.
  static std::string vector_text() {
    std::string out = "[";
    for (std::size_t i = 0; i < corpus().query.size(); ++i) out += (i ? "," : "") + std::to_string(corpus().query[i]);
    return out + "]";
  }
};

// Times whole client round trips, one at a time. `make` takes the port because it is known only
// once the server listens.
void latency(benchmark::State& state, const std::function<common::net::ClientRequest(std::uint16_t)>& make) {
  ::setenv("TY_DB_PATH", corpus().db.c_str(), 1);
  Served served;
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto answer = common::net::fetch_blocking(make(served.port));
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (answer.status != 200) state.SkipWithError(("status " + std::to_string(answer.status)).c_str());
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  // With 300 samples this is index 297, with 100 it is index 99, the slowest. At least one sample
  // is needed.
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

void BM_RewriteRoute(benchmark::State& state) {
  latency(state, [](std::uint16_t port) {
    common::net::ClientRequest r;
    r.method = "POST";
    r.url = "http://127.0.0.1:" + std::to_string(port) + "/context/for-chat-rewrite";
    r.headers.add("content-type", "application/json");
    r.body = std::string(R"({"chat_session_id":")") + kChat +
             R"(","draft_prompt":"what did we decide about the cache?","provider_id":"claude"})";
    return r;
  });
}
BENCHMARK(BM_RewriteRoute)->Unit(benchmark::kMillisecond)->Iterations(300);

// Every corpus row belongs to project p, and the texts repeat after 20,000 ids, so each one occurs
// five times.
void BM_ContextRoute_Project(benchmark::State& state) {
  latency(state, [](std::uint16_t port) {
    common::net::ClientRequest r;
    r.url = "http://127.0.0.1:" + std::to_string(port) + "/context?project_id=p&limit=20";
    return r;
  });
}
BENCHMARK(BM_ContextRoute_Project)->Unit(benchmark::kMillisecond)->Iterations(100);

// Names the chat by the provider and external id stored in chat_sessions, not by kChat.
void BM_ContextRoute_Session(benchmark::State& state) {
  latency(state, [](std::uint16_t port) {
    common::net::ClientRequest r;
    r.url = "http://127.0.0.1:" + std::to_string(port) + "/context?provider=claude&external_session_id=c1";
    return r;
  });
}
BENCHMARK(BM_ContextRoute_Session)->Unit(benchmark::kMillisecond)->Iterations(300);

// The all-memory erasure on a copy of the corpus (the copy is not timed).
void BM_DeleteAllMemory(benchmark::State& state) {
  const fs::path copy = corpus().dir / "erase.db";
  for (auto _ : state) {
    state.PauseTiming();
    {
      auto source = open_db(corpus().db);
      // Moves what is still in the write-ahead log into core.db, since only that file is copied
      // below.
      source.execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchall();
    }
    // copy_file fails when its target exists, and the previous pass left an erased copy there.
    fs::remove(copy);
    fs::copy_file(corpus().db, copy);
    ::setenv("TY_DB_PATH", copy.c_str(), 1);
    {
      // The inner scope ends before timing resumes, so starting and stopping the servers is left
      // out and only the request is measured.
      Served served;
      common::net::ClientRequest r;
      r.method = "POST";
      r.url = "http://127.0.0.1:" + std::to_string(served.port) + "/memory/delete-all";
      state.ResumeTiming();
      auto answer = common::net::fetch_blocking(std::move(r));
      state.PauseTiming();
      if (answer.status != 200) state.SkipWithError(answer.body.c_str());
      state.SetLabel(answer.body);
    }
    // The next pass begins by pausing, so the timer has to be running when this one ends.
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DeleteAllMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
