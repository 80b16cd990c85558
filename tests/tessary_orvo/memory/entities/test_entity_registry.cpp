#include <gtest/gtest.h>

#include <cmath>

#include "../fact_ledger/ledger_fixture.hpp"
#include "support/log_capture.hpp"
#include "tessary_orvo/memory/entities/entity_registry.hpp"

namespace {

using fact_ledger_test::Fact;
namespace reg = tessary_orvo::memory::entities::entity_registry;

// A project's vocabulary comes from the other sessions' verified and active
// rows; each test writes an earlier session "old" and the session "new".
class EntityRegistry : public fact_ledger_test::LedgerTest {
 protected:
  std::int64_t row(const std::string& session, const std::string& entity, const std::string& project = "p",
                   const std::string& state = "active") {
    return fact(Fact{.session = session, .row_state = state, .entity = entity, .project = project});
  }
  std::string entity_of(std::int64_t id) { return col(id, "entity")->as_text(); }
  std::vector<std::vector<std::string>> aliases() {
    std::vector<std::vector<std::string>> out;
    for (const auto& r : db().query("SELECT project_id, alias, canonical, kind FROM fl_entity_aliases ORDER BY 1,2,3"))
      out.push_back({r[0].as_text(), r[1].as_text(), r[2].as_text(), r[3].as_text()});
    return out;
  }
};

TEST(EntityRegistryText, TokensAndNormalForm) {
  using Set = std::set<std::string>;
  const struct {
    const char* text;
    Set tokens;
  } cases[] = {
      {"The train fares!", {"train", "fare"}},
      {"train fare", {"train", "fare"}},
      {"glass", {"gla"}},
      {"users", {"user"}},
      {"user", {}},
      {"John's car", {"john", "car", ""}},
      {"the her", {}},
      {"sss", {""}},
      {"\xC3\x89""cole trips", {"\xC3\xA9""cole", "trip"}},
  };
  for (const auto& c : cases) EXPECT_EQ(reg::_toks(c.text), c.tokens) << c.text;
  EXPECT_EQ(reg::_norm(" Train   Fare "), "train fare");
  EXPECT_EQ(reg::_norm(std::nullopt), "");
}

TEST(EntityRegistryText, LexicalLadderWithoutEmbeddings) {
  const struct {
    const char* cand;
    std::vector<std::string> vocab;
    std::optional<std::string> match;
  } cases[] = {
      {"the train fares!", {"train fare"}, "train fare"},
      // A name inside a longer one names another thing.
      {"train", {"train fare"}, std::nullopt},
      {"train fare", {"train fare home"}, std::nullopt},
      {"pizza", {"pizza oven"}, std::nullopt},
      {"parking ticket", {"parking"}, std::nullopt},
      {"coffee", {"coffee beans"}, std::nullopt},
      {"hotel", {"hotel from airport by train"}, std::nullopt},
      {"The Pizzas", {"pizza oven", "pizza"}, "pizza"},
      {"coffee beans", {"green tea"}, std::nullopt},                        // no shared token, no nesting
      {"the", {"train fare"}, std::nullopt},                                // no token at all
      {"fare train", {"trains fare", "train fare"}, "train fare"},          // same set: earlier in sorted vocabulary
      {"bikes", {"bike helmet", "bike"}, "bike"},                           // equal set beats an earlier nested one
  };
  for (const auto& c : cases) {
    auto vocab = c.vocab;
    std::sort(vocab.begin(), vocab.end());
    const auto inv = reg::_build_token_index(vocab);
    EXPECT_EQ(reg::_match(c.cand, vocab, &inv), c.match) << c.cand;
  }
}

TEST_F(EntityRegistry, FirstSessionRegistersEverythingAndCommits) {
  row("new", "Train Fare");
  row("new", "hotel");
  EXPECT_EQ(reg::grow_registry(db(), "new"), 0);
  EXPECT_FALSE(db().in_transaction());
  EXPECT_TRUE(aliases().empty());
}

TEST_F(EntityRegistry, FoldsRewriteTheSessionsRowsAndKeepTheFirstSurface) {
  row("old", "train fare");
  row("old", "hotel from airport by train");
  const auto fares = row("new", "The train fares!");
  const auto fares_candidate = row("new", "the train fares!", "p", "candidate");  // rewritten although not read
  const auto train = row("new", "train");
  const auto hotel = row("new", "hotel");
  const auto spaced = row("new", " Train   Fare ");
  const auto ecole = row("new", "\xC3\x89""cole Trips");
  row("old2", "\xC3\xA9""cole trip");
  const auto other_project = row("new-b", "The train fares!", "q");
  db().execute("UPDATE fl_fact_events SET entity_raw='kept raw' WHERE event_id=?", {train});

  // "the train fares!" and "école trips" fold; " Train   Fare " is already
  // in the vocabulary; "hotel" and "train" (another thing than a train
  // fare) stand alone.
  EXPECT_EQ(reg::grow_registry(db(), "new"), 2);
  EXPECT_EQ(entity_of(fares), "train fare");
  EXPECT_EQ(col(fares, "entity_raw")->as_text(), "The train fares!");
  EXPECT_EQ(entity_of(fares_candidate), "train fare");
  EXPECT_EQ(entity_of(train), "train");
  EXPECT_EQ(entity_of(hotel), "hotel");
  EXPECT_EQ(entity_of(spaced), " Train   Fare ");
  // lower() of SQL folds ASCII only: the alias is written, the row is not.
  EXPECT_EQ(entity_of(ecole), "\xC3\x89""cole Trips");
  EXPECT_EQ(entity_of(other_project), "The train fares!");
  EXPECT_EQ(aliases(), (std::vector<std::vector<std::string>>{
                           {"p", "the train fares!", "train fare", "registry"},
                           {"p", "\xC3\xA9""cole trips", "\xC3\xA9""cole trip", "registry"},
                       }));
  EXPECT_FALSE(db().in_transaction());
}

TEST_F(EntityRegistry, AliasCanonicalsJoinTheVocabularyAndProjectsStayApart) {
  db().execute("INSERT INTO fl_entity_aliases(project_id, alias, canonical, kind) VALUES ('p','mom','mother','x')");
  row("old", "coffee beans", "q");
  const auto mother = row("new", "Mothers");
  const auto beans = row("new", "beans");
  EXPECT_EQ(reg::grow_registry(db(), "new"), 1);
  EXPECT_EQ(entity_of(mother), "mother");
  EXPECT_EQ(entity_of(beans), "beans");
}

TEST_F(EntityRegistry, SessionWithoutSessionRowBelongsToDefault) {
  row("old", "train fare", "default");
  db().execute("DELETE FROM fl_sessions WHERE session_id='old'");
  fact(Fact{.session = "ghost", .entity = "train fares", .project = "default"});
  db().execute("DELETE FROM fl_sessions WHERE session_id='ghost'");
  EXPECT_EQ(reg::grow_registry(db(), "ghost"), 1);
  EXPECT_EQ(aliases(), (std::vector<std::vector<std::string>>{{"default", "train fares", "train fare", "registry"}}));
}

// Vectors whose cosine with "probe" is exactly 0.75, just below it, or 0.
TEST_F(EntityRegistry, EmbeddingFoldsAtTheThresholdOnly) {
  const std::vector<double> probe{1, 0, 0, 0, 0}, at{3, 2, 1, 1, 1}, below{2.99999, 2, 1, 1, 1};
  ASSERT_EQ(reg::_cos(&probe, &at), 0.75);
  ASSERT_LT(reg::_cos(&probe, &below), 0.75);
  const struct {
    const char* name;
    std::vector<double> canon;
    bool throws;
    std::int64_t folds;
  } cases[] = {{"at", at, false, 1}, {"below", below, false, 0}, {"throwing", at, true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db().execute("DELETE FROM fl_fact_events");
    db().execute("DELETE FROM fl_entity_aliases");
    row("old", "espresso");
    const auto id = row("new", "cafe");
    const reg::RegistryEmbedFn embed = [&](const std::string& t) -> std::optional<std::vector<double>> {
      if (t == "cafe") {
        if (c.throws) throw std::runtime_error("model down");
        return probe;
      }
      return c.canon;
    };
    testsupport::LogCapture log("entity_registry");
    EXPECT_EQ(reg::grow_registry(db(), "new", embed), c.folds);
    EXPECT_EQ(entity_of(id), c.folds ? "espresso" : "cafe");
    EXPECT_EQ(log.count("entity embed match skipped: model down"), c.throws ? 1 : 0);
  }
}

TEST_F(EntityRegistry, FailedCanonicalEmbeddingIsLoggedAndSkipped) {
  row("old", "espresso");
  row("old", "latte");
  const auto id = row("new", "cafe");
  const reg::RegistryEmbedFn embed = [](const std::string& t) -> std::optional<std::vector<double>> {
    if (t == "espresso") throw std::runtime_error("boom");
    return std::vector<double>{1.0, 0.0};
  };
  testsupport::LogCapture log("entity_registry");
  EXPECT_EQ(reg::grow_registry(db(), "new", embed), 1);
  EXPECT_EQ(entity_of(id), "latte");
  EXPECT_EQ(log.count("canonical embed failed for 'espresso': boom"), 1);
}

TEST(EntityRegistryText, WithoutEmbeddingFunctionNoEmbeddingPassRuns) {
  std::vector<std::string> vocab{"espresso"};
  reg::VectorMap vecs;
  vecs.set("espresso", {1.0});
  EXPECT_EQ(reg::_match("cafe", vocab, nullptr, &vecs, nullptr), std::nullopt);
  EXPECT_EQ(reg::_cos(nullptr, nullptr), 0.0);
  const std::vector<double> zero{0.0, 0.0}, one{1.0, 0.0}, three{1.0, 0.0, 0.0};
  EXPECT_EQ(reg::_cos(&zero, &one), 0.0);
  EXPECT_EQ(reg::_cos(&one, &three), 0.0);
}

}  // namespace
