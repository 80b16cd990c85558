// One transaction around many ledger writes.
#include <gtest/gtest.h>

#include "ledger_fixture.hpp"
#include "engine/memory/base/ledger/audit.hpp"
#include "engine/memory/base/ledger/batch.hpp"
#include "engine/memory/base/ledger/episodes.hpp"
#include "engine/memory/base/ledger/facts.hpp"

using namespace engine::memory::ledger;
using ledgertest::LedgerDb;
using Ids = std::vector<std::int64_t>;

namespace {

// Fixture for writes grouped on one connection. Tests compare count(), which sees what conn has
// pending, with committed(), which does not, and so tell a written row from a committed one.
class Batch : public LedgerDb {
 protected:
  // Episode 1 need not exist: tests here store facts without adding an episode. The returned id
  // lets a test reinforce or supersede the fact later.
  std::int64_t fact(const std::string& text) {
    return create_fact(conn, "p1",
                       NewFact{.type = "mutable_fact", .text = text, .embedding = std::string("E"), .importance = 5,
                               .source_episode_ids = Ids{1}});
  }
};

}  // namespace

TEST_F(Batch, WritesWaitForTheBatchsOneCommit) {
  {
    BatchScope batch(conn);
    EXPECT_TRUE(in_batch(conn));
    // The batch belongs to the connection it was opened on, so a second connection to the same
    // database is not in it.
    EXPECT_FALSE(in_batch(other));
    add_episode(conn, "p1", "user", "hi");
    const auto a = fact("a");
    fact("b");
    reinforce_fact(conn, a);
    record_gate_event(conn, "p1", GateEvent{.candidate_text = "b", .decision = "novel"});
    EXPECT_EQ(count("facts"), 2);
    // Counts cannot be negative, so a sum of 0 proves that each of the three tables has nothing
    // committed.
    EXPECT_EQ(committed("facts") + committed("episodes") + committed("gate_events"), 0);
    batch.commit();
    // commit() ends the batch at once, while the scope object is still alive. Its destructor then
    // has nothing to roll back, which the counts after the block confirm.
    EXPECT_FALSE(in_batch(conn));
  }
  EXPECT_EQ(committed("facts"), 2);
  EXPECT_EQ(committed("episodes"), 1);
  EXPECT_EQ(committed("gate_events"), 1);
  fact("after the batch");  // commits on its own again
  EXPECT_EQ(committed("facts"), 3);
}

TEST_F(Batch, LeavingWithoutCommitRollsEverythingBack) {
  try {
    BatchScope batch(conn);
    fact("a");
    fact("b");
    // Thrown while the batch is open, so stack unwinding destroys the scope and its destructor has
    // to do the rollback.
    throw std::runtime_error("bulk import failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(in_batch(conn));
  EXPECT_FALSE(conn.in_transaction());
  // Read through the writing connection, so 0 means the rows are gone and not just uncommitted.
  EXPECT_EQ(count("facts"), 0);
}

// A refused supersession inside a batch takes back only its own writes; the
// batch goes on and commits what came before.
TEST_F(Batch, FailingOperationTakesBackOnlyItsOwnWrites) {
  const auto old_id = fact("port 8080");
  // The trigger fires only when a status turns to 'superseded'. Inserting the replacement still
  // works, and supersede_fact fails at the later step that retires the old fact.
  conn.execute(
      "CREATE TRIGGER fail_retire BEFORE UPDATE OF status ON facts WHEN NEW.status = 'superseded' "
      "BEGIN SELECT RAISE(ABORT, 'retire refused'); END");
  BatchScope batch(conn);
  fact("kept");
  EXPECT_THROW(supersede_fact(conn, old_id,
                              FactReplacement{.type = "mutable_fact", .text = "port 8443",
                                              .embedding = std::string("E"), .importance = 5,
                                              .source_episode_ids = Ids{2}}),
               core::IntegrityError);
  EXPECT_TRUE(in_batch(conn));
  // The two are "port 8080" and "kept". A replacement left behind would make three.
  EXPECT_EQ(count("facts"), 2);
  batch.commit();
  EXPECT_EQ(committed("facts"), 2);
  EXPECT_EQ(committed("facts", "text = 'kept'"), 1);
}

// A unit that needs its own transaction commits it outside a batch and is a
// savepoint inside one, so its failure does not end the batch.
TEST_F(Batch, OwnTransactionIsASavepointInsideABatch) {
  {
    OwnTransaction own(conn);
    conn.execute("INSERT INTO gate_events (decision) VALUES ('own')");
    own.commit();
  }
  EXPECT_EQ(committed("gate_events"), 1);
  {
    // Left without commit(), so the row is dropped and the count stays at 1.
    OwnTransaction own(conn);
    conn.execute("INSERT INTO gate_events (decision) VALUES ('dropped')");
  }
  EXPECT_EQ(count("gate_events"), 1);

  BatchScope batch(conn);
  fact("a");
  {
    OwnTransaction own(conn);
    conn.execute("INSERT INTO gate_events (decision) VALUES ('inner kept')");
    own.commit();
  }
  {
    OwnTransaction own(conn);
    conn.execute("INSERT INTO gate_events (decision) VALUES ('inner dropped')");
  }
  // The inner commit() only keeps its row within the batch. It becomes visible with the batch's
  // own commit, which raises the count from 1 to 2.
  EXPECT_EQ(committed("gate_events"), 1);
  batch.commit();
  EXPECT_EQ(committed("gate_events"), 2);
  EXPECT_EQ(committed("facts"), 1);
}

TEST_F(Batch, RefusesToStartOverAnOpenTransactionOrASecondBatch) {
  // A plain insert leaves a transaction open on conn. Both scopes refuse to start over it, so they
  // cannot commit or roll back a caller's pending write.
  conn.execute("INSERT INTO gate_events (decision) VALUES ('pending')");
  EXPECT_THROW(BatchScope{conn}, core::OperationalError);
  EXPECT_THROW(OwnTransaction{conn}, core::OperationalError);
  conn.commit();
  BatchScope batch(conn);
  // Batches do not nest, unlike OwnTransaction. The refused attempt must leave the first batch
  // open.
  EXPECT_THROW(BatchScope{conn}, core::OperationalError);
  EXPECT_TRUE(in_batch(conn));
}
