// The write path: one validated event becomes one immutable row of
// `memory_state_events`, linked into its key's hash chain (versions 1, 2, 3
// ... without gaps, each naming the previous version's hash), and the key's
// projection row is refreshed in the same transaction. A resubmission of a
// stored request is answered from the stored row; an idempotency key bound
// to a different request is refused.
//
// The two ingest operations own their transaction ("BEGIN IMMEDIATE", one
// commit, a rollback on any failure that re-raises the original error) and
// refuse a connection on which a transaction is already open, so a caller's
// pending writes are never rolled back by them. Run on the caller's thread;
// one connection must not serve two threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/logging.hpp"
#include "common/timefmt.hpp"
#include "core/sqlite_compat.hpp"
#include "engine/memory/base/state_index/records.hpp"

namespace engine::memory::state_index {

/// Called with a label at fixed boundaries inside the open write
/// transaction; whatever it throws aborts (and rolls back) the write.
using FaultHook = std::function<void(const std::string& label)>;

/// The outcome of one append. A replay has no `resolution`.
struct AppendResult {
  std::int64_t event_id = 0;
  std::int64_t event_version = 0;
  std::string event_hash;
  std::optional<std::string> resolution;
  bool replayed = false;

  /// Members in order; a replay's object has no "resolution".
  Json to_json() const;
};

/// Runs `work` inside "BEGIN IMMEDIATE" ... commit. Any failure rolls back
/// and re-raises the original error, never the rollback's: a failed
/// rollback is logged on "state_index" as "rollback after <operation>
/// failed: <error>".
template <class Work>
auto _in_write_transaction(core::Connection& conn, const char* operation, Work&& work) {
  try {
    conn.execute("BEGIN IMMEDIATE");
    auto result = work();
    conn.commit();
    return result;
  } catch (...) {
    try {
      conn.rollback();
    } catch (const std::exception& e) {
      common::named_logger("state_index")->warn("rollback after {} failed: {}", operation, e.what());
    }
    throw;
  }
}

/// Appends `request` (whose hash is `request_hash`) inside the write
/// transaction the caller holds; never begins, commits or rolls back, and
/// leaves what it wrote before an error for the caller to roll back.
/// Errors: StateIdempotencyConflict "idempotency key is already bound to a
/// different state event"; the gate's StateIdentityError (only when
/// `enforce_membership`; a replay returns before the gate);
/// StateSupersessionError; database errors; whatever `fault_hook` throws
/// at "after_event_insert" or "after_projection_refresh". Events without
/// their own observation time are stamped from `clock`.
AppendResult _append_state_event(core::Connection& conn, const EventRequest& request,
                                 const std::string& request_hash, bool enforce_membership,
                                 const FaultHook& fault_hook = nullptr,
                                 const common::Clock& clock = common::system_clock());

/// One event in a transaction of its own. Validation errors are raised
/// before anything is opened; StateIndexError "state ingest requires a
/// connection without an open transaction" when `conn` already holds one
/// (nothing of it is touched); from "BEGIN IMMEDIATE" on, every error rolls
/// back and is raised unchanged (a failed rollback is logged as a warning on
/// "state_index").
AppendResult ingest_state_event(core::Connection& conn, const StateEvent& event, bool enforce_membership = true,
                                const FaultHook& fault_hook = nullptr,
                                const common::Clock& clock = common::system_clock());

/// 1 to 256 events of one tenant and project, all or nothing, in one
/// transaction; results in input order. Before any transaction:
/// StateIndexError "state event batch must not be empty", "state event batch
/// exceeds 256 items" (checked before any event is validated), the first
/// invalid event's error, "one atomic state batch cannot span
/// tenant/project boundaries", and the open-transaction refusal above.
/// `fault_hook` sees "after_event_insert:<i>", "after_projection_refresh:<i>"
/// and "after_event:<i>" for item i.
std::vector<AppendResult> ingest_state_events(core::Connection& conn, const std::vector<StateEvent>& events,
                                              bool enforce_membership = true, const FaultHook& fault_hook = nullptr,
                                              const common::Clock& clock = common::system_clock());

}  // namespace engine::memory::state_index
