// Appends alone and in batches: idempotency, chain links, batch limits,
// fault boundaries and the transaction rules.
#include <cstdio>

#include "state_fixture.hpp"
#include "support/log_capture.hpp"

namespace state_index_test {
namespace {

using StateAppend = StateDb;

// Builds n events for one state key, each with its own idempotency key, its index as value and a
// valid_from one second after the last: index 75 gives 00:01:15. Later entries therefore win the
// projection. With observed_at cleared, the ingest takes the observation time from the clock.
std::vector<si::StateEvent> batch_of(std::size_t n, const std::string& prefix = "b") {
  std::vector<si::StateEvent> out;
  for (std::size_t i = 0; i < n; ++i) {
    si::StateEvent e = teal_event(prefix + std::to_string(i));
    e.value = static_cast<std::int64_t>(i);
    char valid[32];
    std::snprintf(valid, sizeof valid, "2024-03-01T00:%02zu:%02zu", i / 60, i % 60);
    e.valid_from = valid;
    e.observed_at.reset();
    out.push_back(e);
  }
  return out;
}

// Copies the values out of the rows so that two snapshots of a table can be compared with ==.
std::vector<std::vector<core::Value>> rows_of(core::Connection& conn, const std::string& sql) {
  std::vector<std::vector<core::Value>> out;
  for (const auto& row : conn.query(sql)) out.push_back(row.values());
  return out;
}

// Returns an empty string when nothing is thrown, so a comparison with an expected message also
// fails if the call succeeds.
template <class F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The event carries no observed_at, so its request stays the same when the clock moves and the
// second call counts as a replay. The replay must return the stored id, version and hash without
// adding an event or refreshing the projection.
TEST_F(StateAppend, ReplayAnswersFromTheStoredRowAndTouchesNothing) {
  si::StateEvent e = teal_event();
  e.observed_at.reset();
  const auto first = ingest(e);
  // A fresh append reports five members, the replay below four.
  EXPECT_EQ(first.to_json().size(), 5u);
  const auto updated = conn.scalar("SELECT updated_at FROM memory_current_state")->as_text();
  // Without this step a refreshed projection row would get the same updated_at and go unnoticed.
  clock.advance(std::chrono::hours(1));
  const auto again = ingest(e);
  EXPECT_TRUE(again.replayed);
  EXPECT_EQ(again.to_json(), (si::Json{{"event_id", first.event_id},
                                       {"event_version", 1},
                                       {"event_hash", first.event_hash},
                                       {"replayed", true}}));
  EXPECT_EQ(count("memory_state_events"), 1);
  EXPECT_EQ(conn.scalar("SELECT updated_at FROM memory_current_state")->as_text(), updated);

  // Same key "k1" but another value, so the request no longer matches the one bound to the key.
  e.value = "blue";
  EXPECT_EQ(message_of([&] { ingest(e); }), "idempotency key is already bound to a different state event");
  EXPECT_THROW(ingest(e), si::StateIdempotencyConflict);
  // Equal to the first event but for the explicit observed_at. The request hash covers that time,
  // so giving it makes a different request.
  si::StateEvent stamped = teal_event();
  stamped.observed_at = "2024-03-01T10:00:00Z";
  EXPECT_THROW(ingest(stamped), si::StateIdempotencyConflict);
  // Another project of the tenant has its own idempotency keys.
  e.project_id = "p2";
  EXPECT_FALSE(ingest(e).replayed);
}

// The first two events share a state key and form one chain; the third has another predicate, so
// it starts again at version 1 from the genesis link.
TEST_F(StateAppend, VersionsChainPerKey) {
  const auto v1 = ingest(teal_event("a"));
  si::StateEvent second = teal_event("b");
  second.valid_from = "2024-04-01";
  const auto v2 = ingest(second);
  si::StateEvent other = teal_event("c");
  other.predicate = "size";
  const auto w1 = ingest(other);
  EXPECT_EQ(v1.event_version, 1);
  EXPECT_EQ(v2.event_version, 2);
  EXPECT_EQ(w1.event_version, 1);
  // Ids follow insertion order here, so the rows are a, b, c: b links to the hash of a, while a
  // and c link to genesis.
  const auto links = conn.query("SELECT previous_event_hash FROM memory_state_events ORDER BY event_id");
  EXPECT_EQ(links[0][0].as_text(), si::_GENESIS);
  EXPECT_EQ(links[1][0].as_text(), v1.event_hash);
  EXPECT_EQ(links[2][0].as_text(), si::_GENESIS);
}

// The refused batches come first, and the zero count after them shows that none left a row. The
// full batch then checks the upper limit, 256, which is still accepted.
TEST_F(StateAppend, BatchLimitsAndScope) {
  EXPECT_EQ(message_of([&] { si::ingest_state_events(conn, {}); }), "state event batch must not be empty");
  auto too_many = batch_of(257);
  // An event that would fail validation is planted in the oversized batch: the size message must
  // win, so the limit is checked before the members are.
  too_many[3].tenant_id = "";
  EXPECT_EQ(message_of([&] { si::ingest_state_events(conn, too_many); }), "state event batch exceeds 256 items");
  auto two_projects = batch_of(2);
  two_projects[1].project_id = "p2";
  EXPECT_EQ(message_of([&] { si::ingest_state_events(conn, two_projects); }),
            "one atomic state batch cannot span tenant/project boundaries");
  EXPECT_EQ(count("memory_state_events"), 0);

  auto full = batch_of(256);
  full[1].project_id = " p ";    // the same project once trimmed
  full[2].subject_principal_id = "w";  // another subject of the project
  // Results come back in input order. Entry 2 has its own subject and so its own chain at version
  // 1, while entries 0, 1 and 3 are versions 1, 2 and 3 of the shared key.
  const auto results = si::ingest_state_events(conn, full, true, nullptr, clock);
  ASSERT_EQ(results.size(), 256u);
  EXPECT_EQ(count("memory_state_events"), 256);
  EXPECT_EQ(results[0].event_version, 1);
  EXPECT_EQ(results[1].event_version, 2);
  EXPECT_EQ(results[3].event_version, 3);
  EXPECT_EQ(results[2].event_version, 1);
  // The chain also links events written within the same batch.
  EXPECT_EQ(conn.scalar("SELECT previous_event_hash FROM memory_state_events WHERE event_id=?",
                        {results[1].event_id})->as_text(),
            results[0].event_hash);
  // The last entry, index 255, has the latest valid_from (00:04:15) and so supplies the current
  // value.
  EXPECT_EQ(si::current_state(conn, teal_query()).value, 255);
}

// Pins the hook's labels and their order, since the fault test below raises by exact label.
TEST_F(StateAppend, FaultHookLabelsAndReplaysInABatch) {
  std::vector<std::string> labels;
  const si::FaultHook record = [&](const std::string& label) { labels.push_back(label); };
  auto events = batch_of(2);
  // The first event again, within the same batch. It is answered as a replay, with no insert and
  // no refresh, so index 2 reports just "after_event:2".
  events.push_back(events[0]);
  const auto results = si::ingest_state_events(conn, events, true, record, clock);
  EXPECT_EQ(labels, (std::vector<std::string>{"after_event_insert:0", "after_projection_refresh:0", "after_event:0",
                                              "after_event_insert:1", "after_projection_refresh:1", "after_event:1",
                                              "after_event:2"}));
  EXPECT_TRUE(results[2].replayed);
  EXPECT_EQ(results[2].event_id, results[0].event_id);
  labels.clear();
  // A single ingest uses labels without an index and has no "after_event" step.
  si::ingest_state_event(conn, teal_event("single"), true, record, clock);
  EXPECT_EQ(labels, (std::vector<std::string>{"after_event_insert", "after_projection_refresh"}));
}

// Raises at each labelled step of a single and of a batch ingest. Whatever the step, the seed
// event and its projection row must be all that remains.
TEST_F(StateAppend, ARaiseAtAnyBoundaryLeavesNothing) {
  ingest(teal_event("seed"));
  // All columns are compared, updated_at included, so even a refresh that kept the same state
  // would show if the clock had moved.
  const auto projection = rows_of(conn, "SELECT * FROM memory_current_state");
  const std::string single[] = {"after_event_insert", "after_projection_refresh"};
  const std::string batch[] = {"after_event_insert:0", "after_projection_refresh:0", "after_event:0",
                               "after_event_insert:1", "after_projection_refresh:1", "after_event:1"};
  // Builds a hook that throws at one label. The label is captured by value because the inner
  // lambda outlives this call.
  const auto raise_at = [](const std::string& at) {
    return [at](const std::string& label) {
      if (label == at) throw std::runtime_error("fault at " + label);
    };
  };
  for (const auto& at : single) {
    // The key "new" is used again in the next round, which works because the failed attempt left
    // nothing bound to it. The later valid_from would change the current state if the event
    // survived.
    si::StateEvent e = teal_event("new");
    e.valid_from = "2024-05-01";
    EXPECT_EQ(message_of([&] { si::ingest_state_event(conn, e, true, raise_at(at), clock); }), "fault at " + at);
  }
  // The last label, "after_event:1", comes when both events are already written, so it shows that
  // the whole batch is undone and not just the current event.
  for (const auto& at : batch) {
    EXPECT_EQ(message_of([&] { si::ingest_state_events(conn, batch_of(2), true, raise_at(at), clock); }),
              "fault at " + at);
  }
  EXPECT_EQ(count("memory_state_events"), 1);
  EXPECT_EQ(rows_of(conn, "SELECT * FROM memory_current_state"), projection);
  EXPECT_FALSE(conn.in_transaction());
}

// Ingest needs a transaction of its own. It must refuse the caller's open one without committing
// it or rolling it back.
TEST_F(StateAppend, ACallersOpenTransactionIsRefusedAndKept) {
  conn.execute("CREATE TABLE caller_rows (x)");
  // The insert opens the transaction implicitly.
  conn.execute("INSERT INTO caller_rows VALUES (1)");
  ASSERT_TRUE(conn.in_transaction());
  const std::string refusal = "state ingest requires a connection without an open transaction";
  EXPECT_EQ(message_of([&] { ingest(teal_event()); }), refusal);
  EXPECT_EQ(message_of([&] { si::ingest_state_events(conn, batch_of(1), true, nullptr, clock); }), refusal);
  // Validation still speaks first.
  si::StateEvent bad = teal_event();
  bad.tenant_id = "";
  EXPECT_EQ(message_of([&] { ingest(bad); }), "tenant_id is required");
  ASSERT_TRUE(conn.in_transaction());
  conn.commit();
  // A second connection sees committed rows only, so finding the row proves that the caller's own
  // commit still had its work to save.
  core::Connection other(path);
  EXPECT_EQ(other.scalar("SELECT COUNT(*) FROM caller_rows")->as_int(), 1);
  EXPECT_EQ(count("memory_state_events"), 0);
}

// A second connection holds the write lock, so the ingest cannot begin. It must raise, leave no
// transaction open and work again once the lock is gone.
TEST_F(StateAppend, AnotherWritersLockFailsTheIngestWithoutWriting) {
  core::Connection holder(path);
  holder.execute("BEGIN IMMEDIATE");
  // Keeps the wait for the lock short, as it is not released until after the ingest has failed.
  conn.set_busy_timeout(0.05);
  try {
    ingest(teal_event());
    FAIL() << "written under another writer's lock";
  } catch (const core::OperationalError& e) {
    EXPECT_EQ(std::string(e.what()), "database is locked");
  }
  EXPECT_FALSE(conn.in_transaction());
  holder.rollback();
  EXPECT_EQ(count("memory_state_events"), 0);
  // Version 1 shows that the failed attempt used up no version number.
  EXPECT_EQ(ingest(teal_event()).event_version, 1);
}

// The delete event still carries the value "teal", yet NULL is stored for it. Its valid_from is
// later than that of the set, so the delete decides the resolution.
TEST_F(StateAppend, DeleteStoresNoValueAndReportsTheResolution) {
  ingest(teal_event("a"));
  si::StateEvent del = teal_event("d");
  del.operation = "delete";
  del.valid_from = "2024-04-01";
  EXPECT_EQ(ingest(del).resolution, "deleted");
  EXPECT_TRUE(conn.scalar("SELECT value_json FROM memory_state_events WHERE idempotency_key='d'")->is_null());
}

// The caller must see the hook's error, the real cause, while the rollback failure goes to the
// log.
TEST_F(StateAppend, AFailedRollbackIsLoggedAndTheCauseRaised) {
  testsupport::LogCapture log("state_index");
  // Closing the connection under the open transaction makes the rollback
  // that follows the hook's error fail.
  const si::FaultHook close_then_fail = [&](const std::string& label) {
    conn.close();
    throw std::runtime_error("fault at " + label);
  };
  EXPECT_EQ(message_of([&] { si::ingest_state_event(conn, teal_event(), true, close_then_fail, clock); }),
            "fault at after_event_insert");
  // A closed connection is refused before anything is opened: no rollback,
  // no second warning.
  EXPECT_EQ(message_of([&] { si::ingest_state_events(conn, batch_of(1), true, close_then_fail, clock); }),
            "Cannot operate on a closed database.");
  // Two calls failed but one line is logged: the second stopped before it had a transaction to
  // roll back.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "warning rollback after append_state_event failed: Cannot operate on a closed database."}));
  // The fixture's connection is closed, so a new one reads the file. The insert was never
  // committed and is gone.
  core::Connection reopened(path);
  EXPECT_EQ(reopened.scalar("SELECT COUNT(*) FROM memory_state_events")->as_int(), 0);
}

}  // namespace
}  // namespace state_index_test
