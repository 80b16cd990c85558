// The six-pass session ingest: one transcript into quote-verified rows of
// the fact ledger, with a report of what it did.
//
//   P1 transcribe: one model call lists every concrete fact the user states,
//      and topics;
//   P2 completeness: a second call is shown what P1 kept and lists what it
//      missed; optional deterministic flash rows of the user's turns and an
//      optional value pass follow;
//   P3 normalise: values, units, aspect and frequency settled without a
//      model;
//   P4 verify: every written row's quote is checked against its turn;
//   P5 resolve: entities through the project's aliases, then the project's
//      entity registry grown from this session;
//   P6 commit: project-wide de-duplication, activation with supersession,
//      topic coverage, the degradation flag, precision repair and the
//      number-anchor census.
//
// Idempotent by content: a transcript already stored for the project is
// skipped without a model call. All or nothing: the model passes run before
// anything is written, and every write of the ingest (the callees'
// included) is one transaction, rolled back whole on any error, so a failed
// ingest leaves no session behind and its retry runs in full. Rows are born
// "candidate", become "verified" or "quarantined", and verified rows
// "active".
//
// Runs on the caller's thread and connection; no threads, no locks. The
// connection must not be shared with another writer during the call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/sqlite_compat.hpp"
#include "engine/memory/facts/entities/entity_registry.hpp"
#include "engine/memory/facts/fact_ingest/ingest_helpers.hpp"
#include "engine/memory/facts/fact_ingest/ingest_prompts.hpp"

namespace engine::memory::fact_ingest {

/// What one call did.
struct IngestReport {
  std::string session_id;
  bool skipped = false;               // already ingested for the project; all else at defaults
  std::int64_t n_raw = 0;             // reply rows before any check, plus the accepted flash rows
  std::int64_t n_committed = 0;       // fact rows written
  std::int64_t n_verified = 0;
  std::int64_t n_quarantined = 0;
  std::int64_t n_deduped = 0;
  std::int64_t n_superseded = 0;
  std::int64_t n_role_filtered = 0;   // quote only in turns that are not the user's
  std::int64_t n_flash = 0;           // accepted flash rows
  std::int64_t n_surgical_parents = 0;
  std::int64_t n_surgical_replacements = 0;
  std::int64_t n_surgical_blocked = 0;
  bool degraded = false;              // too few written rows verified
  std::vector<std::string> topics;    // the first pass's, at most 20
};

/// Prompt text in, reply text out; called once per model pass, never
/// retried. Its errors reach the caller.
using IngestLLM = std::function<std::string(const std::string& prompt)>;

/// Called after verification and before activation with the connection,
/// the project id and the written event ids in order; returns counts under
/// "parents_deleted", "replacements_inserted" and "blocked" (absent keys
/// count 0), or nothing. It runs inside the ingest's transaction: what it
/// writes is kept or rolled back with the ingest, and it must not commit
/// except through `ledger::commit_write`. Its errors reach the caller.
using PreactivationTransform = std::function<std::optional<std::map<std::string, std::int64_t>>(
    core::Connection& conn, const std::string& project_id, const std::vector<std::int64_t>& event_ids)>;

struct IngestOptions {
  std::optional<std::string> t_ingested;  // null or empty: t_occurred
  double min_verified_ratio = 0.5;
  entities::entity_registry::RegistryEmbedFn embed_fn;  // for the registry growth only
  bool value_pass = false;
  ShapeFirst shape_first = false;
  bool flash_extract = false;
  PreactivationTransform preactivation_transform;
  std::optional<std::string> project_id = std::string("default");
};

/// Ingests one transcript. `t_occurred` is an ISO date or date-time (its
/// first ten characters are the session date). Throws TenantScopeError for a
/// missing, blank or wildcard project before anything is read; ValueError
/// when `raw_text` is not UTF-8; CensusIncompleteError when the session's
/// number census is incomplete; and passes on errors of the model, the
/// transform and the database. On any error nothing of the call stays
/// written.
///
/// A transaction the caller left open on the connection is committed first
/// (as the ingest's first commit always did); inside a caller's
/// `ledger::BatchScope` the ingest runs as a savepoint of that batch.
IngestReport ingest_session(core::Connection& conn, std::string_view raw_text, std::string_view t_occurred,
                            const IngestLLM& llm_fn, const IngestOptions& options = {});

/// The stored id of a transcript's session, for the session writers'
/// idempotence test: a row under `session_id`, or under `legacy_id` (the
/// digest of the text alone) whose project (null read as "default") is
/// `project_id`; the former first. Reads only.
std::optional<std::string> stored_session_id(core::Connection& conn, const std::string& session_id,
                                             const std::string& legacy_id, const std::string& project_id);

/// Writes the session row (`n_turns` the number of turns) and one row per
/// turn (`turn_idx` 0, 1, ...); returns the turns' ids in order. Commits
/// nothing.
std::vector<std::int64_t> store_transcript(core::Connection& conn, const std::string& session_id,
                                           const std::string& project_id, std::string_view t_occurred,
                                           const std::string& t_ingested, const std::vector<Turn>& turns);

/// Records what session `sid` covered: per entity of its active and
/// superseded rows, the first and last day they are dated (a row without
/// a date by its session's day), then one row per topic. Commits nothing.
void write_topic_coverage(core::Connection& conn, const std::string& sid, const std::vector<std::string>& topics);

/// The rows of a parsed reply that `_valid_row` accepts, in reply order,
/// and the number of elements of its "rows" array before any check (a
/// member that is not an array counts as empty).
struct ReplyRows {
  std::vector<nlohmann::ordered_json> rows;
  std::int64_t n_elements = 0;
};
ReplyRows reply_rows(const nlohmann::ordered_json& reply);

}  // namespace engine::memory::fact_ingest
