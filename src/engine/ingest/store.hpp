// The two tables of the audited ingest path and the project's
// acknowledgement chain over them.
//
// `ingest_envelopes`: one row per envelope id, 'pending' (with its canonical
// JSON as the crash-recovery journal) until its acknowledgement is linked,
// then 'committed' for good (journal cleared, `ack_json`, `ack_hash`,
// `prev_hash` set). `ingest_items`: one progress row per routed item.
//
// The chain tip is found by links, not by order: among a project's committed
// rows, the newest (by `committed_at`, then insertion order) whose `ack_hash`
// no committed row names as its `prev_hash`. The index on (project_id,
// status, committed_at) makes that a walk from the newest row, normally one
// step, instead of a pass over the chain. The tip must be read inside the
// immediate transaction that writes the new link.
//
// Every function takes the caller's connection, used by one thread at a
// time; nothing here takes a lock or keeps state. Database errors propagate.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/sqlite_compat.hpp"
#include "engine/ingest/ack.hpp"
#include "engine/ingest/schema_v0.hpp"

namespace engine::ingest {

/// Creates both tables and their indexes when absent, adds `envelope_json`
/// to an older `ingest_envelopes`, and commits. Idempotent.
void ensure_ingest_schema(core::Connection& conn);

/// The current UTC time, whole seconds, "Z" (2025-01-31T09:05:07Z). Reads
/// the ledger clock, so a test's ScopedLedgerClock applies.
std::string _now();

/// The chain hash the project's next acknowledgement links to (`_GENESIS`
/// for a project without committed rows).
std::string _chain_head(core::Connection& conn, std::string_view project_id);

/// The result of a chain verification.
struct ChainReport {
  bool ok = true;
  std::int64_t count = 0;
  std::string head;
  std::optional<std::string> broken_at;
  /// {"ok", "count", "head", "broken_at"} in that order.
  nlohmann::ordered_json to_dict() const;
  bool operator==(const ChainReport&) const = default;
};

/// Walks the project's committed acknowledgements from genesis by their
/// links, recomputing each hash from the stored `ack_json` (re-formatted
/// text still verifies, a changed value does not). Reports forks, unreadable
/// acknowledgements, hash mismatches and unreachable rows in the result;
/// only database errors are raised (OperationalError when nothing was ever
/// ingested, so the tables do not exist yet). Reads only.
ChainReport verify_ack_chain(core::Connection& conn, std::string_view project_id);

/// True when the envelope table exists (something was ingested at least once,
/// or the schema was applied). Reads only.
bool ingest_tables_exist(core::Connection& conn);

// --- Row operations of the commitment ---------------------------------------

struct EnvelopeRow {
  std::string envelope_id;
  std::string project_id;
  std::string status;
  std::optional<std::string> embed_mode;
  std::optional<std::string> envelope_json;
  std::optional<std::string> ack_json;
};

std::optional<EnvelopeRow> read_envelope_row(core::Connection& conn, std::string_view envelope_id);

/// The envelope id the key is bound to within the project, if any.
std::optional<std::string> envelope_of_idempotency_key(core::Connection& conn, std::string_view project_id,
                                                       std::string_view key);

/// Inserts the pending row with its journal (an empty idempotency key is
/// stored as NULL) and commits.
void insert_pending_envelope(core::Connection& conn, const IngestEnvelope& envelope,
                             std::string_view envelope_id, std::string_view embed_mode);

/// Item index to acknowledgement, for the items with a committed progress row.
std::map<std::int64_t, ItemAck> committed_progress(core::Connection& conn, std::string_view envelope_id);

/// Writes an item's progress row, replacing an 'error' row; a 'committed'
/// row (another committer routed the item meanwhile) is never touched, and
/// its stored acknowledgement is returned instead of `ack`. Does not commit.
ItemAck record_progress(core::Connection& conn, std::string_view envelope_id, const ItemAck& ack);

/// Marks the pending row committed with its linked acknowledgement and
/// clears the journal. Runs inside the caller's immediate transaction.
void mark_committed(core::Connection& conn, const IngestAck& ack);

/// (id, journal) of the pending rows with a journal, by `received_at`,
/// then id.
std::vector<std::pair<std::string, std::string>> pending_journals(core::Connection& conn);

}  // namespace engine::ingest
