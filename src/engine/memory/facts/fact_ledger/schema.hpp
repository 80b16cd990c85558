// The fact ledger's tables inside the core database: seventeen `fl_*`
// tables (sessions and turns, the quote-verified fact rows, aliases, topic
// coverage, the state projections and the state-delta stream, semantic
// types, external memberships, binding certificates and the anchor census,
// assistant claims, surgical replacements, the answer log, mass audits and
// event edges), twenty-one `idx_fl_*` indexes and the read view
// `fl_active_facts` (active, not superseded, not a duplicate, session not
// degraded). This layout is the ledger's only storage format; the modules of
// this folder read and write the rows.
//
// There is no schema version: every application re-inspects the database,
// creates what is missing, adds missing columns and rebuilds the two tables
// that older databases keyed without the project.
#pragma once

#include <array>
#include <string_view>

#include "core/sqlite_compat.hpp"

namespace engine::memory::fact_ledger {

/// The creation statements of the first step, in order: the seventeen
/// tables, the four first indexes and the view, each only when missing.
extern const std::array<std::string_view, 22> _FACT_LEDGER_SCHEMA;

/// The view's creation statement as the upgrade re-creates it (and as SQLite
/// stores it).
extern const std::string_view _ACTIVE_FACTS_VIEW;

/// Creates and upgrades the fact ledger, then applies the event-graph schema.
///
/// Whatever the caller had pending on `conn` is committed first. A database
/// that is already up to date (every table, column and index present and the
/// view's stored definition unchanged) is recognised by reads alone and takes
/// no write lock. Otherwise every creation, column addition and rebuild runs
/// in one BEGIN IMMEDIATE transaction: a second applier (thread or process)
/// waits within the busy timeout and then finds everything in place, and a
/// rebuild interrupted part-way leaves the old table as it was. Under a
/// `ledger::BatchScope` the steps run inside the batch instead and commit
/// with it.
///
/// Older databases are upgraded in place: missing columns get their
/// defaults ("default" project, "episodic" aspect, "exact" precision,
/// "unknown" writer, except rows whose provenance hash is the literal
/// "p33a_micro", which get that writer); an alias or semantic-type table
/// keyed without the project is rebuilt with its rows under "default" (a row
/// whose rehomed key collides is dropped), and its unique index follows at
/// the next application; legacy anchor statuses are mapped to dispositions.
///
/// Throws the driver's error kinds (OperationalError when the write lock is
/// held beyond the busy timeout); a failure applies none of the ledger steps.
void apply_fact_ledger_schema(core::Connection& conn);

/// Adds `project_id` (text, not null, default "default") to `table` when
/// the table exists without it. A failure to read the columns changes
/// nothing. Runs in the caller's transaction.
void _migrate_project_column(core::Connection& conn, std::string_view table);

/// Rebuilds an alias table keyed without the project: its rows move under
/// "default", keyed by (project_id, alias, canonical). When the table already
/// has the project, creates `idx_fl_alias_project` instead. Runs in the
/// caller's transaction.
void _migrate_entity_aliases_project_scope(core::Connection& conn);

/// The same for `fl_entity_semantic_types` (keyed by project, entity,
/// semantic_type, source; `confidence` carried over; index
/// `idx_fl_sem_types_project`).
void _migrate_semantic_types_project_scope(core::Connection& conn);

}  // namespace engine::memory::fact_ledger
