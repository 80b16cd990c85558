// The product-local transactional outbox of evidence capture. While capture
// is on, every covered business write leaves one minimised, content-free
// observation row in `governance_outbox`, in the same transaction as the
// write itself: a committed ingest envelope (ingest's
// enqueue_committed_envelope, run inside the commitment's final
// transaction) and a served certified or measured-risk answer
// (commit_answer_observation, which also records the answer's fingerprint
// in `governance_answer_commits`). Payloads carry ids,
// SHA-256 digests, counts and status words, never the project id, items or
// answer text. Delivery is a separate, operator-run step.
//
// The backlog of rows not yet delivered has a ceiling: at the ceiling a
// write that needs an observation is refused (GovernanceOutboxCapacityError),
// never dropped silently.
//
// Operations run on the caller's thread and connection and take no locks.
// Times are UTC with exactly six fraction digits and "Z" (27 characters), so
// text order is time order.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/timefmt.hpp"
#include "core/sqlite_compat.hpp"
#include "engine/errors.hpp"
#include "engine/governance_outbox/settings.hpp"

namespace engine::governance_outbox {

/// The backlog reached its ceiling: "GOVERNANCE_OUTBOX_CAPACITY:<n>/<max>".
class GovernanceOutboxCapacityError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

/// One answer identity reused with different response bytes:
/// "ANSWER_IDEMPOTENCY_CONFLICT:<commit_id>".
class GovernanceOutboxIdempotencyConflict : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

/// Called with a named point; an error it raises behaves like any other
/// error at that point.
using FaultInjector = std::function<void(std::string_view point)>;

/// Creates both tables and the claim index unless both tables exist (then
/// the claim index is not looked at). Then adds whatever is missing of what
/// keeps the claim and the ceiling check cheap on a large backlog: an index
/// of the due rows in claim order, one on (state, attempts), and the count
/// of undelivered rows in `governance_outbox_backlog`, kept by triggers and
/// counted afresh whenever any of these is added. Commits what is pending
/// first when it writes.
void ensure_governance_outbox_schema(core::Connection& conn);

/// One row of the outbox as it is first written (state "pending").
struct OutboxRow {
  std::string outbox_id, business_event_id;
  std::optional<std::string> envelope_id;
  std::string product, event_type, project_id, stream_id, idempotency_key, payload_json, created_at;
};

/// Raises GovernanceOutboxCapacityError when `max_undelivered` rows or more
/// are not delivered yet.
void check_capacity(core::Connection& conn, std::int64_t max_undelivered);

/// Writes one new observation inside the caller's transaction (the schema
/// must exist); the database's constraint error for a second one of the
/// same business event.
void insert_outbox_row(core::Connection& conn, const OutboxRow& row);

struct AnswerObservation {
  /// The client's request id; absent or empty: a fresh identity per call.
  std::optional<std::string> request_id;
  std::int64_t max_undelivered = DEFAULT_MAX_UNDELIVERED;
  FaultInjector fault_injector;
  std::optional<common::UtcTime> now;
};

/// Records one served answer: its fingerprint row and its outbox row, in one
/// immediate transaction of its own (work pending on the connection is
/// committed first). A repeat of the same identity with the same canonical
/// response returns the stored commit id and writes nothing, even at the
/// ceiling; with another response it raises
/// GovernanceOutboxIdempotencyConflict. The replay and ceiling checks run
/// again inside the transaction, so two concurrent calls cannot both take the
/// last free place. Any failure inside the transaction (the fault point
/// "after_governance_answer_outbox_insert" included) rolls it back and is
/// raised unchanged. Returns the `commit_id`.
std::string commit_answer_observation(core::Connection& conn, std::string_view product,
                                      std::string_view project_id, const nlohmann::ordered_json& response,
                                      const AnswerObservation& options = {});

// --- Delivery ------------------------------------------------------------------
//
// One row at a time is leased to a named worker until a fixed time, then
// marked delivered (with the evidence service's receipt) or failed (retry
// after an exponential back-off, dead at the attempt limit). A lease that
// runs out without a result makes its row leasable again, so a worker that
// dies mid-delivery loses nothing: delivery is at least once, and the row's
// idempotency key lets the receiver spot a repeat. Expired leases are
// reclaimed only inside a claim, never on a timer. "delivered" and "dead"
// are final; a dead row still counts against the backlog ceiling. Nothing
// here touches the network or waits.

/// One leased row (its `attempts` already raised by the lease).
struct OutboxMessage {
  std::string outbox_id;
  std::string business_event_id;
  std::optional<std::string> envelope_id;  // none for answer observations
  std::string product;
  std::string event_type;
  std::string stream_id;
  std::string idempotency_key;
  std::string payload_json;
  std::string payload_sha256;
  std::int64_t attempts = 0;
  bool operator==(const OutboxMessage&) const = default;
};

/// The row is no longer leased to this worker: "OUTBOX_LEASE_LOST".
class OutboxLeaseLost : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

struct ClaimOptions {
  std::int64_t lease_seconds = 30;
  std::int64_t max_attempts = 8;
  std::optional<common::UtcTime> now;
};

/// Commits what the caller left open on `conn`, adds the claim's indexes
/// when an older outbox lacks them, then in one immediate
/// transaction: expired leases below the limit go back to "retry" (due at
/// once), rows at the limit that are due or expired go "dead"
/// ("LEASE_EXPIRED_MAX_ATTEMPTS"), and the oldest due row (by `created_at`,
/// then `outbox_id`) is leased to `worker_id` (stored as passed). Nullopt
/// when nothing is due. ValueError before any database work for a blank
/// worker id, `lease_seconds` < 1 or `max_attempts` < 1.
std::optional<OutboxMessage> claim_one(core::Connection& conn, std::string_view worker_id,
                                       const ClaimOptions& options = {});

/// Records the delivery of a row `worker_id` holds leased (its lease may have
/// run out, as long as no claim took it back): "delivered", the receipt as
/// canonical JSON, `last_error` "". OutboxLeaseLost otherwise. Commits.
void mark_delivered(core::Connection& conn, const OutboxMessage& message, std::string_view worker_id,
                    const nlohmann::ordered_json& receipt, std::optional<common::UtcTime> now = std::nullopt);

/// Records a failed delivery: "dead" when the lease's attempts reached
/// `max_attempts`, else "retry" due after _backoff_seconds(attempts);
/// `last_error` is the error's first 512 characters. OutboxLeaseLost when the
/// row is not leased to `worker_id`; ValueError for `max_attempts` < 1.
/// Commits; returns the new state.
std::string mark_failed(core::Connection& conn, const OutboxMessage& message, std::string_view worker_id,
                        std::string_view error, std::int64_t max_attempts,
                        std::optional<common::UtcTime> now = std::nullopt);

/// 2 ** min(attempts, 8) seconds (2, 4, ... 256).
std::int64_t _backoff_seconds(std::int64_t attempts);

// --- Parts, exposed for tests ------------------------------------------------

/// The time as stored: given (already UTC) or now.
std::string _timestamp(std::optional<common::UtcTime> value = std::nullopt);
/// Keys sorted at every depth, "," and ":", non-ASCII kept, NaN and
/// Infinity written as bare words.
std::string _canonical(const nlohmann::ordered_json& value);
/// (`outbox_id`, `idempotency_key`) of an observation.
std::pair<std::string, std::string> _identity(std::string_view product, std::string_view business_event_id);

}  // namespace engine::governance_outbox
