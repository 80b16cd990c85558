/*
 * Appends state events to a per-key hash chain and refreshes the key's projection in the same
 * transaction. The single and batch entry points validate their input, refuse a connection with an
 * open transaction, and then run the shared append step inside one write transaction. That step
 * first looks for an earlier event under the same idempotency key, then checks scope and
 * supersession, links the new row to the key's latest one, and refreshes the projection. An error
 * in any step undoes the whole call, including earlier events of a batch.
 */
#include "engine/memory/base/state_index/append.hpp"

#include <set>
#include <utility>

#include "engine/memory/base/state_index/resolution.hpp"
#include "engine/memory/base/state_index/scope_gate.hpp"
#include "engine/memory/base/state_index/stored_values.hpp"

namespace engine::memory::state_index {

namespace {

void refuse_open_transaction(const core::Connection& conn) {
  // Opening our own transaction would fail, and rolling back after that
  // failure would discard writes the caller has not committed yet.
  if (conn.in_transaction()) throw StateIndexError("state ingest requires a connection without an open transaction");
}

}  // namespace

Json AppendResult::to_json() const {
  Json out{{"event_id", event_id}, {"event_version", event_version}, {"event_hash", event_hash}};
  if (resolution) out["resolution"] = *resolution;
  out["replayed"] = replayed;
  return out;
}

AppendResult _append_state_event(core::Connection& conn, const EventRequest& request,
                                 const std::string& request_hash, bool enforce_membership,
                                 const FaultHook& fault_hook, const common::Clock& clock) {
  // Idempotency keys are scoped to tenant and project, so two projects can use the same key
  // without meeting.
  const auto bound = conn.query_one(
      "SELECT event_id,request_hash,event_version,event_hash FROM memory_state_events "
      "WHERE tenant_id=? AND project_id=? AND idempotency_key=?",
      {request.tenant_id, request.project_id, request.idempotency_key});
  if (bound) {
    if (stored_text((*bound)[1]) != request_hash) {
      throw StateIdempotencyConflict("idempotency key is already bound to a different state event");
    }
    // A replay writes nothing and reports the stored row's id, version and hash. Supersession
    // checks, the clock and the projection are not touched either.
    return AppendResult{(*bound)[0].as_int(), (*bound)[2].as_int(), stored_text((*bound)[3]), std::nullopt, true};
  }
  if (enforce_membership) {
    _authorize_scope(conn, request.tenant_id, request.project_id, request.channel_id, request.actor_principal_id,
                     request.subject_principal_id, true);
  }
  _validate_supersession(conn, request);
  // Fixed once, because the same string goes into the hash and into the row. Reading the clock
  // twice could store a time that the hash does not reproduce, and chain verification would report
  // the row as broken.
  const std::string observed_at = request.observed_at_request ? *request.observed_at_request : _now(clock);
  const StateKey key = _state_key_args(request);
  // The write transaction is already held, so no other connection can add a version between this
  // read and the insert. That is what keeps versions free of gaps and duplicates.
  const auto head = conn.query_one(
      "SELECT event_version,event_hash FROM memory_state_events WHERE " + std::string(kStateKeyWhere) +
          " ORDER BY event_version DESC LIMIT 1",
      std::vector<core::Value>(key.begin(), key.end()));
  // A key's first event is version 1 and names _GENESIS as its predecessor. If the head is version
  // 4 with hash H, the new row is version 5 with H as its previous_event_hash.
  const std::int64_t event_version = head ? (*head)[0].as_int() + 1 : 1;
  const std::string previous_hash = head ? stored_text((*head)[1]) : _GENESIS;
  const std::string event_hash = _event_hash_payload(request, observed_at, event_version, previous_hash);
  // Values bind by position: a column added to the list needs its placeholder and its parameter at
  // the same place.
  const auto cursor = conn.execute(
      "INSERT INTO memory_state_events(tenant_id,project_id,subject_principal_id,channel_id,actor_principal_id,"
      "conversation_id,session_id,turn_id,namespace,entity,entity_key,predicate,predicate_key,operation,value_json,"
      "valid_from,observed_at,event_version,schema_version,extractor_version,confidence,source_ref,source_hash,"
      "idempotency_key,request_hash,supersedes_event_id,previous_event_hash,event_hash) "
      "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
      {request.tenant_id, request.project_id, request.subject_principal_id, request.channel_id,
       request.actor_principal_id, request.conversation_id, request.session_id, request.turn_id, request.namespace_,
       request.entity, request.entity_key, request.predicate, request.predicate_key, request.operation,
       request.value_json, request.valid_from, observed_at, event_version, request.schema_version,
       request.extractor_version, request.confidence, request.source_ref, request.source_hash,
       request.idempotency_key, request_hash, request.supersedes_event_id, previous_hash, event_hash});
  const std::int64_t event_id = cursor.lastrowid();
  // A throw here leaves an event row whose projection is not refreshed yet; the caller's rollback
  // removes it.
  if (fault_hook) fault_hook("after_event_insert");
  const StateResolution resolved = _refresh_key(conn, key, observed_at);
  if (fault_hook) fault_hook("after_projection_refresh");
  return AppendResult{event_id, event_version, event_hash, resolved.resolution, false};
}

AppendResult ingest_state_event(core::Connection& conn, const StateEvent& event, bool enforce_membership,
                                const FaultHook& fault_hook, const common::Clock& clock) {
  // Validated before the connection is looked at, so an invalid event is reported as such even
  // when a transaction is open.
  const EventRequest request = _event_request(event);
  refuse_open_transaction(conn);
  return _in_write_transaction(conn, "append_state_event", [&] {
    return _append_state_event(conn, request, _request_hash(request), enforce_membership, fault_hook, clock);
  });
}

std::vector<AppendResult> ingest_state_events(core::Connection& conn, const std::vector<StateEvent>& events,
                                              bool enforce_membership, const FaultHook& fault_hook,
                                              const common::Clock& clock) {
  if (events.empty()) throw StateIndexError("state event batch must not be empty");
  if (events.size() > kMaxStateBatch) throw StateIndexError("state event batch exceeds 256 items");
  std::vector<EventRequest> requests;
  requests.reserve(events.size());
  // The whole batch is validated before the write lock is taken, so a bad last event costs no
  // database work.
  for (const auto& event : events) requests.push_back(_event_request(event));
  std::set<std::pair<std::string, std::string>> scopes;
  for (const auto& r : requests) scopes.emplace(r.tenant_id, r.project_id);
  // The batch is not empty at this point, so any other size means at least two scopes.
  if (scopes.size() != 1) throw StateIndexError("one atomic state batch cannot span tenant/project boundaries");
  refuse_open_transaction(conn);
  return _in_write_transaction(conn, "ingest_state_events", [&] {
    std::vector<AppendResult> results;
    results.reserve(requests.size());
    // Input order matters, as each event sees the rows of those before it. Two events for a key at
    // version 4 become 5 and 6, and an identical request repeated in the batch comes back as a
    // replay of the first.
    for (std::size_t i = 0; i < requests.size(); ++i) {
      const std::string position = std::to_string(i);
      FaultHook indexed_hook;
      // Wrapped only when a hook was given: a wrapper around an empty hook would itself test as
      // set and throw when called. The captured position lives as long as this iteration, which is
      // as long as the wrapper is used.
      if (fault_hook) indexed_hook = [&](const std::string& label) { fault_hook(label + ":" + position); };
      results.push_back(
          _append_state_event(conn, requests[i], _request_hash(requests[i]), enforce_membership, indexed_hook, clock));
      // Fires for replays too, unlike the two labels raised inside the append step.
      if (fault_hook) fault_hook("after_event:" + position);
    }
    return results;
  });
}

}  // namespace engine::memory::state_index
