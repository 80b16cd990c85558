/*
 * Checks the gist sketch from the random projection up to the stored row. A projection built from
 * seed, input length, dimension and k turns an embedding into a hypervector of +1 and -1; updates
 * add such vectors into per-project counters, and a similarity read compares a new vector with the
 * signs of those counters. The tests follow that path: generator and cache first, then encoding,
 * packing, database updates and concurrent writers. Expected values come from the golden tables or
 * from a small example with three inputs and eight slots.
 */
#include <gtest/gtest.h>

#include <thread>

#include "golden_store.hpp"
#include "support/test_env.hpp"
#include "engine/errors.hpp"
#include "engine/memory/base/store/mt19937.hpp"
#include "engine/memory/base/store/schema.hpp"
#include "engine/memory/base/store/sketch.hpp"

using namespace core;
using namespace engine::memory;
using namespace engine::memory::store;
using storetest::golden;
using storetest::to_hex;

namespace {

LocalRuntimeConfig small(std::int64_t dim = 8, std::int64_t k = 2, std::int64_t seed = 0) {
  LocalRuntimeConfig c;
  c.sketch_dim = dim;
  c.sketch_k = k;
  c.sketch_seed = seed;
  return c;
}

// With eight slots and k = 2, slots 0 and 2 end up negative. The third input is zero and so adds
// nothing to its slots.
const std::vector<double> kWorked{0.5, -0.25, 0.0};
const std::vector<int> kWorkedHv{-1, 1, -1, 1, 1, 1, 1, 1};

std::string stored_blob(Connection& c, const std::string& project) {
  auto v = c.scalar("SELECT counters FROM gist_sketch WHERE project_id = ?", {project});
  return v ? v->as_text() : std::string("<none>");
}

// Writes one sign character per slot, the form in which the golden table keeps the long
// hypervector.
std::string hv_text(const std::vector<int>& hv) {
  std::string out;
  for (int x : hv) out.push_back(x > 0 ? '+' : '-');
  return out;
}

// Gives each test its own in-memory database. The connection is a member, so it is open before
// SetUp applies the schema.
class SketchStore : public ::testing::Test {
 protected:
  void SetUp() override { apply_v6_schema(conn); }
  Connection conn{":memory:"};
};

}  // namespace

TEST(SketchProjection, ReproducesTheReferenceStream) {
  const auto& g = golden()["sketch"];
  const auto key = _projection_key(0, 768, 4096, 4);
  EXPECT_EQ(key.size(), 19u);
  Mt19937 gen(key);
  for (const auto& want : g["default_first_outputs"]) EXPECT_EQ(gen.next_u32(), want.get<std::uint32_t>());

  const auto p = _projection(0, 768, 4096, 4);
  // One entry per input value and repetition: 768 * 4 = 3072.
  ASSERT_EQ(p->indices.size(), 3072u);
  EXPECT_EQ(std::vector<std::uint32_t>(p->indices.begin(), p->indices.begin() + 8),
            g["default_indices_head"].get<std::vector<std::uint32_t>>());
  EXPECT_EQ(std::vector<int>(p->signs.begin(), p->signs.begin() + 8), g["default_signs_head"].get<std::vector<int>>());
  // The sums run over all 3072 entries, so a difference behind the first eight is likely to show
  // without the whole arrays being kept in the table.
  std::int64_t isum = 0, ssum = 0;
  for (auto i : p->indices) isum += i;
  for (auto s : p->signs) ssum += s;
  EXPECT_EQ(isum, g["default_indices_sum"].get<std::int64_t>());
  EXPECT_EQ(ssum, g["default_signs_sum"].get<std::int64_t>());

  const auto w = _projection(0, 3, 8, 2);
  EXPECT_EQ(_projection_key(0, 3, 8, 2).size(), 18u);
  EXPECT_EQ(std::vector<std::uint32_t>(w->indices.begin(), w->indices.end()),
            g["worked_indices"].get<std::vector<std::uint32_t>>());
  EXPECT_EQ(std::vector<int>(w->signs.begin(), w->signs.end()), g["worked_signs"].get<std::vector<int>>());

  // Negative seeds are valid and have their own reference stream.
  const auto neg = _projection(-5, 16, 100, 3);
  EXPECT_EQ(std::vector<std::uint32_t>(neg->indices.begin(), neg->indices.begin() + 12),
            g["seed_minus_5_indices_head"].get<std::vector<std::uint32_t>>());

  // Dimension 0 leaves no slot to choose, so it is refused when there are inputs to place. With no
  // inputs nothing has to be placed, and the result is an empty projection.
  EXPECT_THROW(_projection(0, 3, 0, 2), engine::ValueError);
  EXPECT_TRUE(_projection(0, 0, 0, 2)->indices.empty());
}

// Entries are compared by pointer: the same pointer means a cache hit, a different one a rebuild.
// Holding `first` keeps the evicted object alive, so a rebuilt projection cannot reuse its address
// and pass for a hit.
TEST(SketchProjection, CacheKeepsTheEightMostRecentlyUsed) {
  const auto first = _projection(1, 4, 16, 1);
  EXPECT_EQ(_projection(1, 4, 16, 1), first);  // same entry
  // Seven other keys plus the first fill the eight places without evicting anything.
  for (int i = 0; i < 7; ++i) _projection(2, 4, 16, i + 1);
  EXPECT_EQ(_projection(1, 4, 16, 1), first);  // touched: now most recent
  // Eight new keys take all the places, so even the entry touched last has to go.
  for (int i = 0; i < 8; ++i) _projection(3, 4, 16, i + 1);
  const auto rebuilt = _projection(1, 4, 16, 1);
  EXPECT_NE(rebuilt, first);  // evicted and built again, identically
  EXPECT_EQ(rebuilt->indices, first->indices);
  EXPECT_EQ(rebuilt->signs, first->signs);

  // Concurrent readers over more keys than the cache holds all get the
  // same projections as a single reader.
  std::vector<std::shared_ptr<const Projection>> want;
  // Copies the values out of the cache, so that the expected projections are separate objects from
  // those the threads receive.
  for (int key = 0; key < 12; ++key) want.push_back(std::make_shared<const Projection>(*_projection(key, 8, 64, 2)));
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        // Steps of 7 modulo 12 visit every key, because 7 and 12 share no factor: thread 0 reads
        // 0, 7, 2, 9, 4, 11 and so on. Each thread starts at another offset, which mixes hits,
        // evictions and rebuilds.
        const int key = (round * 7 + t) % 12;
        const auto p = _projection(key, 8, 64, 2);
        if (p->indices != want[key]->indices || p->signs != want[key]->signs) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(SketchEncoding, HypervectorsOfTheWorkedExampleAndTheReference) {
  const auto& g = golden()["sketch"];
  EXPECT_EQ(encode_hv(kWorked, small()), g["worked_hv"].get<std::vector<int>>());
  EXPECT_EQ(encode_hv(kWorked, small()), kWorkedHv);
  // Negating the input flips slots 0, 2 and 5. The others stay +1 in both cases because their sum
  // is exactly zero, and a zero sum encodes as +1.
  EXPECT_EQ(encode_hv(std::vector<double>{-0.5, 0.25, -0.0}, small()),
            (std::vector<int>{1, 1, 1, 1, 1, -1, 1, 1}));
  EXPECT_EQ(hv_text(encode_hv(storetest::doubles(g["embedding_768"]))), g["hv_768"].get<std::string>());

  // No inputs, zero inputs and k = 0 all leave every sum at zero, which gives a vector of ones.
  const std::vector<int> ones(8, 1);
  EXPECT_EQ(encode_hv(std::vector<double>{}, small()), ones);
  EXPECT_EQ(encode_hv(std::vector<double>(3, 0.0), small()), ones);
  EXPECT_EQ(encode_hv(kWorked, small(8, 0)), ones);
  EXPECT_EQ(encode_hv(std::vector<double>{}).size(), 4096u);
}

// Similarity is the mean sign agreement over the nonzero counters. For {3, 0, -2, 1} the zero is
// skipped, two signs agree and one differs: (1 + 1 - 1) / 3. Counter size plays no part, and a
// length difference limits the comparison to the common prefix.
TEST(SketchCounters, SimilarityAndPacking) {
  struct Sim {
    std::vector<std::int32_t> counters;
    std::vector<int> hv;
    double want;
  } sims[] = {
      {{3, 0, -2, 1}, {1, -1, -1, -1}, 1.0 / 3.0},
      {{-1, 1, -1, 1, 1, 1, 1, 1}, {1, 1, -1, -1, 1, -1, 1, 1}, 0.25},
      {{}, {1, 1}, 0.0},
      {{0, 0, 0}, {1, -1, 1}, 0.0},
      {{5, -5, 7}, {1, 1}, 0.0},   // common prefix only
      {{5}, {1, -1, -1}, 1.0},
  };
  for (const auto& s : sims) EXPECT_DOUBLE_EQ(gist_similarity(s.counters, s.hv), s.want);

  // Counters are stored as little-endian 16-bit integers: 32767 becomes ff7f and -32768 becomes
  // 0080. Values outside that range are clamped, not wrapped, so the next line expects the same
  // bytes.
  EXPECT_EQ(to_hex(pack_counters(std::vector<std::int32_t>{32767, -32768, 0, -1})), "ff7f00800000ffff");
  EXPECT_EQ(to_hex(pack_counters(std::vector<std::int32_t>{32768, -32769, 0, -1})), "ff7f00800000ffff");
  EXPECT_EQ(unpack_counters(storetest::from_hex("ff7f00800000ffff")),
            (std::vector<std::int32_t>{32767, -32768, 0, -1}));
  // Three bytes do not divide into 16-bit counters.
  EXPECT_THROW(unpack_counters(std::string("\x01\x02\x03", 3)), engine::ValueError);

  std::vector<std::int32_t> c{1, 2};
  // The length check comes before the first addition, so a refused vector leaves the counters as
  // they were.
  EXPECT_THROW(add_hv(c, std::vector<int>{1, 1, 1}), engine::ValueError);
  EXPECT_EQ(c, (std::vector<std::int32_t>{1, 2}));
}

TEST_F(SketchStore, UpdatesBundleAndMeasureBeforeAdding) {
  EXPECT_EQ(sketch_similarity_for(conn, "p", kWorked, small()), 0.0);
  // The returned similarity is that of the sketch before this embedding is added: 0.0 for the
  // first update, 1.0 for the second identical one.
  EXPECT_EQ(update_sketch_with_embedding(conn, "p", kWorked, small()), 0.0);
  EXPECT_EQ(to_hex(stored_blob(conn, "p")), "ffff0100ffff01000100010001000100");
  EXPECT_EQ(sketch_similarity_for(conn, "p", kWorked, small()), 1.0);
  EXPECT_EQ(update_sketch_with_embedding(conn, "p", kWorked, small()), 1.0);
  EXPECT_EQ(load_sketch(conn, "p")->second, (std::vector<std::int32_t>{-2, 2, -2, 2, 2, 2, 2, 2}));
  EXPECT_EQ(load_sketch(conn, "p")->first, 8);
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_FALSE(load_sketch(conn, "q").has_value());
}

TEST_F(SketchStore, StoredCountersSaturate) {
  save_sketch(conn, "p", 8, std::vector<std::int32_t>{-32768, 32767, 0, 0, 0, 0, 0, 0});
  update_sketch_with_embedding(conn, "p", kWorked, small());  // adds -1, +1 to the first two
  EXPECT_EQ(load_sketch(conn, "p")->second, (std::vector<std::int32_t>{-32768, 32767, -1, 1, 1, 1, 1, 1}));
}

// A similarity read for a project without a sketch encodes nothing: here
// encoding would fail (dimension 0 with a non-empty embedding).
TEST_F(SketchStore, NoSketchMeansZeroWithoutEncoding) {
  EXPECT_EQ(sketch_similarity_for(conn, "p", kWorked, small(0)), 0.0);
  EXPECT_THROW(update_sketch_with_embedding(conn, "p", kWorked, small(0)), engine::ValueError);
}

// After the configured dimension changes, the stored gist no longer lines
// up with the hypervectors: it reads as no sketch and restarts at the new
// size; nothing is written past the stored counters.
TEST_F(SketchStore, DimensionChangeRestartsTheSketch) {
  // Starts with four counters. Neither later size matches the stored one, so both updates return
  // 0.0 and leave a single bundle of the new length.
  update_sketch_with_embedding(conn, "p", kWorked, small(4));
  EXPECT_EQ(load_sketch(conn, "p")->second.size(), 4u);
  EXPECT_EQ(sketch_similarity_for(conn, "p", kWorked, small(8)), 0.0);
  EXPECT_EQ(update_sketch_with_embedding(conn, "p", kWorked, small(8)), 0.0);
  EXPECT_EQ(load_sketch(conn, "p")->second, (std::vector<std::int32_t>(kWorkedHv.begin(), kWorkedHv.end())));
  EXPECT_EQ(update_sketch_with_embedding(conn, "p", kWorked, small(2)), 0.0);
  EXPECT_EQ(load_sketch(conn, "p")->second.size(), 2u);
}

TEST_F(SketchStore, FailedUpdateLeavesTheRowUnchanged) {
  // The row's dim matches small(), so this is not a dimension change that would restart the
  // sketch. Its three bytes fail to unpack instead, and the update must not overwrite them.
  conn.execute("INSERT INTO gist_sketch (project_id, dim, counters) VALUES ('p', 8, x'010203')");
  conn.commit();
  EXPECT_THROW(update_sketch_with_embedding(conn, "p", kWorked, small()), engine::ValueError);
  EXPECT_THROW(sketch_similarity_for(conn, "p", kWorked, small()), engine::ValueError);
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(to_hex(stored_blob(conn, "p")), "010203");

  // A transaction already open on the connection: refused, nothing written.
  conn.execute("INSERT INTO gate_events (decision) VALUES ('novel')");
  EXPECT_THROW(update_sketch_with_embedding(conn, "q", kWorked, small()), OperationalError);
  conn.rollback();
  EXPECT_FALSE(load_sketch(conn, "q").has_value());
}

// Concurrent updaters on separate connections never lose a bundle.
TEST(SketchConcurrency, ConcurrentUpdatesAreAllCounted) {
  testsupport::TempDir dir;
  const std::string path = (dir.path() / "core.db").string();
  {
    Connection c(path);
    apply_v6_schema(c);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Each thread has its own connection, so the updates meet at the database file and not at a
      // shared object.
      Connection c(path, 10.0);
      for (int i = 0; i < 5; ++i) update_sketch_with_embedding(c, "p", kWorked, small());
    });
  }
  for (auto& th : threads) th.join();
  Connection c(path);
  std::vector<std::int32_t> want;
  // Four threads with five updates each make 20 bundles, so each counter must be 20 or -20. Two
  // updates that read the same old row would leave a smaller magnitude.
  for (int x : kWorkedHv) want.push_back(20 * x);
  EXPECT_EQ(load_sketch(c, "p")->second, want);
}
