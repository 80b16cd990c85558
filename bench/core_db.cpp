// Core database costs that grow with the data: preparing the file at every
// start (must stay flat in the telemetry row count once the one-time repairs
// and the queue backfill have run) and nearest-neighbour search over stored
// chat-turn vectors.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>

#include "core/storage/db.hpp"

using namespace core;
using namespace core::storage;
namespace fs = std::filesystem;

namespace {

struct TempFile {
  fs::path dir = fs::temp_directory_path() / ("qs-bench-" + std::to_string(::getpid()) + "-" +
                                              std::to_string(std::random_device{}()));
  TempFile() { fs::create_directories(dir); }
  ~TempFile() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path db() const { return dir / "core.db"; }
};

Connection open_prepared(const fs::path& path) {
  Connection c = open_core_file(path);
  c.execute("PRAGMA foreign_keys = ON");
  _load_vec_extension(c);
  return c;
}

// Telemetry rows as the proxy writes them: counterfactual figures in every
// row of a session, so the one-time resets have work to do on the first start.
void fill_telemetry(Connection& c, std::int64_t rows) {
  c.execute(
      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < ?)"
      " INSERT INTO telemetry_session_timeline (session_id, message_id, turn_id, project_id, provider, model,"
      "   actual_input_tokens, counterfactual_input_tokens, saved_input_cost_usd, text, user_turn_id)"
      " SELECT 's' || (x % 5000), 'm' || x, x, 'p', CASE WHEN x % 10 = 0 THEN 'ollama' ELSE 'openai' END, 'm',"
      "   1000, 1500, 0.002, 'chat turn text number ' || x, 'u' || x FROM n",
      {rows});
  c.commit();
}

void BM_InitDbRepeatStart(benchmark::State& state) {
  const std::int64_t rows = state.range(0);
  TempFile tmp;
  {
    Connection c = open_prepared(tmp.db());
    init_db(c);
    fill_telemetry(c, rows);
  }
  // First start after the rows arrived: the one-time repairs and the queue
  // backfill scan the table once.
  auto t0 = std::chrono::steady_clock::now();
  {
    Connection c = open_prepared(tmp.db());
    init_db(c);
  }
  double first_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  for (auto _ : state) {
    Connection c = open_prepared(tmp.db());
    init_db(c);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["first_start_ms"] = first_ms;
}
BENCHMARK(BM_InitDbRepeatStart)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(20);

std::string random_vector_json(std::mt19937& rng) {
  std::normal_distribution<float> d;
  std::string out = "[";
  for (int i = 0; i < 768; ++i) {
    if (i) out += ',';
    out += std::to_string(d(rng));
  }
  return out + "]";
}

struct VectorStore {
  TempFile tmp;
  std::optional<Connection> conn;
  std::string query;

  explicit VectorStore(int n) {
    conn.emplace(open_prepared(tmp.db()));
    init_db(*conn);
    std::mt19937 rng(42);
    for (int i = 1; i <= n; ++i) {
      conn->execute("INSERT INTO telemetry_timeline_vec (timeline_id, embedding) VALUES (?, ?)",
                    {i, random_vector_json(rng)});
    }
    conn->commit();
    query = random_vector_json(rng);
  }
};

// The vec0 index scan as the SQLite 3.40 form requires it.
void BM_KnnMatch10k(benchmark::State& state) {
  VectorStore store(10'000);
  for (auto _ : state) {
    auto rows = store.conn->query(
        "SELECT timeline_id, distance FROM telemetry_timeline_vec WHERE embedding MATCH ? AND k = ?",
        {store.query, 20});
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_KnnMatch10k)->Unit(benchmark::kMillisecond);

// Cosine distance over every stored vector, as the chat-rewrite route ranks.
void BM_KnnCosineScan10k(benchmark::State& state) {
  VectorStore store(10'000);
  for (auto _ : state) {
    auto rows = store.conn->query(
        "SELECT timeline_id, vec_distance_cosine(embedding, ?) AS d FROM telemetry_timeline_vec"
        " ORDER BY d LIMIT 20",
        {store.query});
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_KnnCosineScan10k)->Unit(benchmark::kMillisecond);

// The same ranking with the query vector bound once as packed float32: the
// JSON text form is parsed again for every stored row.
void BM_KnnCosineScan10kPackedQuery(benchmark::State& state) {
  VectorStore store(10'000);
  auto packed = store.conn->scalar("SELECT vec_f32(?)", {store.query})->as_blob();
  for (auto _ : state) {
    auto rows = store.conn->query(
        "SELECT timeline_id, vec_distance_cosine(embedding, ?) AS d FROM telemetry_timeline_vec"
        " ORDER BY d LIMIT 20",
        {packed});
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_KnnCosineScan10kPackedQuery)->Unit(benchmark::kMillisecond);

// The chat-rewrite shape: one chat session's 100 turns among 10k vectors,
// ranked by cosine distance.
void BM_SessionCosineRank(benchmark::State& state) {
  VectorStore store(10'000);
  Connection& c = *store.conn;
  c.execute(
      "INSERT INTO chat_sessions (id, provider_id, external_session_id)"
      " WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM n WHERE x < 99)"
      " SELECT 'cs_' || x, 'openai', 'e' || x FROM n");
  c.execute(
      "INSERT INTO telemetry_session_timeline (id, session_id, turn_id, project_id, provider, chat_session_id, text)"
      " WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 10000)"
      " SELECT x, 's', x, 'p', 'openai', 'cs_' || (x % 100), printf('%060d', x) FROM n");
  c.commit();
  for (auto _ : state) {
    auto rows = c.query(
        "SELECT t.id, vec_distance_cosine(v.embedding, ?) AS distance"
        " FROM telemetry_session_timeline t JOIN telemetry_timeline_vec v ON v.timeline_id = t.id"
        " WHERE t.chat_session_id = ? AND t.provider = ? AND length(t.text) >= 50"
        " ORDER BY distance LIMIT ?",
        {store.query, "cs_7", "openai", 20});
    if (rows.size() != 20) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_SessionCosineRank)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
