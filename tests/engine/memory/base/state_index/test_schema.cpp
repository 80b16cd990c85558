// The three tables, their indexes and the append-only triggers.
#include "state_fixture.hpp"

namespace state_index_test {
namespace {

using StateSchema = StateDb;

// Renders the schema as one string, so that a test can compare it before and after a second apply.
// Objects without SQL text are left out, which skips the indexes SQLite makes by itself for unique
// constraints, and sorting by name keeps the text stable. The tests here combine this view of
// sqlite_master with raw statements sent past the writers, since triggers and constraints have to
// hold for those too.
std::string schema_text(core::Connection& conn) {
  std::string out;
  for (const auto& row : conn.query("SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY name")) {
    out += row[0].as_text() + " " + row[1].as_text() + "\n" + row[2].as_text() + "\n";
  }
  return out;
}

// Returns the message of a refused statement, or an empty string if it went through. It rolls back
// in both cases, so a statement that was accepted leaves no change for the next check, and neither
// does uncommitted work of the caller.
std::string append_only_error(core::Connection& conn, const std::string& sql) {
  try {
    conn.execute(sql);
  } catch (const core::Error& e) {
    conn.rollback();
    return e.what();
  }
  conn.rollback();
  return "";
}

TEST_F(StateSchema, ThreeTablesFiveIndexesFourTriggersAndASecondApplyChangesNothing) {
  const auto objects = [&](const char* type) {
    return conn.scalar("SELECT COUNT(*) FROM sqlite_master WHERE type=? AND sql IS NOT NULL", {type})->as_int();
  };
  // The counts cover the whole database file, so adding a table, index or trigger to the schema
  // means changing these numbers.
  EXPECT_EQ(objects("table"), 3);
  EXPECT_EQ(objects("index"), 5);
  EXPECT_EQ(objects("trigger"), 4);
  // A stored event lets the second apply show that it keeps data as well as structure.
  ingest(teal_event());
  const std::string before = schema_text(conn);
  si::apply_state_index_schema(conn);
  EXPECT_EQ(schema_text(conn), before);
  EXPECT_EQ(count("memory_state_events"), 1);
}

TEST_F(StateSchema, ApplyingCommitsWhatTheConnectionHeld) {
  conn.execute("CREATE TABLE pending_probe (x)");
  conn.execute("INSERT INTO pending_probe VALUES (1)");
  // Without an open transaction here the rest would prove nothing about committing.
  ASSERT_TRUE(conn.in_transaction());
  si::apply_state_index_schema(conn);
  EXPECT_FALSE(conn.in_transaction());
  // A second connection sees only committed rows, so finding the probe row shows that it was
  // committed and not rolled back. Callers must therefore not apply the schema in the middle of
  // work they may want to undo.
  core::Connection other(path);
  EXPECT_EQ(other.scalar("SELECT COUNT(*) FROM pending_probe")->as_int(), 1);
}

TEST_F(StateSchema, EventsAndEvidenceAreAppendOnlyWhileTheProjectionMayBeEmptied) {
  ingest(teal_event());
  // authority and promoted are left out on purpose: their defaults are read back further down.
  conn.execute(
      "INSERT INTO memory_state_surface_evidence(evidence_id,tenant_id,project_id,subject_principal_id,"
      "actor_principal_id,namespace,entity,entity_key,predicate,predicate_key,operation,valid_from,observed_at,"
      "source_ref,source_hash,source_quote,source_start,source_end,extractor_version,producer_contract_hash,"
      "confidence,evidence_hash,policy_version,created_at) "
      "VALUES ('e1','t','p','u','u','n','E','e','P','p','set','v','o','r','h','q',0,1,'x','c',0.5,'eh','pv','c')");
  // The rows must be committed before the refusals are tried. append_only_error rolls back, and
  // the triggers fire per row, so with the evidence row gone the later statements would be
  // accepted.
  conn.commit();
  // Assigning a column to itself changes no data but is refused too: the trigger reacts to the
  // update, not to a difference in values.
  const std::pair<const char*, const char*> refused[] = {
      {"UPDATE memory_state_events SET confidence=confidence", "memory_state_events is append-only"},
      {"DELETE FROM memory_state_events", "memory_state_events is append-only"},
      {"DELETE FROM memory_state_events WHERE event_id=1", "memory_state_events is append-only"},
      {"UPDATE memory_state_surface_evidence SET promoted=promoted", "memory_state_surface_evidence is append-only"},
      {"DELETE FROM memory_state_surface_evidence", "memory_state_surface_evidence is append-only"},
  };
  for (const auto& [sql, message] : refused) EXPECT_EQ(append_only_error(conn, sql), message) << sql;
  // No row has id 99, so no trigger fires and the statement passes. A refusal needs at least one
  // matching row.
  EXPECT_EQ(append_only_error(conn, "UPDATE memory_state_events SET confidence=0 WHERE event_id=99"), "");
  EXPECT_EQ(count("memory_state_events"), 1);
  const auto row = conn.query_one("SELECT authority, promoted FROM memory_state_surface_evidence");
  EXPECT_EQ((*row)[0].as_text(), "non_authoritative");
  EXPECT_EQ((*row)[1].as_int(), 0);
  // The projection carries no such trigger, as it has to be replaceable by one recomputed from the
  // events.
  conn.execute("DELETE FROM memory_current_state");
  conn.commit();
  EXPECT_EQ(count("memory_current_state"), 0);
}

TEST_F(StateSchema, ConstraintsRefuseRowsTheWritersWouldNeverWrite) {
  ingest(teal_event());
  // Copies the stored row up to predicate_key; each case then supplies the remaining columns with
  // one bad value among them.
  const std::string copy =
      "INSERT INTO memory_state_events(tenant_id,project_id,subject_principal_id,channel_id,actor_principal_id,"
      "namespace,entity,entity_key,predicate,predicate_key,operation,value_json,valid_from,observed_at,"
      "event_version,schema_version,extractor_version,confidence,source_ref,source_hash,idempotency_key,"
      "request_hash,previous_event_hash,event_hash) SELECT tenant_id,project_id,subject_principal_id,channel_id,"
      "actor_principal_id,namespace,entity,entity_key,predicate,predicate_key,";
  // Event 1 must exist: a select without rows would insert nothing, and no constraint would be
  // tested.
  const std::string tail = " FROM memory_state_events WHERE event_id=1";
  // The bad values are the operation 'upsert', the version 0 and the confidence 1.5. Version 9 and
  // key 'k9' keep the copies from clashing with the stored version 1 and key 'k1'. The last case
  // reuses 'k1' for another subject, so the idempotency key is unique beyond a single state key.
  const std::string refused[] = {
      copy + "'upsert',value_json,valid_from,observed_at,9,schema_version,extractor_version,confidence,source_ref,"
             "source_hash,'k9',request_hash,previous_event_hash,event_hash" + tail,
      copy + "operation,value_json,valid_from,observed_at,0,schema_version,extractor_version,confidence,source_ref,"
             "source_hash,'k9',request_hash,previous_event_hash,event_hash" + tail,
      copy + "operation,value_json,valid_from,observed_at,9,schema_version,extractor_version,1.5,source_ref,"
             "source_hash,'k9',request_hash,previous_event_hash,event_hash" + tail,
      // Same idempotency key under another state key.
      "INSERT INTO memory_state_events(tenant_id,project_id,subject_principal_id,actor_principal_id,namespace,"
      "entity,entity_key,predicate,predicate_key,operation,valid_from,observed_at,event_version,schema_version,"
      "extractor_version,confidence,source_ref,source_hash,idempotency_key,request_hash,previous_event_hash,"
      "event_hash) VALUES ('t','p','other','other','n','E','e','P','p','set','v','o',1,'s','x',1,'r','h','k1',"
      "'rh','ph','eh')",
  };
  for (const auto& sql : refused) {
    EXPECT_THROW(conn.execute(sql), core::IntegrityError) << sql;
    // Ends the transaction the failed insert may have left open, so each case starts alike.
    conn.rollback();
  }
  EXPECT_EQ(count("memory_state_events"), 1);
}

}  // namespace
}  // namespace state_index_test
