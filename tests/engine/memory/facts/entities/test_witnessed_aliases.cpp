/*
 * Checks how role phrases in user turns, such as "Sarah is my sister.", become aliases for a
 * person. One harvest writes three tables: the alias, the evidence with its quote and turn, and a
 * person type for the name. It joins a transaction that is already open instead of committing it,
 * and a second run over the same turns adds nothing. Separately, alias_groups maps entity names to
 * a stem they share.
 */
#include <gtest/gtest.h>

#include "../fact_ledger/ledger_fixture.hpp"
#include "engine/memory/facts/entities/entity_resolution.hpp"
#include "engine/memory/base/ledger/batch.hpp"

namespace {

using fact_ledger_test::Fact;
namespace er = engine::memory::entities::entity_resolution;
using Rows = std::vector<std::vector<std::string>>;

class WitnessedAliases : public fact_ledger_test::LedgerTest {
 protected:
  // Turns every cell into text so that rows compare with plain string lists. A real gets the six
  // decimals of std::to_string, so 0.95 reads "0.950000" and expected values must be built the
  // same way.
  Rows rows(const std::string& sql) {
    Rows out;
    for (const auto& r : db().query(sql)) {
      std::vector<std::string> cells;
      for (const auto& v : r.values())
        cells.push_back(v.is_null() ? "NULL"
                        : v.type() == core::Value::Type::text ? v.as_text()
                        : v.type() == core::Value::Type::real ? std::to_string(v.as_double())
                                                                   : std::to_string(v.as_int()));
      out.push_back(cells);
    }
    return out;
  }
  Rows aliases() { return rows("SELECT project_id, alias, canonical, kind FROM fl_entity_aliases ORDER BY 1,2,3"); }
};

TEST_F(WitnessedAliases, UserTurnGivesAliasEvidenceAndPersonTypeOnce) {
  session("s1", "p");
  const auto tid = turn("s1", 0, "user", "Sarah is my sister.");
  // Has the same form as the user's sentence but must yield nothing, hence a count of 1 and no row
  // for Tom.
  turn("s1", 1, "assistant", "Tom is my brother.");
  EXPECT_EQ(er::harvest_witnessed_aliases(db(), "s1"), 1);
  EXPECT_FALSE(db().in_transaction());
  EXPECT_EQ(aliases(), (Rows{{"p", "sister", "sarah", "witnessed-role"}}));
  EXPECT_EQ(rows("SELECT alias, canonical, session_id, turn_id, quote, method FROM er_alias_evidence"),
            (Rows{{"sister", "sarah", "s1", std::to_string(tid), "Sarah is my sister", "copula-name-first"}}));
  EXPECT_EQ(rows("SELECT project_id, entity, semantic_type, source, confidence FROM fl_entity_semantic_types"),
            (Rows{{"p", "sarah", "person", "graph", std::to_string(0.95)}}));
  EXPECT_EQ(er::harvest_witnessed_aliases(db(), "s1"), 0);
  EXPECT_EQ(er::harvest_witnessed_aliases(db(), ""), 0);  // empty id scans every session
}

TEST_F(WitnessedAliases, PatternTable) {
  // The role runs on to the punctuation mark, so "and she likes cats" becomes part of it. Of four
  // capitalised name words the last three are kept, and "the" is dropped from the alias but stays
  // in the quote. A capital "My", a role equal to the name, a line break after the role or a run
  // of 52 letters gives no row.
  const struct {
    const char* text;
    Rows expected;  // (alias, canonical, quote, method)
  } cases[] = {
      {"my sister is Sarah.", {{"sister", "sarah", "my sister is Sarah", "copula-role-first"}}},
      {"My sister is Sarah.", {}},
      {"Dr. Patel, my dentist, said hi.", {{"dentist", "dr. patel", "Dr. Patel, my dentist", "appositive"}}},
      {"Tom, who is my best friend!", {{"best friend", "tom", "Tom, who is my best friend", "appositive"}}},
      {"Sarah is my sister and she likes cats.",
       {{"sister and she likes cats", "sarah", "Sarah is my sister and she likes cats", "copula-name-first"}}},
      {"Anna Maria Luisa Rossi, my aunt",
       {{"aunt", "maria luisa rossi", "Maria Luisa Rossi, my aunt", "appositive"}}},
      {"Sarah is my Sarah.", {}},
      {"Sarah is my sister\nand more", {}},
      {"Sarah is my the neighbour.", {{"neighbour", "sarah", "Sarah is my the neighbour", "copula-name-first"}}},
      {"Sarah is my abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz end.", {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Evidence from earlier cases stays in the table, so each case needs its own session to filter
    // by.
    const std::string sid = "c" + std::to_string(n++);
    turn(sid, 0, "user", c.text);
    er::harvest_witnessed_aliases(db(), sid);
    EXPECT_EQ(rows("SELECT alias, canonical, quote, method FROM er_alias_evidence WHERE session_id='" + sid + "'"),
              c.expected)
        << c.text;
  }
}

// The resolution tables are made inside the batch's transaction, not by a
// script that would commit the batch half-way.
TEST_F(WitnessedAliases, UnderABatchNothingCommitsUntilTheBatch) {
  turn("s1", 0, "user", "Sarah is my sister.");
  db().commit();
  {
    engine::memory::ledger::BatchScope batch(db());
    // Written ahead of the harvest, so a commit inside the harvest would keep this row and the
    // count after the scope would be 1. The scope ends without a commit, which discards everything
    // written in it.
    session("written-before", "p");
    EXPECT_EQ(er::harvest_witnessed_aliases(db()), 1);
    EXPECT_TRUE(db().in_transaction());
  }
  EXPECT_TRUE(aliases().empty());
  EXPECT_EQ(db().scalar("SELECT count(*) FROM fl_sessions WHERE session_id='written-before'")->as_int(), 0);
}

TEST_F(WitnessedAliases, TurnWithoutSessionRowFilesUnderDefault) {
  turn("lost", 0, "user", "Sarah is my sister.");
  db().execute("DELETE FROM fl_sessions WHERE session_id='lost'");
  EXPECT_EQ(er::harvest_witnessed_aliases(db()), 1);
  EXPECT_EQ(aliases(), (Rows{{"default", "sister", "sarah", "witnessed-role"}}));
}

TEST_F(WitnessedAliases, AliasGroupsShareTheLongestStemWithinOneEventType) {
  const auto add = [&](const std::string& entity, const std::string& type) {
    fact(Fact{.event_type = type, .entity = entity});
  };
  add("iced coffee", "purchase");
  add("coffee beans", "purchase");
  // Shares "coffee" with the two names above and "espresso" with the one below; the longer stem
  // wins, 8 letters against 6.
  add("espresso coffee", "purchase");
  add("espresso machine", "purchase");
  // The only payment, so "coffee" is not shared within its event type and the name gets no entry.
  // Tea gets none either, as it shares no word.
  add("coffee shop", "payment");
  add("tea", "purchase");
  Fact hidden{.event_type = "purchase", .row_state = "candidate", .entity = "coffee mug"};
  fact(hidden);
  const std::map<std::string, std::string> expected = {{"iced coffee", "coffee"},
                                                       {"coffee beans", "coffee"},
                                                       {"espresso coffee", "espresso"},
                                                       {"espresso machine", "espresso"}};
  EXPECT_EQ(er::alias_groups(db()), expected);
  EXPECT_EQ(er::alias_groups(db(), 2), expected);
}

}  // namespace
