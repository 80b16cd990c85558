/*
 * Runs the entity operations in a separate probe process against one small ledger file and
 * compares each answer with a fixed expectation. The fixture writes and commits the facts, the
 * probe then works through the calls in order on the same file, and the fixture's own connection
 * finally reads back what was stored. Later answers build on the writes of earlier calls.
 */
#include <gtest/gtest.h>

#include "../fact_ledger/ledger_fixture.hpp"
#include "support/engine_probe.hpp"

namespace {

using fact_ledger_test::Fact;
using Json = nlohmann::ordered_json;

// The entity operations as another process sees them, on one small ledger:
// sessions "old" and "new" of project p, and three colliding coffee rows.
class EntitiesProbe : public fact_ledger_test::LedgerTest {};

TEST_F(EntitiesProbe, EveryEntityOperationThroughTheProbe) {
  session("old", "p", "2024-03-01");
  session("new", "p", "2024-03-05");
  fact(Fact{.session = "old", .entity = "train fare", .project = "p"});
  // Shares its tokens with the older "train fare", so grow_registry folds this one row and returns
  // 1.
  const auto fares = fact(Fact{.session = "new", .entity = "The train fares!", .project = "p"});
  const Fact coffee{.session = "new", .event_type = "purchase", .entity = "coffee", .predicate = "bought",
                    .value_num = 4.0, .unit = "$", .t_valid = "2024-03-05", .quote = "a coffee", .project = "p"};
  // Three identical facts collide on one signature. They are written in this order, and both
  // proposals below keep c1 and drop a later row.
  const auto c1 = fact(coffee), c2 = fact(coffee), c3 = fact(coffee);
  // A pronoun as entity and an aspect that does not suit the quote give the two repair steps at
  // the end one row each to fix.
  const auto pronoun = fact(Fact{.session = "new", .aspect = "habitual", .entity = "it",
                                 .quote = "On 3/5 I just bought a peace lily for $20.", .project = "p"});
  turn("new", 0, "user", "Sarah is my sister.");
  // The probe opens the file through its own connection, so rows left uncommitted here would be
  // invisible to it.
  db().commit();
  // The golden signature for a purchase of coffee, bought on 2024-03-05 for 4.0 $.
  const Json cluster = "58361bb62b6f9a2e136db72f";
  const Json proposal12{{"keep", c1}, {"drop", c2}, {"witness", "stems:coffee"}, {"method", "collision_hash"},
                        {"cluster_id", cluster}};
  const Json proposal13{{"keep", c1}, {"drop", c3}, {"witness", "stems:coffee"}, {"method", "collision_hash"},
                        {"cluster_id", cluster}};

  // The order matters. The first cluster pass stamps all six facts, the second finds nothing left,
  // and the proposals carry the ids it stored. Impact and sensitivity are asked before
  // apply_merges, while three coffee rows still count: dropping c2 takes the group from 3 to 2,
  // and the scripted answers 3 and 2 make the count not invariant. Support of c2 and c3 alone
  // holds neither proposed pair, since both include c1, so there is nothing to merge and the
  // executor runs once.
  const struct {
    Json call, expected;
  } steps[] = {
      {{{"fn", "grow_registry"}, {"session_id", "new"}}, 1},
      {{{"fn", "assign_event_clusters"}}, 6},
      {{{"fn", "assign_event_clusters"}}, 0},
      {{{"fn", "discourse_signal"}, {"text", "a second time"}}, "reoccurrence"},
      {{{"fn", "propose_merges"}}, {proposal12, proposal13}},
      {{{"fn", "simulate_impact"}, {"proposals", {proposal12}}},
       {{"proposals", {proposal12}}, {"group_deltas", {{"coffee", {3, 2}}}}}},
      {{{"fn", "merge_sensitivity"}, {"plan", {{"op", "COUNT"}}}, {"support_ids", {c1, c2}}, {"answers", {"3", "2"}}},
       {{"invariant", false}, {"baseline_answer", "3"}, {"merged_answer", "2"}, {"proposals", {proposal12}},
        {"executor_runs", 2}}},
      {{{"fn", "merge_sensitivity"}, {"plan", {{"op", "COUNT"}}}, {"support_ids", {c2, c3}}, {"answers", {"3"}}},
       {{"invariant", true}, {"baseline_answer", "3"}, {"merged_answer", "3"}, {"proposals", Json::array()},
        {"executor_runs", 1}}},
      {{{"fn", "merge_sensitivity"}, {"plan", {{"op", "median"}}}, {"support_ids", {c1, c2}}},
       {{"invariant", true}, {"baseline_answer", nullptr}, {"merged_answer", nullptr}, {"proposals", {proposal12}},
        {"executor_runs", nullptr}}},
      {{{"fn", "apply_merges"}, {"proposals", {proposal12}}}, 1},
      {{{"fn", "harvest_witnessed_aliases"}, {"session_id", "new"}}, 1},
      {{{"fn", "harvest_witnessed_aliases"}}, 0},
      {{{"fn", "alias_groups"}}, Json::object()},
      {{{"fn", "register_external_membership"}, {"lexicon_id", "lex"}, {"version", "1"}, {"source_ref", "r"},
        {"category", "Hobby Supplies"}, {"member", " Model   Kits "}, {"semantic_type", "object"}},
       nullptr},
      {{{"fn", "register_external_membership"}, {"lexicon_id", "lex"}, {"version", "1"}, {"source_ref", " "},
        {"category", "c"}, {"member", "m"}},
       {{"error", "ValueError"}, {"message", "lexicon_id, version, source_ref, category, and member are required"}}},
      {{{"fn", "resolve_external_members"}, {"category", " HOBBY supplies"}}, {"model kits"}},
      {{{"fn", "membership_evidence"}, {"category", "hobby supplies"}, {"member", "model kits"}},
       {{{"lexicon_id", "lex"}, {"version", "1"}, {"source_ref", "r"}}}},
      {{{"fn", "type_closure"}, {"semantic_type", " Person "}}, {"agent", "entity", "person"}},
      {{{"fn", "type_closure"}, {"semantic_type", "planet"}},
       {{"error", "ValueError"}, {"message", "type is outside the semantic lattice: 'planet'"}}},
      {{{"fn", "register_entity_type"}, {"entity", "Rent"}, {"semantic_type", "state"}, {"confidence", 7},
        {"project_id", "p"}},
       nullptr},
      {{{"fn", "register_entity_type"}, {"entity", "x"}, {"semantic_type", "person"}, {"project_id", "all"}},
       {{"error", "TenantScopeError"}, {"message", "cross-project scan is disabled"}}},
      {{{"fn", "refresh_ledger_types"}}, 3},
      {{{"fn", "refresh_ledger_types"}}, 6},
      {{{"fn", "semantic_types"}, {"entities", {"sarah", "coffee"}}, {"project_id", "p"}}, {"event", "person"}},
      {{{"fn", "dispatch_count_type"}, {"entities", {"Sarah"}}, {"project_id", "p"}},
       {"referents", "ontology:person"}},
      {{{"fn", "dispatch_count_type"}, {"entities", {"sarah", "coffee"}}, {"fallback", "total"}, {"project_id", "p"}},
       {"total", "question-fallback"}},
      {{{"fn", "repair_entity_surfaces"}}, 1},
      {{{"fn", "repair_aspects"}}, 1},
  };
  std::vector<Json> calls;
  for (const auto& s : steps) calls.push_back(s.call);
  const auto results = testsupport::run_engine_probe(calls, {"--db", path()});
  // Answers line up with steps by index, and a mismatch prints the call that caused it.
  for (std::size_t i = 0; i < std::size(steps); ++i) EXPECT_EQ(results[i], steps[i].expected) << steps[i].call;

  EXPECT_EQ(col(fares, "entity")->as_text(), "train fare");
  // Applying a merge keeps the dropped row and points it at the kept one.
  EXPECT_EQ(dedup_of(c2), c1);
  // The pronoun has been replaced by words taken from the row's own quote.
  EXPECT_EQ(col(pronoun, "entity")->as_text(), "bought peace");
  EXPECT_EQ(col(pronoun, "aspect")->as_text(), "episodic");
  // The confidence of 7 passed in is stored as 1.0, and "Rent" is found under its lower-case form.
  EXPECT_EQ(db().scalar("SELECT confidence FROM fl_entity_semantic_types WHERE entity='rent'")->as_double(), 1.0);
}

}  // namespace
