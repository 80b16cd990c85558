#include <gtest/gtest.h>

#include "../fact_ledger/ledger_fixture.hpp"
#include "tessary_orvo/memory/certification/extraction_repair.hpp"

namespace {

using fact_ledger_test::Fact;
namespace cert = tessary_orvo::memory::certification;

class EntityAspectRepairs : public fact_ledger_test::LedgerTest {};

TEST_F(EntityAspectRepairs, PronounEntitiesTakeTheirQuotesFirstTwoContentTokens) {
  const struct {
    const char* entity;
    const char* quote;
    const char* expected;
  } cases[] = {
      {"it", "I just bought a peace lily for $20.", "bought peace"},
      {" My ", "my co-worker don't like it", "co-worker don't"},
      {"USER", "Caf\xC3\xA9 visits", "caf visits"},
      {"i", "I went to the gym", "went gym"},
      {"they", "They bought three lamps.", "they bought"},
      {"me", "Ok", "me"},                         // no token of three letters
      {"it", "it is the one I had", "one"},       // only one token left
      {"them", "I have been at the", "them"},     // every token a stop word
      {"him", "He bought a lamp", "him"},
      {"she", "She bought a lamp", "she"},
      {"you", "You bought a lamp", "you"},
      {"", "bought a lamp", ""},
      {"lamp", "I bought a lamp", "lamp"},
  };
  std::vector<std::int64_t> ids;
  int expected_changes = 0;
  for (const auto& c : cases) {
    ids.push_back(fact(Fact{.entity = c.entity, .quote = c.quote}));
    if (std::string(c.expected) != c.entity) ++expected_changes;
  }
  const auto inactive = fact(Fact{.row_state = "verified", .entity = "it", .quote = "bought a lamp"});
  EXPECT_EQ(cert::repair_entity_surfaces(db()), expected_changes);
  EXPECT_FALSE(db().in_transaction());
  for (std::size_t i = 0; i < ids.size(); ++i)
    EXPECT_EQ(col(ids[i], "entity")->as_text(), cases[i].expected) << cases[i].quote;
  EXPECT_EQ(col(inactive, "entity")->as_text(), "it");
  EXPECT_EQ(col(ids[0], "entity_raw")->opt_text(), std::nullopt);
  EXPECT_EQ(cert::repair_entity_surfaces(db()), 0);
}

TEST_F(EntityAspectRepairs, AspectsFollowCuesAndDates) {
  const struct {
    const char* aspect;
    const char* quote;
    const char* expected;
  } cases[] = {
      {"episodic", "I go to the gym every day.", "habitual"},
      {"static", "I usually take the bus.", "habitual"},
      {"episodic", "Every Day I swim", "habitual"},
      {"episodic", "I swim everyday", "episodic"},
      {"habitual", "On March 5th I skipped the gym.", "episodic"},
      {"habitual", "On 3/5 I skipped the gym.", "episodic"},
      {"episodic", "On 3/5 I skipped the gym.", "episodic"},
      {"static", "On March 5th I skipped the gym.", "static"},
      {"habitual", "add 1/2 cup", "episodic"},
      {"habitual", "we may 3 times", "episodic"},
      {"episodic", "a week I swim 3 times", "habitual"},
      {"episodic", "a week I swim\n3 times", "episodic"},
      {"episodic", "twice, times a day", "habitual"},
      {"habitual", "every week, and on 3/5 too", "habitual"},  // cue and date: the cue decides
      {"habitual", "I swim a lot", "habitual"},
      {"habitual", "", "habitual"},
  };
  std::vector<std::int64_t> ids;
  int expected_changes = 0;
  for (const auto& c : cases) {
    ids.push_back(fact(Fact{.aspect = c.aspect, .quote = c.quote}));
    if (std::string(c.expected) != c.aspect) ++expected_changes;
  }
  const auto inactive = fact(Fact{.aspect = "episodic", .row_state = "superseded", .quote = "every day"});
  EXPECT_EQ(cert::repair_aspects(db()), expected_changes);
  EXPECT_FALSE(db().in_transaction());
  for (std::size_t i = 0; i < ids.size(); ++i)
    EXPECT_EQ(col(ids[i], "aspect")->as_text(), cases[i].expected) << cases[i].quote;
  EXPECT_EQ(col(inactive, "aspect")->as_text(), "episodic");
  EXPECT_EQ(cert::repair_aspects(db()), 0);
}

TEST_F(EntityAspectRepairs, EmptyLedgerGivesZeroAndCommits) {
  session("pending");
  EXPECT_TRUE(db().in_transaction());
  EXPECT_EQ(cert::repair_entity_surfaces(db()), 0);
  EXPECT_FALSE(db().in_transaction());
  EXPECT_EQ(cert::repair_aspects(db()), 0);
}

}  // namespace
