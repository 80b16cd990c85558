// Bi-temporal assertions: value-bearing (subject, relation, object) triples
// keyed by (project, subject_norm, relation_norm), at most one active row
// per key (the database's unique index enforces it). A new object for a key
// retires the active row and activates a new one; no similarity and no model
// judgement is involved. Valid time (`valid_from`, `valid_to`) says when a
// value held; transaction time (`created_at` up to the successor's
// `created_at`) says when the ledger believed it. The reads of both axes are
// in assertion_history.hpp.
//
// Writers end with `commit_write` (batch.hpp). Errors are never caught or
// logged; database errors pass unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite_compat.hpp"
#include "engine/memory/base/ledger/values.hpp"

namespace engine::memory::ledger {

struct NewAssertion {
  std::string subject;
  std::string relation;
  std::optional<std::string> object;  ///< absent fails the NOT NULL of the column
  std::optional<std::string> embedding;  ///< packed embedding bytes of the rendering
  Importance importance;
  std::optional<std::vector<std::int64_t>> source_episode_ids;
  /// ISO-8601, stored in the ledger clock's form; absent, empty or
  /// unreadable means the creation time.
  std::optional<std::string> valid_from;
  /// Stored as given (NULL when absent or empty); never extracted here.
  std::optional<std::vector<std::string>> referenced_symbols;
  std::optional<std::vector<std::string>> referenced_files;
  std::string status = "active";
  bool commit = true;
  /// Key parts as given when non-empty, else `normalize_entity` of the
  /// subject / relation.
  std::optional<std::string> subject_norm;
  std::optional<std::string> relation_norm;
};

/// Writes one row: subject, relation and object trimmed, `text` the
/// `assertion_text` rendering and `text_hash` its hash, `created_at` and
/// `recorded_at` one clock reading. Commits unless `commit` is false; returns
/// the id. Throws, before writing: the importance errors, ValueError "unknown
/// status '<status>'", ProvenanceRequired (in this order); then the
/// database's IntegrityError for a second active row of a key or a missing
/// embedding (no row is left).
std::int64_t create_assertion(core::Connection& conn, std::string_view project_id,
                              const NewAssertion& assertion);

/// One more use: `uses` + 1, `last_accessed` the clock; commits. An unknown
/// id changes nothing.
void reinforce_assertion(core::Connection& conn, std::int64_t assertion_id);

struct AssertionReplacement {
  std::string subject;
  std::string relation;
  std::optional<std::string> object;
  std::optional<std::string> embedding;
  Importance importance;
  std::optional<std::vector<std::int64_t>> source_episode_ids;
  std::optional<std::vector<std::string>> referenced_symbols;
  std::optional<std::vector<std::string>> referenced_files;
  /// When the change took effect (ISO-8601; may be earlier than now: a
  /// backdated change); absent, empty or unreadable means now.
  std::optional<std::string> valid_from;
  std::optional<std::string> subject_norm;
  std::optional<std::string> relation_norm;
};

/// The contradiction path: retires the old row ("superseded", `valid_to`
/// the effective time), writes the replacement as the key's active row
/// valid from that time, links the old row to it, and commits once; returns
/// the new id. The old row's status is not checked. Throws ValueError
/// "assertion <id> not found" before writing. Any later error (a check of
/// `create_assertion`, the unique-index error when another row of the key is
/// still active, a database error) rolls back what this call wrote and
/// commits nothing; the caller's earlier pending writes stay pending.
std::int64_t supersede_assertion(core::Connection& conn, std::int64_t old_assertion_id,
                                 const AssertionReplacement& replacement);

/// The key's active row, or nullopt. Rows keep the table's column order.
std::optional<core::Row> find_active_assertion(core::Connection& conn, std::string_view project_id,
                                                    std::string_view subject_norm, std::string_view relation_norm);

/// One distinct key and value of a project's active assertions.
struct ActiveAssertionKey {
  std::string subject_norm;
  std::string relation_norm;
  std::string object;

  bool operator==(const ActiveAssertionKey&) const = default;
};

/// The distinct (subject_norm, relation_norm, object) triples of the
/// project's active assertions, in the order the statement returns them.
std::vector<ActiveAssertionKey> active_assertion_keys(core::Connection& conn, std::string_view project_id);

/// The row with that id, or nullopt.
std::optional<core::Row> get_assertion(core::Connection& conn, std::int64_t assertion_id);

/// Project of an assertion. Throws ValueError "assertion <id> not found".
std::string _project_of_assertion(core::Connection& conn, std::int64_t assertion_id);

/// Confidence band of an evidence count: "low" below 3, "med" for 3..7,
/// "high" above 7.
std::string _confidence_for(std::int64_t evidence_count);

}  // namespace engine::memory::ledger
