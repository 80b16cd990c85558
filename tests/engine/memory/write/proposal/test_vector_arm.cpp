// The vector arm: exhaustive cosine ranking with one tie rule in every
// build, the degenerate queries and vectors, and the matrix cache's
// freshness and size rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>

#include "engine/memory/write/proposal/matrix_cache.hpp"
#include "engine/memory/write/proposal/proposal_fixture.hpp"
#include "engine/memory/write/proposal/vector_arm.hpp"
#include "engine/memory/base/store/turboquant.hpp"

namespace {

using namespace engine::memory;
using namespace engine::memory::proposal;
using proposal_fixture::Store;
using store::Routable;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::vector<std::string> keys_of(const std::vector<Routable>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.kind + ":" + std::to_string(r.id));
  return out;
}

LocalRuntimeConfig config(bool vectorized, bool cache, std::int64_t max_mb = 512) {
  LocalRuntimeConfig cfg;
  cfg.propose_vectorized = vectorized;
  cfg.propose_matrix_cache = cache;
  cfg.propose_matrix_cache_max_mb = max_mb;
  return cfg;
}

struct Build {
  const char* name;
  LocalRuntimeConfig cfg;
};
const std::vector<Build> kBuilds = {
    {"vectorised", config(true, false)},
    {"cache cold", config(true, true)},
    {"cache warm", config(true, true)},
    {"item by item", config(false, false)},
};

// (1, t) scores lower the larger t >= 0 is, so the expected order is the
// order of t, then of id.
TEST(VectorArm, EqualScoresKeepCandidateOrderAcrossTheCutInEveryBuild) {
  for (std::int64_t total : {100, 200}) {  // full sort / partial selection for n = 32
    Store s;
    std::vector<double> t(static_cast<std::size_t>(total) + 1);
    for (std::int64_t id = 1; id <= total; ++id) t[id] = static_cast<double>((id * 37) % total) * 0.001;
    std::vector<std::int64_t> by_t(static_cast<std::size_t>(total));
    std::iota(by_t.begin(), by_t.end(), 1);
    std::sort(by_t.begin(), by_t.end(), [&](auto a, auto b) { return t[a] < t[b]; });
    // The 32nd and 33rd tie exactly, and the later id comes first by value.
    const std::int64_t a = by_t[31];
    const std::int64_t b = by_t[32];
    t[std::max(a, b)] = t[std::min(a, b)];
    for (std::int64_t id = 1; id <= total; ++id) s.fact("f" + std::to_string(id), {1.0, t[id]});
    s.conn.commit();
    std::vector<std::int64_t> expected(by_t.begin(), by_t.begin() + 31);
    expected.push_back(std::min(a, b));

    for (const auto& build : kBuilds) {
      const auto got = _vector_top_n(s.conn, "p", std::vector<double>{1.0, 0.0}, 32, build.cfg);
      std::vector<std::int64_t> ids;
      for (const auto& r : got) ids.push_back(r.id);
      EXPECT_EQ(ids, expected) << build.name << " with " << total;
    }
  }
}

TEST(VectorArm, SelectionOrdersNotANumberLastAndTiesByPosition) {
  const std::vector<double> cos = {0.5, kNaN, 0.9, 0.5, -1.0, kNaN, 0.9, -0.0, 0.0};
  EXPECT_EQ(_top_n_indices(cos, 9), (std::vector<std::size_t>{2, 6, 0, 3, 7, 8, 4, 1, 5}));
  EXPECT_EQ(_top_n_indices(cos, 3), (std::vector<std::size_t>{2, 6, 0}));
  EXPECT_TRUE(_top_n_indices({}, 3).empty());
  std::vector<double> many(300, 0.25);  // partial selection
  many[299] = kNaN;
  many[7] = 1.0;
  EXPECT_EQ(_top_n_indices(many, 3), (std::vector<std::size_t>{7, 0, 1}));
}

TEST(VectorArm, DegenerateQueriesGiveTheFirstCandidatesInCanonicalOrder) {
  Store s;
  s.abstraction("a", {0.0, 1.0});
  s.assertion("b", "c", {0.0, 1.0});
  s.fact("f1", {1.0, 0.0});
  s.fact("f2", {0.0, 1.0});
  s.fact("gone", {0.0, 1.0}, "p", "superseded");
  s.fact("other project", {0.0, 1.0}, "q");
  s.conn.commit();
  const std::vector<std::string> canonical = {"fact:1", "fact:2", "assertion:1", "abstraction:1"};
  const auto entries = matrix_cache_stats().entries;
  for (const auto& build : kBuilds) {
    EXPECT_EQ(keys_of(_vector_top_n(s.conn, "p", std::vector<double>{0.0, 0.0}, 3, build.cfg)),
              std::vector<std::string>(canonical.begin(), canonical.begin() + 3))
        << build.name << ": zero-norm query";
    EXPECT_EQ(keys_of(_vector_top_n(s.conn, "p", std::vector<double>{0.0, 1.0, 0.0}, 10, build.cfg)), canonical)
        << build.name << ": no stored vector of the query's dimension";
    EXPECT_EQ(keys_of(_vector_top_n(s.conn, "p", std::vector<double>{0.0, 1.0}, 10, build.cfg)),
              (std::vector<std::string>{"fact:2", "assertion:1", "abstraction:1", "fact:1"}))
        << build.name;
    EXPECT_TRUE(_vector_top_n(s.conn, "empty", std::vector<double>{0.0, 1.0}, 10, build.cfg).empty());
  }
  EXPECT_EQ(matrix_cache_stats().entries, entries + 1);  // the empty project stored nothing
}

TEST(VectorArm, ZeroAndNonFiniteStoredVectorsByBuild) {
  Store s;
  s.fact("negative", {-1.0, -1.0});      // 1: score -1
  s.fact("zero", {0.0, 0.0});            // 2: 0.0, never NaN
  s.fact("nan", {kNaN, 1.0});            // 3
  s.fact("inf", {kInf, 1.0});            // 4
  s.fact("half", {1.0, 1.0});            // 5: 0.707
  s.conn.commit();
  const std::vector<double> q = {0.0, 1.0};
  // Uniform: non-finite components count as 0, so both become (0, 1): 1.0.
  for (bool cache : {false, true})
    EXPECT_EQ(keys_of(_vector_top_n(s.conn, "p", q, 10, config(true, cache))),
              (std::vector<std::string>{"fact:3", "fact:4", "fact:5", "fact:2", "fact:1"}));

  // One quantised blob selects the mixed build: NaN scores 0.0, infinity
  // scores not-a-number and ranks last; the quantised row counts.
  Store t;
  for (const auto& v : std::vector<std::vector<double>>{{-1.0, -1.0}, {0.0, 0.0}, {kNaN, 1.0}, {kInf, 1.0}, {1.0, 1.0}})
    t.fact("f", v);
  t.fact_blob("quantised", engine::memory::store::quantize_blob(std::vector<double>{0.2, 1.0}, 8));  // 6
  t.conn.commit();
  const auto entries = matrix_cache_stats().entries;
  for (bool cache : {false, true})
    EXPECT_EQ(keys_of(_vector_top_n(t.conn, "p", q, 10, config(true, cache))),
              (std::vector<std::string>{"fact:6", "fact:5", "fact:2", "fact:3", "fact:1", "fact:4"}))
        << "cache " << cache;
  EXPECT_EQ(matrix_cache_stats().entries, entries) << "the mixed build caches nothing";
}

// The streamed scan scores each row as it reads it; the matrix build scores
// the stored matrix. Both must rank alike at every width (the kernels work
// eight values at a time plus a tail), with values that are not finite in
// the eight-wide part and in the tail.
TEST(VectorArm, StreamedScanRanksAsTheMatrixAtEveryWidth) {
  for (const std::size_t dim : {3U, 8U, 13U, 768U}) {
    Store s;
    std::mt19937 rng(static_cast<std::uint32_t>(dim));
    std::normal_distribution<double> normal;
    const auto random = [&] {
      std::vector<double> v(dim);
      for (double& x : v) x = normal(rng);
      return v;
    };
    const std::vector<double> q = random();
    for (int i = 0; i < 120; ++i) {
      std::vector<double> v = i % 17 == 3 ? q : random();  // exact ties among the best
      if (i == 5) v[dim - 1] = kNaN;
      if (i == 9) v[std::min<std::size_t>(4, dim - 1)] = kInf;
      if (i == 11) v[0] = -kInf;
      if (i == 12) v = std::vector<double>(dim, 0.0);
      s.fact("f" + std::to_string(i), v);
    }
    s.conn.commit();
    const auto streamed = keys_of(_vector_top_n(s.conn, "p", q, 32, config(true, false)));
    EXPECT_EQ(streamed.size(), 32U);
    EXPECT_EQ(keys_of(_vector_top_n(s.conn, "p", q, 32, config(true, true))), streamed) << "cold, dim " << dim;
    EXPECT_EQ(keys_of(_vector_top_n(s.conn, "p", q, 32, config(true, true))), streamed) << "warm, dim " << dim;
    EXPECT_EQ(keys_of(_vector_top_n(s.conn, "p", q, 120, config(true, false))),
              keys_of(_vector_top_n(s.conn, "p", q, 120, config(true, true))))
        << "whole order, dim " << dim;
  }
}

// Every kernel forms the sums in the one documented order, so a row scores
// the same bits on any processor (and ties fall the same way). Values span
// sixteen orders of magnitude, so another order of the additions shows.
TEST(VectorArm, EveryKernelSumsInTheOneOrder) {
  const auto reference = [](const std::vector<float>& row, const std::vector<double>& q) {
    double dot[8] = {}, sq[8] = {};
    const std::size_t body = row.size() / 8 * 8;
    for (std::size_t i = 0; i < body; ++i) {
      dot[i % 8] += static_cast<double>(row[i]) * q[i];
      sq[i % 8] += static_cast<double>(row[i]) * static_cast<double>(row[i]);
    }
    double dot_tail = 0.0, sq_tail = 0.0;
    for (std::size_t i = body; i < row.size(); ++i) {
      dot_tail += static_cast<double>(row[i]) * q[i];
      sq_tail += static_cast<double>(row[i]) * static_cast<double>(row[i]);
    }
    const auto combine = [](const double (&s)[8], double tail) {
      return (((s[0] + s[2]) + (s[4] + s[6])) + ((s[1] + s[3]) + (s[5] + s[7]))) + tail;
    };
    return RowSums{combine(dot, dot_tail), combine(sq, sq_tail)};
  };
  std::mt19937 rng(5);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> exponent(-8.0, 8.0);
  bool order_shows = false;
  for (const std::size_t dim : {0U, 1U, 7U, 8U, 9U, 16U, 13U, 768U, 771U}) {
    for (int trial = 0; trial < 20; ++trial) {
      std::vector<float> row(dim);
      std::vector<double> q(dim);
      for (std::size_t i = 0; i < dim; ++i) {
        row[i] = static_cast<float>(normal(rng) * std::pow(10.0, exponent(rng)));
        q[i] = normal(rng) * std::pow(10.0, exponent(rng));
      }
      // At an odd address, as a blob may lie in its page.
      std::vector<char> bytes(dim * sizeof(float) + 1);
      std::memcpy(bytes.data() + 1, row.data(), dim * sizeof(float));
      const RowSums want = reference(row, q);
      for (const Kernel kernel : _kernels()) {
        const RowSums got = _row_sums(bytes.data() + 1, q, kernel);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got.dot), std::bit_cast<std::uint64_t>(want.dot))
            << "kernel " << static_cast<int>(kernel) << ", dim " << dim;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got.squares), std::bit_cast<std::uint64_t>(want.squares))
            << "kernel " << static_cast<int>(kernel) << ", dim " << dim;
      }
      double sequential = 0.0;
      for (std::size_t i = 0; i < dim; ++i) sequential += static_cast<double>(row[i]) * q[i];
      order_shows = order_shows || sequential != want.dot;
    }
  }
  EXPECT_TRUE(order_shows) << "the values must tell one order of additions from another";
}

TEST(VectorArm, QuantisedRowsCountOnlyAtTheQueryDimension) {
  Store s;
  s.fact("plain", {1.0, 0.0});
  s.fact_blob("quantised 2", engine::memory::store::quantize_blob(std::vector<double>{0.0, 1.0}, 8));
  s.fact_blob("quantised 3", engine::memory::store::quantize_blob(std::vector<double>{0.0, 1.0, 0.0}, 8));
  s.fact("short plain", std::vector<double>{0.0});
  s.conn.commit();
  const auto got = _vector_top_n(s.conn, "p", std::vector<double>{0.1, 1.0}, 10, config(true, false));
  EXPECT_EQ(keys_of(got), (std::vector<std::string>{"fact:2", "fact:1", "fact:3", "fact:4"}));
}

TEST(MatrixCache, HitEqualsAFreshBuildAndChangesAlwaysRebuild) {
  Store s;
  for (int i = 0; i < 40; ++i) s.fact("f" + std::to_string(i), {1.0, 0.01 * i});
  s.assertion("x", "y", {1.0, 0.05});
  s.conn.commit();
  const std::vector<double> q = {1.0, 0.0};
  const auto fresh = [&] { return keys_of(_vector_top_n(s.conn, "p", q, 8, config(true, false))); };
  const auto cached = [&] { return keys_of(_vector_top_n(s.conn, "p", q, 8, config(true, true))); };
  const auto entries = matrix_cache_stats().entries;
  EXPECT_EQ(cached(), fresh());
  EXPECT_EQ(matrix_cache_stats().entries, entries + 1);
  EXPECT_EQ(cached(), fresh());  // a hit

  // A change of status alone, same recorded_at: the row leaves the matrix
  // and the result still has n items.
  s.conn.execute("UPDATE facts SET status = 'demoted' WHERE id = 1");
  s.conn.commit();
  EXPECT_EQ(cached(), fresh());
  EXPECT_EQ(cached().size(), 8U);
  EXPECT_EQ(cached().front(), "fact:2");

  // A merge rewriting an embedding within the same second.
  s.conn.execute("UPDATE facts SET embedding = ? WHERE id = 40", {core::Blob{proposal_fixture::blob_of({1.0, 0.0})}});
  s.conn.commit();
  EXPECT_EQ(cached(), fresh());
  EXPECT_EQ(cached().front(), "fact:40");

  // An item among the best moves to another project.
  const std::int64_t moved = s.assertion("moved", "away", {1.0, 0.0});
  s.conn.commit();
  const auto has_moved = [&] {
    const auto keys = cached();
    return std::find(keys.begin(), keys.end(), "assertion:" + std::to_string(moved)) != keys.end();
  };
  EXPECT_TRUE(has_moved());
  s.conn.execute("UPDATE assertions SET project_id = 'q' WHERE id = ?", {moved});
  s.conn.commit();
  EXPECT_EQ(cached(), fresh());
  EXPECT_FALSE(has_moved());

  // Rows written and rolled back, then others committed: what a build saw
  // of the rolled-back rows is never served.
  s.conn.execute("BEGIN");
  s.fact("rolled back", {1.0, -0.001});
  EXPECT_EQ(cached(), fresh());
  EXPECT_EQ(cached()[1], "fact:" + std::to_string(s.conn.last_insert_rowid()));
  s.conn.rollback();
  s.fact("kept", {0.0, 1.0});  // takes the rolled-back row's id, scores 0
  s.conn.commit();
  EXPECT_EQ(cached(), fresh());
  EXPECT_EQ(cached()[1], "fact:2");
}

// A store without the change count (its table and triggers gone) is
// checked by counting the project's rows, and a backfill through its
// envelope count; -1 without the envelopes table.
TEST(MatrixCache, WithoutAChangeCountTheRowsAreCounted) {
  Store s;
  for (int i = 1; i <= 10; ++i) s.fact("f" + std::to_string(i), {1.0, 0.01 * i});
  s.conn.commit();
  for (const auto& row : s.conn.query("SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE '%changes%'"))
    s.conn.execute("DROP TRIGGER " + row[0].as_text());
  s.conn.execute("DROP TABLE memory_item_changes");
  s.conn.commit();
  const std::vector<double> q = {1.0, 0.0};
  const auto fresh = [&] { return keys_of(_vector_top_n(s.conn, "p", q, 4, config(true, false))); };
  const auto cached = [&] { return keys_of(_vector_top_n(s.conn, "p", q, 4, config(true, true))); };
  EXPECT_EQ(cached(), fresh());
  EXPECT_EQ(_cache_fingerprint(s.conn, "p").changes, -1);
  s.fact("new best", {1.0, 0.0});
  s.conn.commit();
  EXPECT_EQ(cached(), fresh());
  EXPECT_EQ(cached().front(), "fact:11");

  EXPECT_EQ(_cache_fingerprint(s.conn, "p").backfilled, -1);
  s.conn.execute("CREATE TABLE ingest_envelopes (project_id TEXT, embed_mode TEXT)");
  s.conn.execute("INSERT INTO ingest_envelopes VALUES ('p', 'backfilled'), ('p', 'producer'), ('q', 'backfilled')");
  s.conn.commit();
  EXPECT_EQ(_cache_fingerprint(s.conn, "p").backfilled, 1);
}

TEST(MatrixCache, InMemoryDatabaseNeverUsesIt) {
  core::Connection conn(":memory:");
  store::apply_v6_schema(conn);
  const auto entries = matrix_cache_stats().entries;
  EXPECT_EQ(_db_file(conn), "");
  conn.execute(
      "INSERT INTO facts (project_id, type, text, embedding, importance, created_at, valid_from, recorded_at,"
      " source_episode_ids) VALUES ('p', 'mutable_fact', 't', ?, 5, 't', 't', 't', '[]')",
      {core::Blob{proposal_fixture::blob_of({1.0, 0.0})}});
  EXPECT_EQ(_vector_top_n(conn, "p", std::vector<double>{1.0, 0.0}, 4, config(true, true)).size(), 1U);
  EXPECT_EQ(matrix_cache_stats().entries, entries);
}

TEST(MatrixCache, AdmissionAtTheLimitAndDimensionReplacement) {
  // 1,000 rows × 125 values × 8 bytes = exactly 1,000,000 bytes.
  Store s;
  std::vector<double> v(125, 0.5);
  for (int i = 0; i < 1000; ++i) s.fact("f", v);
  s.conn.commit();
  const auto cfg = config(true, true, 1);
  _vector_top_n(s.conn, "p", v, 4, cfg);
  auto stats = matrix_cache_stats();
  EXPECT_EQ(stats.entries, 1U);
  EXPECT_EQ(stats.admitted_bytes, 1000000U);
  EXPECT_LT(stats.bytes, 600000U);  // held as 32-bit floats

  s.fact("one more", v);
  s.conn.commit();
  _vector_top_n(s.conn, "p", v, 4, cfg);
  EXPECT_EQ(matrix_cache_stats().admitted_bytes, 1000000U) << "too large: the older entry stays";

  // Another dimension: the entry is not used (scores follow the 2-value
  // query) and the next store replaces it.
  Store t;
  t.fact("a", {0.0, 1.0});
  t.fact("b", {1.0, 0.0});
  t.conn.commit();
  EXPECT_EQ(keys_of(_vector_top_n(t.conn, "p", std::vector<double>{1.0, 0.0}, 4, config(true, true))),
            (std::vector<std::string>{"fact:2", "fact:1"}));
  t.fact("c", {1.0, 0.0, 0.0});
  t.conn.commit();
  EXPECT_EQ(keys_of(_vector_top_n(t.conn, "p", std::vector<double>{0.0, 0.0, 1.0}, 4, config(true, true))),
            (std::vector<std::string>{"fact:1", "fact:2", "fact:3"}));
}

TEST(MatrixCache, TotalSizeStaysWithinTheBoundLeastRecentlyUsedOut) {
  _clear_matrix_cache();  // entries left by earlier tests of this process count against the bound
  std::vector<std::unique_ptr<Store>> stores;
  const std::vector<double> v(125, 0.5);
  for (int k = 0; k < 3; ++k) {
    stores.push_back(std::make_unique<Store>());
    for (int i = 0; i < 400; ++i) stores.back()->fact("f", v);  // 400,000 admitted bytes each
    stores.back()->conn.commit();
  }
  const auto cfg = config(true, true, 1);
  _vector_top_n(stores[0]->conn, "p", v, 1, cfg);
  _vector_top_n(stores[1]->conn, "p", v, 1, cfg);
  _vector_top_n(stores[0]->conn, "p", v, 1, cfg);  // a hit: store 0 is now the most recent
  EXPECT_EQ(matrix_cache_stats().entries, 2U);
  _vector_top_n(stores[2]->conn, "p", v, 1, cfg);
  const auto stats = matrix_cache_stats();
  EXPECT_EQ(stats.entries, 2U);
  EXPECT_EQ(stats.admitted_bytes, 800000U);
}

TEST(VectorArm, HydrationDropsWhatIsNoLongerActive) {
  Store s;
  s.fact("a", {1.0, 0.0});
  s.fact("b", {0.9, 0.1});
  s.conn.commit();
  const std::vector<CandidateKey> keys = {{"fact", 1}, {"fact", 2}, {"fact", 99}};
  s.conn.execute("UPDATE facts SET status = 'superseded' WHERE id = 1");
  const auto got = _select_and_hydrate(s.conn, "p", keys, std::vector<double>{0.9, 0.5, 1.0}, 3);
  EXPECT_EQ(keys_of(got), (std::vector<std::string>{"fact:2"}));
  ASSERT_TRUE(got[0].referenced_symbols == std::nullopt);
  EXPECT_EQ(got[0].text, "b");
}

}  // namespace
