/*
 * Checks how entity names get a semantic type and how that type steers a counting question. Types
 * come from explicit registration or from the shape of an entity's ledger facts, and both land in
 * fl_entity_semantic_types, where the source column tells them apart. The lookup lets one row win
 * per entity, by source and then confidence, and the dispatch turns the resulting set of types
 * into a counting route. The tests write facts through the ledger fixture, refresh, and compare
 * the stored rows.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "../fact_ledger/ledger_fixture.hpp"
#include "engine/errors.hpp"
#include "engine/memory/facts/entities/ontology_counting.hpp"
#include "engine/memory/facts/fact_ledger/tenant_scope.hpp"

namespace {

using fact_ledger_test::Fact;
namespace ae = engine::memory::entities;
using Set = std::set<std::string>;

// Turns the outcome of a call into a string, so one comparison checks both that it threw and what
// it said. A call that returns normally yields "no error", which then shows in the failed
// comparison.
template <class Fn>
std::string error_of(Fn fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// Names are trimmed and lower-cased first. A closure holds the type and its ancestors, but unknown
// has none, not even entity. In the subtype check a parent outside the lattice answers false,
// while a child outside it throws.
TEST(TypeLattice, ClosureAndSubtypes) {
  EXPECT_EQ(ae::type_closure(" Person "), (Set{"person", "agent", "entity"}));
  EXPECT_EQ(ae::type_closure("state"), (Set{"state", "occurrence", "entity"}));
  EXPECT_EQ(ae::type_closure("unknown"), Set{"unknown"});
  EXPECT_EQ(ae::type_closure("entity"), Set{"entity"});
  EXPECT_EQ(error_of([] { ae::type_closure("planet"); }), "type is outside the semantic lattice: 'planet'");
  EXPECT_TRUE(ae::is_semantic_subtype("event", "OCCURRENCE"));
  EXPECT_TRUE(ae::is_semantic_subtype("event", "event"));
  EXPECT_FALSE(ae::is_semantic_subtype("event", "planet"));
  EXPECT_THROW(ae::is_semantic_subtype("planet", "entity"), engine::ValueError);
  EXPECT_EQ(ae::SEMANTIC_LEAF_TYPES().size(), 7u);
}

class OntologyCounting : public fact_ledger_test::LedgerTest {
 protected:
  // The condition is pasted into the SQL as it stands; the default "1" is true for every row. The
  // sort is needed because the rows are compared with literal lists.
  std::vector<std::vector<core::Value>> types(const std::string& where = "1") {
    std::vector<std::vector<core::Value>> out;
    for (const auto& r : db().query("SELECT project_id, entity, semantic_type, source, confidence FROM "
                                    "fl_entity_semantic_types WHERE " + where + " ORDER BY 1,2,3,4"))
      out.push_back(r.values());
    return out;
  }
};

// Activation rewrites only the groups whose facts or rows changed since its
// last refresh: after each change the rows must be those a refresh over all
// groups writes, which then finds nothing to rewrite.
TEST_F(OntologyCounting, ARefreshOfChangedGroupsWritesWhatAWholeRefreshWould) {
  const auto coffee = fact(Fact{.event_type = "purchase", .entity = "Coffee"});
  const auto bikes = fact(Fact{.event_type = "possession", .entity = "bikes"});
  fact(Fact{.event_type = "activity", .aspect = "habitual", .entity = "bikes"});
  const auto plants = fact(Fact{.event_type = "purchase", .entity = "plants"});
  const auto plants_owned = fact(Fact{.event_type = "possession", .entity = "plants"});
  const auto q = fact(Fact{.session = "sq", .event_type = "possession", .entity = "coffee", .project = "q"});
  ae::refresh_changed_ledger_types(db());
  struct Change {
    const char* name;
    std::string sql;
    core::Params params;
  } changes[] = {
      {"point event becomes a state", "UPDATE fl_fact_events SET event_type = 'possession' WHERE event_id = ?", {coffee}},
      {"fact moves to another entity", "UPDATE fl_fact_events SET entity = 'Bikes' WHERE event_id = ?", {plants_owned}},
      {"fact marked a duplicate", "UPDATE fl_fact_events SET dedup_of = ? WHERE event_id = ?", {bikes, plants}},
      {"fact superseded", "UPDATE fl_fact_events SET row_state = 'superseded' WHERE event_id = ?", {coffee}},
      {"fact moves project", "UPDATE fl_fact_events SET project_id = 'default' WHERE event_id = ?", {q}},
      {"stored row tampered with",
       "UPDATE fl_entity_semantic_types SET semantic_type = 'event' WHERE entity = 'plants' AND source = 'ledger-shape'",
       {}},
      {"stored row removed", "DELETE FROM fl_entity_semantic_types WHERE entity = 'coffee'", {}},
      {"new group",
       "INSERT INTO fl_fact_events(session_id, project_id, event_type, event_status, aspect, row_state, entity, quote, "
       "t_ingested) VALUES ('s1', 'default', 'purchase', 'realized', 'episodic', 'active', 'Tea', 'q', 't')",
       {}},
  };
  // The changes pile up, so their order matters: moving plants_owned to 'Bikes' leaves plants with
  // only its purchase, and the next change marks that same purchase a duplicate.
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    db().execute(c.sql, c.params);
    ae::refresh_changed_ledger_types(db());
    // Read before the whole refresh runs, because that refresh would itself repair a group the
    // changed-only one had missed.
    const auto after = types("source='ledger-shape'");
    ae::refresh_ledger_types(db());
    EXPECT_EQ(types("source='ledger-shape'"), after);
  }
}

TEST_F(OntologyCounting, RegisterNormalisesClampsAndChecksInOrder) {
  ae::register_entity_type(db(), " Dr.   Smith ", "Person", "manual", 7);
  ae::register_entity_type(db(), "low", "object", "external", -3);
  // NaN compares false with both limits, so a clamp handles it only by the way its comparisons are
  // written; here it must end up as 1.0.
  ae::register_entity_type(db(), "nan", "object", "external", std::nan(""));
  ae::register_entity_type(db(), "x", "place", "external", 0.4);
  ae::register_entity_type(db(), "x", "place", "external", 0.6);
  EXPECT_FALSE(db().in_transaction());
  EXPECT_EQ(types(), (std::vector<std::vector<core::Value>>{
                         {"default", "dr. smith", "person", "manual", 1.0},
                         {"default", "low", "object", "external", 0.0},
                         {"default", "nan", "object", "external", 1.0},
                         {"default", "x", "place", "external", 0.6},
                     }));
  // Both arguments are bad, and the message shows that the type is checked before the entity. The
  // lattice contains agent, yet it cannot be registered.
  EXPECT_EQ(error_of([&] { ae::register_entity_type(db(), "", "agent"); }), "unsupported semantic type 'agent'");
  EXPECT_EQ(error_of([&] { ae::register_entity_type(db(), "  ", "person"); }), "entity is required");
  EXPECT_THROW(ae::register_entity_type(db(), "y", "person", "manual", 1.0, "ANY"),
               engine::memory::fact_ledger::TenantScopeError);
  EXPECT_EQ(types().size(), 4u);
}

TEST_F(OntologyCounting, LedgerShapeFollowsTheRowsOfEachProject) {
  EXPECT_EQ(ae::refresh_ledger_types(db()), 0);
  EXPECT_FALSE(db().in_transaction());
  fact(Fact{.event_type = "purchase", .entity = "Coffee"});
  fact(Fact{.event_type = "possession", .entity = "bikes"});
  fact(Fact{.event_type = "activity", .aspect = "habitual", .entity = "bikes"});
  fact(Fact{.event_type = "purchase", .entity = "plants"});
  fact(Fact{.event_type = "possession", .entity = "plants"});
  // A candidate row must not count: with it, coffee in the default project would hold both a
  // purchase and a possession and come out as unknown, as plants does.
  fact(Fact{.event_type = "possession", .row_state = "candidate", .entity = "coffee"});
  fact(Fact{.session = "sq", .event_type = "possession", .entity = "coffee", .project = "q"});
  // The literal is split after \x89 because a hex escape takes every hex digit that follows, and
  // the c of "cole" is one. Only ASCII letters are folded, so this capital stays in the stored
  // name.
  fact(Fact{.event_type = "purchase", .entity = "\xC3\x89""cole  Trips"});
  EXPECT_EQ(ae::refresh_ledger_types(db()), 5);
  EXPECT_EQ(types("source='ledger-shape'"), (std::vector<std::vector<core::Value>>{
                                                 {"default", "bikes", "state", "ledger-shape", 0.95},
                                                 {"default", "coffee", "event", "ledger-shape", 0.95},
                                                 {"default", "plants", "unknown", "ledger-shape", 0.0},
                                                 {"default", "\xC3\x89""cole  trips", "event", "ledger-shape", 0.95},
                                                 {"q", "coffee", "state", "ledger-shape", 0.95},
                                             }));
  // The lookup's normal form never meets a name stored with a non-ASCII
  // capital or doubled blanks.
  EXPECT_EQ(ae::semantic_types(db(), {"\xC3\x89""cole  Trips"}), Set{});
  // The comparison is case-sensitive, so the facts spelled 'coffee' go too and a single purchase
  // in the default project is left.
  db().execute("DELETE FROM fl_fact_events WHERE entity != 'Coffee'");
  EXPECT_EQ(ae::refresh_ledger_types(db()), 2);  // one delete, one insert
  EXPECT_EQ(types("source='ledger-shape'").size(), 5u);  // stale rows stay
  // Falls into the same group as 'Coffee'. A possession beside the purchase makes the shapes
  // disagree, so event at 0.95 becomes unknown at 0.0.
  fact(Fact{.event_type = "possession", .entity = "coffee"});
  EXPECT_EQ(ae::refresh_ledger_types(db()), 2);
  EXPECT_EQ(types("entity='coffee' AND project_id='default'"),
            (std::vector<std::vector<core::Value>>{{"default", "coffee", "unknown", "ledger-shape", 0.0}}));
}

TEST_F(OntologyCounting, LookupRanksSourcesThenConfidence) {
  const auto reg = [&](const char* entity, const char* type, const char* source, double conf) {
    ae::register_entity_type(db(), entity, type, source, conf);
  };
  reg("sarah", "person", "graph", 0.95);
  reg("sarah", "event", "ledger-shape", 0.95);
  reg("venue", "place", "external", 0.2);
  reg("venue", "person", "manual", 0.9);
  reg("gym", "event", "ledger-shape", 0.95);
  // Manual wins over ledger-shape despite 0.1 against 0.95, so source comes before confidence. The
  // winning unknown adds no type, which leaves gym with an empty set.
  reg("gym", "unknown", "manual", 0.1);
  reg("tom", "person", "graph", 0.95);
  reg("tom", "place", "Manual", 0.99);  // an unknown source ranks 2, below "graph"
  reg("rent", "state", "ledger-shape", 0.95);
  reg("lease", "state", "ledger-shape", 0.95);
  // Exactly {person} goes to referents and exactly {state} to state; an empty set or a mix of the
  // two goes to the caller's fallback. With sarah, gym and venue, gym adds nothing, so the set is
  // still {person}.
  const struct {
    std::vector<std::string> entities;
    Set types;
    std::pair<std::string, std::string> dispatch;
  } cases[] = {
      {{"Sarah"}, {"person"}, {"referents", "ontology:person"}},
      {{"venue"}, {"person"}, {"referents", "ontology:person"}},
      {{"gym"}, {}, {"fallback", "question-fallback"}},
      {{"tom"}, {"person"}, {"referents", "ontology:person"}},
      {{"sarah", "gym", "venue"}, {"person"}, {"referents", "ontology:person"}},
      {{"rent", " LEASE "}, {"state"}, {"state", "ontology:state"}},
      {{"sarah", "rent"}, {"person", "state"}, {"fallback", "question-fallback"}},
      {{""}, {}, {"fallback", "question-fallback"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ae::semantic_types(db(), c.entities), c.types) << c.entities[0];
    EXPECT_EQ(ae::dispatch_count_type(db(), c.entities, "fallback"), c.dispatch) << c.entities[0];
  }
  EXPECT_EQ(ae::semantic_types(db(), {"sarah"}, "other"), Set{});
  // No entities means an empty answer without an exception, but a list holding one blank name
  // still reaches the project check, as the next line shows.
  EXPECT_EQ(ae::semantic_types(db(), {}, "*"), Set{});
  EXPECT_THROW(ae::semantic_types(db(), {""}, "all"), engine::memory::fact_ledger::TenantScopeError);
  EXPECT_THROW(ae::semantic_types(db(), {"x"}, " "), engine::memory::fact_ledger::TenantScopeError);
}

}  // namespace
