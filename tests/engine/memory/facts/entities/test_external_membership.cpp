/*
 * Registers category and member pairs from named, versioned lexicons and reads them back as a
 * category's members or as the evidence for one pair. The tests write through `add` and compare
 * either raw table rows or the results of the two lookups. They also cover the semantic type that
 * a registration may carry into a second table, and refusals, which leave no membership row and no
 * open transaction.
 */
#include <gtest/gtest.h>

#include "../fact_ledger/ledger_fixture.hpp"
#include "engine/errors.hpp"
#include "engine/memory/facts/entities/external_membership.hpp"

namespace {

namespace em = engine::memory::entities::external_membership;
using Values = std::vector<std::vector<core::Value>>;

class ExternalMembership : public fact_ledger_test::LedgerTest {
 protected:
  // Whole rows are returned, so a SELECT * compared with them also pins the order of the table's
  // columns.
  Values rows(const std::string& sql) {
    Values out;
    for (const auto& r : db().query(sql)) out.push_back(r.values());
    return out;
  }
  // The lexicon comes last here because most calls share "lex"; the registering function takes it
  // first.
  void add(const char* version, const char* ref, const char* category, const char* member,
           std::optional<std::string_view> type = std::nullopt, const char* lexicon = "lex") {
    em::register_external_membership(db(), lexicon, version, ref, category, member, type);
  }
};

TEST_F(ExternalMembership, EdgesAreNormalisedVersionedAndResolvedExactly) {
  // Version and reference are just trimmed, while category and member are also lower-cased and
  // have their inner runs of blanks reduced to one space.
  add(" 1 ", " r1 ", "Hobby Supplies", " Model   Kits ", "person");
  EXPECT_FALSE(db().in_transaction());
  EXPECT_EQ(rows("SELECT * FROM fl_external_memberships"),
            (Values{{"lex", "1", "r1", "hobby supplies", "model kits", "person"}}));
  EXPECT_EQ(rows("SELECT * FROM fl_entity_semantic_types"),
            (Values{{"default", "model kits", "person", "external", 1.0}}));
  // The category asked for is normalised in the same way but must then match as a whole, so
  // "hobby" finds nothing.
  EXPECT_EQ(em::resolve_external_members(db(), " HOBBY supplies"), std::vector<std::string>{"model kits"});
  EXPECT_TRUE(em::resolve_external_members(db(), "hobby").empty());
  EXPECT_TRUE(em::resolve_external_members(db(), "unknown category").empty());

  add("1", "r2", "hobby supplies", "model kits");  // again, without a type
  add("2", "r3", "hobby supplies", "model kits");
  // Lexicon, version, category and member identify an edge. Registering it again replaces the
  // reference r1 by r2 and clears the type, while version 2 becomes a second row.
  EXPECT_EQ(rows("SELECT version, source_ref, semantic_type FROM fl_external_memberships ORDER BY version"),
            (Values{{"1", "r2", nullptr}, {"2", "r3", nullptr}}));
  // The type recorded for the member outlives the edge that brought it.
  EXPECT_EQ(rows("SELECT count(*) FROM fl_entity_semantic_types"), (Values{{1}}));
  // Two versions hold this edge, yet the member is listed once.
  EXPECT_EQ(em::resolve_external_members(db(), "hobby supplies"), std::vector<std::string>{"model kits"});

  for (const char* m : {"zebra", "apple", "Mango"}) add("1", "r", "fruit", m);
  EXPECT_EQ(em::resolve_external_members(db(), "fruit"), (std::vector<std::string>{"apple", "mango", "zebra"}));
}

TEST_F(ExternalMembership, EvidenceInPlainTextOrder) {
  // Versions are text, so "10" sorts before "9"; the lexicon comes first in the order, which puts
  // "alpha" ahead of "lex".
  add("9", "r9", "fruit", "apple");
  add("10", "r10", "fruit", "apple");
  add("1", "other", "fruit", "apple", std::nullopt, "alpha");
  EXPECT_EQ(em::membership_evidence(db(), "Fruit", " apple "),
            (std::vector<em::MembershipEvidence>{{"alpha", "1", "other"}, {"lex", "10", "r10"}, {"lex", "9", "r9"}}));
  EXPECT_TRUE(em::membership_evidence(db(), "fruit", "pear").empty());
}

TEST_F(ExternalMembership, RefusalsWriteNothing) {
  // A reference of blanks counts as missing. The type is not normalised as the category is:
  // "person" was accepted above, but "Person" is refused, and so is "agent", which is not a leaf.
  const struct {
    const char* name;
    std::function<void()> call;
    std::string message;
  } cases[] = {
      {"blank source_ref", [&] { add("1", "   ", "c", "m"); },
       "lexicon_id, version, source_ref, category, and member are required"},
      {"absent member", [&] { em::register_external_membership(db(), "l", "1", "r", "c", std::nullopt); },
       "lexicon_id, version, source_ref, category, and member are required"},
      {"capitalised type", [&] { add("1", "r", "c", "m", "Person"); }, "semantic type is outside the lattice: 'Person'"},
      {"non-leaf type", [&] { add("1", "r", "c", "m", "agent"); }, "semantic type is outside the lattice: 'agent'"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      // Reached when the call returns normally; without it a missing refusal would pass unnoticed.
      ADD_FAILURE() << c.name << ": no error";
    } catch (const engine::ValueError& e) {
      EXPECT_EQ(e.what(), c.message) << c.name;
    }
  }
  EXPECT_EQ(rows("SELECT count(*) FROM fl_external_memberships"), (Values{{0}}));
  EXPECT_FALSE(db().in_transaction());
}

}  // namespace
