/*
 * Appends audit rows for gate decisions and for injections. Rows are stamped with the ledger
 * clock, not with a time from the caller, and a write ends with `commit_write`. Single and batch
 * injection writes share one statement and one function that builds its parameters, so both store
 * the same columns in the same way.
 */
#include "engine/memory/base/ledger/audit.hpp"

#include "engine/memory/base/ledger/batch.hpp"
#include "engine/memory/base/ledger/clock.hpp"

namespace engine::memory::ledger {

using core::Value;

std::int64_t record_gate_event(core::Connection& conn, std::string_view project_id, const GateEvent& event) {
  auto cur = conn.execute(
      "INSERT INTO gate_events (ts, project_id, candidate_text, decision, matched_fact_id, max_sim, sketch_sim, "
      "llm_used) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {Value(_now()), Value(project_id), Value(event.candidate_text), Value(event.decision),
       Value(event.matched_fact_id), Value(event.max_sim), Value(event.sketch_sim), Value(event.llm_used ? 1 : 0)});
  // The id is taken from the insert's own cursor before `commit_write` runs.
  const std::int64_t id = cur.lastrowid();
  commit_write(conn);
  return id;
}

namespace {

// The twelve placeholders are filled by position from `injection_params`, so a column added here
// needs its value at the same place there.
constexpr const char* kInsertInjection =
    "INSERT INTO injection_events (ts, session_id, project_id, query_text, query_hash, candidate_id, kind, "
    "propose_score, verifier_verdict, verifier_latency_ms, injected, layer) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The time is passed in and not read here, which lets a batch share one stamp.
core::Params injection_params(std::string_view project_id, const InjectionEvent& event, const std::string& ts) {
  return {Value(ts), Value(event.session_id), Value(project_id), Value(event.query_text), Value(event.query_hash),
          Value(event.candidate_id), Value(event.kind), Value(event.propose_score), Value(event.verifier_verdict),
          Value(event.verifier_latency_ms), Value(event.injected ? 1 : 0), Value(event.layer)};
}

}  // namespace

std::int64_t record_injection_event(core::Connection& conn, std::string_view project_id,
                                    const InjectionEvent& event) {
  auto cur = conn.execute(kInsertInjection, injection_params(project_id, event, _now()));
  const std::int64_t id = cur.lastrowid();
  commit_write(conn);
  return id;
}

void record_injection_events(core::Connection& conn, std::string_view project_id,
                             const std::vector<InjectionEvent>& events) {
  // Returning here also skips the commit, so an empty batch leaves the caller's pending writes as
  // they are.
  if (events.empty()) return;
  // All rows of a batch get the same `ts`; it cannot be used to order them among themselves.
  const std::string ts = _now();
  std::vector<core::Params> rows;
  rows.reserve(events.size());
  for (const InjectionEvent& event : events) rows.push_back(injection_params(project_id, event, ts));
  conn.executemany(kInsertInjection, rows);
  commit_write(conn);
}

}  // namespace engine::memory::ledger
