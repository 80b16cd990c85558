/*
 * Projects ledger facts into the event graph's mention table and reads back the blocking key that
 * the graph derives from a stored mention. The first test puts facts of several row states into
 * the ledger, commits, projects them and compares the stored columns, then projects again to show
 * that nothing more is written. The second inserts mentions by hand, one linked to a ledger row
 * and one not, and checks which of the two sources fills each field of the key.
 */
#include <gtest/gtest.h>

#include "../fact_ledger/ledger_fixture.hpp"
#include "common/timefmt.hpp"
#include "engine/memory/facts/entities/event_graph.hpp"

namespace {

namespace eg = engine::memory::entities;
using fact_ledger_test::Fact;

class EventGraphMentions : public fact_ledger_test::LedgerTest {
 protected:
  // 1709251200 is 2024-03-01T00:00:00Z, so a time filled in from this clock can be told from the
  // fixture's own 2024-01-01T00:00:00.
  common::FixedClock clock_{common::from_unix_seconds(1709251200)};
};

TEST_F(EventGraphMentions, ProjectionCopiesLiveRowsOnceWithTheirFields) {
  const auto active = fact({.event_type = "purchase", .entity = "model kit", .predicate = "bought", .value_num = 20.0,
                            .unit = "$", .t_valid = "2024-03-02", .quote = "I bought a model kit for $20"});
  const auto candidate = fact({.row_state = "candidate", .entity = "tent", .value_num = 3.0, .value_text = "three"});
  fact({.row_state = "superseded"});
  fact({.row_state = "quarantined"});
  const auto dup = fact({});
  // This row keeps the same default state as the first one, which is projected, so the duplicate
  // mark alone keeps it out.
  db().execute("UPDATE fl_fact_events SET dedup_of = ? WHERE event_id = ?", {active, dup});
  const auto bare = fact({.event_type = "other", .entity = "", .predicate = "", .t_ingested = ""});
  db().commit();

  // Six facts went in; the superseded, the quarantined and the duplicate one stay behind.
  EXPECT_EQ(eg::project_mentions_from_ledger(db(), clock_), 3);
  EXPECT_FALSE(db().in_transaction());
  const auto rows = db().query(
      "SELECT event_id_raw, trigger_span, subject_span, object_span, date_span, value_span, disposition, quote, "
      "t_ingested FROM eg_event_mentions ORDER BY mention_id");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][0].as_int(), active);
  // The three rows show the trigger's fallbacks: the predicate "bought" first, the entity "tent"
  // where the fact sets no predicate, and the event type "other" where both are empty.
  EXPECT_EQ(rows[0][1].as_text(), "bought");
  EXPECT_EQ(rows[0][2].as_text(), "model kit");
  EXPECT_TRUE(rows[0][3].is_null());
  EXPECT_EQ(rows[0][4].as_text(), "2024-03-02");
  EXPECT_EQ(rows[0][5].as_text(), "20.0");
  EXPECT_EQ(rows[0][6].as_text(), "event");
  EXPECT_EQ(rows[0][8].as_text(), "2024-01-01T00:00:00");
  EXPECT_EQ(rows[1][0].as_int(), candidate);
  EXPECT_EQ(rows[1][1].as_text(), "tent");
  // The fact has both 3.0 and "three"; its text wins, while the first row, having no text, shows
  // its number as "20.0".
  EXPECT_EQ(rows[1][5].as_text(), "three");
  EXPECT_EQ(rows[2][0].as_int(), bare);
  EXPECT_EQ(rows[2][1].as_text(), "other");
  EXPECT_TRUE(rows[2][5].is_null());
  // An empty ingestion time in the ledger is replaced by the clock's.
  EXPECT_EQ(rows[2][8].as_text(), "2024-03-01T00:00:00Z");

  // SQLite's running total also counts updates, so an equal total rules out rewriting the existing
  // rows with the same values.
  const auto changes = db().total_changes();
  EXPECT_EQ(eg::project_mentions_from_ledger(db(), clock_), 0);
  EXPECT_EQ(db().total_changes(), changes);
}

TEST_F(EventGraphMentions, BlockKeyFromMentionAndLinkedRow) {
  EXPECT_FALSE(eg::_mention_block_key(db(), 99));
  const auto f = fact({.event_type = "purchase", .row_state = "superseded", .entity = "Model Kit",
                       .predicate = "bought", .value_num = 40.0, .unit = "$", .t_valid = "2024-03-02"});
  db().execute(
      "INSERT INTO eg_event_mentions(session_id, event_id_raw, trigger_span, subject_span, date_span, quote, t_ingested) "
      "VALUES ('s1', ?, 'got', 'kits', 'May', 'I got the kit for $40', 't'), "
      "('s2', NULL, 'went to', 'Gym', 'last week', 'We went to the gym', 't')",
      {f});
  // The linked row counts although it is superseded: its entity, predicate and day win over the
  // mention's "kits", "got" and "May". The trigger "got" still joins the tokens, but "kits" does
  // not.
  const auto linked = eg::_mention_block_key(db(), 1);
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->tokens, (std::set<std::string>{"model", "kit", "got", "bought", "40"}));
  EXPECT_EQ(linked->event_type, "purchase");
  EXPECT_EQ(linked->value_num, 40.0);
  EXPECT_EQ(linked->unit, "$");
  EXPECT_EQ(linked->t_valid, "2024-03-02");
  EXPECT_EQ(linked->entity, "Model Kit");
  EXPECT_EQ(linked->predicate, "bought");
  EXPECT_EQ(linked->session_id, "s1");
  EXPECT_EQ(linked->fl_event_id, f);
  const auto loose = eg::_mention_block_key(db(), 2);
  ASSERT_TRUE(loose);
  EXPECT_FALSE(loose->event_type || loose->value_num || loose->unit || loose->fl_event_id);
  // With no ledger row, the mention's own date, subject and trigger spans stand in for day, entity
  // and predicate.
  EXPECT_EQ(loose->t_valid, "last week");
  EXPECT_EQ(loose->entity, "Gym");
  EXPECT_EQ(loose->predicate, "went to");
  EXPECT_EQ(loose->tokens, (std::set<std::string>{"gym", "went"}));
}

}  // namespace
