// Abstractions, the two audit tables and the locked rules.
#include <gtest/gtest.h>

#include "ledger_fixture.hpp"
#include "engine/errors.hpp"
#include "engine/memory/base/ledger/abstractions.hpp"
#include "engine/memory/base/ledger/audit.hpp"
#include "engine/memory/base/ledger/errors.hpp"
#include "engine/memory/base/ledger/invariants.hpp"

using namespace engine::memory::ledger;
using ledgertest::LedgerDb;
using core::Value;
using engine::ValueError;
using Ids = std::vector<std::int64_t>;

namespace {

// Rows are written through conn and read back through other, so each value checked by way of row()
// has also been committed.
class Abstractions : public LedgerDb {
 protected:
  // Leaves the commit field at its default, so a successful call must have committed before row()
  // can find the result. The defaults give a valid request, letting a test vary one argument at a
  // time.
  std::int64_t make(Ids facts, std::string level = "abstraction", std::optional<Ids> episodes = std::nullopt) {
    return create_abstraction(conn, "p1",
                              NewAbstraction{.text = "summary",
                                             .embedding = std::string("E"),
                                             .source_fact_ids = std::move(facts),
                                             .level = std::move(level),
                                             .source_episode_ids = std::move(episodes)});
  }
  // The result is dereferenced unchecked, so the id must belong to a row that is already
  // committed; a pending row cannot be seen from this connection.
  core::Row row(std::int64_t id) {
    return *other.query_one("SELECT * FROM abstractions WHERE id = ?", {Value(id)});
  }
};

// The empty subclasses only give each group its own suite name. GoogleTest builds a new fixture
// object for every test, so no rows or clock changes carry over.
class AuditRows : public LedgerDb {};
class LockedRules : public LedgerDb {};

}  // namespace

TEST_F(Abstractions, EvidenceAndConfidenceFollowTheSourceCount) {
  // The sizes sit on both sides of each boundary: 2 is low, 3 and 7 are med, 8 is high. The list
  // 4, 4, 9 names only two different facts but has three entries, so it gets a count of 3 and med.
  const std::pair<Ids, std::string> cases[] = {
      {{1, 2}, "low"}, {{1, 2, 3}, "med"}, {{1, 2, 3, 4, 5, 6, 7}, "med"}, {{1, 2, 3, 4, 5, 6, 7, 8}, "high"},
      {{4, 4, 9}, "med"},  // duplicates count
  };
  for (const auto& [facts, confidence] : cases) {
    const auto r = row(make(facts));
    EXPECT_EQ(r["evidence_count"].as_int(), static_cast<std::int64_t>(facts.size()));
    EXPECT_EQ(r["confidence"].as_text(), confidence);
  }
  const auto dup = row(make({4, 4, 9}));
  // The stored list keeps its order and the repeated id, so evidence_count always equals the
  // length of the list beside it.
  EXPECT_EQ(dup["source_fact_ids"].as_text(), "[4, 4, 9]");
  EXPECT_EQ(dup["status"].as_text(), "active");
  EXPECT_EQ(dup["uses"].as_int(), 0);
  EXPECT_EQ(dup["created_at"].as_text(), "2026-01-31T09:05:00Z");
  EXPECT_EQ(dup["level"].as_text(), "abstraction");
  EXPECT_TRUE(dup["source_episode_ids"].is_null());
}

TEST_F(Abstractions, LevelsAndEpisodeLists) {
  EXPECT_EQ(row(make({1}, "prior"))["level"].as_text(), "prior");
  // An empty episode list is stored as NULL, the same as no list at all, so readers have one form
  // of absence to handle. A filled list keeps the order given, here 7 before 3, and is not sorted.
  EXPECT_TRUE(row(make({1}, "abstraction", Ids{}))["source_episode_ids"].is_null());
  EXPECT_EQ(row(make({1}, "abstraction", Ids{7, 3}))["source_episode_ids"].as_text(), "[7, 3]");
}

TEST_F(Abstractions, RefusalsComeLevelFirstAndWriteNothing) {
  // Both the level and the fact list are bad here, so the message shows which check runs first.
  // The narrower exception is caught ahead of ValueError so that a provenance error cannot pass
  // for the level error.
  try {
    make({}, "summary");
    FAIL();
  } catch (const ProvenanceRequired&) {
    FAIL() << "provenance reported before the level";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "unknown level 'summary'");
  }
  try {
    make({});
    FAIL();
  } catch (const ProvenanceRequired& e) {
    EXPECT_STREQ(e.what(), "source_fact_ids must be a non-empty list (provenance is mandatory)");
  }
  // Counting on conn would include pending writes, so zero means that nothing was inserted, not
  // merely that nothing was committed. The next check shows that a refusal leaves no transaction
  // open for the caller to clean up.
  EXPECT_EQ(count("abstractions"), 0);
  EXPECT_FALSE(conn.in_transaction());
}

// Consolidation's form: the row waits in the caller's transaction.
TEST_F(Abstractions, UncommittedRowIsInvisibleElsewhereUntilCommitAndGoneAfterRollback) {
  // With commit set to false the insert opens a transaction on conn and leaves it open, so the
  // caller decides whether this row and any other work are kept together.
  auto pending = [&] {
    return create_abstraction(conn, "p1",
                              NewAbstraction{.text = "s", .embedding = std::string("E"), .source_fact_ids = Ids{1},
                                             .commit = false});
  };
  // The id is usable before the commit, which lets a caller refer to the new row within the same
  // transaction.
  const auto id = pending();
  EXPECT_GT(id, 0);
  EXPECT_EQ(count("abstractions"), 1);
  EXPECT_EQ(committed("abstractions"), 0);
  conn.commit();
  EXPECT_EQ(committed("abstractions", "id = " + std::to_string(id)), 1);

  // The second row is dropped by the rollback while the first, already committed, survives. Both
  // connections therefore agree on one row.
  pending();
  conn.rollback();
  EXPECT_EQ(count("abstractions"), 1);
  EXPECT_EQ(committed("abstractions"), 1);
}

TEST_F(AuditRows, GateEventDefaultsAndFullRow) {
  // Only the two text fields are set. The optional numbers must come back as NULL and not 0, so
  // that a similarity nobody measured stays distinct from a measured 0.0, whereas llm_used is a
  // plain flag and becomes 0.
  const auto bare = record_gate_event(conn, "p1", GateEvent{.candidate_text = "c", .decision = "novel"});
  const auto full = record_gate_event(conn, "p1",
                                      GateEvent{.candidate_text = "d", .decision = "contradict", .matched_fact_id = 12,
                                                .max_sim = 0.91, .sketch_sim = -0.25, .llm_used = true});
  const auto b = *other.query_one("SELECT * FROM gate_events WHERE id = ?", {Value(bare)});
  EXPECT_EQ(b["ts"].as_text(), "2026-01-31T09:05:00Z");
  EXPECT_EQ(b["project_id"].as_text(), "p1");
  EXPECT_EQ(b["candidate_text"].as_text(), "c");
  EXPECT_EQ(b["decision"].as_text(), "novel");
  EXPECT_TRUE(b["matched_fact_id"].is_null());
  EXPECT_TRUE(b["max_sim"].is_null());
  EXPECT_TRUE(b["sketch_sim"].is_null());
  EXPECT_EQ(b["llm_used"].as_int(), 0);
  const auto f = *other.query_one("SELECT * FROM gate_events WHERE id = ?", {Value(full)});
  EXPECT_EQ(f["matched_fact_id"].as_int(), 12);
  EXPECT_DOUBLE_EQ(f["max_sim"].as_double(), 0.91);
  // A negative similarity is stored as it is, without being clamped to zero.
  EXPECT_DOUBLE_EQ(f["sketch_sim"].as_double(), -0.25);
  EXPECT_EQ(f["llm_used"].as_int(), 1);
}

TEST_F(AuditRows, InjectionEventStoresEveryFieldAndFlagsAsIntegers) {
  const auto shown = record_injection_event(
      conn, "p1",
      InjectionEvent{.session_id = "s1", .query_text = "q", .query_hash = "h", .candidate_id = 4, .kind = "fact",
                     .propose_score = 0.5, .verifier_verdict = "SUPPORTED", .verifier_latency_ms = 12.5,
                     .injected = true, .layer = "session_recall"});
  // A candidate that was not injected still gets a row. Each optional field is passed as nullopt,
  // and the flag must be stored as integer 0 rather than left NULL.
  const auto skipped = record_injection_event(
      conn, "p1",
      InjectionEvent{.session_id = std::nullopt, .query_text = "q", .query_hash = "h", .candidate_id = std::nullopt,
                     .kind = "assertion", .propose_score = std::nullopt, .verifier_verdict = std::nullopt,
                     .verifier_latency_ms = std::nullopt, .injected = false, .layer = std::nullopt});
  const auto s = *other.query_one("SELECT * FROM injection_events WHERE id = ?", {Value(shown)});
  EXPECT_EQ(s["ts"].as_text(), "2026-01-31T09:05:00Z");
  EXPECT_EQ(s["session_id"].as_text(), "s1");
  EXPECT_EQ(s["candidate_id"].as_int(), 4);
  EXPECT_EQ(s["verifier_verdict"].as_text(), "SUPPORTED");
  EXPECT_DOUBLE_EQ(s["verifier_latency_ms"].as_double(), 12.5);
  EXPECT_EQ(s["injected"].as_int(), 1);
  EXPECT_EQ(s["layer"].as_text(), "session_recall");
  const auto k = *other.query_one("SELECT * FROM injection_events WHERE id = ?", {Value(skipped)});
  EXPECT_EQ(k["injected"].as_int(), 0);
  for (const char* column : {"session_id", "candidate_id", "propose_score", "verifier_verdict", "layer"}) {
    EXPECT_TRUE(k[column].is_null()) << column;
  }
}

TEST_F(LockedRules, ReadSetReplaceWhole) {
  // A project without rules reads as an empty string, so callers need no separate case for a
  // missing row.
  EXPECT_EQ(get_invariant_memory(conn, "p1"), "");
  set_invariant_memory(conn, "p1", "Never push to main.\nAlways run tests.");
  EXPECT_EQ(get_invariant_memory(other, "p1"), "Never push to main.\nAlways run tests.");
  // Moving the clock before the second write makes the later updated_at prove that the row was
  // stamped again.
  set_clock("2026-02-01T00:00:00Z");
  set_invariant_memory(conn, "p1", "Only this.");
  EXPECT_EQ(get_invariant_memory(other, "p1"), "Only this.");
  // One row after two writes shows that the second replaced the first; the text is neither
  // appended to nor kept as history.
  EXPECT_EQ(committed("project_invariants"), 1);
  EXPECT_EQ(other.scalar("SELECT updated_at FROM project_invariants")->as_text(), "2026-02-01T00:00:00Z");
  EXPECT_EQ(get_invariant_memory(conn, "p2"), "");
}

TEST_F(LockedRules, NullTextIsTheDatabasesRefusal) {
  // The missing text is passed on to the database, so the caller gets IntegrityError here and not
  // the ValueError used for other bad input. No row is left behind.
  EXPECT_THROW(set_invariant_memory(conn, "p1", std::nullopt), core::IntegrityError);
  EXPECT_EQ(count("project_invariants"), 0);
}
