// Typed, bi-temporal facts: creation, the exact-duplicate probe, and the
// three paths the write gate takes for a known fact (reinforce, merge,
// supersede), plus consolidation's demotion.
//
// Every operation works on the caller's connection and keeps nothing between
// calls. Checks run before anything is written, in the documented order, so
// a refused call leaves the database unchanged. Writers end with
// `commit_write` (batch.hpp): a commit of the whole open transaction unless a
// batch holds the connection. Errors are never caught or logged here;
// database errors pass unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite_compat.hpp"
#include "engine/memory/base/ledger/values.hpp"

namespace engine::memory::ledger {

struct NewFact {
  std::string type;  ///< one of FACT_TYPES
  std::string text;
  std::optional<std::string> embedding;  ///< packed embedding bytes; absent fails NOT NULL
  Importance importance;
  std::optional<std::vector<std::int64_t>> source_episode_ids;
  /// ISO-8601, stored in the ledger clock's form; absent, empty or
  /// unreadable means the creation time.
  std::optional<std::string> valid_from;
  std::string status = "active";  ///< one of FACT_STATUSES
  /// When both are absent they are extracted from `text`; when either is
  /// given (even empty) nothing is extracted. Empty lists are stored as NULL.
  std::optional<std::vector<std::string>> referenced_symbols;
  std::optional<std::vector<std::string>> referenced_files;
};

/// Writes one fact and commits; returns its id. Throws, before writing:
/// ValueError "unknown fact type '<type>'", the importance errors of
/// Importance::checked, ValueError "unknown status '<status>'",
/// ProvenanceRequired (in this order).
std::int64_t create_fact(core::Connection& conn, std::string_view project_id, const NewFact& fact);

/// Id of the oldest active fact of the project whose text has the same
/// normal form (`text_hash`), or nullopt.
std::optional<std::int64_t> find_exact_duplicate(core::Connection& conn, std::string_view project_id,
                                                 std::string_view text);

/// One more use: `uses` + 1 and `last_accessed` the clock; commits. An
/// unknown id changes nothing.
void reinforce_fact(core::Connection& conn, std::int64_t fact_id);

struct FactMerge {
  std::string new_text;
  std::optional<std::string> new_embedding;
  std::vector<std::int64_t> add_episode_ids;  ///< may be empty
};

/// Rewrites a fact's content in place: text, hash, embedding, references
/// re-extracted from the new text, `recorded_at`, and the provenance widened
/// by the added ids (stored ids first, each id once). Everything else, the
/// validity interval included, stays. Commits. Throws ValueError "fact <id>
/// not found" and ExactRecordProtected "fact <id> is type 'exact_record';
/// HC-4 forbids lossy merge", writing nothing.
void merge_fact(core::Connection& conn, std::int64_t fact_id, const FactMerge& merge);

struct FactReplacement {
  std::string type;
  std::string text;
  std::optional<std::string> embedding;
  Importance importance;
  std::optional<std::vector<std::int64_t>> source_episode_ids;
};

/// The contradiction path: writes the replacement as a new active fact whose
/// `valid_from` is one clock reading, retires the old fact ("superseded",
/// `valid_to` that same reading, `superseded_by` the new id) and commits
/// once; returns the new id. The old fact's status and type are not
/// examined. On any error (the checks of `create_fact`, ValueError "fact
/// <id> not found", a database error) its own writes are rolled back and
/// nothing is committed, so the old fact stays the active one; the caller's
/// earlier pending writes stay pending.
std::int64_t supersede_fact(core::Connection& conn, std::int64_t old_fact_id,
                            const FactReplacement& replacement);

/// Sets every listed fact to "demoted" (one prepared statement); commits only
/// when `commit` is true, else leaves the updates in the caller's open
/// transaction. Unknown ids change nothing.
void demote_facts(core::Connection& conn, const std::vector<std::int64_t>& fact_ids, bool commit = true);

/// Project of a fact. Throws ValueError "fact <id> not found".
std::string _project_of(core::Connection& conn, std::int64_t fact_id);

/// The whole row (columns in table order, by name or position), or nullopt.
std::optional<core::Row> get_fact(core::Connection& conn, std::int64_t fact_id);

}  // namespace engine::memory::ledger
