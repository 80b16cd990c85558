/*
 * Checks two in-place repairs of the fact ledger: one replaces a pronoun entity with words from
 * the quote, the other moves a row between habitual and episodic by the wording of its quote. Each
 * table row gives a column's text before and after, and one shared check writes the rows, runs the
 * repair twice and compares. Both repairs must commit their own work and find nothing left to
 * change the second time.
 */
#include <gtest/gtest.h>

#include <functional>

#include "../fact_ledger/ledger_fixture.hpp"
#include "engine/memory/facts/certification/extraction_repair.hpp"

namespace {

using fact_ledger_test::Fact;
namespace cert = engine::memory::certification;

struct RepairCase {
  const char* before;  // the entity or the aspect
  const char* quote;
  const char* after;
};

class EntityAspectRepairs : public fact_ledger_test::LedgerTest {
 protected:
  // Writes one active row per case (plus one inactive row that must stay as
  // it is), runs the repair and checks its count and every row's column.
  template <std::size_t N>
  void check(const RepairCase (&cases)[N], const std::string& column,
             const std::function<std::int64_t(core::Connection&)>& repair) {
    const auto row = [&](const char* before, const char* quote, const char* state) {
      Fact f{.row_state = state, .quote = quote};
      (column == "entity" ? f.entity : f.aspect) = before;
      return fact(f);
    };
    std::vector<std::int64_t> ids;
    int expected_changes = 0;
    for (const auto& c : cases) {
      ids.push_back(row(c.before, c.quote, "active"));
      // The expected count comes from the table itself, so rows whose text stays the same must not
      // be counted by the repair.
      if (std::string(c.after) != c.before) ++expected_changes;
    }
    // Reuses the first case, which an active row would have changed, so only the row state can
    // protect it.
    const auto inactive = row(cases[0].before, cases[0].quote, "superseded");
    EXPECT_EQ(repair(db()), expected_changes);
    EXPECT_FALSE(db().in_transaction());
    for (std::size_t i = 0; i < N; ++i) EXPECT_EQ(col(ids[i], column)->as_text(), cases[i].after) << cases[i].quote;
    EXPECT_EQ(col(inactive, column)->as_text(), cases[0].before);
    EXPECT_EQ(repair(db()), 0);
  }
};

TEST_F(EntityAspectRepairs, PronounEntitiesTakeTheirQuotesFirstTwoContentTokens) {
  // Matching ignores case and outer blanks (" My ", "USER"). An accented letter ends a token,
  // hence "caf". The rows for "him", "she" and "you" have usable tokens in their quotes yet stay,
  // so those words are not replaced.
  const RepairCase cases[] = {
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
  check(cases, "entity", cert::repair_entity_surfaces);
  // Row 1 is the first case; its old pronoun is not saved in entity_raw.
  EXPECT_EQ(col(1, "entity_raw")->opt_text(), std::nullopt);
}

TEST_F(EntityAspectRepairs, AspectsFollowCuesAndDates) {
  // Dates are matched by form alone: "1/2 cup" and "may 3 times" count as dates. A date turns only
  // habitual into episodic and leaves static alone, while a cue changes static too. A line break
  // between "a week" and "times" breaks the cue.
  const RepairCase cases[] = {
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
  check(cases, "aspect", cert::repair_aspects);
}

TEST_F(EntityAspectRepairs, EmptyLedgerGivesZeroAndCommits) {
  // Leaves a transaction open, so the repair has to commit even when it changes no row.
  session("pending");
  EXPECT_TRUE(db().in_transaction());
  EXPECT_EQ(cert::repair_entity_surfaces(db()), 0);
  EXPECT_FALSE(db().in_transaction());
  EXPECT_EQ(cert::repair_aspects(db()), 0);
}

}  // namespace
