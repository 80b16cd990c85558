// The nearest-fact and nearest-abstraction scans against a plain exact scan
// of the committed rows (the store's cosine of every row, best first, ties
// in id order, not-a-number last): random stores of sparse and dense rows,
// zero vectors, ties, opposite vectors, non-finite values, other lengths,
// quantised blobs and extreme norms, changed between scans by the gate's own
// writes (which the cached index applies in place) and by another
// connection (which makes it read afresh). Large sets of token-hash rows of
// varied fact texts and of longer texts over a large vocabulary, whose scan
// past the first rows counts the dimensions each row shares with the query,
// and sets of random rows of that length.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>

#include "gate_fixture.hpp"
#include "engine/ingest/hash_embed.hpp"

using namespace gatetest;
namespace store = engine::memory::store;
namespace ledger = engine::memory::ledger;

namespace {

constexpr std::size_t kDims = 48;

bool ranks_first(const Match& a, const Match& b) {
  if (std::isnan(a.similarity) != std::isnan(b.similarity)) return std::isnan(b.similarity);
  if (!std::isnan(a.similarity) && a.similarity != b.similarity) return a.similarity > b.similarity;
  return a.id < b.id;
}

// Equal as bits, so that 0.0 and -0.0 differ and not-a-number equals itself.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

class FactMatrix : public GateDb {
 protected:
  std::vector<Match> plain_scan(const Vec& q, std::int64_t k) {
    std::vector<Match> all;
    for (const auto& r : other.query("SELECT id, embedding, text, type FROM facts "
                                     "WHERE project_id = 'p' AND status = 'active' ORDER BY id"))
      all.push_back({r[0].as_int(), store::cosine(store::unpack_stored_embedding(r[1]), q), r[2].as_text(),
                     r[3].as_text()});
    std::stable_sort(all.begin(), all.end(), ranks_first);
    all.resize(std::min<std::size_t>(all.size(), static_cast<std::size_t>(std::clamp<std::int64_t>(k, 1, 32))));
    return all;
  }

  std::pair<std::optional<std::int64_t>, double> plain_abstraction(const Vec& q) {
    std::pair<std::optional<std::int64_t>, double> best{std::nullopt, -1.0};
    for (const auto& r :
         other.query("SELECT id, embedding FROM abstractions WHERE project_id = 'p' AND status = 'active' ORDER BY id")) {
      const double sim = store::cosine(store::unpack_stored_embedding(r[1]), q);
      if (sim > best.second) best = {r[0].as_int(), sim};
    }
    return best;
  }

  // One vector of a random shape; `stored` holds earlier ones to tie with.
  Vec random_vector(const std::vector<Vec>& stored) {
    std::uniform_real_distribution<double> unit(0, 1);
    std::normal_distribution<double> normal;
    Vec v(kDims, 0.0);
    const int shape = static_cast<int>(rng() % 14);
    switch (shape) {
      case 0: case 1: case 2: case 3: {  // sparse, small integers as the token-hash embedder writes
        const int n = 1 + static_cast<int>(rng() % 6);
        for (int i = 0; i < n; ++i) v[rng() % kDims] += (rng() & 1) ? 1.0 : -1.0;
        break;
      }
      case 4: {  // sparse with fractions, so that the order of the sum shows in its last bits
        const int n = 1 + static_cast<int>(rng() % 6);
        for (int i = 0; i < n; ++i) v[rng() % kDims] = static_cast<float>(normal(rng));
        break;
      }
      case 5: case 6:  // dense
        for (double& x : v) x = normal(rng);
        break;
      case 7:  // just too many non-zero values for the sparse index
        for (int i = 0; i < 12; ++i) v[rng() % kDims] = static_cast<double>(static_cast<int>(rng() % 5) - 2);
        break;
      case 8:  // an earlier vector again (a tie) or its opposite (-1.0)
        if (!stored.empty()) {
          v = stored[rng() % stored.size()];
          if (rng() & 1)
            for (double& x : v) x = -x;
        }
        break;
      case 9:  // another length
        v.assign(kDims - 8, 0.0);
        v[rng() % v.size()] = 1.0;
        if (rng() & 1)
          for (double& x : v) x = normal(rng);
        break;
      case 10:  // a non-finite value
        v[rng() % kDims] = 1.0;
        v[rng() % kDims] = (rng() & 1) ? std::numeric_limits<double>::quiet_NaN()
                                       : std::numeric_limits<double>::infinity();
        break;
      case 11:  // an extreme norm
        for (double& x : v) x = normal(rng) * ((rng() & 1) ? 1e20 : 1e-20);
        break;
      case 12:  // values a float32 copy does not hold (read back from a quantised blob)
        for (double& x : v) x = normal(rng);
        v = store::unpack_embedding(store::pack_embedding(v, true));
        break;
      default:  // zero vector
        break;
    }
    return v;
  }

  std::string blob_of(const Vec& v) {
    // Quantised vectors are stored quantised again; the rest as float32.
    for (const double x : v)
      if (std::isfinite(x) && static_cast<double>(static_cast<float>(x)) != x)
        return store::pack_embedding(v, true);
    return store::pack_embedding(v);
  }

  std::int64_t create(const std::string& text, const Vec& v) {
    const std::string blob = blob_of(v);
    const auto id = ledger::create_fact(conn, "p", {.type = "mutable_fact", .text = text, .embedding = blob,
                                                    .importance = 5, .source_episode_ids = std::vector<std::int64_t>{1}});
    note_fact_created(conn, "p", id, text, "mutable_fact", blob);
    return id;
  }

  void insert_elsewhere(const std::string& text, const Vec& v) {
    other.execute("INSERT INTO facts (project_id, type, text, embedding, importance, created_at, valid_from, "
                  "recorded_at, source_episode_ids) VALUES ('p', 'mutable_fact', ?, ?, 5, 't', 't', 't', '[1]')",
                  {text, core::Blob{blob_of(v)}});
    other.commit();
  }

  std::vector<std::int64_t> active_ids() {
    std::vector<std::int64_t> out;
    for (const auto& r : other.query("SELECT id FROM facts WHERE project_id = 'p' AND status = 'active' ORDER BY id"))
      out.push_back(r[0].as_int());
    return out;
  }

  void expect_same_as_plain(const std::vector<Vec>& queries, const std::string& when) {
    for (std::size_t i = 0; i < queries.size(); ++i) {
      const auto all = plain_scan(queries[i], 32);
      for (const std::int64_t k : {1, 8, 32}) {
        const auto got = _top_matches(conn, "p", queries[i], k);
        const std::vector<Match> want(all.begin(), all.begin() + std::min<std::ptrdiff_t>(k, std::ssize(all)));
        ASSERT_EQ(got.size(), want.size()) << when << ", query " << i << ", k " << k;
        for (std::size_t j = 0; j < got.size(); ++j) {
          ASSERT_EQ(got[j].id, want[j].id) << when << ", query " << i << ", k " << k << ", rank " << j;
          ASSERT_TRUE(same_bits(got[j].similarity, want[j].similarity))
              << when << ", query " << i << ", rank " << j << ": " << got[j].similarity << " vs " << want[j].similarity;
          ASSERT_EQ(got[j].text, want[j].text) << when;
        }
      }
      const auto got = _best_abstraction(conn, "p", queries[i]);
      const auto want = plain_abstraction(queries[i]);
      ASSERT_EQ(got.first, want.first) << when << ", abstraction of query " << i;
      ASSERT_TRUE(same_bits(got.second, want.second)) << when << ", abstraction of query " << i;
    }
  }

  std::mt19937 rng{20260131};
};

TEST_F(FactMatrix, ScansMatchAPlainExactScanThroughOwnAndForeignWrites) {
  conn.execute("PRAGMA journal_mode = WAL");
  other.execute("PRAGMA synchronous = OFF");
  for (const std::uint32_t seed : {1u, 2u}) {
    rng.seed(seed);
    clear_fact_matrices();
    other.execute("DELETE FROM facts");
    other.execute("DELETE FROM abstractions");
    other.commit();
    std::vector<Vec> stored;
    for (int i = 0; i < 120; ++i) {
      stored.push_back(random_vector(stored));
      insert_elsewhere("seed " + std::to_string(i), stored.back());
    }
    for (int i = 0; i < 24; ++i) {
      other.execute("INSERT INTO abstractions (project_id, text, embedding, source_fact_ids) VALUES ('p', 'a', ?, '[]')",
                    {core::Blob{blob_of(random_vector(stored))}});
      other.commit();
    }
    std::vector<Vec> queries;
    for (int i = 0; i < 10; ++i) queries.push_back(random_vector(stored));
    queries.push_back(Vec(kDims, 0.0));
    queries.push_back(stored[rng() % stored.size()]);
    Vec nan_query(kDims, 0.5);
    nan_query[3] = std::numeric_limits<double>::quiet_NaN();
    queries.push_back(nan_query);
    queries.push_back(Vec(kDims, 1e-150));  // its sum of squares rounds far from the true norm
    expect_same_as_plain(queries, "after the first read, seed " + std::to_string(seed));

    // The gate's own writes: applied in place, no read of the stored rows.
    const std::size_t loads = _fact_matrix_loads();
    for (int step = 0; step < 100; ++step) {
      const auto ids = active_ids();
      const int what = static_cast<int>(rng() % 4);
      if (what <= 1 || ids.empty()) {
        stored.push_back(random_vector(stored));
        create("new " + std::to_string(step), stored.back());
      } else if (what == 2) {
        stored.push_back(random_vector(stored));
        const std::string blob = blob_of(stored.back());
        const auto old_id = ids[rng() % ids.size()];
        const auto new_id = ledger::supersede_fact(
            conn, old_id, {.type = "mutable_fact", .text = "replaced " + std::to_string(step), .embedding = blob,
                           .importance = 5, .source_episode_ids = std::vector<std::int64_t>{1}});
        note_fact_superseded(conn, "p", old_id, new_id, "replaced " + std::to_string(step), "mutable_fact", blob);
      } else {
        stored.push_back(random_vector(stored));
        const std::string blob = blob_of(stored.back());
        const auto id = ids[rng() % ids.size()];
        ledger::merge_fact(conn, id, {.new_text = "merged " + std::to_string(step), .new_embedding = blob});
        note_fact_merged(conn, "p", id, "merged " + std::to_string(step), blob);
      }
      if (step % 12 == 11) expect_same_as_plain(queries, "after own write " + std::to_string(step));
    }
    EXPECT_EQ(_fact_matrix_loads(), loads) << "own writes must not make the scans read every row again";

    // Another connection retires rows and adds one: the next scan reads afresh.
    other.execute("UPDATE facts SET status = 'demoted' WHERE project_id = 'p' AND id % 3 = 0");
    other.commit();
    insert_elsewhere("from elsewhere", stored[rng() % stored.size()]);
    expect_same_as_plain(queries, "after foreign writes, seed " + std::to_string(seed));
    EXPECT_GT(_fact_matrix_loads(), loads);
  }
}

TEST_F(FactMatrix, BlocksOfNearTiedRowsMatchThePlainScanInBothLaneForms) {
  // Several blocks of rows that the compact pass can barely tell apart:
  // families around a few directions, exactly tied (scaled by powers of
  // two), one float step apart, or within a far smaller distance than the
  // pass's bound; with sparse rows, zero, non-finite and other-length rows
  // among them, rows whose compact copy rounds at half steps or carries one
  // huge value, and holes left by the gate's own supersessions. Sparse
  // (token-hash-like) and dense queries, in the vector and the plain form.
  conn.execute("PRAGMA journal_mode = WAL");
  other.execute("PRAGMA synchronous = OFF");
  std::normal_distribution<double> normal;
  const auto as_float = [](Vec v) {
    for (double& x : v) x = static_cast<float>(x);
    return v;
  };
  std::vector<Vec> bases;
  for (int j = 0; j < 6; ++j) {
    Vec b(kDims);
    for (double& x : b) x = normal(rng);
    bases.push_back(as_float(b));
  }
  const auto family_row = [&](int shape) {
    Vec v = bases[rng() % bases.size()];
    switch (shape) {
      case 0:  // exactly tied: a power of two times the direction
        for (double& x : v) x = std::ldexp(x, static_cast<int>(rng() % 7) - 3);
        break;
      case 1: {  // one float step away in one value
        double& x = v[rng() % kDims];
        x = std::nextafter(static_cast<float>(x), (rng() & 1) ? 1e9f : -1e9f);
        break;
      }
      default:  // far closer than the compact pass can see
        for (double& x : v) x = static_cast<float>(x + 1e-6 * normal(rng));
    }
    return v;
  };
  const auto any_row = [&]() -> Vec {
    Vec v(kDims, 0.0);
    switch (rng() % 12) {
      case 0: case 1: case 2: case 3: case 4:
        return family_row(static_cast<int>(rng() % 3));
      case 5: case 6:  // sparse small integers
        for (int i = 0, n = 1 + static_cast<int>(rng() % 6); i < n; ++i) v[rng() % kDims] += (rng() & 1) ? 1.0 : -1.0;
        return v;
      case 7:
        for (double& x : v) x = normal(rng);
        return as_float(v);
      case 8:  // codes rounding at half steps: 127 and then k + 0.5
        v[0] = 127.0;
        for (std::size_t i = 1; i < kDims; ++i) v[i] = static_cast<double>(static_cast<int>(rng() % 200) - 100) + 0.5;
        return v;
      case 9:  // one huge value, the others small
        for (double& x : v) x = 1e-3 * normal(rng);
        v[rng() % kDims] = 1e3;
        return as_float(v);
      case 10: {  // zero, non-finite or another length
        const int what = static_cast<int>(rng() % 4);
        if (what == 1) v[rng() % kDims] = std::numeric_limits<double>::quiet_NaN();
        if (what == 2) v[rng() % kDims] = -std::numeric_limits<double>::infinity();
        if (what == 3) v.assign(kDims / 2, 1.0);
        return v;
      }
      default:
        return bases[rng() % bases.size()];
    }
  };
  std::vector<Vec> stored;
  for (int i = 0; i < 700; ++i) {
    stored.push_back(any_row());
    other.execute("INSERT INTO facts (project_id, type, text, embedding, importance, created_at, valid_from, "
                  "recorded_at, source_episode_ids) VALUES ('p', 'mutable_fact', ?, ?, 5, 't', 't', 't', '[1]')",
                  {"seed " + std::to_string(i), core::Blob{blob_of(stored.back())}});
  }
  for (int i = 0; i < 300; ++i)
    other.execute("INSERT INTO abstractions (project_id, text, embedding, source_fact_ids) VALUES ('p', 'a', ?, '[]')",
                  {core::Blob{blob_of(any_row())}});
  other.commit();

  std::vector<Vec> queries;
  for (const Vec& b : bases) {
    queries.push_back(b);
    Vec opposite = b;
    for (double& x : opposite) x = -x;
    queries.push_back(opposite);
  }
  for (int i = 0; i < 4; ++i) queries.push_back(family_row(i % 3));
  for (int i = 0; i < 6; ++i) {  // sparse, as the token-hash embedder writes
    Vec q(kDims, 0.0);
    for (int t = 0; t < 3; ++t) q[rng() % kDims] += (rng() & 1) ? 1.0 : -1.0;
    queries.push_back(q);
  }
  Vec dense_query(kDims);
  for (double& x : dense_query) x = normal(rng);
  queries.push_back(dense_query);
  queries.push_back(Vec(kDims, 0.0));
  queries.push_back(stored[rng() % stored.size()]);

  const auto both_forms = [&](const std::string& when) {
    for (const bool plain : {false, true}) {
      _use_plain_lanes(plain);
      expect_same_as_plain(queries, when + (plain ? ", plain form" : ", vector form"));
    }
    _use_plain_lanes(false);
  };
  both_forms("after the first read");
  const std::size_t loads = _fact_matrix_loads();
  for (int step = 0; step < 400; ++step) {
    const auto ids = active_ids();
    const Vec v = any_row();
    const std::string blob = blob_of(v), text = "replaced " + std::to_string(step);
    const auto old_id = ids[rng() % ids.size()];
    const auto new_id = ledger::supersede_fact(conn, old_id, {.type = "mutable_fact", .text = text, .embedding = blob,
                                                              .importance = 5,
                                                              .source_episode_ids = std::vector<std::int64_t>{1}});
    note_fact_superseded(conn, "p", old_id, new_id, text, "mutable_fact", blob);
    if (step % 100 == 99) both_forms("after own write " + std::to_string(step));
  }
  EXPECT_EQ(_fact_matrix_loads(), loads);
}

TEST_F(FactMatrix, DenseRowsAtTheEdgesOfTheCompactBlocksAreFoundByTheirOwnVectors) {
  // The compact copy is laid out in blocks whose last one grows as rows
  // come, at the read and through the gate's own writes: a row placed on
  // either side of a block's edge, or of a point where the last block
  // widens, must score as its own vector does (1.0 against itself, -1.0
  // against its opposite), and an exact copy across an edge ties in id order.
  other.execute("PRAGMA synchronous = OFF");
  std::normal_distribution<double> normal;
  const auto dense_row = [&] {
    Vec v(kDims);
    for (double& x : v) x = static_cast<float>(normal(rng));
    return v;
  };
  constexpr int kRead = 2 * 4096 + 37;
  std::vector<Vec> stored;
  for (int i = 0; i < kRead; ++i) {
    // Row 4096 is row 4095 again, one place past the first block.
    stored.push_back(i == 4096 ? stored[4095] : dense_row());
    other.execute("INSERT INTO facts (project_id, type, text, embedding, importance, created_at, valid_from, "
                  "recorded_at, source_episode_ids) VALUES ('p', 'mutable_fact', ?, ?, 5, 't', 't', 't', '[1]')",
                  {"row " + std::to_string(i), core::Blob{blob_of(stored.back())}});
  }
  other.commit();
  const auto edge_queries = [&](const std::vector<int>& places) {
    std::vector<Vec> queries;
    for (const int at : places) {
      queries.push_back(stored[static_cast<std::size_t>(at)]);
      Vec opposite = stored[static_cast<std::size_t>(at)];
      for (double& x : opposite) x = -x;
      queries.push_back(opposite);
    }
    Vec sparse(kDims, 0.0);  // a few non-zero dimensions, as a token-hash query
    sparse[3] = 1.0;
    sparse[17] = -1.0;
    sparse[40] = 1.0;
    queries.push_back(sparse);
    return queries;
  };
  const auto both_forms = [&](const std::vector<Vec>& queries, const std::string& when) {
    for (const bool plain : {false, true}) {
      _use_plain_lanes(plain);
      expect_same_as_plain(queries, when + (plain ? ", plain form" : ", vector form"));
    }
    _use_plain_lanes(false);
  };
  both_forms(edge_queries({0, 1, 255, 256, 257, 511, 512, 1023, 1024, 2047, 2048, 4094, 4095, 4097, 8191, 8192,
                           8193, kRead - 1}),
             "after the read");
  const auto got = _top_matches(conn, "p", stored[4095], 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_LT(got[0].id, got[1].id) << "an exact copy across the edge ties in id order";
  EXPECT_TRUE(same_bits(got[0].similarity, got[1].similarity));

  // The gate's own writes fill the last block past two of its widenings.
  const std::size_t loads = _fact_matrix_loads();
  for (int i = 0; i < 600; ++i) {
    stored.push_back(dense_row());
    create("own " + std::to_string(i), stored.back());
  }
  EXPECT_EQ(_fact_matrix_loads(), loads);
  both_forms(edge_queries({kRead, 8192 + 255, 8192 + 256, 8192 + 257, 8192 + 511, 8192 + 512, 8192 + 513,
                           static_cast<int>(stored.size()) - 1, 4095, 100}),
             "after own writes");
  EXPECT_EQ(_fact_matrix_loads(), loads);
}

TEST_F(FactMatrix, ARowWhoseCompactCopyIsOffByItsWholeBoundKeepsItsExactRank) {
  // A query along a row's rounding residue: the compact pass misses that
  // row's score by the whole of its bound. Beside it a row whose compact
  // copy is exact scores between the pass's estimate and the truth, so a
  // bound any tighter would drop the row that wins (rounded down) or raise
  // the floor above every row (rounded up).
  struct Case {
    const char* name;
    float fraction;  // of the first row's values past dimension 0
    double other;    // the exactly held row's values past dimension 0
    std::int64_t winner;
  };
  const Case cases[] = {
      {"the compact copy rounds the first row down", 20.49f, 20.0, 1},
      {"the compact copy rounds the first row up", 20.51f, 21.0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    other.execute("DELETE FROM facts");
    other.commit();
    Vec off(kDims, static_cast<double>(c.fraction)), exact(kDims, c.other), q(kDims, 1.0);
    off[0] = exact[0] = 127.0;  // a step of exactly 1.0 for both rows
    q[0] = 0.0;
    std::vector<std::int64_t> ids;
    for (const Vec* v : {&off, &exact}) {
      other.execute("INSERT INTO facts (project_id, type, text, embedding, importance, created_at, valid_from, "
                    "recorded_at, source_episode_ids) VALUES ('p', 'mutable_fact', 'r', ?, 5, 't', 't', 't', '[1]')",
                    {core::Blob{blob_of(*v)}});
      ids.push_back(other.scalar("SELECT last_insert_rowid()")->as_int());
    }
    other.commit();
    for (const bool plain : {false, true}) {
      _use_plain_lanes(plain);
      expect_same_as_plain({q}, plain ? "plain form" : "vector form");
      const auto got = _top_matches(conn, "p", q, 1);
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].id, ids[static_cast<std::size_t>(c.winner - 1)]);
    }
    _use_plain_lanes(false);
  }
}

TEST_F(FactMatrix, DenseRowsScoreExactlyThroughTheQuerysNonZeroDimensions) {
  // The exact score of a dense row that can win is formed from the query's
  // non-zero dimensions only. Rows that differ only where a query is zero
  // (same norm: exact ties, broken by id), rows with negative zeros and tiny
  // values beside large ones, rows whose values a float32 copy does not
  // hold; queries with negative zeros, products that underflow, one, a few
  // or all dimensions non-zero, in both lane forms.
  other.execute("PRAGMA synchronous = OFF");
  std::normal_distribution<double> normal;
  std::vector<Vec> stored;
  for (int i = 0; i < 1500; ++i) {
    Vec v(kDims);
    for (double& x : v) x = static_cast<float>(normal(rng));
    switch (i % 6) {
      case 1:  // the previous row with two values past dimension 7 swapped
        v = stored.back();
        std::swap(v[8 + rng() % 20], v[28 + rng() % 20]);
        break;
      case 2:  // negative zeros and a tiny value
        for (std::size_t d = 0; d < kDims; d += 3) v[d] = -0.0;
        v[rng() % kDims] = static_cast<float>(1e-30);
        break;
      case 3:
        v = store::unpack_embedding(store::pack_embedding(v, true));
        break;
      default:
        break;
    }
    stored.push_back(v);
    other.execute("INSERT INTO facts (project_id, type, text, embedding, importance, created_at, valid_from, "
                  "recorded_at, source_episode_ids) VALUES ('p', 'mutable_fact', ?, ?, 5, 't', 't', 't', '[1]')",
                  {"row " + std::to_string(i), core::Blob{blob_of(v)}});
  }
  other.commit();
  struct Case {
    const char* name;
    std::vector<std::pair<std::size_t, double>> values;  // the query's values, zero elsewhere
  };
  const Case cases[] = {
      {"one dimension", {{0, 1.0}}},
      {"a few dimensions and a negative zero", {{1, 0.5}, {2, -2.0}, {5, -0.0}}},
      {"a product that underflows", {{3, 1.0}, {4, 1e-320}}},
      {"negative zeros around one value", {{0, -0.0}, {1, -0.0}, {6, 3.0}, {7, -0.0}}},
  };
  std::vector<Vec> queries;
  for (const Case& c : cases) {
    Vec q(kDims, 0.0);
    for (const auto& [d, x] : c.values) q[d] = x;
    queries.push_back(q);
  }
  Vec dense(kDims);
  for (double& x : dense) x = normal(rng);
  queries.push_back(dense);
  queries.push_back(stored[7]);
  queries.push_back(stored[rng() % stored.size()]);
  for (double& x : queries.back()) x = -x;
  // Rows 6 and 7 differ only past dimension 7: against their first eight
  // values they tie exactly, in id order.
  Vec shared(kDims, 0.0);
  std::copy_n(stored[6].begin(), 8, shared.begin());
  queries.push_back(shared);
  for (const bool plain : {false, true}) {
    _use_plain_lanes(plain);
    for (std::size_t i = 0; i < queries.size(); ++i)
      expect_same_as_plain({queries[i]}, std::string(i < std::size(cases) ? cases[i].name : "query " + std::to_string(i)) +
                                             (plain ? ", plain form" : ", vector form"));
  }
  _use_plain_lanes(false);
  const auto got = _top_matches(conn, "p", shared, 32);
  const auto six = std::find_if(got.begin(), got.end(), [](const Match& m) { return m.text == "row 6"; });
  ASSERT_TRUE(six != got.end() && six + 1 != got.end());
  EXPECT_EQ(six[1].text, "row 7");
  EXPECT_TRUE(same_bits(six[0].similarity, six[1].similarity));
}

TEST_F(FactMatrix, SparseRowsFarApartAmongManyDenseRows) {
  // A few sparse rows at the start, in the middle and at the end of several
  // thousand dense ones: the sparse pass must still find each of them, and
  // the first sparse rows scoring 0.0 where too few rows score above it.
  other.execute("PRAGMA synchronous = OFF");
  std::normal_distribution<double> normal;
  const auto sparse_row = [&](std::size_t at) {
    Vec v(kDims, 0.0);
    v[at % kDims] = 1.0;
    v[(at * 7 + 3) % kDims] -= 1.0;
    return v;
  };
  for (int i = 0; i < 6000; ++i) {
    Vec v(kDims);
    for (double& x : v) x = static_cast<float>(normal(rng));
    if (i < 3 || (i >= 2990 && i < 2994) || i >= 5996) v = sparse_row(static_cast<std::size_t>(i));
    other.execute("INSERT INTO facts (project_id, type, text, embedding, importance, created_at, valid_from, "
                  "recorded_at, source_episode_ids) VALUES ('p', 'mutable_fact', ?, ?, 5, 't', 't', 't', '[1]')",
                  {"row " + std::to_string(i), core::Blob{blob_of(v)}});
  }
  other.commit();
  std::vector<Vec> queries;
  for (const std::size_t at : {0u, 1u, 2991u, 5998u, 5999u}) queries.push_back(sparse_row(at));
  Vec apart(kDims, 0.0);  // shares no dimension with any sparse row above
  apart[4] = 1.0;
  queries.push_back(apart);
  expect_same_as_plain(queries, "sparse rows far apart");
}

TEST_F(FactMatrix, HeavyChurnKeepsTheScansExact) {
  // Far more rows retired and rewritten than stay: the index rebuilds itself
  // over the live rows along the way, without a read of the stored rows.
  conn.execute("PRAGMA journal_mode = WAL");
  std::normal_distribution<double> normal;
  const auto dense = [&] {
    Vec v(kDims);
    for (double& x : v) x = normal(rng);
    return v;
  };
  const auto sparse = [&] {
    Vec v(kDims, 0.0);
    v[rng() % kDims] = 1.0;
    v[rng() % kDims] -= 2.0;
    return v;
  };
  std::vector<std::int64_t> live;
  for (int i = 0; i < 24; ++i) live.push_back(create("row " + std::to_string(i), i % 2 ? dense() : sparse()));
  const std::vector<Vec> queries{dense(), sparse(), dense()};
  expect_same_as_plain(queries, "before the churn");
  const std::size_t loads = _fact_matrix_loads();
  for (int step = 0; step < 160; ++step) {
    auto& id = live[rng() % live.size()];
    const Vec v = step % 2 ? dense() : sparse();
    const std::string blob = blob_of(v), text = "step " + std::to_string(step);
    if (step % 4 == 3) {
      ledger::merge_fact(conn, id, {.new_text = text, .new_embedding = blob});
      note_fact_merged(conn, "p", id, text, blob);
    } else {
      const auto new_id = ledger::supersede_fact(conn, id, {.type = "mutable_fact", .text = text, .embedding = blob,
                                                            .importance = 5,
                                                            .source_episode_ids = std::vector<std::int64_t>{1}});
      note_fact_superseded(conn, "p", id, new_id, text, "mutable_fact", blob);
      id = new_id;
    }
    if (step % 40 == 39) expect_same_as_plain(queries, "churn step " + std::to_string(step));
  }
  EXPECT_EQ(_fact_matrix_loads(), loads);
}

TEST_F(FactMatrix, NearestFactsAmongManySparseRowsWithoutASharedDimension) {
  // Most rows share no non-zero dimension with the query: they all score
  // exactly 0.0 and only the first ones in id order may follow the matches.
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 200; ++i) {
    Vec v(kDims, 0.0);
    v[static_cast<std::size_t>(i % 40) + 8] = 1.0;
    ids.push_back(create("row " + std::to_string(i), v));
  }
  Vec q(kDims, 0.0);
  q[0] = 1.0;
  q[9] = 1.0;  // shared by the rows 1, 41, 81, ...
  const auto got = _top_matches(conn, "p", q, 8);
  ASSERT_EQ(got.size(), 8u);
  const std::vector<std::int64_t> want_ids{ids[1], ids[41], ids[81], ids[121], ids[161], ids[0], ids[2], ids[3]};
  for (std::size_t j = 0; j < got.size(); ++j) {
    EXPECT_EQ(got[j].id, want_ids[j]) << "rank " << j;
    EXPECT_TRUE(same_bits(got[j].similarity, j < 5 ? 1.0 / std::sqrt(2.0) : 0.0)) << got[j].similarity;
  }
  EXPECT_EQ(got, plain_scan(q, 8));
}

}  // namespace

TEST_F(FactMatrix, LightSparseRowsInBlocksOfHeavyOnesAreNotPassedOver) {
  // The sparse pass leaves out a block of rows whose largest sum is below
  // the floor even over the least norm of the block's rows. Here the first
  // rows set a high floor, every later row but a few is heavy (a larger
  // norm, a low sum), and each later block of 2048 rows holds at most one
  // light row (norm 1.0, the best cosine of all): at the last place of a
  // block, inside a run of slots that starts with a heavy row, at the start
  // of a run, and, written by the gate, after a merge that makes a heavy row
  // light and at the very end (where the block's sums do not fill the
  // vector lanes).
  other.execute("PRAGMA synchronous = OFF");
  const auto heavy = [&](bool leading) {
    Vec v(kDims, 0.0);
    if (leading) {
      v[0] = 2.0;  // 2 / sqrt(5) against the query e0: the floor
      v[1 + rng() % (kDims - 1)] = (rng() & 1) ? 1.0 : -1.0;
    } else {
      v[0] = (rng() & 1) ? 0.5 : -0.5;  // every row holds dimension 0, so the blocks start at multiples of 2048
      for (int i = 0; i < 5; ++i) v[1 + rng() % (kDims - 1)] += (rng() & 1) ? 1.5 : -1.0;
    }
    return v;
  };
  Vec light(kDims, 0.0);
  light[0] = 1.0;
  const std::set<int> light_at{4095, 4396, 6400};
  for (int i = 0; i < 10300; ++i)
    other.execute("INSERT INTO facts (project_id, type, text, embedding, importance, created_at, valid_from, "
                  "recorded_at, source_episode_ids) VALUES ('p', 'mutable_fact', ?, ?, 5, 't', 't', 't', '[1]')",
                  {"row " + std::to_string(i), core::Blob{blob_of(light_at.count(i) ? light : heavy(i < 64))}});
  other.commit();
  Vec q(kDims, 0.0);
  q[0] = 1.0;
  Vec q_mixed = q;
  q_mixed[3] = 0.25;
  q_mixed[7] = -0.5;
  std::vector<Vec> queries{q, q_mixed};
  for (int i = 0; i < 3; ++i) queries.push_back(heavy(i == 0));
  for (const bool plain : {false, true}) {
    _use_plain_lanes(plain);
    expect_same_as_plain(queries, plain ? "after the load, plain form" : "after the load, vector form");
  }
  _use_plain_lanes(false);

  const std::size_t loads = _fact_matrix_loads();
  const std::int64_t merged = active_ids()[9000];
  const std::string blob = blob_of(light);
  ledger::merge_fact(conn, merged, {.new_text = "merged light", .new_embedding = blob});
  note_fact_merged(conn, "p", merged, "merged light", blob);
  for (int i = 0; i < 300; ++i) create("own " + std::to_string(i), heavy(false));
  create("own light", light);
  for (const bool plain : {false, true}) {
    _use_plain_lanes(plain);
    expect_same_as_plain(queries, plain ? "after own writes, plain form" : "after own writes, vector form");
  }
  _use_plain_lanes(false);
  EXPECT_EQ(_fact_matrix_loads(), loads);
  const auto top = _top_matches(conn, "p", q, 8);
  ASSERT_EQ(top.size(), 8u);
  const std::vector<std::string> want{"row 4095", "row 4396", "row 6400", "merged light", "own light"};
  for (std::size_t j = 0; j < want.size(); ++j) {
    EXPECT_EQ(top[j].text, want[j]) << "rank " << j;
    EXPECT_EQ(top[j].similarity, 1.0) << "rank " << j;
  }
}

namespace {

// Fact texts of a few shapes over shared words, so that many rows share
// most of a query's dimensions and the best ones sit close together.
std::string fact_text(std::mt19937& rng) {
  static const std::vector<std::string> names{"auth", "billing", "search", "gateway", "queue", "cache", "mailer",
                                              "ledger", "reports", "sync", "router", "audit"};
  static const std::vector<std::string> words{"uses", "port", "owns", "depends", "on", "runs", "every", "the",
                                              "service", "job", "at", "in", "staging", "production", "with"};
  const auto name = [&] { return names[rng() % names.size()]; };
  switch (rng() % 5) {
    case 0: return "The " + name() + " service listens on port " + std::to_string(8000 + rng() % 40);
    case 1: return name() + " depends on " + name() + " in " + (rng() % 2 ? "staging" : "production");
    case 2: return "The " + name() + " job runs every " + std::to_string(1 + rng() % 12) + " hours";
    case 3: {
      std::string text = name();
      for (int i = 0; i < 2 + static_cast<int>(rng() % 12); ++i) text += " " + words[rng() % words.size()];
      return text;
    }
    default: return "Ask " + name() + " before changing the " + name() + " " + name() + " settings";
  }
}

// Longer texts (ten to thirty words) over a large vocabulary, few words
// common and most rare (Zipf's law over 30,000 made-up words): rows hold
// many dimensions, a common word's are shared by most rows, words said twice
// stand out, and the longest rows are too full for the sparse index.
std::string long_text(std::mt19937& rng) {
  static const std::vector<std::string> words = [] {
    static const char* syllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "to", "vi", "zen", "dor", "pha", "quil",
                                      "bre", "gno", "ith", "ux", "ae", "oll", "yst", "wer"};
    std::vector<std::string> out;
    for (int i = 0; i < 30000; ++i)
      out.push_back(std::string(syllables[i % 20]) + syllables[i / 20 % 20] + syllables[i / 400 % 20] +
                    (i >= 8000 ? syllables[i / 8000] : ""));
    return out;
  }();
  static const std::vector<double> cumulative = [] {
    std::vector<double> out;
    double sum = 0.0;
    for (std::size_t r = 0; r < words.size(); ++r) out.push_back(sum += 1.0 / static_cast<double>(r + 1));
    return out;
  }();
  std::string text;
  for (int i = 0, n = 10 + static_cast<int>(rng() % 21); i < n; ++i) {
    const double u = static_cast<double>(rng()) / 4294967296.0 * cumulative.back();
    const auto rank = std::min<std::size_t>(
        static_cast<std::size_t>(std::upper_bound(cumulative.begin(), cumulative.end(), u) - cumulative.begin()),
        words.size() - 1);
    text += (i ? " " : "") + words[rank];
  }
  return text;
}

}  // namespace

TEST_F(FactMatrix, ManyTokenHashRowsMatchThePlainScanThroughAddsAndRemovals) {
  // Past its first rows the scan of sparse rows counts, per row, the query's
  // dimensions it holds with the query's sign and scores only the rows whose
  // count can reach their class's floor. Large sets of token-hash rows of
  // varied fact texts (rows close to the query in every run, repeated words,
  // exact repeats far apart, so ties in id order), of longer texts over a
  // large vocabulary (rows of many values, some past the sparse index's
  // reach, bounded by finer classes of shares), and of random rows of
  // that length (small integers; fractions whose sum shows its order in the
  // last bits; a few values of very different size; whole numbers up to
  // 65536, whose sums are exact in any order, and far larger ones, whose
  // sums are not; rows of one to three values; rows of a few values three
  // times the others), scanned in both lane forms,
  // then changed by the gate's own writes (rows added, superseded and
  // merged into other vectors) and scanned again.
  other.execute("PRAGMA synchronous = OFF");
  const auto embed = engine::ingest::hash_embed_fn();
  std::normal_distribution<double> normal;
  const auto random_row = [&] {
    Vec v(768, 0.0);
    const int shape = static_cast<int>(rng() % 7);
    const int n = shape == 5 ? 1 + static_cast<int>(rng() % 3) : 4 + static_cast<int>(rng() % 60);
    for (int i = 0; i < n; ++i) {
      double& x = v[rng() % v.size()];
      const double sign = (rng() & 1) ? 1.0 : -1.0;
      switch (shape) {
        case 0: x += sign; break;
        case 1: x = static_cast<float>(normal(rng)); break;
        case 2: x = static_cast<float>(normal(rng) * (i == 0 ? 50.0 : 1.0)); break;
        case 3: x = sign * static_cast<double>(rng() % 65537); break;
        case 4:
          // Two values far above the rest, at the same two dimensions in
          // every such row: products that absorb the small ones in one order
          // and not in another.
          if (i < 2) {
            v[static_cast<std::size_t>(i)] = sign * static_cast<double>(1 + rng() % 4095) * 65536.0;
            continue;
          }
          x = sign;
          break;
        case 5: x = sign * static_cast<double>(1 + rng() % 3); break;
        default: x = sign * (i < 3 ? 3.0 : 1.0); break;  // a word said three times
      }
    }
    return v;
  };
  enum class Set { fact_texts, long_texts, random_rows };
  for (const Set kind : {Set::fact_texts, Set::long_texts, Set::random_rows}) {
    const bool texts = kind != Set::random_rows;
    const auto text = [&] { return kind == Set::long_texts ? long_text(rng) : fact_text(rng); };
    clear_fact_matrices();
    other.execute("DELETE FROM facts");
    other.commit();
    std::vector<std::string> stored;
    std::vector<Vec> vectors;
    for (int i = 0; i < 12000; ++i) {
      stored.push_back(i % 997 == 5 && i > 5000 ? stored[static_cast<std::size_t>(i % 97)] : text());
      vectors.push_back(texts ? embed(stored.back()) : random_row());
      other.execute("INSERT INTO facts (project_id, type, text, embedding, importance, created_at, valid_from, "
                    "recorded_at, source_episode_ids) VALUES ('p', 'mutable_fact', ?, ?, 5, 't', 't', 't', '[1]')",
                    {"row " + std::to_string(i), core::Blob{blob_of(vectors.back())}});
    }
    other.commit();
    const auto new_query = [&] { return texts ? embed(text()) : random_row(); };
    std::vector<Vec> queries;
    for (int i = 0; i < 6; ++i) queries.push_back(new_query());
    for (const int at : {7, 5000, 11999}) queries.push_back(vectors[static_cast<std::size_t>(at)]);
    // Rows past the walked ones whose largest values stand out (repeated
    // words, values far apart), scanned for themselves: their cosine is
    // their bound.
    for (std::size_t at = 300, taken = 0; at < vectors.size() && taken < 6; at += 7) {
      double top = 0.0, low = std::numeric_limits<double>::infinity();
      for (const double x : vectors[at])
        if (x != 0.0) top = std::max(top, std::abs(x)), low = std::min(low, std::abs(x));
      if (top >= 2.0 * low) queries.push_back(vectors[at]), ++taken;
    }
    const std::string set = kind == Set::fact_texts ? "fact texts" : kind == Set::long_texts ? "long texts" : "random rows";
    const auto expect_in_every_form = [&](const std::string& when) {
      for (const bool count : {false, true})
        for (const bool plain : {false, true}) {
          _always_count(count);
          _use_plain_lanes(plain);
          expect_same_as_plain(queries, set + when + (count ? ", counted" : "") + (plain ? ", plain form" : ", vector form"));
        }
      _always_count(false);
      _use_plain_lanes(false);
    };
    expect_in_every_form("");

    const std::size_t loads = _fact_matrix_loads();
    for (int step = 0; step < 60; ++step) {
      const auto ids = active_ids();
      const Vec v = step % 5 == 4 ? queries[static_cast<std::size_t>(step) % queries.size()] : new_query();
      const std::string blob = blob_of(v), text = "step " + std::to_string(step);
      if (step % 3 == 0) {
        create(text, v);
      } else if (step % 3 == 1) {
        const auto old_id = ids[rng() % ids.size()];
        const auto new_id = ledger::supersede_fact(conn, old_id, {.type = "mutable_fact", .text = text, .embedding = blob,
                                                                  .importance = 5,
                                                                  .source_episode_ids = std::vector<std::int64_t>{1}});
        note_fact_superseded(conn, "p", old_id, new_id, text, "mutable_fact", blob);
      } else {
        const auto id = ids[rng() % ids.size()];
        ledger::merge_fact(conn, id, {.new_text = text, .new_embedding = blob});
        note_fact_merged(conn, "p", id, text, blob);
      }
    }
    EXPECT_EQ(_fact_matrix_loads(), loads) << set;
    expect_in_every_form(" after own writes");
  }
}

TEST_F(FactMatrix, RowsMovedBetweenShareClassesAfterALoadAreFoundOnceAndExactly) {
  // After a load the counted rows sit in order of their share class, not of
  // their ids, and rows written later take new places: rows added and
  // superseded, rows merged into a text of another class (a one-word text
  // and a long one), among them rows of the walked first ones, which the
  // count must not find a second time; then so many merges that the places
  // are laid out afresh.
  other.execute("PRAGMA synchronous = OFF");
  const auto embed = engine::ingest::hash_embed_fn();
  for (int i = 0; i < 9000; ++i)
    other.execute("INSERT INTO facts (project_id, type, text, embedding, importance, created_at, valid_from, "
                  "recorded_at, source_episode_ids) VALUES ('p', 'mutable_fact', ?, ?, 5, 't', 't', 't', '[1]')",
                  {"row " + std::to_string(i), core::Blob{blob_of(embed(fact_text(rng)))}});
  other.commit();
  const std::string short_text = "auth";
  const std::string long_query = "The billing service depends on the auth queue cache and the mailer job in staging";
  std::vector<Vec> queries{embed(short_text), embed(long_query)};
  for (int i = 0; i < 3; ++i) queries.push_back(embed(fact_text(rng)));
  const auto expect_in_both_forms = [&](const std::string& when) {
    for (const bool count : {false, true}) {
      _always_count(count);
      expect_same_as_plain(queries, when + (count ? ", counted" : ""));
    }
    _always_count(false);
  };
  expect_in_both_forms("after the load");
  const std::size_t loads = _fact_matrix_loads();
  const auto merge = [&](std::int64_t id, const std::string& text) {
    const std::string blob = blob_of(embed(text));
    ledger::merge_fact(conn, id, {.new_text = text, .new_embedding = blob});
    note_fact_merged(conn, "p", id, text, blob);
  };
  auto ids = active_ids();
  for (const std::size_t at : {3, 200, 4000, 8999}) {
    merge(ids[at], at % 2 ? short_text : long_query);
    merge(ids[at + 1 < ids.size() ? at + 1 : 0], at % 2 ? long_query : short_text);
  }
  create(short_text, embed(short_text));
  for (const std::size_t at : {5, 6000}) {
    const std::string blob = blob_of(embed(long_query));
    const auto new_id = ledger::supersede_fact(conn, ids[at], {.type = "mutable_fact", .text = long_query,
                                                               .embedding = blob, .importance = 5,
                                                               .source_episode_ids = std::vector<std::int64_t>{1}});
    note_fact_superseded(conn, "p", ids[at], new_id, long_query, "mutable_fact", blob);
  }
  create(long_query, embed(long_query));
  ASSERT_EQ(_fact_matrix_loads(), loads);
  expect_in_both_forms("after rows moved");
  ids = active_ids();
  for (std::size_t i = 0; i < 1400; ++i) merge(ids[i * 7919 % ids.size()], i % 3 ? fact_text(rng) : short_text);
  ASSERT_EQ(_fact_matrix_loads(), loads);
  expect_in_both_forms("after many merges");
}

TEST_F(FactMatrix, RepeatsOfARowWhoseFewValuesStandOutAreAllFoundPastTheWalkedRows) {
  // Rows of a few values three times the others (a word said three times),
  // and 39 near repeats of one of them (each without one of its small
  // values) spread over the counted runs: the floor reaches their cosine
  // with the whole row, so each is found only where the bound of its class
  // of shares holds for it (its largest values against the query's).
  other.execute("PRAGMA synchronous = OFF");
  const auto row = [&] {
    Vec v(768, 0.0);
    for (int i = 0; i < 33; ++i) v[rng() % v.size()] = ((rng() & 1) ? 1.0 : -1.0) * (i < 3 ? 3.0 : 1.0);
    return v;
  };
  const Vec repeated = row();
  std::vector<std::size_t> small;
  for (std::size_t d = 0; d < repeated.size(); ++d)
    if (std::abs(repeated[d]) == 1.0) small.push_back(d);
  for (int i = 0; i < 10000; ++i) {
    Vec v = row();
    if (i % 250 == 7 && i > 256) {
      v = repeated;
      v[small[static_cast<std::size_t>(i / 250) % small.size()]] = 0.0;
    }
    other.execute("INSERT INTO facts (project_id, type, text, embedding, importance, created_at, valid_from, "
                  "recorded_at, source_episode_ids) VALUES ('p', 'mutable_fact', ?, ?, 5, 't', 't', 't', '[1]')",
                  {"row " + std::to_string(i), core::Blob{blob_of(v)}});
  }
  other.commit();
  for (const bool count : {false, true}) {
    _always_count(count);
    for (const bool plain : {false, true}) {
      _use_plain_lanes(plain);
      expect_same_as_plain({repeated}, std::string(plain ? "plain form" : "vector form") +
                                           (count ? ", always counted" : ""));
    }
  }
  _always_count(false);
  _use_plain_lanes(false);
  const auto top = _top_matches(conn, "p", repeated, 32);
  ASSERT_EQ(top.size(), 32u);
  double squares = 0.0;
  for (const double x : repeated) squares += x * x;
  for (const Match& m : top) EXPECT_NEAR(m.similarity, std::sqrt(1.0 - 1.0 / squares), 1e-12) << m.text;
}
