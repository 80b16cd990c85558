// Projection rebuild and chain verification, on logs changed behind the
// index's back (triggers dropped the way an intruder would).
#include "state_fixture.hpp"
#include "engine/memory/base/state_index/maintenance.hpp"

namespace state_index_test {
namespace {

// Adds a seeded log with known event ids and helpers that change stored rows, verify the chains
// and snapshot the projection.
class StateMaintenance : public StateDb {
 protected:
  // Keys (u, colour) with three versions, (u, size) with one, and one key
  // of another project.
  std::vector<si::AppendResult> seed() {
    // The ids on an empty database are 1 to 3 for the colour versions (values 0 to 2, valid from
    // March 1 to 3), 4 for size and 5 for project "p2". The tests below name events by these ids.
    std::vector<si::AppendResult> out;
    for (int i = 0; i < 3; ++i) {
      si::StateEvent e = teal_event("c" + std::to_string(i));
      e.valid_from = "2024-03-0" + std::to_string(i + 1);
      e.value = i;
      out.push_back(ingest(e));
    }
    si::StateEvent size = teal_event("s");
    size.predicate = "Size";
    out.push_back(ingest(size));
    si::StateEvent elsewhere = teal_event("x");
    elsewhere.project_id = "p2";
    out.push_back(ingest(elsewhere));
    return out;
  }
  // The trigger blocks updates of the log, so it has to go first. The drop has no IF EXISTS, so
  // call this once per database.
  void tamper(const std::string& sql) {
    conn.executescript("DROP TRIGGER memory_state_events_no_update;");
    conn.execute(sql);
    conn.commit();
  }
  si::Json verify() { return si::verify_event_chains(conn, "t", "p").to_json(); }
  // The report of a broken chain has no "keys" member, unlike that of an intact one.
  static si::Json broken(std::int64_t count, std::int64_t at) {
    return si::Json{{"ok", false}, {"count", count}, {"broken_at", at}};
  }
  // Leaves out updated_at, which a rebuild stamps anew, and sorts by the key columns so that row
  // order cannot differ between snapshots.
  std::vector<std::vector<core::Value>> projection() {
    std::vector<std::vector<core::Value>> out;
    for (const auto& row : conn.query(
             "SELECT tenant_id,project_id,subject_principal_id,channel_id,namespace,entity_key,predicate_key,"
             "resolution,value_json,winning_event_id,event_version,valid_from,observed_at,candidate_event_ids,"
             "source_ref,source_hash,extractor_version,policy_version FROM memory_current_state ORDER BY 1,2,3,4,5,6,7"))
      out.push_back(row.values());
    return out;
  }
};

// With no events there is nothing to rebuild, and verification succeeds with zero counts instead
// of failing.
TEST_F(StateMaintenance, EmptyLog) {
  EXPECT_EQ(si::rebuild_current_state(conn, clock), 0);
  EXPECT_EQ(verify(), (si::Json{{"ok", true}, {"count", 0}, {"broken_at", nullptr}, {"keys", 0}}));
}

// Damages the projection in two ways, a missing row and forged values, and expects the log alone
// to restore both. The three rows are colour and size in "p" and colour in "p2".
TEST_F(StateMaintenance, RebuildRestoresEveryTenantAndProjectFromTheLog) {
  seed();
  const auto before = projection();
  conn.execute("DELETE FROM memory_current_state WHERE project_id='p2'");
  conn.execute("UPDATE memory_current_state SET value_json='\"forged\"'");
  conn.commit();
  // Moves the clock away from the time of the seeding, so the new updated_at can be told from the
  // old.
  clock.advance(std::chrono::hours(24));
  EXPECT_EQ(si::rebuild_current_state(conn, clock), 3);
  EXPECT_EQ(projection(), before);
  // One distinct value means that all rows share a single timestamp.
  EXPECT_EQ(conn.scalar("SELECT COUNT(DISTINCT updated_at) FROM memory_current_state")->as_int(), 1);
  EXPECT_EQ(conn.scalar("SELECT MIN(updated_at) FROM memory_current_state")->as_text(), si::_now(clock));
}

// The uncommitted delete opens a transaction, so the rebuild must throw. The count of zero after
// the commit shows that the caller's delete was neither undone nor overwritten.
TEST_F(StateMaintenance, RebuildLeavesACallersOpenTransactionAlone) {
  seed();
  conn.execute("DELETE FROM memory_current_state");
  ASSERT_TRUE(conn.in_transaction());
  EXPECT_THROW(si::rebuild_current_state(conn, clock), core::OperationalError);
  ASSERT_TRUE(conn.in_transaction());
  conn.commit();
  EXPECT_EQ(count("memory_current_state"), 0);
}

// Verification is limited to tenant "t" and project "p": three colour events and one size event
// make 4 over 2 keys, and the event of "p2" is not counted.
TEST_F(StateMaintenance, IntactChainsReportFourMembers) {
  seed();
  EXPECT_EQ(verify(), (si::Json{{"ok", true}, {"count", 4}, {"broken_at", nullptr}, {"keys", 2}}));
}

// Each entry pairs one update with the id of the event where verification must stop. The changes
// touch content, links, stored hashes and version numbers; the last keeps the text of the value
// and changes only its storage type.
TEST_F(StateMaintenance, EachKindOfChangeBreaksTheChainAtThatEvent) {
  // Walk order: (colour) versions 1-3 (events 1-3), then (size) (event 4).
  const std::pair<const char*, std::int64_t> changes[] = {
      {"UPDATE memory_state_events SET value_json='\"navy\"' WHERE event_id=2", 2},
      {"UPDATE memory_state_events SET valid_from='2024-01-01T00:00:00.000000Z' WHERE event_id=3", 3},
      {"UPDATE memory_state_events SET confidence=0.5 WHERE event_id=1", 1},
      {"UPDATE memory_state_events SET actor_principal_id='mallory' WHERE event_id=4", 4},
      {"UPDATE memory_state_events SET supersedes_event_id=1 WHERE event_id=2", 2},
      {"UPDATE memory_state_events SET previous_event_hash=event_hash WHERE event_id=2", 2},
      {"UPDATE memory_state_events SET event_hash=previous_event_hash WHERE event_id=1", 1},
      {"UPDATE memory_state_events SET event_version=4 WHERE event_id=3", 3},
      {"UPDATE memory_state_events SET event_version=7 WHERE event_id=4", 4},
      {"UPDATE memory_state_events SET value_json=CAST('\"teal\"' AS BLOB) WHERE event_id=4", 4},
  };
  for (const auto& [sql, at] : changes) {
    SCOPED_TRACE(sql);
    // A fresh store per change, so that each change is judged alone.
    testsupport::TempDir d;
    core::Connection fresh((d.path() / "fresh.db").string());
    si::apply_state_index_schema(fresh);
    // The helpers work on the fixture's conn, so the fresh database takes its place for this
    // round. It is swapped back before the round ends, because fresh and its directory are
    // destroyed then.
    std::swap(conn, fresh);
    seed();
    tamper(sql);
    // The count covers all four events of the project even when the break comes early: a change to
    // event 1 still reports count 4 with broken_at 1.
    EXPECT_EQ(verify(), broken(4, at));
    std::swap(conn, fresh);
  }
}

}  // namespace
}  // namespace state_index_test
