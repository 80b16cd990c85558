/*
 * Tests the pass that rewrites the float32 embeddings of retired assertions in quantised form.
 * Rows are inserted by status, the blobs are read before and after the pass, and the two maps are
 * compared. The pass ends in one commit when it succeeds, even with nothing to rewrite. A blob
 * that cannot be decoded stops it before the first write, whereas an update refused by the
 * database leaves a transaction open that the caller must roll back or commit.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <map>

#include "support/test_env.hpp"
#include "engine/errors.hpp"
#include "engine/memory/base/store/embeddings.hpp"
#include "engine/memory/base/store/history_compression.hpp"
#include "engine/memory/base/store/routable.hpp"
#include "engine/memory/base/store/schema.hpp"
#include "engine/memory/base/store/turboquant.hpp"

using namespace core;
using namespace engine::memory::store;
using engine::memory::store::pack_embedding;

namespace {

// Gives a repeatable vector of sine values: element i is sin(i * step).
std::vector<double> ramp(std::size_t n, double step) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::sin(static_cast<double>(i) * step);
  return v;
}

// Uses a database file and not memory, so that a second connection can check what was really
// committed.
class HistoryCompression : public ::testing::Test {
 protected:
  void SetUp() override {
    conn.emplace((dir.path() / "core.db").string());
    apply_v6_schema(*conn);
  }

  // Inserts one row and returns its id. The subject is bound three times, also as its normalised
  // form and as the start of the text. The insert leaves a transaction open, so a test that wants
  // a clean start has to commit.
  std::int64_t assertion(const std::string& subject, const std::string& status, const std::string& blob,
                         const std::string& project = "p") {
    return conn
        ->execute(
            "INSERT INTO assertions (project_id, subject, relation, object, subject_norm, relation_norm, text,"
            " embedding, importance, created_at, valid_from, recorded_at, source_episode_ids, status)"
            " VALUES (?, ?, 'is', 'x', ?, 'is', ? || ' is x', ?, 5, 't', 't', 't', '[]', ?)",
            {project, subject, subject, subject, Blob{blob}, status})
        .lastrowid();
  }

  std::map<std::int64_t, std::string> blobs() {
    std::map<std::int64_t, std::string> out;
    for (const auto& r : conn->query("SELECT id, embedding FROM assertions")) out[r[0].as_int()] = r[1].as_text();
    return out;
  }

  testsupport::TempDir dir;
  // Declared after dir and so destroyed before it: the database is closed before its directory
  // object goes.
  std::optional<Connection> conn;
};

}  // namespace

// Six rows, of which three count: superseded, demoted and quarantined with float32 blobs. The
// demoted one belongs to another project, which shows that the pass is not limited to one. The
// active, the already quantised and the empty blob must stay byte for byte.
TEST_F(HistoryCompression, RewritesOnlyRetiredFloat32Blobs) {
  const auto v = ramp(768, 0.37);
  const auto active = assertion("a", "active", pack_embedding(v));
  const auto superseded = assertion("s", "superseded", pack_embedding(v));
  const auto demoted = assertion("d", "demoted", pack_embedding(v), "other");
  const auto quarantined = assertion("q", "quarantined", pack_embedding(std::vector<double>(768, 0.0)));
  const auto already = assertion("t", "superseded", pack_embedding(v, true, 8));
  const auto empty = assertion("e", "superseded", "");
  conn->commit();
  const auto before = blobs();

  int commits = 0;
  // The hook counts commits; its result of 0 lets each commit go ahead, where any other value
  // would turn it into a rollback.
  sqlite3_commit_hook(
      conn->handle(), [](void* n) { return ++*static_cast<int*>(n), 0; }, &commits);
  EXPECT_EQ(compress_history_embeddings(*conn), 3);
  EXPECT_EQ(commits, 1);
  // Removed before the later passes, so that the count and its pointer to a local variable are out
  // of use.
  sqlite3_commit_hook(conn->handle(), nullptr, nullptr);
  EXPECT_FALSE(conn->in_transaction());
  const auto after = blobs();
  EXPECT_EQ(after.at(active), before.at(active));
  EXPECT_EQ(after.at(already), before.at(already));
  EXPECT_EQ(after.at(empty), "");
  // The float32 form took 768 * 4 = 3072 bytes.
  EXPECT_EQ(after.at(superseded).size(), 529u);
  EXPECT_EQ(after.at(superseded), quantize_blob(v));
  EXPECT_EQ(after.at(demoted), quantize_blob(v));
  EXPECT_EQ(after.at(quarantined), quantize_blob(std::vector<double>(768, 0.0)));

  // Idempotent, and a later width does not revisit quantised blobs.
  EXPECT_EQ(compress_history_embeddings(*conn), 0);
  // A row counts as done once it is quantised, whatever the width, so asking for 8 bits does not
  // convert the 4-bit blobs.
  EXPECT_EQ(compress_history_embeddings(*conn, 8), 0);
  EXPECT_EQ(blobs(), after);

  // Readers decode the new form; the full-text index followed the rewrites.
  const auto as_of = load_routables_as_of(*conn, "p", "t");
  ASSERT_FALSE(as_of.empty());
  // The integrity-check command of FTS5 raises an error on a mismatch; with rank 1 it also
  // compares an external-content index with its content table.
  EXPECT_NO_THROW(conn->execute("INSERT INTO assertions_fts(assertions_fts, rank) VALUES ('integrity-check', 1)"));
  EXPECT_EQ(conn->scalar("SELECT COUNT(*) FROM assertions_fts WHERE assertions_fts MATCH 's'")->as_int(), 1);
}

TEST_F(HistoryCompression, NothingToDoStillCommits) {
  assertion("a", "active", pack_embedding(ramp(4, 1.0)));
  ASSERT_TRUE(conn->in_transaction());
  EXPECT_EQ(compress_history_embeddings(*conn), 0);
  // Another connection sees committed rows only, so finding the row proves that the pass committed
  // the caller's open insert.
  Connection other((dir.path() / "core.db").string());
  EXPECT_EQ(other.scalar("SELECT COUNT(*) FROM assertions")->as_int(), 1);
}

TEST_F(HistoryCompression, EightBitRunThenDefaultLeavesThem) {
  const auto v = ramp(10, 0.5);
  const auto id = assertion("s", "superseded", pack_embedding(v));
  conn->commit();
  EXPECT_EQ(compress_history_embeddings(*conn, 8), 1);
  const std::string eight = blobs().at(id);
  // The byte after the three-byte magic holds the bit width.
  EXPECT_EQ(static_cast<unsigned char>(eight[3]), 8u);
  EXPECT_EQ(compress_history_embeddings(*conn), 0);
  EXPECT_EQ(blobs().at(id), eight);
}

// A blob that cannot be decoded ends the pass before anything is written.
TEST_F(HistoryCompression, UndecodableBlobWritesNothing) {
  assertion("s", "superseded", pack_embedding(ramp(8, 0.5)));
  // Five bytes without the magic are neither form. The good row comes first, so a pass that wrote
  // as it went would already have changed it.
  assertion("b", "superseded", "\x01\x02\x03\x04\x05");
  conn->commit();
  const auto before = blobs();
  EXPECT_THROW(compress_history_embeddings(*conn), engine::ValueError);
  EXPECT_FALSE(conn->in_transaction());
  EXPECT_EQ(blobs(), before);
}

// A rewrite refused by the database raises its error kind; the rows already
// rewritten stay in the open transaction for the caller to settle.
TEST_F(HistoryCompression, FailingRewriteRaisesAndLeavesTheTransactionToTheCaller) {
  const auto first = assertion("s", "superseded", pack_embedding(ramp(8, 0.5)));
  const auto second = assertion("t", "superseded", pack_embedding(ramp(8, 0.7)));
  // The trigger refuses the update of the second row only. ABORT undoes that one statement and
  // keeps the transaction, which is why the first rewrite is still visible afterwards.
  conn->executescript(
      "CREATE TRIGGER refuse_second BEFORE UPDATE ON assertions WHEN old.id = " + std::to_string(second) +
      " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The rollback must lead back to exactly these blobs, so both inserts have to be committed
  // before the pass starts.
  const auto before = blobs();
  EXPECT_THROW(compress_history_embeddings(*conn), IntegrityError);
  ASSERT_TRUE(conn->in_transaction());
  EXPECT_TRUE(is_quantized(blobs().at(first)));
  conn->rollback();
  EXPECT_EQ(blobs(), before);
}
