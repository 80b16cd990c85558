// The state index across processes, through engine-probe: two writers on
// one key, a writer killed in the middle of a batch, and the independent
// chain checker (tests/tools/state_chain_check.py) beside
// verify_event_chains on a tampered copy.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "common/json_text.hpp"
#include "core/sqlite_compat.hpp"
#include "support/engine_probe.hpp"
#include "support/loopback.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Builds one event as the JSON that engine-probe takes. Tenant, project and subject are fixed, so
// the predicate alone decides which state key an event lands on, and the idempotency key must
// differ between events that are meant to be stored separately. The tests send such events from
// separate processes and then inspect the database file directly, through the probe and through
// the Python checker, which must agree on the chains.
Json event(const std::string& idem, const std::string& predicate, int value, const std::string& valid_from) {
  return Json{{"tenant_id", "t"},        {"project_id", "p"},          {"subject_principal_id", "u"},
              {"namespace", "prefs"},    {"entity", "User"},           {"predicate", predicate},
              {"value", value},          {"valid_from", valid_from},   {"source_ref", "r"},
              {"source_hash", std::string(64, '0')}, {"extractor_version", "x/1"}, {"idempotency_key", idem}};
}

// Counts seconds from midnight, so 3661 gives 01:01:01. It wraps after 86400; the largest index
// used here, 12799, gives 03:33:19, so the times within a test stay distinct and rising.
std::string valid_time(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "2024-03-01T%02d:%02d:%02d", i / 3600 % 24, i / 60 % 60, i % 60);
  return buf;
}

// The database lives in memory-backed storage where there is some: the
// writers commit hundreds of times, and what is tested is their locking,
// not the disk's flush time.
std::unique_ptr<testsupport::TempDir> fast_dir() {
  testsupport::ScopedEnv env;
  // TMPDIR must be set before the TempDir is made, and env stays alive until the function returns.
  // Without /dev/shm the usual temporary directory is used.
  if (fs::is_directory("/dev/shm")) env.set("TMPDIR", "/dev/shm");
  return std::make_unique<testsupport::TempDir>();
}

class StateProcesses : public ::testing::Test {
 protected:
  // The order of these three members matters: dir refers to what tmp owns, and db is built from
  // dir, and members are initialized as declared.
  std::unique_ptr<testsupport::TempDir> tmp = fast_dir();
  const testsupport::TempDir& dir = *tmp;
  std::string db = (dir.path() / "core.db").string();

  void SetUp() override { ASSERT_TRUE(probe({{"fn", "apply_state_index_schema"}}).is_null()); }

  Json probe(const Json& call, const std::string& on = "") {
    return testsupport::probe_call(call, {"--db", on.empty() ? db : on});
  }
  // A probe reading its calls from a file, so that the test can read its
  // answers as they come and kill it.
  std::unique_ptr<testsupport::ChildProcess> start_probe(const std::vector<Json>& calls, const std::string& name) {
    const fs::path file = dir.path() / name;
    std::ofstream out(file);
    // The probe reads one call per line, and the file is closed before the process starts so that
    // it finds every call.
    for (const auto& c : calls) out << common::dumps(c) << '\n';
    out.close();
    // exec replaces the shell with the probe, so a signal to the child reaches the writer itself
    // and not a shell that leaves it running.
    const std::string command = "exec '" + testsupport::engine_probe_path().string() + "' --db '" + db + "' < '" +
                                file.string() + "'";
    return std::make_unique<testsupport::ChildProcess>(std::vector<std::string>{"/bin/sh", "-c", command});
  }
  Json checker(const std::string& on) {
    const auto run = testsupport::run_program(
        "/usr/bin/env",
        {"python3", (testsupport::source_dir() / "tests" / "tools" / "state_chain_check.py").string(), on, "t", "p"});
    // A broken chain is not an exit failure: the checker still returns 0 and reports the break in
    // its JSON, as the tampering test relies on.
    EXPECT_EQ(run.status, 0) << run.err;
    return common::parse_json(run.out);
  }
  Json verify(const std::string& on = "") { return probe({{"fn", "verify_event_chains"}, {"tenant_id", "t"}, {"project_id", "p"}}, on); }
  // The projection without the time each row was computed.
  std::vector<std::vector<core::Value>> projection() {
    // Reads the file directly and sorts by the seven key columns, so two snapshots can be compared
    // row by row.
    core::Connection conn(db);
    std::vector<std::vector<core::Value>> out;
    for (const auto& row : conn.query(
             "SELECT tenant_id,project_id,subject_principal_id,channel_id,namespace,entity_key,predicate_key,"
             "resolution,value_json,winning_event_id,event_version,valid_from,observed_at,candidate_event_ids,"
             "source_ref,source_hash,extractor_version,policy_version FROM memory_current_state ORDER BY 1,2,3,4,5,6,7"))
      out.push_back(row.values());
    return out;
  }
};

TEST_F(StateProcesses, TwoWritersOnOneKeyLoseNothingAndLeaveNoGap) {
  // Both writers send the same predicate, values and times and differ only in the idempotency
  // keys. They compete for one chain, yet no event is a replay of another.
  std::vector<Json> a, b;
  for (int i = 0; i < 300; ++i) {
    a.push_back(Json{{"fn", "ingest_state_event"}, {"event", event("a" + std::to_string(i), "colour", i, valid_time(i))}});
    b.push_back(Json{{"fn", "ingest_state_event"}, {"event", event("b" + std::to_string(i), "colour", i, valid_time(i))}});
  }
  auto pa = start_probe(a, "a.jsonl");
  auto pb = start_probe(b, "b.jsonl");
  std::set<std::int64_t> reported;
  for (auto* p : {pa.get(), pb.get()}) {
    std::istringstream lines(p->read_rest(std::chrono::seconds(120)));
    std::string line;
    int answers = 0;
    while (std::getline(lines, line)) {
      ++answers;
      const Json r = common::parse_json(line);
      // A writer may lose the race for the lock, but only with exactly this error. Such an event
      // must not be stored, which the comparison of sizes below checks.
      if (r.contains("error")) {
        EXPECT_EQ(r, (Json{{"error", "OperationalError"}, {"message", "database is locked"}}));
      } else {
        EXPECT_EQ(r["replayed"], false);
        // insert reports false for an id seen before, so two writers being told the same event id
        // fails here.
        EXPECT_TRUE(reported.insert(r["event_id"].get<std::int64_t>()).second);
      }
    }
    EXPECT_EQ(answers, 300);
  }
  core::Connection conn(db);
  const auto versions = conn.query("SELECT event_id, event_version FROM memory_state_events ORDER BY event_version");
  // As many rows as reported successes: no acknowledged event is lost and no failed one was kept.
  // If 10 of the 600 calls met the lock, 590 rows must remain.
  ASSERT_EQ(versions.size(), reported.size());
  for (std::size_t i = 0; i < versions.size(); ++i) {
    // Versions run from 1 without a gap or a repeat, so both writers took their number from the
    // latest committed state of the key.
    EXPECT_EQ(versions[i][1].as_int(), static_cast<std::int64_t>(i + 1));
    EXPECT_TRUE(reported.count(versions[i][0].as_int()));
  }
  const Json intact{{"ok", true}, {"count", versions.size()}, {"broken_at", nullptr}, {"keys", 1}};
  EXPECT_EQ(checker(db), intact);
  EXPECT_EQ(verify(), intact);
}

TEST_F(StateProcesses, AWriterKilledMidBatchLeavesWholeBatchesAndACleanChain) {
  std::vector<Json> batches;
  for (int n = 0; n < 50; ++n) {
    Json events = Json::array();
    for (int i = 0; i < 256; ++i) {
      // The remainder spreads 256 events over 64 predicates, four per key and batch. Every batch
      // therefore extends every chain, and a torn batch would damage many of them.
      events.push_back(event("k" + std::to_string(n) + "." + std::to_string(i), "p" + std::to_string(i % 64), n,
                             valid_time(n * 256 + i)));
    }
    batches.push_back(Json{{"fn", "ingest_state_events"}, {"events", events}});
  }
  auto writer = start_probe(batches, "batches.jsonl");
  // Each line read is the answer to a finished batch, so at least 768 events are stored before the
  // kill.
  for (int done = 0; done < 3; ++done) ASSERT_FALSE(writer->read_line(std::chrono::seconds(60)).empty());
  // SIGKILL cannot be caught, so the writer gets no chance to finish or undo its batch. Waiting
  // afterwards makes sure it is gone before the database is read.
  writer->signal(SIGKILL);
  writer->wait();

  core::Connection conn(db);
  const std::int64_t rows = conn.scalar("SELECT COUNT(*) FROM memory_state_events")->as_int();
  EXPECT_GE(rows, 3 * 256);
  // A batch is one transaction: the interrupted one is there with all 256 events or not at all.
  // The total may exceed 768, as the writer runs ahead of the reader.
  EXPECT_EQ(rows % 256, 0) << rows;
  EXPECT_LT(rows, 50 * 256);  // killed while batches were still to come
  const Json intact{{"ok", true}, {"count", rows}, {"broken_at", nullptr}, {"keys", 64}};
  EXPECT_EQ(verify(), intact);
  EXPECT_EQ(checker(db), intact);

  const auto before = projection();
  EXPECT_EQ(before.size(), 64u);
  // The projection is derived from the events, so emptying it and rebuilding must give back the
  // same 64 rows, one per key.
  conn.execute("DELETE FROM memory_current_state");
  conn.commit();
  EXPECT_EQ(probe({{"fn", "rebuild_current_state"}}), 64);
  EXPECT_EQ(projection(), before);
}

TEST_F(StateProcesses, TheCheckerAndTheVerifierNameTheSameTamperedEvent) {
  for (int i = 0; i < 3; ++i) {
    // Each event comes from a new process, so the chain must continue from what is stored and not
    // from anything kept in memory.
    const Json r = probe({{"fn", "ingest_state_event"}, {"event", event("e" + std::to_string(i), "colour", i, valid_time(i))}});
    ASSERT_EQ(r["event_version"], i + 1) << common::dumps(r);
  }
  const Json intact{{"ok", true}, {"count", 3}, {"broken_at", nullptr}, {"keys", 1}};
  EXPECT_EQ(checker(db), intact);
  EXPECT_EQ(verify(), intact);

  const std::string copy = (dir.path() / "copy.db").string();
  // No process has the database open at this point, so copying the one file is enough, and the
  // original stays intact.
  fs::copy_file(db, copy);
  core::Connection conn(copy);
  // The append-only trigger would refuse the update below.
  conn.executescript("DROP TRIGGER memory_state_events_no_update;");
  // Changes the value of the second event from 1 to 5 but leaves its stored hashes alone, so
  // recomputing the hash exposes that event.
  conn.execute("UPDATE memory_state_events SET value_json='5' WHERE event_version=2");
  conn.commit();
  // Event id and version are both 2 here, since the file holds a single key. A broken result has
  // no "keys" field, and the count still covers all three events.
  const Json broken{{"ok", false}, {"count", 3}, {"broken_at", 2}};
  EXPECT_EQ(checker(copy), broken);
  EXPECT_EQ(verify(copy), broken);
}

TEST_F(StateProcesses, TheProbeRaisesAtTheNamedFaultLabel) {
  const Json events = Json::array({event("a", "colour", 1, valid_time(1)), event("b", "colour", 2, valid_time(2)),
                                   event("c", "colour", 3, valid_time(3))});
  // The fault strikes once the second of three events is complete. The labels show that the third
  // was never begun, and they are returned along with the error.
  const Json answer = probe({{"fn", "ingest_state_events"},
                             {"events", events},
                             {"fault_at", "after_event:1"},
                             {"trace_labels", true}});
  EXPECT_EQ(answer, (Json{{"error", "FaultInjected"},
                          {"message", "fault injected at after_event:1"},
                          {"labels", Json::array({"after_event_insert:0", "after_projection_refresh:0", "after_event:0",
                                                  "after_event_insert:1", "after_projection_refresh:1",
                                                  "after_event:1"})}}));
  core::Connection conn(db);
  // The first event had passed all its steps, yet it is gone too: a fault undoes the whole batch.
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM memory_state_events")->as_int(), 0);
  // Sending the first event again gives version 1, so the failed batch left neither a version nor
  // its idempotency key behind. A single append has labels without an index and no "after_event"
  // step.
  const Json single = probe({{"fn", "ingest_state_event"}, {"event", events[0]}, {"trace_labels", true}});
  EXPECT_EQ(single["labels"], Json::array({"after_event_insert", "after_projection_refresh"}));
  EXPECT_EQ(single["result"]["event_version"], 1);
}

}  // namespace
