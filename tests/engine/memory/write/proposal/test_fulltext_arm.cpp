// The full-text arm: match expressions that user text cannot break, the
// document-frequency pruning rule, and the row arms' filters and failures.
#include <gtest/gtest.h>

#include "engine/errors.hpp"
#include "engine/memory/write/proposal/fulltext_arm.hpp"
#include "engine/memory/write/proposal/proposal_fixture.hpp"

namespace {

using namespace engine::memory;
using namespace engine::memory::proposal;
using proposal_fixture::Store;

// Keeps the row order and joins kind, id and text, so a single comparison checks which rows came
// back and in what order.
std::vector<std::string> ids_of(const std::vector<store::Routable>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.kind + ":" + std::to_string(r.id) + ":" + r.text);
  return out;
}

// User text is cut into ASCII letter and digit runs, lowercased and joined with OR. Lowercase
// matters: the full-text syntax reads NOT, NEAR and OR as operators only in capitals, so here they
// become ordinary words.
TEST(FullTextArm, MatchExpressionsFromUserText) {
  std::string forty;
  for (int i = 1; i <= 40; ++i) forty += "w" + std::to_string(i) + " ";
  std::string thirty;
  for (int i = 1; i <= 30; ++i) thirty += (i > 1 ? " OR w" : "w") + std::to_string(i);
  struct Case {
    std::string query;
    std::string expected;
  };
  // An underscore splits a word, repeats stay, and text without any token gives an empty
  // expression. The last case has forty words, of which only the first thirty are used.
  const std::vector<Case> cases = {
      {"Is port* >= 8080 AND -x?", "is OR port OR 8080 OR and OR x"},
      {"max_retries", "max OR retries"},
      {"?!- \"' ()*:^", ""},
      {"", ""},
      {"NOT near NEAR(a b) OR or", "not OR near OR near OR a OR b OR or OR or"},
      {"Été v2.1 \xE2\x84\xAA", "t OR v2 OR 1 OR k"},  // é stays non-ASCII; the Kelvin sign lowers to k
      {"port port", "port OR port"},
      {forty, thirty},
  };
  for (const auto& c : cases) EXPECT_EQ(_fts_match_query(c.query), c.expected) << c.query;
  // The second argument caps the number of tokens, counted from the start of the query.
  EXPECT_EQ(_fts_match_query("a b c", 2), "a OR b");
}

// A plain table under the vocabulary's name holds chosen frequencies.
struct Frequencies {
  core::Connection conn{":memory:"};
  // Only the term and doc columns are created, which is enough for the pruning code to read its
  // counts.
  explicit Frequencies(const std::vector<std::pair<std::string, std::int64_t>>& df) {
    conn.execute("CREATE TABLE facts_fts_vocab (term TEXT, doc INTEGER)");
    for (const auto& [term, doc] : df) conn.execute("INSERT INTO facts_fts_vocab VALUES (?, ?)", {term, doc});
  }
};

// Tokens are taken from rarest to most common while the sum of their document counts stays within
// the budget, then written back in query order. The min_keep rarest ones stay even when they
// exceed it.
TEST(FullTextArm, PruningKeepsTheRarestWithinTheBudget) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::int64_t>> df;
    std::string query;
    std::string expected;
    std::int64_t min_keep = 1;
  };
  // The default budget is 4096. In the first case 10 + 100 + 2000 = 2110 fits and adding 3000
  // makes 5110, so t3 is dropped. Two times 2048 is exactly 4096 and still fits. A token missing
  // from the table counts as 0, so zz and qq are taken before big, whose 9000 no longer fits.
  const std::vector<Case> cases = {
      {"budget walk", {{"t1", 10}, {"t2", 100}, {"t3", 3000}, {"t4", 2000}}, "t1 t2 t3 t4", "t1 OR t2 OR t4"},
      {"rarest kept over budget", {{"a", 5000}, {"b", 6000}}, "b a", "a"},
      {"nothing kept with min_keep 0", {{"a", 5000}, {"b", 6000}}, "b a", "", 0},
      {"two rarest forced", {{"a", 5000}, {"b", 6000}}, "b a", "b OR a", 2},
      {"equal frequency, query order", {{"x", 3000}, {"y", 3000}}, "y x", "y"},
      {"absent tokens cost nothing", {{"big", 4096}}, "big zz qq", "big OR zz OR qq"},
      {"absent tokens come first", {{"big", 9000}}, "big zz qq", "zz OR qq"},
      {"repeats counted each time", {{"t", 3000}}, "t t", "t"},
      {"exactly at the budget", {{"a", 2048}, {"b", 2048}}, "a b", "a OR b"},
  };
  for (const auto& c : cases) {
    Frequencies f(c.df);
    LocalRuntimeConfig cfg;
    cfg.propose_fts_min_keep = c.min_keep;
    EXPECT_EQ(_fts_match_for(f.conn, FtsVocab::facts, c.query, &cfg), c.expected) << c.name;
    // With pruning switched off, or with no config at all, the expression must equal the plain
    // one.
    cfg.propose_fts_df_prune = false;
    EXPECT_EQ(_fts_match_for(f.conn, FtsVocab::facts, c.query, &cfg), _fts_match_query(c.query)) << c.name;
    EXPECT_EQ(_fts_match_for(f.conn, FtsVocab::facts, c.query, nullptr), _fts_match_query(c.query)) << c.name;
  }
  // Without the vocabulary table: unpruned.
  Frequencies none({});
  // The assertions vocabulary was never created in this database either, so both lookups take the
  // path without a table.
  none.conn.execute("DROP TABLE facts_fts_vocab");
  LocalRuntimeConfig cfg;
  EXPECT_EQ(_fts_match_for(none.conn, FtsVocab::facts, "a b", &cfg), "a OR b");
  EXPECT_EQ(_fts_match_for(none.conn, FtsVocab::assertions, "a b", &cfg), "a OR b");
}

// Each row that must not appear differs from a wanted one in a single respect: its status, its
// project or its words.
TEST(FullTextArm, RowArmsFindOnlyTheProjectsActiveItemsBestFirst) {
  Store s;
  const std::vector<double> v = {1.0, 0.0};
  s.fact("The API port is 8443.", v);
  s.fact("The port of the cache is 6379 and the port of the queue is 5672; port port", v);
  s.fact("The API port was 8080.", v, "p", "superseded");
  s.fact("The API port is 9000.", v, "p", "quarantined");
  s.fact("The API port is 7000.", v, "q");
  s.fact("Nothing relevant here.", v);
  s.assertion("api port", "8443", v);
  s.assertion("api port", "8080", v, "p", "superseded");
  s.assertion("api port", "1234", v, "q");
  s.conn.commit();
  LocalRuntimeConfig cfg;
  // Facts 1 and 2 share words with the query. Fact 1 comes first, being short and the only one of
  // the two to hold 8443.
  const auto facts = _fts_fact_routables(s.conn, "p", "Is port* >= 8443 AND -x?", 16, &cfg);
  EXPECT_EQ(ids_of(facts), (std::vector<std::string>{"fact:1:The API port is 8443.",
                                                     "fact:2:The port of the cache is 6379 and the port of the "
                                                     "queue is 5672; port port"}));
  EXPECT_EQ(facts[0].referenced_symbols, std::nullopt);
  // The limit cuts the list to one row although two facts match.
  EXPECT_EQ(ids_of(_fts_fact_routables(s.conn, "p", "port", 1, &cfg)).size(), 1U);
  const auto assertions = _fts_assertion_routables(s.conn, "p", "which API port?", 16, &cfg);
  ASSERT_EQ(assertions.size(), 1U);
  EXPECT_EQ(assertions[0].object, "8443");
  // Text without a token gives an empty match expression, and the arm returns no rows instead of
  // raising.
  EXPECT_TRUE(_fts_fact_routables(s.conn, "p", "?!", 16, &cfg).empty());
}

// A missing table is an expected state and yields an empty arm, while a row that cannot be decoded
// must reach the caller as an error.
TEST(FullTextArm, MissingTablesGiveEmptyArmsOtherErrorsPropagate) {
  core::Connection bare(":memory:");
  LocalRuntimeConfig cfg;
  EXPECT_TRUE(_fts_fact_routables(bare, "p", "port", 16, &cfg).empty());
  EXPECT_TRUE(_fts_assertion_routables(bare, "p", "port", 16, &cfg).empty());
  EXPECT_EQ(bare.scalar("SELECT 41 + 1")->as_int(), 42);  // the connection is still usable

  // A stored embedding that cannot be decoded is not a database error.
  Store s;
  // Three bytes of text stand where a packed vector belongs. The row matches the query, so the arm
  // has to decode it.
  s.fact_blob("broken port", "abc");
  s.conn.commit();
  EXPECT_THROW(_fts_fact_routables(s.conn, "p", "port", 16, &cfg), engine::ValueError);
}

}  // namespace

namespace {

// Frequencies kept between queries always equal a fresh read: after
// committed writes, inside the writer's own open transaction, and after an
// update of the text alone.
TEST(FullTextArm, KeptFrequenciesFollowEveryWriteToTheIndex) {
  Store s;
  LocalRuntimeConfig cfg;
  // A budget of 3 makes a change of one or a few rows visible in the expression.
  cfg.propose_fts_df_budget = 3;
  const std::vector<double> v = {1.0};
  for (int i = 0; i < 3; ++i) s.fact("alpha beta", v);
  s.fact("gamma", v);
  s.conn.commit();
  const std::string q = "alpha gamma beta delta";
  // delta 0, gamma 1, alpha 3 (would spend 4), beta 3.
  EXPECT_EQ(_fts_match_for(s.conn, FtsVocab::facts, q, &cfg), "gamma OR delta");
  // The same question with no write in between must give the same answer.
  EXPECT_EQ(_fts_match_for(s.conn, FtsVocab::facts, q, &cfg), "gamma OR delta");

  // Delta now occurs in three facts. Gamma costs 1, and any other token would bring the sum to 4,
  // so gamma is left alone.
  for (int i = 0; i < 3; ++i) s.fact("delta", v);  // still inside this connection's transaction
  EXPECT_EQ(_fts_match_for(s.conn, FtsVocab::facts, q, &cfg), "gamma");
  s.conn.commit();
  EXPECT_EQ(_fts_match_for(s.conn, FtsVocab::facts, q, &cfg), "gamma");

  // Gamma falls to 0 and beta rises to 4. Alpha and delta both cost 3, and alpha wins the tie
  // because it comes first in the query.
  s.conn.execute("UPDATE facts SET text = 'beta' WHERE text = 'gamma'");  // the text alone
  s.conn.commit();
  EXPECT_EQ(_fts_match_for(s.conn, FtsVocab::facts, q, &cfg), "alpha OR gamma");

  // The deletion goes through a second connection, so frequencies kept for the first one must also
  // notice writes it did not make. Alpha drops to 0 and beta to 1, while delta at 3 would bring
  // the sum to 4.
  core::Connection other((s.dir.path() / "core.db").string());  // another writer
  other.execute("DELETE FROM facts WHERE text = 'alpha beta'");
  other.commit();
  EXPECT_EQ(_fts_match_for(s.conn, FtsVocab::facts, q, &cfg), "alpha OR gamma OR beta");
}

}  // namespace
