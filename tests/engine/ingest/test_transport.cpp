// Envelope commitment: replay, idempotency, per-item resume, fault points,
// the chain's links and verification, recovery and the evidence outbox
// observation of each envelope.
#include <gtest/gtest.h>

#include <fstream>
#include <latch>
#include <thread>

#include "common/hashing.hpp"
#include "core/sqlite_compat.hpp"
#include "engine/governance_outbox/outbox.hpp"
#include "engine/ingest/hash_embed.hpp"
#include "engine/ingest/store.hpp"
#include "engine/ingest/transport.hpp"
#include "support/test_env.hpp"
#include "support/user_home.hpp"
#include "engine/memory/base/decisions/install_key.hpp"
#include "engine/memory/base/ledger/clock.hpp"
#include "engine/memory/base/store/schema.hpp"

namespace {

namespace ing = engine::ingest;
namespace gov = engine::governance_outbox;
using ing::IngestEnvelope;
using Json = nlohmann::ordered_json;

// The write gate decides through the local decision engine with this test's
// install key.
struct Db {
  // Declared before the connection, so it is destroyed after it: the home directory and its
  // environment outlast the open database.
  testsupport::UserHome home;
  core::Connection conn{":memory:"};
  // The install key is held per process, so it is dropped before this test's first decision; a key
  // left by an earlier test would otherwise carry over. The schema applied here does not include
  // the ingest tables, which the first commit creates.
  Db() {
    home.env.set("QUILLMERE_PRODUCT", "scrivan");
    engine::memory::decisions::reset_process_install_key();
    engine::memory::store::apply_v6_schema(conn);
  }
  // The body runs before the members are destroyed, so the key is dropped while this test's home
  // still exists.
  ~Db() { engine::memory::decisions::reset_process_install_key(); }
  // The query must return a row whose first column is an integer, because the result is
  // dereferenced without a check. A boolean expression such as "ts IS NOT NULL" counts as 0 or 1.
  std::int64_t count(const std::string& sql) { return conn.scalar(sql)->as_int(); }
};

// `extra` is pasted in front of "items", so it must be empty or end in a comma, as in
// "idempotency_key":"k1", with the comma included.
IngestEnvelope envelope(const std::string& project, const std::string& items, const std::string& extra = "") {
  return IngestEnvelope::from_json_text(R"({"project_id":")" + project + R"(",)" + extra + R"("items":[)" + items +
                                        "]}");
}

// The text goes into the JSON unescaped, so it must not contain a quote or a backslash that is
// meant literally.
std::string episode(const std::string& text) { return R"({"kind":"episode","text":")" + text + R"("})"; }

/// Raises at the named point the n-th time it is reached (from 1).
gov::FaultInjector fail_at(const std::string& point, int nth) {
  // The counter sits behind a shared pointer because the lambda captures by value and its call
  // operator is const. Copies of the injector therefore count together.
  auto seen = std::make_shared<int>(0);
  return [=](std::string_view p) {
    // The count moves on at the named point alone, and == makes it raise once.
    // fail_at("after_item_commit", 2) lets the first item through, raises after the second, and
    // would stay silent from the third on.
    if (p == point && ++*seen == nth) throw std::runtime_error("injected at " + point);
  };
}

TEST(IngestCommit, ReplayReturnsTheStoredAckAndWritesNothing) {
  Db db;
  const auto env = envelope("p1", episode("héllo") + R"(,{"kind":"file_event","path":"src/a.py"})");
  const auto first = ing::commit_envelope(db.conn, env);
  EXPECT_FALSE(first.replayed);
  // The first envelope of a project has nothing before it, so it links to the fixed genesis value.
  EXPECT_EQ(first.prev_hash, ing::_GENESIS);
  EXPECT_EQ(first.embed_mode, "hash_v1");
  ASSERT_EQ(first.items.size(), 2u);
  EXPECT_EQ(first.items[0].decision, "stored");
  // For an episode the ledger id is the id of the episode itself. The file event below is recorded
  // without an episode, so its episode_id is empty.
  EXPECT_EQ(first.items[0].ledger_id, first.items[0].episode_id);
  EXPECT_EQ(first.items[1].decision, "recorded");
  EXPECT_EQ(first.items[1].episode_id, std::nullopt);
  // The item gave no timestamp, yet the row has one.
  EXPECT_EQ(db.count("SELECT ts IS NOT NULL FROM file_watch_events"), 1);

  // This call asks for governance capture and the first one did not. The envelope is already
  // committed, so the stored acknowledgement is returned and no observation is added afterwards.
  auto again = ing::commit_envelope(db.conn, env, {.governance_product = "coding"});
  EXPECT_TRUE(again.replayed);
  // The flag is the one field that may differ, so it is cleared to let the comparison cover all
  // the others.
  again.replayed = false;
  EXPECT_EQ(again, first);
  EXPECT_EQ(db.count("SELECT count(*) FROM episodes"), 1);
  EXPECT_EQ(db.count("SELECT count(*) FROM ingest_items"), 2);
  EXPECT_EQ(db.count("SELECT count(*) FROM governance_outbox"), 0) << "a replay leaves no observation";
  // The product name is checked even for an envelope that would merely be replayed.
  EXPECT_THROW(ing::commit_envelope(db.conn, env, {.governance_product = "code"}), engine::ValueError);

  EXPECT_EQ(ing::get_ack(db.conn, first.envelope_id)->ack_hash, first.ack_hash);
  EXPECT_EQ(ing::get_ack(db.conn, "nope"), std::nullopt);
  const auto report = ing::verify_ack_chain(db.conn, "p1");
  EXPECT_EQ(report.to_dict().dump(),
            R"({"ok":true,"count":1,"head":")" + first.ack_hash + R"(","broken_at":null})");
  EXPECT_EQ(ing::_chain_head(db.conn, "p1"), first.ack_hash);
  // The chain head read above becomes the previous hash of the next envelope in the same project.
  const auto second = ing::commit_envelope(db.conn, envelope("p1", episode("next")));
  EXPECT_EQ(second.prev_hash, first.ack_hash);
}

TEST(IngestCommit, IdempotencyKeys) {
  Db db;
  // An empty key binds nothing: two different envelopes both commit.
  ing::commit_envelope(db.conn, envelope("p1", episode("a"), R"("idempotency_key":"",)"));
  // The texts have to differ: the same text with the same key would be the same envelope, and the
  // second call would be a replay.
  ing::commit_envelope(db.conn, envelope("p1", episode("b"), R"("idempotency_key":"",)"));
  // An empty key is stored as NULL, which is why two of them don't collide.
  EXPECT_EQ(db.count("SELECT count(*) FROM ingest_envelopes WHERE idempotency_key IS NULL"), 2);

  const auto bound = ing::commit_envelope(db.conn, envelope("p1", episode("c"), R"("idempotency_key":"k1",)"));
  try {
    ing::commit_envelope(db.conn, envelope("p1", episode("d"), R"("idempotency_key":"k1",)"));
    FAIL() << "no conflict";
  } catch (const ing::IdempotencyConflict& e) {
    // The message names the bound envelope by the first 12 characters of its id, followed by an
    // ellipsis.
    EXPECT_EQ(std::string(e.what()), "idempotency_key 'k1' is bound to envelope " + bound.envelope_id.substr(0, 12) +
                                         "\u2026, not this payload");
  }
  // The conflict is found before anything is written. No episode 'd' exists, and the three
  // envelope rows are the two without a key and the bound one.
  EXPECT_EQ(db.count("SELECT count(*) FROM episodes WHERE content = 'd'"), 0);
  EXPECT_EQ(db.count("SELECT count(*) FROM ingest_envelopes"), 3);
  // A key is bound within its project, so p2 can use k1 for the very payload that p1 refused.
  EXPECT_NO_THROW(ing::commit_envelope(db.conn, envelope("p2", episode("d"), R"("idempotency_key":"k1",)")));
}

TEST(IngestCommit, AFailingItemIsAcknowledgedAndTheRestLands) {
  Db db;
  // The ledger refuses a file event whose table is gone; the envelope goes on.
  const auto env = envelope("p1", episode("one") + R"(,{"kind":"file_event","path":"x.py"},)" + episode("three"));
  // The trigger aborts the insert with a message of 600 characters, so the checks below can see it
  // cut to 500, both in the acknowledgement and in the stored row.
  db.conn.execute("CREATE TRIGGER refuse BEFORE INSERT ON file_watch_events BEGIN SELECT RAISE(ABORT, '" +
                  std::string(600, 'e') + "'); END");
  const auto ack = ing::commit_envelope(db.conn, env);
  ASSERT_EQ(ack.items.size(), 3u);
  EXPECT_EQ(ack.items[1].status, "error");
  EXPECT_EQ(ack.items[1].error, std::string(500, 'e'));
  // A failed item is rendered with these four keys; the ids and the decision it never got are left
  // out instead of being null.
  EXPECT_EQ(ack.items[1].to_dict().dump(), R"({"item_idx":1,"kind":"file_event","status":"error","error":")" +
                                               std::string(500, 'e') + R"("})");
  EXPECT_EQ(ack.items[0].status, "committed");
  EXPECT_EQ(ack.items[2].status, "committed");
  EXPECT_EQ(db.count("SELECT length(error) FROM ingest_items WHERE item_idx = 1"), 500);
  // An envelope with a failed item is still linked into the chain, and its acknowledgement
  // verifies like the others.
  EXPECT_TRUE(ing::verify_ack_chain(db.conn, "p1").ok);
}

TEST(IngestCommit, UncommittedWritesOfAFailedItemAreRolledBackAndAResumeStoresItOnce) {
  Db db;
  // The item's embedding step leaves a write open on the connection; then a
  // test trigger refuses the fact the gate writes after it.
  engine::memory::llm::EmbedFn embed;
  // The insert is left uncommitted on the same connection that the commit uses. The role 'half'
  // marks the row, so the test can look for it after the failure.
  embed.one = [&](const std::string& text) {
    db.conn.execute("INSERT INTO episodes (project_id, ts, role, content) VALUES ('p1', 'x', 'half', 'done')");
    return ing::hash_embed_fn(8)(text);
  };
  // The trigger reads its switch from a table, so the test can turn the refusal off later with an
  // update and keep the trigger in place.
  db.conn.execute("CREATE TABLE gate_switch (on_ INTEGER)");
  db.conn.execute("INSERT INTO gate_switch VALUES (1)");
  db.conn.execute(
      "CREATE TRIGGER refuse BEFORE INSERT ON facts WHEN (SELECT on_ FROM gate_switch) = 1 "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  // Committed first, so that the rollback of the failed item can't undo the switch and the trigger
  // along with the half-done write.
  db.conn.commit();
  const auto env = envelope("p1", R"({"kind":"candidate","text":"The build uses CMake presets."})");
  // The fault stops the run after the item's error is recorded but before the envelope is linked.
  // Without it the envelope would be acknowledged with the error inside, as in the test above, and
  // a second call would replay that instead of trying the item again.
  ing::CommitOptions options{.embed_fn = embed, .fault_injector = fail_at("after_item_commit", 1)};
  EXPECT_THROW(ing::commit_envelope(db.conn, env, options), std::runtime_error);
  // The error row survives although the item's own writes were undone, so it is written after the
  // rollback.
  EXPECT_EQ(db.conn.scalar("SELECT status FROM ingest_items")->as_text(), "error");
  EXPECT_EQ(db.count("SELECT count(*) FROM episodes WHERE role = 'half'"), 0) << "the open write was rolled back";
  EXPECT_EQ(db.count("SELECT count(*) FROM facts"), 0);

  db.conn.execute("UPDATE gate_switch SET on_ = 0");
  db.conn.commit();
  // The new embedder leaves no open write. The second commit finds the envelope pending and its
  // item in error, and routes that item again.
  embed.one = [](const std::string& text) { return ing::hash_embed_fn(8)(text); };
  const auto ack = ing::commit_envelope(db.conn, env, {.embed_fn = embed});
  EXPECT_EQ(ack.items[0].status, "committed");
  EXPECT_EQ(ack.items[0].ledger_kind, "fact");
  EXPECT_EQ(ack.embed_mode, "producer");
  // One fact in all: the refused attempt left none and the retry added one.
  EXPECT_EQ(db.count("SELECT count(*) FROM facts"), 1);
  EXPECT_EQ(db.conn.scalar("SELECT embed_mode FROM ingest_envelopes")->as_text(), "producer");
}

TEST(IngestCommit, ResumeAfterAFaultRoutesOnlyTheRest) {
  Db db;
  const auto env = envelope("p1", episode("a") + "," + episode("b") + "," + episode("c") + "," + episode("d"));
  // Raising after the second item leaves rows for a and b, none for c and d, and an envelope that
  // is still pending.
  EXPECT_THROW(ing::commit_envelope(db.conn, env, {.fault_injector = fail_at("after_item_commit", 2)}),
               std::runtime_error);
  EXPECT_EQ(db.conn.scalar("SELECT status FROM ingest_envelopes")->as_text(), "pending");
  EXPECT_EQ(db.count("SELECT count(*) FROM ingest_items"), 2);
  EXPECT_EQ(ing::get_ack(db.conn, env.envelope_id()), std::nullopt) << "a pending envelope has no acknowledgement";
  // Kept to show that finished items are not routed again: after the resume the acknowledgement
  // must repeat these stored latencies, where a second routing would have measured new ones.
  const auto stored = db.conn.query("SELECT latency_us FROM ingest_items ORDER BY item_idx");
  // A resume by a caller with an embedder: the row keeps its first mode.
  const auto ack = ing::commit_envelope(db.conn, env, {.embed_fn = ing::hash_embed_fn(4)});
  EXPECT_EQ(db.count("SELECT count(*) FROM episodes"), 4);
  EXPECT_EQ(ack.items[0].latency_us, stored[0][0].as_int());
  EXPECT_EQ(ack.items[1].latency_us, stored[1][0].as_int());
  // The acknowledgement names the mode of the call that finished the envelope, while the row below
  // keeps the mode of the call that first received it.
  EXPECT_EQ(ack.embed_mode, "producer");
  EXPECT_EQ(db.conn.scalar("SELECT embed_mode FROM ingest_envelopes")->as_text(), "hash_v1");
  // The journal copy of the envelope serves the recovery of pending rows and is cleared once the
  // envelope is committed.
  EXPECT_EQ(db.conn.scalar("SELECT envelope_json IS NULL FROM ingest_envelopes")->as_int(), 1);
}

TEST(IngestCommit, CaptureWritesOneObservationWithTheLink) {
  Db db;
  const auto env = envelope("p1", episode("héllo") + R"(,{"kind":"file_event","path":"a.py"})");
  // The outbox insert and the link are one transaction.
  EXPECT_THROW(ing::commit_envelope(db.conn, env, {.governance_product = " Coding ",
                                                   .fault_injector = fail_at("after_governance_outbox_insert", 1)}),
               std::runtime_error);
  // Raised between the insert and the link, the fault undoes the insert as well. The next call
  // finds both items done and has just this last step to repeat.
  EXPECT_EQ(db.count("SELECT count(*) FROM governance_outbox"), 0);
  EXPECT_EQ(db.count("SELECT ack_hash IS NULL FROM ingest_envelopes"), 1);
  const auto ack = ing::commit_envelope(db.conn, env, {.governance_product = " Coding "});
  EXPECT_EQ(db.count("SELECT count(*) FROM episodes"), 1) << "nothing routed again";
  const auto row = db.conn.query_one("SELECT product, idempotency_key, payload_json, payload_sha256, stream_id, "
                                     "state, envelope_id FROM governance_outbox");
  ASSERT_TRUE(row);
  // The product was given as " Coding "; it is trimmed and put in lower case before it is stored.
  EXPECT_EQ((*row)[0].as_text(), "coding");
  EXPECT_EQ((*row)[1].as_text().size(), 78u);
  const std::string payload = (*row)[2].as_text();
  EXPECT_EQ((*row)[3].as_text(), common::sha256_hex(payload));
  // The observation carries counts of statuses and decisions. Neither the project's name nor an
  // item's text may appear in it, so a new payload field has to keep to that.
  EXPECT_EQ(payload.find("p1"), std::string::npos);
  EXPECT_EQ(payload.find("héllo"), std::string::npos);
  EXPECT_NE(payload.find(R"("item_status_counts":{"committed":2})"), std::string::npos) << payload;
  EXPECT_NE(payload.find(R"("decision_counts":{"recorded":1,"stored":1})"), std::string::npos) << payload;
  // rfind with position 0 looks at the start of the string alone, so this is a prefix test.
  EXPECT_EQ((*row)[4].as_text().rfind("memory-coding-", 0), 0u);
  EXPECT_EQ((*row)[6].as_text(), ack.envelope_id);

  // At the ceiling the envelope stays pending with its items done.
  const auto next = envelope("p1", episode("more"));
  try {
    ing::commit_envelope(db.conn, next, {.governance_product = "coding", .governance_max_undelivered = 1});
    FAIL();
  } catch (const gov::GovernanceOutboxCapacityError& e) {
    EXPECT_STREQ(e.what(), "GOVERNANCE_OUTBOX_CAPACITY:1/1");
  }
  EXPECT_EQ(db.count("SELECT count(*) FROM ingest_envelopes WHERE status = 'pending'"), 1);
  // With a higher ceiling the recovery can finish the envelope. Its item was routed before the
  // capacity error, so there must still be a single 'more' afterwards.
  const auto recovered = ing::recover_pending_envelopes(
      db.conn, {.commit = {.governance_product = "coding", .governance_max_undelivered = 10}});
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0].envelope_id, next.envelope_id());
  EXPECT_EQ(db.count("SELECT count(*) FROM episodes WHERE content = 'more'"), 1);
}

TEST(IngestRecovery, OrderLimitAndDamagedJournals) {
  Db db;
  EXPECT_THROW(ing::recover_pending_envelopes(db.conn, {.limit = 0}), engine::ValueError);
  // No envelope has been committed on this database yet, and recovery answers with an empty list.
  // Verifying the chain in the same state raises an error instead.
  EXPECT_TRUE(ing::recover_pending_envelopes(db.conn).empty());
  const auto a = envelope("p1", episode("a")), b = envelope("p1", episode("b")), c = envelope("p1", episode("c"));
  for (const auto* env : {&a, &b, &c})
    EXPECT_THROW(ing::commit_envelope(db.conn, *env, {.fault_injector = fail_at("after_item_commit", 1)}),
                 std::runtime_error);
  // With these dates the order of receipt becomes c, a, b, since b keeps its real and later time.
  // That differs from the order of the commits, so the test can tell which one recovery follows.
  db.conn.execute("UPDATE ingest_envelopes SET received_at = '2000-01-01T00:00:00Z' WHERE envelope_id = ?",
                  {c.envelope_id()});
  // Changing the text in the journal from "a" to "A" gives its content another id than the one the
  // row is stored under, and that is the mismatch recovery reports.
  db.conn.execute("UPDATE ingest_envelopes SET received_at = '2000-01-02T00:00:00Z', "
                  "envelope_json = replace(envelope_json, '\"a\"', '\"A\"') WHERE envelope_id = ?",
                  {a.envelope_id()});
  db.conn.commit();
  // Strict: the edited journal stops the run after what came before it.
  try {
    ing::recover_pending_envelopes(db.conn);
    FAIL();
  } catch (const engine::RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), "PENDING_ENVELOPE_HASH_MISMATCH:" + a.envelope_id());
  }
  // c came before the damaged row and stays committed; b came after it and was not reached.
  EXPECT_TRUE(ing::get_ack(db.conn, c.envelope_id()));
  EXPECT_FALSE(ing::get_ack(db.conn, b.envelope_id()));
  // Lenient: skipped, left pending, not counted toward the limit.
  const auto acks = ing::recover_pending_envelopes(db.conn, {.limit = 1, .skip_unreadable_journals = true});
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].envelope_id, b.envelope_id());
  EXPECT_FALSE(ing::get_ack(db.conn, a.envelope_id()));
}

TEST(IngestChain, VerificationBeforeAnyIngestIsADatabaseError) {
  // The chain route answers "error" then; only the command reads it as empty.
  Db db;
  EXPECT_FALSE(ing::ingest_tables_exist(db.conn));
  // The verifier does not create the missing tables. A caller that wants to treat this state as an
  // empty chain has to ask ingest_tables_exist first.
  EXPECT_THROW(ing::verify_ack_chain(db.conn, "p"), core::OperationalError);
  ing::commit_envelope(db.conn, envelope("p", episode("one")));
  EXPECT_TRUE(ing::ingest_tables_exist(db.conn));
}

TEST(IngestChain, VerificationFindsEveryKindOfDamage) {
  Db db;
  std::vector<ing::IngestAck> acks;
  for (const char* t : {"one", "two", "three", "four"}) acks.push_back(ing::commit_envelope(db.conn, envelope("p", episode(t))));
  // An envelope of another project, to show that chains are kept apart: the count below stays at
  // 4.
  ing::commit_envelope(db.conn, envelope("other", episode("x")));
  auto verify = [&] { return ing::verify_ack_chain(db.conn, "p"); };
  // The fields are ok, the number of rows, the hash of the last good link, and the envelope where
  // the chain breaks, if there is one.
  EXPECT_EQ(verify(), (ing::ChainReport{true, 4, acks[3].ack_hash, std::nullopt}));
  EXPECT_EQ(ing::verify_ack_chain(db.conn, "empty"), (ing::ChainReport{true, 0, ing::_GENESIS, std::nullopt}));

  // Binds one value to the statement's single placeholder. Where another value than the id needs
  // binding, as when the original text is put back, the id is pasted into the SQL instead.
  auto exec = [&](const std::string& sql, const std::string& id) {
    db.conn.execute(sql, {id});
    db.conn.commit();
  };
  // Re-indented text still verifies.
  const std::string original = db.conn.scalar("SELECT ack_json FROM ingest_envelopes WHERE envelope_id = ?",
                                              {acks[1].envelope_id})->as_text();
  // Adds a line break after commas and a space after braces. The stored bytes change and the JSON
  // value doesn't, so the hash must be taken over the parsed value.
  exec("UPDATE ingest_envelopes SET ack_json = replace(replace(ack_json, ',\"', ',\n  \"'), '{', '{ ') WHERE envelope_id = ?",
       acks[1].envelope_id);
  EXPECT_TRUE(verify().ok);
  // The damage is applied to the second of four rows, one kind after another. No repair is needed
  // in between, because each of the later statements replaces the whole text.
  for (const std::string sql :
       {"UPDATE ingest_envelopes SET ack_json = replace(ack_json, '\"item_count\":1', '\"item_count\":2') WHERE envelope_id = ?",
        "UPDATE ingest_envelopes SET ack_json = NULL WHERE envelope_id = ?",
        "UPDATE ingest_envelopes SET ack_json = 'not json' WHERE envelope_id = ?",
        "UPDATE ingest_envelopes SET ack_json = '[1]' WHERE envelope_id = ?"}) {
    exec(sql, acks[1].envelope_id);
    // The head stays at the last link that still verifies, the damaged envelope is named, and the
    // count covers all 4 rows, not just those up to the break.
    EXPECT_EQ(verify(), (ing::ChainReport{false, 4, acks[0].ack_hash, acks[1].envelope_id})) << sql;
  }
  exec("UPDATE ingest_envelopes SET ack_json = ? WHERE envelope_id = '" + acks[1].envelope_id + "'", original);
  EXPECT_TRUE(verify().ok);

  // A fork: a second row claiming the same previous hash.
  exec("UPDATE ingest_envelopes SET prev_hash = (SELECT prev_hash FROM ingest_envelopes WHERE envelope_id = '" +
           acks[2].envelope_id + "') WHERE envelope_id = ?",
       acks[3].envelope_id);
  // The third and the fourth row now both follow the second, so the walk has no single way on. It
  // stops at the second and names the fourth, the row that was changed, not the third.
  EXPECT_EQ(verify(), (ing::ChainReport{false, 4, acks[1].ack_hash, acks[3].envelope_id}));
  // Puts the fourth row back behind the third, so the deletion below is the only damage left.
  exec("UPDATE ingest_envelopes SET prev_hash = '" + acks[2].ack_hash + "' WHERE envelope_id = ?", acks[3].envelope_id);

  // A deleted middle row cuts the rest off.
  exec("DELETE FROM ingest_envelopes WHERE envelope_id = ?", acks[1].envelope_id);
  // Three rows remain. The third points back to a hash that no row holds any more, so it is named
  // as the break and the head stays at the first.
  EXPECT_EQ(verify(), (ing::ChainReport{false, 3, acks[0].ack_hash, acks[2].envelope_id}));
}

TEST(IngestChain, TheTipIsFoundByLinksNotByOrder) {
  Db db;
  // With a fixed clock all the rows carry the same time, so neither received_at nor committed_at
  // can tell which envelope was linked last.
  common::FixedClock clock(common::UtcTime(std::chrono::seconds(1'700'000'000)));
  // Declared after the clock it refers to, so it is destroyed first and the ledger isn't left with
  // a clock that is gone.
  engine::memory::ledger::ScopedLedgerClock scoped(clock);
  const auto early = envelope("p", episode("received first"));
  // Leaves a row that was received first but has no link yet. The next envelope overtakes it and
  // takes the first place in the chain.
  EXPECT_THROW(ing::commit_envelope(db.conn, early, {.fault_injector = fail_at("after_item_commit", 1)}),
               std::runtime_error);
  const auto later = ing::commit_envelope(db.conn, envelope("p", episode("received later")));
  const auto resumed = ing::commit_envelope(db.conn, early);  // same second, earlier row
  // The order of the links is later, early, next, although early has the oldest row. Picking the
  // tip by row order would make the next envelope follow the wrong one and fork the chain.
  EXPECT_EQ(resumed.prev_hash, later.ack_hash);
  EXPECT_EQ(ing::_chain_head(db.conn, "p"), resumed.ack_hash);
  EXPECT_TRUE(ing::verify_ack_chain(db.conn, "p").ok);
  const auto next = ing::commit_envelope(db.conn, envelope("p", episode("next")));
  EXPECT_EQ(next.prev_hash, resumed.ack_hash);
}

TEST(IngestRouting, KindsAndTheirAcknowledgements) {
  Db db;
  const auto ack = ing::commit_envelope(
      db.conn, envelope("p", R"({"kind":"episode","text":"t","role":""},)"
                             R"({"kind":"assertion","subject":" api ","relation":"port","object":"8443"},)"
                             R"({"kind":"assertion","subject":"api","relation":"port","object":"9000"},)"
                             R"({"kind":"candidate","text":"The API port is 8443."})"));
  // An empty role in the item is replaced by "ingest" in the stored episode.
  EXPECT_EQ(db.conn.scalar("SELECT role FROM episodes WHERE id = ?", {*ack.items[0].episode_id})->as_text(), "ingest");
  EXPECT_EQ(ack.items[1].ledger_kind, "assertion");
  // The subject was given as " api "; it is trimmed before the three parts are joined into the
  // episode's text.
  EXPECT_EQ(db.conn.scalar("SELECT content FROM episodes WHERE id = ?", {*ack.items[1].episode_id})->as_text(),
            "api port 8443");
  // The third item has the same subject and relation as the second but another object, 9000
  // against 8443. It counts as a contradiction, and superseded_id points to the entry it replaces.
  EXPECT_EQ(ack.items[2].decision, "contradict");
  EXPECT_EQ(ack.items[2].superseded_id, ack.items[1].ledger_id);
  EXPECT_EQ(ack.items[3].ledger_kind, "fact");
  EXPECT_TRUE(ack.items[3].ledger_id.has_value()) << ack.to_dict().dump();
  // The rendered acknowledgement has a fixed number of keys, so adding or dropping one has to be a
  // deliberate change here too.
  EXPECT_EQ(ack.to_dict().size(), 11u);
}

TEST(IngestSchema, EnsureIsIdempotentAndAddsTheJournalColumn) {
  Db db;
  // A table without the envelope_json column, holding one row. Creating the table only if it is
  // missing would leave it as it is, so the column has to be added separately.
  db.conn.execute(
      "CREATE TABLE ingest_envelopes (envelope_id TEXT PRIMARY KEY, project_id TEXT NOT NULL, producer TEXT, "
      "schema_version TEXT NOT NULL, idempotency_key TEXT, received_at TEXT NOT NULL, committed_at TEXT, "
      "status TEXT NOT NULL DEFAULT 'pending', item_count INTEGER NOT NULL, embed_mode TEXT, ack_json TEXT, "
      "ack_hash TEXT, prev_hash TEXT)");
  db.conn.execute("INSERT INTO ingest_envelopes (envelope_id, project_id, schema_version, received_at, item_count) "
                  "VALUES ('e', 'p', 'vestig/v0', 't', 1)");
  db.conn.commit();
  ing::ensure_ingest_schema(db.conn);
  // SQLite refuses to add a column that exists, so the second call passes only if the schema code
  // looks first.
  ing::ensure_ingest_schema(db.conn);
  EXPECT_EQ(db.count("SELECT count(*) FROM ingest_envelopes"), 1);
  EXPECT_EQ(db.count("SELECT count(*) FROM pragma_table_info('ingest_envelopes') WHERE name = 'envelope_json'"), 1);
  // The caller must not be left inside a transaction it did not open.
  EXPECT_FALSE(db.conn.in_transaction());
}

TEST(IngestCommit, ThreadsCommittingOneEnvelopeTakeTurns) {
  // Used for its environment and install key. The threads need a database file, because each one
  // opens its own connection and a ":memory:" database is private to the connection that opened
  // it.
  Db db;
  testsupport::TempDir dir;
  const std::string path = (dir.path() / "core.db").string();
  {
    core::Connection setup(path);
    engine::memory::store::apply_v6_schema(setup);
  }
  std::string items = episode("e0");
  for (int i = 1; i < 100; ++i) items += "," + episode("e" + std::to_string(i));
  const auto env = envelope("p", items);
  // Holds the threads until all four are connected, so that their commits overlap. The count must
  // equal the number of threads, or they would wait forever.
  std::latch start(4);
  // Each thread writes to its own slot and the slots are read after the join, so these vectors
  // need no lock.
  std::vector<ing::IngestAck> acks(4);
  std::vector<std::string> errors(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // `i` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      try {
        core::Connection conn(path, 10.0);
        conn.execute("PRAGMA synchronous = OFF");  // a test needs no flush to disk
        start.arrive_and_wait();
        acks[i] = ing::commit_envelope(conn, env);
      } catch (const std::exception& e) {
        // An exception that leaves a thread's function ends the whole process, so it is kept as
        // text and checked after the join.
        errors[i] = e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  int fresh = 0;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(errors[i], "") << "a second first sight in one process waits and replays";
    fresh += acks[i].replayed ? 0 : 1;
  }
  // Exactly one thread links the envelope, and the other three get its acknowledgement as a
  // replay.
  EXPECT_EQ(fresh, 1);
  core::Connection conn(path);
  EXPECT_EQ(conn.scalar("SELECT count(*) FROM episodes")->as_int(), 100) << "no item routed twice";
  EXPECT_EQ(ing::verify_ack_chain(conn, "p").count, 1);
  EXPECT_TRUE(ing::verify_ack_chain(conn, "p").ok);
}

// The replay race of two writers of one envelope, made certain: this
// finaliser is held after its last item's commit, before its link, while
// another process (the `ingest` command, with its own connection and its
// own in-process lock) resumes the same pending envelope and links it. The
// held finaliser then must answer with the stored acknowledgement and link
// nothing a second time.
TEST(IngestCommit, AFinaliserHeldWhileAnotherProcessLinksTheEnvelopeReturnsTheStoredAck) {
  testsupport::UserHome home;
  home.env.set("QUILLMERE_PRODUCT", "scrivan");
  // The database is a file because the other process has to open the same one.
  const std::string path = (home.path() / "core.db").string();
  core::Connection conn(path, 10.0);
  engine::memory::store::apply_v6_schema(conn);
  conn.commit();
  const std::string lines = episode("first") + "\n" + episode("second") + "\n";
  const std::filesystem::path file = home.path() / "items.jsonl";
  std::ofstream(file) << lines;
  // The envelope the command builds of that file.
  const auto env = IngestEnvelope::from_json_text(R"({"schema":"vestig/v0","project_id":"p",)"
                                                  R"("producer":"quillmere-cli/0.1","items":[)" +
                                                  episode("first") + "," + episode("second") + "]}");
  // Counts finished items, so the injector can act after the second and last one.
  int items_done = 0;
  testsupport::RunResult other;
  ing::CommitOptions options;
  // Runs inside commit_envelope and captures by reference, so the locals it uses must outlive that
  // call. Because || stops early, the counter moves at the item point alone: after the first item
  // it is 1 and the function returns, after the second it is 2 and the command is run.
  options.fault_injector = [&](std::string_view point) {
    if (point != "after_item_commit" || ++items_done != 2) return;
    // Doesn't return until the command has exited, so its link is stored before the held commit
    // goes on. The environment points it to the same database file and leaves the governance
    // product empty.
    other = testsupport::run_binary({"ingest", file.string(), "--project", "p"},
                                    {"HOME=" + home.path().string(), "TY_DB_PATH=" + path,
                                     "QUILLMERE_GOVERNANCE_PRODUCT=", "QUILLMERE_PRODUCT=scrivan"});
  };
  const auto held = ing::commit_envelope(conn, env, options);
  ASSERT_EQ(other.status, 0) << other.out << other.err;
  // The command prints this line when it links the envelope itself. It also proves that both sides
  // computed the same id: with another producer or item order the command would have committed a
  // different envelope.
  EXPECT_NE(other.out.find("envelope " + env.envelope_id().substr(0, 12) + "...: 2 item(s)"), std::string::npos)
      << other.out << "the other process linked the envelope (not a replay of a committed one)";
  const auto stored = ing::get_ack(conn, env.envelope_id());
  ASSERT_TRUE(stored);
  // This call routed both items, yet it reports a replay, because the acknowledgement it returns
  // was stored by the other process.
  EXPECT_TRUE(held.replayed);
  EXPECT_EQ(held.ack_hash, stored->ack_hash);
  EXPECT_EQ(held.prev_hash, ing::_GENESIS);
  const auto report = ing::verify_ack_chain(conn, "p");
  EXPECT_TRUE(report.ok);
  EXPECT_EQ(report.count, 1) << "the envelope is linked once";
  EXPECT_EQ(conn.scalar("SELECT count(*) FROM episodes")->as_int(), 2) << "no item routed twice";
}

}  // namespace
