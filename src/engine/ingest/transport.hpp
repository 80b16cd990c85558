// The single write-side entry of the memory engine for payloads from outside
// writers. `commit_envelope` takes one validated "vestig/v0" envelope and,
// synchronously on the caller's connection, runs: replay check, idempotency
// check, durable pending journal, each item routed through the engine's own
// ledger and write gate with its progress made durable before the next,
// then the acknowledgement linked into the project's hash chain (with its
// outbox observation when capture is on) in one immediate transaction.
//
//  * Replay is exact: a committed envelope returns its stored
//    acknowledgement marked `replayed`; nothing is routed or written.
//  * Resume is per item: a pending envelope routes only the items without a
//    committed progress row. A crash between an item's ledger commit and its
//    progress commit routes that one item again (its episode is written
//    twice; the gate takes the candidate or assertion as a duplicate).
//  * A failing item never aborts the envelope: whatever its routing left
//    uncommitted is rolled back, it is acknowledged "error", and the rest
//    lands.
//  * Without an embedding function the hash embedder is used ("hash_v1"),
//    without a judge the refusing judge: no model server is ever awaited.
//
// Concurrency: commits of one envelope id run one at a time within the
// process. Across processes the final transaction's write lock serialises
// linking, and the status is read again under it: a row another committer
// has just linked is answered as a replay, never linked twice. Two first
// sights of one envelope in two processes at the same moment: the later
// pending insert fails with the database's constraint error and a retry
// replays. A connection must be used by one thread at a time.
//
// Catch-all guards (per item, final step) catch ordinary errors
// (std::exception) only; anything else passes, the final transaction
// rolled back first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/timefmt.hpp"
#include "core/sqlite_compat.hpp"
#include "engine/errors.hpp"
#include "engine/governance_outbox/outbox.hpp"
#include "engine/ingest/ack.hpp"
#include "engine/ingest/schema_v0.hpp"
#include "engine/memory/config.hpp"
#include "engine/memory/base/llm/model_fns.hpp"

namespace engine::ingest {

inline constexpr const char* TRANSPORT_LOGGER = "tessary_orvo.ingest.transport";

/// The idempotency key is already bound to a DIFFERENT payload:
/// "idempotency_key 'k1' is bound to envelope <12 hex>…, not this payload".
class IdempotencyConflict : public ValueError {
 public:
  using ValueError::ValueError;
};

struct CommitOptions {
  /// Empty: the hash embedder (embed mode "hash_v1"); else "producer".
  memory::llm::EmbedFn embed_fn;
  /// Empty: the refusing judge.
  memory::llm::JudgeFn judge_fn;
  /// Passed to the write gate unchanged; empty: no triple extraction.
  memory::llm::LLMFn triple_fn;
  /// nullptr: the built-in defaults (no file read).
  const memory::V6Config* config = nullptr;
  /// nullopt: no capture. Validated (trimmed, lower-cased) before anything
  /// of the envelope is read.
  std::optional<std::string> governance_product;
  std::int64_t governance_max_undelivered = governance_outbox::DEFAULT_MAX_UNDELIVERED;
  /// Called at "after_item_commit" and "after_governance_outbox_insert";
  /// no caller inside the system passes one.
  governance_outbox::FaultInjector fault_injector;
};

/// Commits one validated envelope (see above) and returns its
/// acknowledgement. Raises: the settings' ValueError (before anything of the
/// envelope is read), IdempotencyConflict (nothing written), database errors
/// of the pending insert or a progress write, and any failure of the final
/// transaction (GovernanceOutboxCapacityError at the ceiling, a fault hook's
/// error), which leaves the envelope pending with all its items done.
IngestAck commit_envelope(core::Connection& conn, const IngestEnvelope& envelope,
                          const CommitOptions& options = {});

/// A pending envelope whose journal no longer reads (it no longer
/// validates, under today's bounds say, or no longer hashes to its id): its
/// id and why, the reason cut to 500 characters.
struct SetAsideJournal {
  std::string envelope_id;
  std::string reason;
  bool operator==(const SetAsideJournal&) const = default;
};

struct RecoveryOptions {
  /// The commit options of every resumed envelope; the fault hook is not used.
  CommitOptions commit;
  /// Most envelopes resumed in one call; below 1: ValueError "recovery limit
  /// must be positive".
  std::int64_t limit = 100;
  /// Strict (false): a journal that no longer validates, or no longer hashes
  /// to its id ("PENDING_ENVELOPE_HASH_MISMATCH:<id>"), ends the run.
  /// Lenient (true, the pass that runs before a caller's own commit): such a
  /// row is skipped with one warning naming its id and the error, stays
  /// pending, and does not count toward `limit`, so one damaged journal
  /// cannot block every later write.
  bool skip_unreadable_journals = false;
  /// Lenient only: when given, receives each skipped journal, in order.
  std::vector<SetAsideJournal>* set_aside = nullptr;
};

/// Resumes pending envelopes from their journals, oldest first, and returns
/// each commit's acknowledgement. The first other failure ends the call;
/// envelopes committed before it stay committed.
std::vector<IngestAck> recover_pending_envelopes(core::Connection& conn, const RecoveryOptions& options = {});

/// The stored acknowledgement (replayed) of a committed envelope; nullopt
/// for an unknown or pending one.
std::optional<IngestAck> get_ack(core::Connection& conn, std::string_view envelope_id);

/// Inserts the envelope's observation into the evidence outbox inside the caller's transaction
/// (nothing committed or rolled back here; the schema must exist). Raises
/// the validation errors of the settings, GovernanceOutboxCapacityError at
/// the ceiling (before writing), and the database's constraint error for a
/// second observation of one envelope. Returns the `outbox_id`.
std::string enqueue_committed_envelope(core::Connection& conn, const IngestAck& ack,
                                       std::string_view product,
                                       std::int64_t max_undelivered = governance_outbox::DEFAULT_MAX_UNDELIVERED,
                                       std::optional<common::UtcTime> now = std::nullopt);

/// The 13-member payload of an envelope observation.
nlohmann::ordered_json _minimized_payload(const IngestAck& ack, std::string_view product);

/// Routes one item and raises on failure (exposed for tests).
ItemAck _route_item(core::Connection& conn, std::string_view project_id, std::int64_t idx,
                    const IngestItem& item, const memory::llm::EmbedFn& embed, const memory::llm::JudgeFn& judge,
                    const memory::llm::LLMFn& triple_fn, const memory::V6Config& cfg);

}  // namespace engine::ingest
