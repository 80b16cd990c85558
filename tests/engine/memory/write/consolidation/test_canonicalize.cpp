// Supersession keys: relation types, canonical entities through aliases
// and similarity (vectors at cosine 0.85 and 0.8499 after float32 storage
// from golden/gen_consolidation_golden.py), the concurrent first sighting of
// one surface, and the local soft-supersession test.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <thread>

#include "support/test_env.hpp"
#include "engine/memory/base/store/embeddings.hpp"
#include "engine/memory/write/consolidation/canonicalize.hpp"
#include "engine/memory/base/store/schema.hpp"

namespace {

using namespace engine::memory::consolidation;
using engine::memory::llm::EmbedFn;
using Vec = std::vector<double>;

TEST(Canonicalize, RelationTypes) {
  // Case, extra spaces and punctuation are removed before the lookup, and the whole phrase is
  // matched: "is at version" has its own type although it begins with "is at". A phrase without a
  // type comes back normalized. Articles stay in relations, whereas "The CEO" below loses its
  // article.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"is set to", "has_value"},   {"  IS   Set To! ", "has_value"}, {"is a", "has_value"},
      {"is at version", "has_version"}, {"is at", "has_endpoint"},  {"routes to", "has_endpoint"},
      {"lives in", "located_in"},   {"Depends On", "depends on"},   {"The A an", "the a an"},
  };
  for (const auto& [phrase, type] : cases) EXPECT_EQ(type_relation(phrase), type) << phrase;
}

class CanonicalEntities : public ::testing::Test {
 protected:
  void SetUp() override { engine::memory::store::apply_v6_schema(conn); }
  // Records each text it is asked to embed, so a test can prove that no embedding took place. A
  // text missing from the vectors map throws from at(), and the returned function must not outlive
  // the fixture.
  EmbedFn embedder() {
    return EmbedFn{.one = [this](const std::string& text) {
      embedded.push_back(text);
      return vectors.at(text);
    }};
  }
  std::int64_t count(const char* sql) { return conn.scalar(sql)->as_int(); }
  // Declared before the connection, so the directory exists when the database opens and the
  // connection is closed before the directory goes away.
  testsupport::TempDir dir;
  core::Connection conn{(dir.path() / "core.db").string()};
  // The vectors of two components have unit length and "The CEO" lies on the first axis, so the
  // first component of each is its cosine with c1. The two near 0.85 straddle the default
  // threshold.
  std::map<std::string, Vec> vectors{{"The CEO", {1.0, 0.0}},
                                     {"Chief executive", {0.8500000238418579, 0.5267826914787292}},
                                     {"Board chair", {0.8499000072479248, 0.5269439816474915}},
                                     {"Twin", {1.0, 0.0}},
                                     {"Again", {1.0, 0.0}},
                                     {"Wide", {1.0, 0.0, 0.0}}};
  std::vector<std::string> embedded;
};

TEST_F(CanonicalEntities, AliasesSimilarityAndMinting) {
  EXPECT_EQ(canonicalize_entity(conn, "p", "The CEO", embedder()), "c1");
  EXPECT_EQ(count("SELECT uses FROM entity_aliases WHERE surface_norm = 'ceo'"), 1);
  EXPECT_EQ(conn.scalar("SELECT canonical_form FROM canonical_entities WHERE id = 1")->as_text(), "ceo");
  EXPECT_FALSE(conn.in_transaction()) << "committed";

  embedded.clear();
  // "the ceo!" has no vector in the map, so trying to embed it would throw; the normalized surface
  // "ceo" has to match first.
  EXPECT_EQ(canonicalize_entity(conn, "p", "the ceo!", embedder()), "c1");
  EXPECT_TRUE(embedded.empty()) << "an alias hit embeds nothing";
  EXPECT_EQ(count("SELECT uses FROM entity_aliases WHERE surface_norm = 'ceo'"), 2);

  EXPECT_EQ(canonicalize_entity(conn, "p", "Chief executive", embedder()), "c1") << "cosine 0.85 joins";
  EXPECT_EQ(canonicalize_entity(conn, "p", "Board chair", embedder()), "c2") << "cosine 0.8499 mints";
  EXPECT_EQ(canonicalize_entity(conn, "p", "Wide", embedder()), "c3") << "another length: cosine 0.0";
  // A cosine cannot exceed 1, so this threshold forces a second entity with the same vector as c1,
  // which the tie in the next step needs.
  EXPECT_EQ(canonicalize_entity(conn, "p", "Twin", embedder(), 1.5), "c4") << "above any similarity: minted";
  EXPECT_EQ(canonicalize_entity(conn, "p", "Again", embedder()), "c1") << "equal best (c1, c4): the lower id";
  // Aliases are looked up per project, but the ids run on across projects, hence c5 and not c1.
  EXPECT_EQ(canonicalize_entity(conn, "q", "The CEO", embedder()), "c5") << "per project";
  // Six surfaces in "p" and one in "q"; the repeated "the ceo!" only raised a use count.
  EXPECT_EQ(count("SELECT count(*) FROM entity_aliases"), 7);
}

TEST_F(CanonicalEntities, ConcurrentFirstSightingsShareOneKey) {
  constexpr int kThreads = 16;
  // Sized before the threads start, so each writes its own element and no lock is needed.
  std::vector<std::string> keys(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      core::Connection own((dir.path() / "core.db").string(), 30.0);
      Vec axis(kThreads, 0.0);
      axis[static_cast<std::size_t>(i)] = 1.0;  // every writer would mint its own entity
      keys[static_cast<std::size_t>(i)] =
          canonicalize_entity(own, "p", "Payment Service", EmbedFn{.one = [axis](const std::string&) { return axis; }});
    });
  }
  for (auto& t : threads) t.join();
  // Threads that lose the race must return the stored alias's entity, not one they minted
  // themselves.
  const std::string alias = "c" + std::to_string(count("SELECT canonical_id FROM entity_aliases"));
  for (const std::string& key : keys) EXPECT_EQ(key, alias);
}

TEST(Canonicalize, SoftSupersessionTest) {
  namespace store = engine::memory::store;
  const std::string stored = store::pack_embedding(Vec{1.0, 0.0});
  EXPECT_TRUE(is_real_contradiction(stored, Vec{1.0, 0.0}));
  // The second component keeps the vector at unit length, so the first is the cosine. The default
  // limit of 0.45 is inclusive, and 0.4499 falls below it.
  EXPECT_TRUE(is_real_contradiction(stored, Vec{0.45, std::sqrt(1 - 0.45 * 0.45)}));
  EXPECT_FALSE(is_real_contradiction(stored, Vec{0.4499, std::sqrt(1 - 0.4499 * 0.4499)}));
  EXPECT_TRUE(is_real_contradiction("\x01\x02\x03", Vec{0.0, 1.0})) << "an unreadable blob counts as real";
  // A cosine of 0.5 would pass the default limit but not the explicit 0.6.
  EXPECT_FALSE(is_real_contradiction(stored, Vec{0.5, 0.8660254}, 0.6));
}

}  // namespace
