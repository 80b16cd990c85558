/*
 * Holds the SQL of the state index as two scripts and runs them in order on one connection. The
 * rules the C++ code leans on, such as unique event versions, allowed operations and refused
 * updates, are enforced by the tables themselves, so a row that breaks them fails at the insert.
 * Each CREATE carries IF NOT EXISTS, so an edited column or CHECK reaches a database that lacks
 * the table and leaves an existing table as it was.
 */
#include "engine/memory/base/state_index/schema.hpp"

namespace engine::memory::state_index {

// The UNIQUE over the seven key parts and event_version stops two appends to one key from taking
// the same version, while an idempotency key need be unique only within its tenant and project.
// channel_id is NOT NULL because SQLite counts NULLs as distinct in a UNIQUE constraint, which
// would let duplicates through. idx_memory_state_key_valid lists the key parts first and then
// valid_from, observed_at and event_id, the order in which _eligible_rows returns a key's events.
// The projection's CHECK has no 'unknown', since _refresh_key deletes the row of an unknown key
// instead of storing one.
const std::string_view _STATE_INDEX_SCHEMA = R"SQL(
CREATE TABLE IF NOT EXISTS memory_state_events (
    event_id INTEGER PRIMARY KEY,
    tenant_id TEXT NOT NULL,
    project_id TEXT NOT NULL,
    subject_principal_id TEXT NOT NULL,
    channel_id TEXT NOT NULL DEFAULT '',
    actor_principal_id TEXT NOT NULL,
    conversation_id TEXT NOT NULL DEFAULT '',
    session_id TEXT NOT NULL DEFAULT '',
    turn_id TEXT NOT NULL DEFAULT '',
    namespace TEXT NOT NULL,
    entity TEXT NOT NULL,
    entity_key TEXT NOT NULL,
    predicate TEXT NOT NULL,
    predicate_key TEXT NOT NULL,
    operation TEXT NOT NULL CHECK(operation IN ('set', 'delete')),
    value_json TEXT,
    valid_from TEXT NOT NULL,
    observed_at TEXT NOT NULL,
    event_version INTEGER NOT NULL CHECK(event_version > 0),
    schema_version TEXT NOT NULL,
    extractor_version TEXT NOT NULL,
    confidence REAL NOT NULL CHECK(confidence >= 0.0 AND confidence <= 1.0),
    source_ref TEXT NOT NULL,
    source_hash TEXT NOT NULL,
    idempotency_key TEXT NOT NULL,
    request_hash TEXT NOT NULL,
    supersedes_event_id INTEGER REFERENCES memory_state_events(event_id),
    previous_event_hash TEXT NOT NULL,
    event_hash TEXT NOT NULL,
    UNIQUE(tenant_id, project_id, idempotency_key),
    UNIQUE(tenant_id, project_id, subject_principal_id, channel_id, namespace, entity_key, predicate_key,
           event_version)
);
CREATE INDEX IF NOT EXISTS idx_memory_state_key_valid ON memory_state_events(
    tenant_id, project_id, subject_principal_id, channel_id, namespace, entity_key, predicate_key,
    valid_from, observed_at, event_id);
CREATE INDEX IF NOT EXISTS idx_memory_state_source ON memory_state_events(tenant_id, project_id, source_hash);
CREATE TABLE IF NOT EXISTS memory_current_state (
    tenant_id TEXT NOT NULL,
    project_id TEXT NOT NULL,
    subject_principal_id TEXT NOT NULL,
    channel_id TEXT NOT NULL DEFAULT '',
    namespace TEXT NOT NULL,
    entity_key TEXT NOT NULL,
    predicate_key TEXT NOT NULL,
    resolution TEXT NOT NULL CHECK(resolution IN ('active', 'deleted', 'conflicted')),
    value_json TEXT,
    winning_event_id INTEGER REFERENCES memory_state_events(event_id),
    event_version INTEGER,
    valid_from TEXT NOT NULL,
    observed_at TEXT NOT NULL,
    candidate_event_ids TEXT NOT NULL,
    source_ref TEXT,
    source_hash TEXT,
    extractor_version TEXT,
    policy_version TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY(tenant_id, project_id, subject_principal_id, channel_id, namespace, entity_key, predicate_key)
);
CREATE INDEX IF NOT EXISTS idx_memory_current_subject ON memory_current_state(
    tenant_id, project_id, subject_principal_id, channel_id, namespace);
CREATE TRIGGER IF NOT EXISTS memory_state_events_no_update
BEFORE UPDATE ON memory_state_events
BEGIN
    SELECT RAISE(ABORT, 'memory_state_events is append-only');
END;
CREATE TRIGGER IF NOT EXISTS memory_state_events_no_delete
BEFORE DELETE ON memory_state_events
BEGIN
    SELECT RAISE(ABORT, 'memory_state_events is append-only');
END;
)SQL";

// Because a trigger aborts every UPDATE, a row must be complete when it is inserted: promoted,
// event_id and promotion_hash cannot be filled in later, so the event has to be appended before
// its evidence row. evidence_id is the primary key, so a second insert of the same evidence would
// fail, and the ingest looks for a stored row first. The CHECK on authority admits a single value,
// which keeps a row from ever claiming more, promoted or not.
const std::string_view _SURFACE_SCHEMA = R"SQL(
CREATE TABLE IF NOT EXISTS memory_state_surface_evidence (
    evidence_id TEXT PRIMARY KEY,
    tenant_id TEXT NOT NULL,
    project_id TEXT NOT NULL,
    subject_principal_id TEXT NOT NULL,
    channel_id TEXT NOT NULL DEFAULT '',
    actor_principal_id TEXT NOT NULL,
    conversation_id TEXT NOT NULL DEFAULT '',
    session_id TEXT NOT NULL DEFAULT '',
    turn_id TEXT NOT NULL DEFAULT '',
    namespace TEXT NOT NULL,
    entity TEXT NOT NULL,
    entity_key TEXT NOT NULL,
    predicate TEXT NOT NULL,
    predicate_key TEXT NOT NULL,
    operation TEXT NOT NULL CHECK(operation IN ('set', 'delete')),
    surface_value_json TEXT,
    valid_from TEXT NOT NULL,
    observed_at TEXT NOT NULL,
    source_ref TEXT NOT NULL,
    source_hash TEXT NOT NULL,
    source_quote TEXT NOT NULL,
    source_start INTEGER NOT NULL,
    source_end INTEGER NOT NULL,
    extractor_version TEXT NOT NULL,
    producer_contract_hash TEXT NOT NULL,
    confidence REAL NOT NULL CHECK(confidence >= 0.0 AND confidence <= 1.0),
    authority TEXT NOT NULL DEFAULT 'non_authoritative' CHECK(authority = 'non_authoritative'),
    promoted INTEGER NOT NULL DEFAULT 0 CHECK(promoted IN (0, 1)),
    event_id INTEGER REFERENCES memory_state_events(event_id),
    promotion_hash TEXT,
    parser_kind TEXT,
    parser_version TEXT,
    evidence_hash TEXT NOT NULL,
    policy_version TEXT NOT NULL,
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_surface_evidence_scope ON memory_state_surface_evidence(
    tenant_id, project_id, subject_principal_id, channel_id, namespace);
CREATE INDEX IF NOT EXISTS idx_surface_evidence_source ON memory_state_surface_evidence(
    tenant_id, project_id, source_hash);
CREATE TRIGGER IF NOT EXISTS memory_state_surface_evidence_no_update
BEFORE UPDATE ON memory_state_surface_evidence
BEGIN
    SELECT RAISE(ABORT, 'memory_state_surface_evidence is append-only');
END;
CREATE TRIGGER IF NOT EXISTS memory_state_surface_evidence_no_delete
BEFORE DELETE ON memory_state_surface_evidence
BEGIN
    SELECT RAISE(ABORT, 'memory_state_surface_evidence is append-only');
END;
)SQL";

// The two scripts are separate steps, not one atomic change. Calling this inside an open
// transaction would commit the caller's half-done work, which is why the ingest calls it before
// its write transaction and the reads first test whether the table exists.
void apply_state_index_schema(core::Connection& conn) {
  // The event log comes first because the evidence table's event_id refers to it.
  conn.executescript(_STATE_INDEX_SCHEMA);
  conn.executescript(_SURFACE_SCHEMA);
  conn.commit();
}

}  // namespace engine::memory::state_index
