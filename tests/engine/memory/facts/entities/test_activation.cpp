/*
 * Checks how ledger facts become active, give way to later values, and feed the current state, the
 * dated snapshots and the as-of lookup. The tests insert rows through the ledger fixture, commit
 * them, run the activation or the refresh, and read back row states, successors and the state
 * tables. Where one test runs many cases over the same database, a project for each keeps their
 * rows apart. The last test runs verification, dedup and activation inside one batch and uses a
 * second connection to see what has become durable.
 */
#include <gtest/gtest.h>

#include "engine/memory/facts/fact_ledger/ledger_fixture.hpp"
#include "support/engine_probe.hpp"
#include "engine/memory/facts/entities/activation.hpp"
#include "engine/memory/facts/fact_ledger/dedup.hpp"
#include "engine/memory/facts/fact_ledger/provenance.hpp"
#include "engine/memory/facts/fact_ledger/state_projection.hpp"
#include "engine/memory/facts/fact_ledger/tenant_scope.hpp"
#include "engine/memory/base/ledger/batch.hpp"

namespace {

using fact_ledger_test::Fact;
using fact_ledger_test::LedgerTest;
namespace fl = engine::memory::fact_ledger;
namespace entities = engine::memory::entities;

using Activation = LedgerTest;

// Sets only the fields that decide supersession; aspect, event type, project and row state keep
// the defaults of Fact unless a test changes them. The ingestion mark is used where two facts tie
// on their date.
Fact stateful(std::string entity, std::optional<std::string> predicate, double v, std::optional<std::string> t_valid,
              std::string ingested = "t") {
  return Fact{.entity = entity, .predicate = predicate, .value_num = v, .t_valid = t_valid, .t_ingested = ingested};
}

// Facts with the same key are walked in order, and a row whose value differs from the next one is
// retired by it. For 10, 12, 10 a single call retires two rows, each pointing to the one after it.
// For 10, 10, 12 the first call retires one of the tens and the second call the other; both end up
// pointing to the 12, and the third call finds nothing to do.
TEST_F(Activation, SupersessionWalksAsTheLedgerListsIt) {
  struct Case {
    const char* name;
    std::vector<Fact> rows;
    // The length of this list also sets how often the activation is run for the case.
    std::vector<std::int64_t> returns;         // per call
    std::vector<std::string> states;           // after the last call
    // Given as positions in rows, since event ids exist only after the insert.
    std::vector<std::optional<int>> successor;  // superseded_by, as row index
  };
  Fact habit_a = stateful("gym", "goes", 3, "2024-05-01");
  habit_a.aspect = "habitual";
  // Inserted second but dated earlier than habit_a, so the walk must go by date and not by
  // insertion: habit_b is the one retired.
  Fact habit_b = stateful("gym", "attends", 4, "2024-01-01");
  habit_b.aspect = "habitual";
  Fact habit_early = stateful("yoga", "practise", 2, "2024-03-11");
  habit_early.aspect = "habitual";
  Fact habit_late = stateful("yoga", "do", 3, "2024-03-22");
  habit_late.aspect = "habitual";
  // Has neither a predicate nor the habitual aspect, yet it meets habit_a under the same key and
  // retires it through its later date.
  Fact measurement = stateful("gym", {}, 9, "2024-09-01");
  measurement.event_type = "measurement";
  Fact purchase_a = stateful("chair", "bought", 2, "2024-01-01");
  purchase_a.event_type = "purchase";
  // Only the value differs, 2 against 5. Between stateful facts that would retire a row, but
  // purchases are separate events and both stay active.
  Fact purchase_b = purchase_a;
  purchase_b.value_num = 5;
  Fact unit_a = stateful("rent", "pays", 900, "2024-01-01");
  unit_a.unit = "$";
  // The amount stays 900 while unit and precision change, which does not count as a new value, so
  // both rows remain active.
  Fact unit_b = stateful("rent", "pays", 900, "2024-02-01");
  unit_b.unit = "EUR";
  unit_b.precision = "approximate";
  const Case cases[] = {
      {"10, 10, 12: one comparison per walked row",
       {stateful("cats", "owns", 10, "2024-01-01"), stateful("cats", "owns", 10, "2024-02-01"),
        stateful("cats", "owns", 12, "2024-03-01")},
       {1, 1, 0},
       {"superseded", "superseded", "active"},
       {2, 2, {}}},
      {"10, 12, 10",
       {stateful("cats", "owns", 10, "2024-01-01"), stateful("cats", "owns", 12, "2024-02-01"),
        stateful("cats", "owns", 10, "2024-03-01")},
       {2, 0},
       {"superseded", "superseded", "active"},
       {1, 2, {}}},
      {"10, 10", {stateful("cats", "owns", 10, "2024-01-01"), stateful("cats", "owns", 10, "2024-02-01")}, {0},
       {"active", "active"}, {{}, {}}},
      {"unit and precision are not part of the value", {unit_a, unit_b}, {0}, {"active", "active"}, {{}, {}}},
      {"purchases never supersede", {purchase_a, purchase_b}, {0}, {"active", "active"}, {{}, {}}},
      {"habitual rows share a key whatever the predicate; the later one wins",
       {habit_a, habit_b}, {1}, {"active", "superseded"}, {{}, 0}},
      // «I usually practise yoga two times a week», later «these days I do
      // yoga 3 times a week»: the verbs' order is no part of it.
      {"a routine's latest word wins whatever its verb", {habit_early, habit_late}, {1}, {"superseded", "active"},
       {1, {}}},
      {"a measurement without predicate shares the habitual key, by date",
       {measurement, habit_a}, {1}, {"active", "superseded"}, {{}, 0}},
      {"undated row walks first", {stateful("car", "value", 1, {}), stateful("car", "value", 2, "2024-01-01")}, {1},
       {"superseded", "active"}, {1, {}}},
      {"Car of 2024-05-01 is retired by car of 2024-01-01",
       {stateful("Car", "value", 1, "2024-05-01"), stateful("car", "value", 2, "2024-01-01")}, {1},
       {"superseded", "active"}, {1, {}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string project = "p" + std::to_string(n++);
    std::vector<std::int64_t> ids;
    // Takes a copy, because project and session are filled in for each case.
    for (Fact f : c.rows) {
      f.project = project;
      f.session = project + "s";
      ids.push_back(fact(f));
    }
    db().commit();
    // Repeated calls show when the state settles: a return of 0 means that the last call retired
    // nothing.
    for (std::size_t call = 0; call < c.returns.size(); ++call)
      EXPECT_EQ(entities::activate_and_supersede(db(), project), c.returns[call]) << "call " << call;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(state(ids[i]), c.states[i]) << "row " << i;
      // Turns the position into the event id that superseded_by should hold. A row without a
      // successor must have null there.
      const auto expected = c.successor[i] ? std::optional<std::int64_t>(ids[*c.successor[i]]) : std::nullopt;
      EXPECT_EQ(col(ids[i], "superseded_by")->opt_int(), expected) << "row " << i;
      if (expected) {
        // A retired row ends on the day its successor begins, so the two periods leave no gap
        // between them.
        EXPECT_EQ(col(ids[i], "t_valid_end")->opt_text(), col(*expected, "t_valid")->opt_text());
      }
    }
  }
}

TEST_F(Activation, ProjectScopeActivatesOnlyItsRowsAndDuplicatesNeverSupersede) {
  Fact mine = stateful("cats", "owns", 1, "2024-01-01");
  // Starts as verified, so the test can tell rows that were activated from rows that were left
  // alone.
  mine.row_state = "verified";
  Fact theirs = mine;
  theirs.project = "p2";
  theirs.session = "s2";
  const auto a = fact(mine);
  const auto b = fact(theirs);
  Fact dup = stateful("cats", "owns", 5, "2024-02-01");
  dup.row_state = "verified";
  const auto d = fact(dup);
  // Marks the later row as a duplicate of the first. Its value of 5 against 1 would otherwise
  // retire that row; as a duplicate it becomes active but supersedes nothing, which is why the
  // call returns 0.
  db().execute("UPDATE fl_fact_events SET dedup_of = ? WHERE event_id = ?", {a, d});
  db().commit();
  EXPECT_EQ(entities::activate_and_supersede(db(), "default"), 0);
  EXPECT_EQ(state(a), "active");
  EXPECT_EQ(state(d), "active");
  // The row in project p2 was not touched, since the call named only "default".
  EXPECT_EQ(state(b), "verified");
  // The wildcard is refused as a scope, and the refusal leaves no transaction open.
  EXPECT_THROW(entities::activate_and_supersede(db(), "*"), fl::TenantScopeError);
  EXPECT_FALSE(db().in_transaction());
}

using StateProjection = LedgerTest;

TEST_F(StateProjection, CurrentStateSnapshotsAndAsOf) {
  const auto ten = fact(stateful("cats", "owns", 10, "2024-01-10"));
  const auto twelve = fact(stateful("cats", "owns", 12, "2024-03-01"));
  const auto later = fact(stateful("dogs", "owns", 2, "2024-03-01T09:00:00"));
  Fact habit = stateful("gym", "goes", 3, "2024-01-01");
  habit.aspect = "habitual";
  const auto h = fact(habit);
  const auto capital = fact(stateful("Cats", "count", 4, "2024-04-01"));
  const auto spaced = fact(stateful("house  cats", "count", 5, "2024-04-01"));
  Fact purchase = stateful("chairs", {}, 2, "2024-01-01");
  purchase.event_type = "purchase";
  fact(purchase);
  db().commit();
  // Only 10 cats gives way to 12 cats. "Cats" with the predicate "count" is another key, and the
  // remaining facts have no rival.
  EXPECT_EQ(entities::activate_and_supersede(db()), 1);

  // A purchase is an event and not a lasting state, so it gets no current row.
  EXPECT_EQ(db().scalar("SELECT count(*) FROM fl_current_state WHERE entity = 'chairs'")->as_int(), 0);
  const auto current = db().query_one("SELECT value_num, valid_from FROM fl_current_state WHERE entity='cats' AND predicate='owns'");
  ASSERT_TRUE(current);
  EXPECT_EQ((*current)[0].as_double(), 12);
  EXPECT_EQ((*current)[1].as_text(), "2024-03-01");
  // The snapshot of the retired value is closed with the start date of its successor.
  EXPECT_EQ(db().scalar("SELECT valid_to FROM fl_state_snapshots WHERE event_id = ?", {ten})->as_text(), "2024-03-01");

  // Returns the event id of the fact that holds on the date, or nullopt if there is none. The
  // project is fixed to "default", as the lookup needs one.
  auto asof = [&](std::string entity, std::string date, std::optional<std::string> predicate = {}) {
    const auto row = fl::state_as_of(db(), entity, date,
                                     predicate ? std::optional<std::string_view>(*predicate) : std::nullopt, "default");
    return row ? (*row)[0].opt_int() : std::nullopt;
  };
  // The start day belongs to the new fact: on 2024-03-01 the answer is already 12 cats, while
  // 2024-02-15 still gives 10 and 2024-01-01 lies before the first fact. Dates compare as text, so
  // a start with a time of day counts only from the next day. For the habit, no predicate and an
  // empty one both find the row, although it was stored with "goes".
  struct Case {
    std::string entity, date;
    std::optional<std::string> predicate;
    std::optional<std::int64_t> event;
  } cases[] = {
      {"cats", "2024-02-15", "owns", ten},
      {"cats", "2024-03-01", "owns", twelve},
      {"cats", "2024-01-01", "owns", {}},
      {"dogs", "2024-03-01", {}, {}},  // 2024-03-01T09:00:00 sorts after the date
      {"dogs", "2024-03-02", {}, later},
      {"gym", "2024-06-01", {}, h},
      {"gym", "2024-06-01", "", h},
      {" CATS ", "2024-04-02", "count", capital},   // stored "Cats": found under its normal form
      {"house cats", "2024-04-02", "count", spaced},  // stored with two blanks
  };
  for (const auto& c : cases) EXPECT_EQ(asof(c.entity, c.date, c.predicate), c.event) << c.entity << " " << c.date;
  // Leaving out the project is an error and not a search across projects; the line below shows
  // that another project sees none of these facts.
  EXPECT_THROW(fl::state_as_of(db(), "cats", "2024-01-01"), fl::TenantScopeError);
  EXPECT_FALSE(fl::state_as_of(db(), "cats", "2024-12-01", std::nullopt, "other"));
}

TEST_F(StateProjection, OlderSnapshotsHealAndTiesTakeTheLaterRow) {
  const auto a = fact(stateful("Cats", "owns", 3, "2024-01-01", "t1"));
  const auto b = fact(stateful("cats", "owns", 3, "2024-01-01", "t2"));
  // Puts in a snapshot under the raw spelling "Cats", so that the refresh meets an existing row
  // not yet in normal form.
  db().execute(
      "INSERT INTO fl_state_snapshots(project_id, entity, predicate, event_id, source_session_id) "
      "VALUES ('default', 'Cats', 'owns', ?, 's1')",
      {a});
  db().commit();
  const auto [written, read] = fl::refresh_state_materializations(db());
  EXPECT_EQ(written, 1);
  EXPECT_EQ(read, 2);
  db().commit();
  // The existing snapshot was renamed to the normal form, so lookups by "cats" can find it.
  EXPECT_EQ(db().scalar("SELECT entity FROM fl_state_snapshots WHERE event_id = ?", {a})->as_text(), "cats");
  // Both facts agree in entity, value and date, so the later row b has to win. The query needs no
  // filter because the two spellings share one current row.
  EXPECT_EQ(db().scalar("SELECT event_id FROM fl_current_state")->as_int(), b);
}

// The state predicate is SQLite's trim (spaces) and lower (ASCII): inner
// runs and tabs stay; an undated fact is current only without a dated one,
// and holds on dates before it.
TEST_F(StateProjection, StatePredicatesAndUndatedFacts) {
  // Four spellings give three predicates: "Unit Price " folds into "unit price", while the double
  // blank and the trailing tab keep the other two apart.
  for (const char* predicate : {"Unit Price ", "unit price", "unit  price", "unit price\t"})
    fact(stateful("coffee", predicate, 3, "2024-01-01"));
  const auto undated = fact(stateful("tea", "stock", 1, {}));
  const auto dated = fact(stateful("tea", "stock", 1, "2024-05-01", "t2"));
  db().commit();
  fl::refresh_state_materializations(db());
  db().commit();
  std::vector<std::string> predicates;
  for (const auto& row : db().query("SELECT predicate FROM fl_current_state WHERE entity = 'coffee' ORDER BY predicate"))
    predicates.push_back(row[0].as_text());
  EXPECT_EQ(predicates, (std::vector<std::string>{"unit  price", "unit price", "unit price\t"}));
  EXPECT_EQ(db().scalar("SELECT event_id FROM fl_current_state WHERE entity = 'tea'")->as_int(), dated);
  // 2024-04-01 lies before the dated fact begins on 2024-05-01, so the undated one answers; from
  // that day on the dated fact does.
  const auto before = fl::state_as_of(db(), "tea", "2024-04-01", "stock", "default");
  ASSERT_TRUE(before);
  EXPECT_EQ((*before)[0].as_int(), undated);
  EXPECT_EQ((*fl::state_as_of(db(), "tea", "2024-06-01", "stock", "default"))[0].as_int(), dated);
}

// Verification, marking and activation write nothing durable under a batch
// until it commits; a rollback leaves no trace.
TEST_F(Activation, UnderABatchNothingCommitsUntilTheBatch) {
  // The turn is committed before any batch starts. It survives the rollback pass, so the quote "3
  // cats" can be verified against it in both passes.
  const auto user = turn("s1", 0, "user", "I have 3 cats");
  db().commit();
  // The rollback pass runs first, so the commit pass also starts from an empty fact table, as the
  // count of 0 inside the batch requires.
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "commit" : "rollback");
    std::int64_t id = 0;
    {
      engine::memory::ledger::BatchScope batch(db());
      id = fact({.turn_id = user, .row_state = "candidate", .value_num = 3, .unit = "count", .quote = "3 cats"});
      EXPECT_TRUE(fl::verify_quote(db(), id));
      fl::dedup_events(db());
      entities::activate_and_supersede(db());
      // A separate connection sees only committed data. The short timeout keeps the test from
      // waiting long if the open batch holds a lock.
      core::Connection other(path(), 0.05);
      EXPECT_EQ(other.scalar("SELECT count(*) FROM fl_fact_events")->as_int(), 0);
      // Without this call the scope ends uncommitted, and its destructor undoes all the work done
      // inside it.
      if (keep) batch.commit();
    }
    core::Connection other(path());
    const auto count = other.scalar("SELECT count(*) FROM fl_fact_events WHERE event_id = ?", {id})->as_int();
    EXPECT_EQ(count, keep ? 1 : 0);
    // Snapshots and deltas must share the fate of the fact: one of each after the commit, none
    // after the rollback.
    EXPECT_EQ(other.scalar("SELECT count(*) FROM fl_state_snapshots WHERE event_id = ?", {id})->as_int(), count);
    EXPECT_EQ(other.scalar("SELECT count(*) FROM fl_state_deltas WHERE event_id = ?", {id})->as_int(), count);
    if (keep) {
      // The fact went in as a candidate, so finding it active shows that verification and
      // activation both became durable with the batch.
      EXPECT_EQ(other.scalar("SELECT row_state FROM fl_fact_events WHERE event_id = ?", {id})->as_text(), "active");
    }
  }
}

}  // namespace
