/*
 * Carries out three kinds of kernel write: committing an ingest envelope, asserting one
 * subject-relation-object value, and taking in a file change. Each method holds _write_lock from
 * before it fetches the _writer() connection until its database work is done, so these writes
 * cannot interleave with one another. The actual work is delegated to the ingest, memory and
 * file-event modules; the methods here assemble the arguments, fix the order of steps and shape
 * the result.
 */
#include <chrono>

#include "common/pytext.hpp"
#include "engine/file_events/file_event_dedup.hpp"
#include "engine/ingest/transport.hpp"
#include "engine/kernel/kernel_core.hpp"
#include "engine/memory/code/change_awareness/signals.hpp"
#include "engine/memory/write/gate/assertion_route.hpp"
#include "engine/memory/base/ledger/episodes.hpp"
#include "engine/memory/base/ledger/text.hpp"

namespace engine::kernel {

namespace ca = memory::change_awareness;

ingest::IngestAck KernelCore::ingest(const ingest::IngestEnvelope& envelope) {
  ingest::CommitOptions options;
  // In hash mode the transport uses its own hash embedder (the same vectors)
  // and records the envelope as "hash_v1".
  if (_embed_mode != "hash_v1") options.embed_fn = _embed_fn;
  options.judge_fn = _judge_fn;
  options.triple_fn = _triple_fn;
  options.config = &cfg;
  options.governance_product = _governance_product;
  options.governance_max_undelivered = _governance_max_undelivered;
  std::lock_guard<std::recursive_mutex> hold(_write_lock);
  return ingest::commit_envelope(_writer(), envelope, options);
}

AssertResult KernelCore::assert_value(const std::string& project_id, const std::string& subject,
                                        const std::string& relation, const std::string& object,
                                        const AssertOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  std::string text = options.text ? std::string(common::strip(*options.text)) : std::string();
  // Missing or whitespace-only text is replaced by a sentence built from the triple. The episode
  // and the candidate then share this one text.
  if (text.empty()) text = memory::ledger::assertion_text(subject, relation, object);
  memory::gate::GateOutcome outcome;
  std::int64_t episode_id = 0;
  {
    // The lock covers the episode and its routing together, and is released before the result is
    // put together.
    std::lock_guard<std::recursive_mutex> hold(_write_lock);
    core::Connection& conn = _writer();
    // The episode has to be stored first, because its id is handed to the router below as the
    // source of the assertion.
    episode_id = memory::ledger::add_episode(conn, project_id, "kernel", text);
    memory::gate::CandidateFact candidate;
    candidate.text = text;
    candidate.importance = options.importance;
    candidate.valid_from = options.valid_from;
    candidate.world = options.world;
    candidate.unverified = options.unverified;
    candidate.is_revert = options.is_revert;
    // One non-empty input is enough to run the classification; with all three empty the candidate
    // keeps the values set above.
    if (!options.commit_message.empty() || !options.pre_src.empty() || !options.post_src.empty()) {
      ca::SignalInputs in{options.commit_message, options.pre_src, options.post_src, ca::PyValue::str(object)};
      ca::classify_candidate(candidate, in);
    }
    memory::gate::Triple triple{std::string(common::strip(subject)), std::string(common::strip(relation)),
                                std::string(common::strip(object))};
    memory::gate::AssertionArgs args;
    args.source_episode_ids = {episode_id};
    args.embed_fn = _embed_fn;
    args.config = &cfg;
    outcome = memory::gate::route_structured_assertion(conn, project_id, candidate, triple, args);
  }
  AssertResult result;
  result.decision = outcome.decision;
  result.assertion_id = outcome.fact_id;
  // A matched fact is reported as superseded only for a contradiction; for other decisions
  // superseded_id keeps its default.
  if (outcome.decision == memory::gate::CONTRADICT) result.superseded_id = outcome.matched_fact_id;
  result.episode_id = episode_id;
  // The time includes waiting for the lock. Integer division drops the fraction: 1999 ns is
  // reported as 1 us.
  result.latency_us =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count() / 1000;
  return result;
}

FileChangedResult KernelCore::file_changed(const std::string& project_id, const ca::FileChangeEvent& event) {
  std::lock_guard<std::recursive_mutex> hold(_write_lock);
  core::Connection& conn = _writer();
  FileChangedResult result;
  result.event_id = engine::file_events::record_file_change(conn, project_id, event);
  // Runs under the same hold of the lock as the event record, so no other write from these methods
  // falls between them.
  const ca::DirtyCounts marked = ca::mark_dirty_for_change(conn, project_id, event);
  result.marked_dirty = {marked.facts, marked.assertions};
  return result;
}

}  // namespace engine::kernel
