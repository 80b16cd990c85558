// Surgical replacement of dense fact rows: the rows an earlier writer stored
// for one dense user sentence (one compound row carrying several numbers, or
// a few rows splitting the sentence unevenly) are replaced by exactly one
// certified row per realised number of that sentence, in one atomic step.
//
// Three phases: read-only checks of the sentence and its parent rows against
// the real ledger; staging, where the micro extractor binds every realised
// anchor of the sentence in a private in-memory ledger (the only model calls,
// made while no lock is held on the real ledger); and a guarded commit inside
// one savepoint of the caller's connection, which reads every precondition
// again under the write lock, removes the parents with their certificates,
// inserts the new rows and certificates, rebinds the anchor census and
// journals the batch in fl_surgical_replacements (the one writer of that
// table). The new rows stay "verified"; the caller's ingest activates them.
//
// Runs on the caller's thread and connection. Nothing in the engine calls it;
// it is offered to embedders that hold a connection and a model function.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite_compat.hpp"
#include "engine/memory/facts/extractors/micro_extract.hpp"

namespace engine::memory::extractors {

/// The auditable outcome of one attempted replacement.
struct SurgicalReplacementResult {
  /// True only when the replacement was committed.
  bool applied = false;
  /// "committed", or the first refusal ("requires-one-exact-sentence",
  /// "source-span-not-unique", "referenced-by:<table>.<column>",
  /// "staging-error:<Class>", "incomplete-or-extra-anchor-coverage", ...)
  /// or "transaction-failed:<Class>:<message>" for a failed commit.
  std::string reason;
  /// The parents' event ids, ascending, once the parent set is fixed.
  std::vector<std::int64_t> parent_event_ids;
  /// The new rows' event ids in insertion order; only on success.
  std::vector<std::int64_t> replacement_event_ids;
  /// Realised anchors of the sentence; set in every result.
  std::int64_t expected_anchors = 0;
  /// Rows the staging returned; 0 before staging.
  std::int64_t staged_anchors = 0;
  bool operator==(const SurgicalReplacementResult&) const = default;
};

struct SurgicalOptions {
  /// Look for the sentence only in this turn of the session.
  std::optional<std::int64_t> turn_id;
  /// The complete set of parent rows to replace (repeats are ignored); none
  /// selects the one owned parent automatically.
  std::optional<std::vector<std::int64_t>> parent_event_ids;
  /// Model-call budget of the staging; a sentence with more realised
  /// anchors is refused before any call.
  std::int64_t max_calls = 32;
  /// Sentence-density threshold handed to the staging (0: no gate).
  int min_density = 0;
};

/// Replaces the parent rows of the dense sentence `user_text` (as it stands
/// in a user turn of `session_id`, surrounding white space aside) by one
/// verified, certified "p33a_micro" row per realised anchor, each quoting
/// the whole sentence. `llm` is called only during staging.
///
/// Every refusal and every failure inside the commit is a result with
/// `applied` false and nothing written; a commit failure is
/// "transaction-failed:<Class>:<message>" ("IntegrityError" for the
/// re-checks, e.g. "parent changed during staging"). The commit runs in a
/// savepoint named "p33_surgical_" and the batch id's first 12 hex digits:
/// with no transaction open it is durable on return, inside a caller's
/// transaction (or batch) only with the caller's commit.
///
/// Throws the database error of a read before the commit, and
/// std::runtime_error("P33 surgical replacement rollback failed; connection
/// integrity is unknown") with the database error nested when undoing a
/// failed commit fails (the connection must then be given up).
SurgicalReplacementResult surgically_replace_parent_rows(core::Connection& conn, std::string_view session_id,
                                                         std::optional<std::string_view> user_text,
                                                         const MicroLLM& llm, const SurgicalOptions& options = {});

}  // namespace engine::memory::extractors
