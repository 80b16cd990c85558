/*
 * Applies the event graph's schema to a new database file and checks what the database itself then
 * guarantees: a second application changes nothing, check and uniqueness constraints refuse bad
 * rows, and omitted columns get their defaults. Every test starts from its own empty tables, so
 * the first row of a table has id 1 and the SQL can name ids directly.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/sqlite_compat.hpp"
#include "support/test_env.hpp"
#include "engine/memory/facts/entities/event_graph.hpp"

namespace {

using core::Connection;
namespace eg = engine::memory::entities;

class EventGraphSchema : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = std::make_unique<Connection>((dir_.path() / "core.db").string());
    eg::apply_event_graph_schema(*conn_);
  }
  Connection& db() { return *conn_; }
  // Both arguments are pasted into the statement, so each must start with a comma and they must
  // name equally many columns and values. Left empty, they leave the disposition to its default.
  void mention(const std::string& extra_cols = "", const std::string& extra_vals = "") {
    db().execute("INSERT INTO eg_event_mentions(session_id, trigger_span, quote, t_ingested" + extra_cols +
                 ") VALUES ('s1', 'bought', 'I bought it', '2024-01-01T00:00:00Z'" + extra_vals + ")");
  }
  testsupport::TempDir dir_;
  // Members are destroyed in reverse order of declaration, so the connection goes before the
  // directory that holds its file.
  std::unique_ptr<Connection> conn_;
};

TEST_F(EventGraphSchema, SecondApplicationChangesNothingAndLeavesNoTransaction) {
  const auto dump = [&] {
    std::string all;
    // SQLite stores no SQL text for the indexes it creates by itself for constraints, so those
    // rows are left out.
    for (const auto& row : db().query("SELECT name, sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY name"))
      all += row[0].as_text() + "|" + row[1].as_text() + "\n";
    return all;
  };
  const std::string first = dump();
  // Two empty dumps would also be equal; this proves that the first one holds the schema.
  EXPECT_NE(first.find("eg_proofs"), std::string::npos);
  eg::apply_event_graph_schema(db());
  EXPECT_EQ(dump(), first);
  EXPECT_FALSE(db().in_transaction());
}

TEST_F(EventGraphSchema, ChecksAndUniquenessAreEnforcedByTheDatabase) {
  // Two identical mentions are accepted, so the table does not treat equal text as a duplicate.
  // They also provide ids 1 and 2 for the candidate pair below.
  mention();
  mention();
  EXPECT_THROW(mention(", disposition", ", 'maybe'"), core::Error);
  for (const char* d : {"event", "static", "non_factual", "uncertain"})
    EXPECT_NO_THROW(mention(", disposition", std::string(", '") + d + "'")) << d;
  db().execute("INSERT INTO eg_coref_candidates(mention_a, mention_b) VALUES (1, 2)");
  EXPECT_THROW(db().execute("INSERT INTO eg_coref_candidates(mention_a, mention_b) VALUES (1, 2)"), core::Error);
  EXPECT_THROW(db().execute("INSERT INTO eg_coref_decisions(cand_id, label, t_decided) VALUES (1, 'maybe', 't')"),
               core::Error);
  db().execute("INSERT INTO eg_coref_decisions(cand_id, label, t_decided) VALUES (1, 'same', 't')");
  // "different" is a valid label, unlike "maybe" above, so this insert fails because candidate 1
  // already has its decision.
  EXPECT_THROW(db().execute("INSERT INTO eg_coref_decisions(cand_id, label, t_decided) VALUES (1, 'different', 't')"),
               core::Error);
}

TEST_F(EventGraphSchema, DefaultsFillOmittedColumns) {
  mention();
  EXPECT_EQ(db().scalar("SELECT disposition FROM eg_event_mentions")->as_text(), "event");
  db().execute("INSERT INTO eg_canonical_events(t_created) VALUES ('2024-01-01T00:00:00Z')");
  const auto ev = db().query("SELECT status, confidence FROM eg_canonical_events");
  EXPECT_EQ(ev[0][0].as_text(), "realized");
  EXPECT_DOUBLE_EQ(ev[0][1].as_double(), 1.0);
  db().execute("INSERT INTO eg_event_members(event_id, mention_id) VALUES (1, 1)");
  EXPECT_EQ(db().scalar("SELECT role FROM eg_event_members")->as_text(), "instance");
  db().execute("INSERT INTO eg_coref_candidates(mention_a, mention_b) VALUES (1, 1)");
  db().execute("INSERT INTO eg_coref_decisions(cand_id, label, t_decided) VALUES (1, 'same', 't')");
  // An omitted confidence means 0.0 for a decision but 1.0 for a canonical event.
  EXPECT_DOUBLE_EQ(db().scalar("SELECT confidence FROM eg_coref_decisions")->as_double(), 0.0);
}

}  // namespace
