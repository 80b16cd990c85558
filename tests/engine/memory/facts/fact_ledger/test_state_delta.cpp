/*
 * Checks how facts become a stream of state changes and how cited facts lead back to conversation
 * turns. A table first fixes which facts mean a new value and which an increase or decrease.
 * Database tests then run the materializing pass over facts written by the fixture, and look at
 * the rows it adds, the edges that chain them and what a repeated pass does. The last test reads
 * turns back from event ids, falling back to the facts' quotes. Rows are committed before a pass,
 * and its return value is the number of delta rows added.
 */
#include <gtest/gtest.h>

#include "ledger_fixture.hpp"
#include "support/engine_probe.hpp"
#include "engine/memory/facts/fact_ledger/state_delta.hpp"
#include "engine/memory/facts/fact_ledger/support_scope.hpp"

namespace {

using Json = nlohmann::ordered_json;
using fact_ledger_test::Fact;
using fact_ledger_test::LedgerTest;
namespace fl = engine::memory::fact_ledger;

TEST(FactLedgerDeltaShape, Table) {
  // The expected value is a pair of kind and amount, or null when the fact gives no change. A
  // consumption of 3 gives -3, and one of -4 gives 4, so the sign is flipped rather than forced
  // negative. A quote with cues both ways, bought and sold, gives null, as does a purchase without
  // a cue. The unit must be spelled "count" exactly for a delta, while a habitual purchase is a
  // set even in "$".
  struct Case {
    Json event_type, aspect;
    std::string predicate, quote;
    double value;
    std::string unit;
    Json expected;
  } cases[] = {
      {"possession", "episodic", "", "", 3, "", Json::array({"set", 3.0})},
      {"purchase", nullptr, "bought", "I bought two more chairs", 2, "count", Json::array({"delta", 2.0})},
      {"consumption", nullptr, "", "we used some", 3, "count", Json::array({"delta", -3.0})},
      {"consumption", nullptr, "", "we used some", -4, "count", Json::array({"delta", 4.0})},
      {"purchase", nullptr, "", "I bought one and sold another", 1, "count", nullptr},
      {"purchase", nullptr, "", "I have one", 1, "count", nullptr},
      {"purchase", nullptr, "bought", "bought", 5, "$", nullptr},
      {"purchase", nullptr, "bought", "bought", 5, "Count", nullptr},
      {"purchase", "habitual", "", "", 2, "$", Json::array({"set", 2.0})},
      {"purchase", nullptr, "", "Added one", 1, "count", Json::array({"delta", 1.0})},
      {"purchase", nullptr, "", "she adds one", 1, "count", nullptr},
      {"other", nullptr, "", "gave \x1f\t away", 1, "count", Json::array({"delta", -1.0})},
  };
  std::vector<Json> calls;
  for (const auto& c : cases)
    calls.push_back({{"fn", "_delta_shape"}, {"event_type", c.event_type}, {"aspect", c.aspect},
                     {"predicate", c.predicate}, {"quote", c.quote}, {"value", c.value}, {"unit", c.unit}});
  // All calls go to the probe in one run, and results come back in call order, so the index alone
  // pairs a result with its case.
  const auto results = testsupport::run_engine_probe(calls);
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(results[i], cases[i].expected) << calls[i];
}

using StateDeltas = LedgerTest;

TEST_F(StateDeltas, SelectionKeysAndChains) {
  const auto user = turn("s1", 0, "user", "text");
  const auto assistant = turn("s1", 1, "assistant", "text");
  const auto user2 = turn("s2", 0, "user", "text");
  // Facts without a turn are given the user's turn, so that a row left out of the stream is left
  // out for the reason its case names. The fact that is meant to have no turn therefore calls fact
  // directly.
  auto row = [&](Fact f) {
    if (!f.turn_id) f.turn_id = user;
    return fact(f);
  };
  Fact cats{.entity = "Cats", .value_num = 3, .quote = "I have 3 cats"};
  const auto set = row(cats);
  struct Excluded {
    const char* name;
    Fact fact;
  } excluded[] = {
      {"assistant turn", {.turn_id = assistant, .entity = "x1", .value_num = 1}},
      {"verified", {.row_state = "verified", .entity = "x2", .value_num = 1}},
      {"no value", {.entity = "x3"}},
      {"negated (mend)", {.event_status = "negated", .entity = "cats", .value_num = 2, .quote = "I never bought 2"}},
      {"planned (mend)",
       {.event_type = "purchase", .event_status = "planned", .entity = "cats", .predicate = "add", .value_num = 2,
        .unit = "count", .quote = "I'm going to add 2 more"}},
  };
  std::vector<std::int64_t> excluded_ids;
  for (const auto& e : excluded) excluded_ids.push_back(row(e.fact));
  const auto dup = row({.entity = "x4", .value_num = 1});
  // The mark points at the cats row, but the two facts have different entities, so it is the mark
  // itself that must keep this row out.
  db().execute("UPDATE fl_fact_events SET dedup_of = ? WHERE event_id = ?", {set, dup});
  const auto no_turn = fact({.entity = "x5", .value_num = 1});
  // One key from three spellings, chained by valid time (undated first).
  const auto jan5 = row({.entity = " Coffee   Beans ", .value_num = 1, .t_valid = "2024-01-05"});
  const auto undated = row({.entity = "coffee beans", .value_num = 2});
  const auto jan2 = row({.session = "s2", .turn_id = user2, .entity = "coffee beans", .value_num = 3,
                         .t_valid = "2024-01-02"});
  // Same entity and same kind of fact, but in another project: it gets a delta row of its own and
  // must stay out of the chain.
  const auto other_project = row({.entity = "coffee beans", .value_num = 4, .project = "p2"});
  db().commit();

  // The five are cats, the three coffee rows of the default project and the one of p2. The five
  // excluded rows, the duplicate and the fact without a turn add nothing.
  EXPECT_EQ(fl::materialize_state_deltas(db()), 5);
  EXPECT_FALSE(db().in_transaction());
  const auto r = db().query_one("SELECT state_key, delta_kind, amount, unit, provenance_hash FROM fl_state_deltas WHERE event_id = ?", {set});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].as_text(), "cats");
  EXPECT_EQ((*r)[1].as_text(), "set");
  EXPECT_EQ((*r)[2].as_double(), 3);
  EXPECT_EQ((*r)[3].as_text(), "count");
  EXPECT_EQ((*r)[4].as_text(), "");
  for (std::size_t i = 0; i < excluded_ids.size(); ++i)
    EXPECT_FALSE(db().query_one("SELECT 1 FROM fl_state_deltas WHERE event_id = ?", {excluded_ids[i]}))
        << excluded[i].name;
  for (auto id : {dup, no_turn})
    EXPECT_FALSE(db().query_one("SELECT 1 FROM fl_state_deltas WHERE event_id = ?", {id}));

  std::vector<std::pair<std::int64_t, std::int64_t>> edges;
  for (const auto& e : db().query("SELECT source_event_id, target_event_id FROM fl_event_edges "
                                  "WHERE state_key = 'coffee beans' ORDER BY edge_id"))
    edges.emplace_back(e[0].as_int(), e[1].as_int());
  // Edges run from the earlier fact to the later one. The rows were inserted as Jan 5, undated,
  // Jan 2, so insertion order would give another chain, and the Jan 2 row belongs to s2, so the
  // chain also crosses sessions.
  const std::vector<std::pair<std::int64_t, std::int64_t>> expected = {{undated, jan2}, {jan2, jan5}};
  EXPECT_EQ(edges, expected);
  EXPECT_FALSE(db().query_one("SELECT 1 FROM fl_event_edges WHERE source_event_id = ? OR target_event_id = ?",
                              {other_project, other_project}));

  // The edge count is compared as well as the return value, because a pass could add no delta rows
  // and still write its edges twice.
  const auto before = db().scalar("SELECT count(*) FROM fl_event_edges")->as_int();
  EXPECT_EQ(fl::materialize_state_deltas(db()), 0);
  EXPECT_EQ(db().scalar("SELECT count(*) FROM fl_event_edges")->as_int(), before);
  // A session given: only its facts add rows, its keys are re-linked over
  // every session.
  const auto late = row({.session = "s2", .turn_id = user2, .entity = "coffee beans", .value_num = 5,
                         .t_valid = "2024-01-01"});
  // This row is outside s2, so it must wait through the next pass and be picked up by the one
  // after it.
  row({.entity = "tea", .value_num = 1});
  db().commit();
  EXPECT_EQ(fl::materialize_state_deltas(db(), "s2"), 1);
  // The new fact is dated Jan 1 and so belongs between the undated row and Jan 2. Its edge leads
  // to a row that an earlier pass had already linked, which shows that the chain is built anew for
  // that key.
  EXPECT_TRUE(db().query_one("SELECT 1 FROM fl_event_edges WHERE source_event_id = ? AND target_event_id = ?",
                             {late, jan2}));
  EXPECT_EQ(fl::materialize_state_deltas(db(), ""), 1);  // empty: every session (the tea row)
}

// A pass reads only rows that are new or changed since it last read them:
// each change that brings a row into the stream must bring it in at the
// next pass, as a pass over every row would, and an unchanged ledger adds
// nothing.
TEST_F(StateDeltas, ARowThatComesToQualifyAfterAPassJoinsTheNextOne) {
  // In the first five cases one condition keeps the row out, and the change lifts just that one.
  // In the last the row qualifies from the start and its delta row is deleted, so the pass must
  // notice a loss in its own output too.
  struct Case {
    const char* name;
    Fact fact;
    bool turn_of_assistant;
    const char* change;  // SQL with ? as the row's event id, or as its turn id when it names fl_turns
  } cases[] = {
      {"activated", {.row_state = "verified", .entity = "a1", .value_num = 1}, false,
       "UPDATE fl_fact_events SET row_state = 'active' WHERE event_id = ?"},
      {"unit becomes a count with a cue",
       {.event_type = "purchase", .entity = "a2", .value_num = 2, .unit = "$", .quote = "I bought 2"}, false,
       "UPDATE fl_fact_events SET unit = 'count' WHERE event_id = ?"},
      {"value repaired", {.entity = "a3"}, false, "UPDATE fl_fact_events SET value_num = 4 WHERE event_id = ?"},
      {"duplicate mark lifted", {.entity = "a4", .value_num = 1}, false,
       "UPDATE fl_fact_events SET dedup_of = NULL WHERE event_id = ?"},
      {"turn turns out to be the user's", {.entity = "a5", .value_num = 1}, true,
       "UPDATE fl_turns SET role = 'user' WHERE turn_id = ?"},
      {"delta row removed", {.entity = "a6", .value_num = 1}, false,
       "DELETE FROM fl_state_deltas WHERE event_id = ?"},
  };
  const auto user = turn("s1", 0, "user", "text");
  std::vector<std::pair<std::int64_t, std::int64_t>> rows;  // event id, turn id
  for (auto& c : cases) {
    // The row count plus one gives this turn an index that differs from the user's turn 0 in the
    // same session.
    const auto turn_id = c.turn_of_assistant ? turn("s1", static_cast<std::int64_t>(rows.size()) + 1, "assistant", "t") : user;
    c.fact.turn_id = turn_id;
    rows.emplace_back(fact(c.fact), turn_id);
  }
  // Pointing the row at itself is enough here: the case needs a mark that is set, not a real
  // original.
  db().execute("UPDATE fl_fact_events SET dedup_of = event_id WHERE entity = 'a4'");
  db().commit();
  const auto in_stream = [&](std::int64_t id) { return db().query_one("SELECT 1 FROM fl_state_deltas WHERE event_id = ?", {id}).has_value(); };
  // This first pass reads all six rows and turns five away, so a later pass that skipped whatever
  // it had once read would miss them.
  EXPECT_EQ(fl::materialize_state_deltas(db()), 1);  // a6 only
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const bool turn_change = std::string(cases[i].change).find("fl_turns") != std::string::npos;
    // The role case changes the turn and not the fact, so the statement needs the turn's id. The
    // table name in the SQL decides which of the two ids is bound.
    db().execute(cases[i].change, {turn_change ? rows[i].second : rows[i].first});
    db().commit();
    EXPECT_EQ(fl::materialize_state_deltas(db()), 1);
    EXPECT_TRUE(in_stream(rows[i].first));
    // A second pass straight after must add nothing, which shows that the changed row was taken in
    // once and is not picked up again.
    EXPECT_EQ(fl::materialize_state_deltas(db()), 0);
  }
  // A fact written before its turn is read when the turn comes.
  db().execute(
      "INSERT INTO fl_fact_events(session_id, project_id, turn_id, event_type, event_status, aspect, row_state, entity, "
      "value_num, quote, t_ingested) VALUES ('s1', 'default', 9999, 'possession', 'realized', 'episodic', 'active', "
      "'a7', 1, 'q', 't')");
  // Read before the turn is inserted, as that insert would replace the connection's last row id.
  const auto early = db().last_insert_rowid();
  // The fact names turn 9999, which does not exist yet, so no role can be found for it and the row
  // has to wait.
  EXPECT_EQ(fl::materialize_state_deltas(db()), 0);
  db().execute("INSERT INTO fl_turns(turn_id, session_id, turn_idx, role, content) VALUES (9999, 's1', 50, 'user', 'x')");
  EXPECT_EQ(fl::materialize_state_deltas(db()), 1);
  EXPECT_TRUE(in_stream(early));
}

using SupportScope = LedgerTest;

TEST_F(SupportScope, TurnsOfCitedSessionsOrTheirQuotes) {
  // Of these three turns the one with empty content is dropped, and the empty role of the last one
  // is read back as "user". Its content keeps its outer spaces, unlike a quote.
  turn("s1", 0, "user", "first");
  turn("s1", 1, "", "");
  turn("s1", 2, "", " second ");
  const auto a = fact({.session = "s1", .quote = "q1"});
  const auto b = fact({.session = "s1", .quote = "q2"});
  // Neither s9 nor s8 has turns, so the quotes have to stand in: this one is trimmed, and the
  // blank one next to it yields nothing.
  const auto lone = fact({.session = "s9", .quote = "  lone quote  "});
  const auto blank = fact({.session = "s8", .quote = "   "});
  db().commit();
  using Turns = std::vector<fl::SupportTurn>;
  auto run = [&](std::vector<std::optional<std::int64_t>> ids, core::Connection* conn) {
    Turns out;
    for (auto& t : fl::scope_turns_from_support(conn, ids)) out.push_back(t);
    return out;
  };
  // Cutting the turn id to six characters leaves "quote-" and drops the event id behind it, so the
  // expected text does not depend on row numbers. The full id is compared separately below.
  auto flat = [](const Turns& turns) {
    std::vector<std::string> out;
    for (const auto& t : turns) out.push_back(t.turn_id.substr(0, 6) + "|" + t.role + "|" + t.content + "|" + t.session_id);
    return out;
  };
  // No ids, a null id, no connection and an unknown event id all give an empty result and not an
  // error.
  EXPECT_TRUE(run({}, &db()).empty());
  EXPECT_TRUE(run({std::nullopt}, &db()).empty());
  EXPECT_TRUE(run({a}, nullptr).empty());
  EXPECT_TRUE(run({424242}, &db()).empty());
  // Both facts cite s1, yet its turns come back once: two turns, not four. The null id between
  // them is skipped without disturbing the rest.
  const auto turns = run({a, std::nullopt, b}, &db());
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0].role, "user");
  EXPECT_EQ(turns[0].content, "first");
  EXPECT_EQ(turns[1].role, "user");
  EXPECT_EQ(turns[1].content, " second ");
  EXPECT_EQ(flat(run({lone, blank}, &db())), (std::vector<std::string>{"quote-|user|lone quote|s9"}));
  EXPECT_EQ(run({lone}, &db())[0].turn_id, "quote-" + std::to_string(lone));

  // Far more ids than one statement may bind still find the turns.
  std::vector<std::optional<std::int64_t>> many;
  // SQLite's usual limit is 32766 bound values per statement, so 40000 ids cannot go into one. The
  // id that exists is put last, so stopping after the first part would lose it.
  for (std::int64_t i = 0; i < 40000; ++i) many.emplace_back(100000 + i);
  many.emplace_back(a);
  EXPECT_EQ(run(many, &db()).size(), 2u);

  // A missing turns table leaves the quotes; a missing fact table nothing.
  db().executescript("DROP TABLE fl_turns");
  EXPECT_EQ(flat(run({lone}, &db())), (std::vector<std::string>{"quote-|user|lone quote|s9"}));
  core::Connection empty(":memory:");
  EXPECT_TRUE(run({a}, &empty).empty());
}

}  // namespace
