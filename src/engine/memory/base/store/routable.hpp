// The typed view of a project's memory: a fact, an assertion or an
// abstraction becomes the same `Routable` record, so that proposal,
// ranking, verification and packing treat all three alike. The record is a
// plain value with no behaviour; what is done with an item stays with the
// subsystem that does it.
//
// Builders read rows by column name (core::Row is always readable by
// name and position, so no row-shape switch is involved). Loaders read the
// matching rows and decode their embeddings on each call (no cache); a
// caller that uses only the first rows, or no vectors, says so in
// `LoadBounds`, so that what a call holds does not grow with the project.
//
// Errors: a missing required column (std::out_of_range), a value that cannot
// be converted (core::Error) or an embedding that cannot be decoded
// (engine::ValueError) raise from the builder; a loader then returns
// nothing. Database errors reach the caller as the driver's kinds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite_compat.hpp"

namespace engine::memory::store {

struct Routable {
  std::int64_t id = 0;
  /// "fact", "assertion" or "abstraction".
  std::string kind;
  /// The item's text; for an assertion its canonical rendering.
  std::string text;
  std::vector<double> embedding;
  /// 1 to 10; for abstractions derived from `confidence`.
  std::int64_t importance = 0;
  std::int64_t uses = 0;
  std::optional<std::string> last_accessed;
  std::optional<std::string> created_at;
  std::string status;
  /// The stored JSON array of source ids, unparsed: episode ids for facts and
  /// assertions, fact ids for abstractions.
  std::string provenance;
  std::optional<std::string> subject;   // assertions only
  std::optional<std::string> relation;  // assertions only
  std::optional<std::string> object;    // assertions only
  std::optional<std::int64_t> evidence_count;  // abstractions only
  std::optional<std::string> confidence;       // abstractions only
  std::optional<std::vector<std::string>> referenced_symbols;
  /// Text the packer renders in place of the item's own; never set here.
  std::optional<std::string> pack_text;

  bool operator==(const Routable&) const = default;
};

/// Abstraction importance by confidence: "high" 8, "med" 6, "low" 4.
std::int64_t _confidence_importance(const std::optional<std::string>& confidence);
inline constexpr std::int64_t _ABSTRACTION_DEFAULT_IMPORTANCE = 5;

/// Required columns: id, text, embedding, importance, uses, last_accessed,
/// created_at, status, source_episode_ids; optional: referenced_symbols.
Routable routable_from_fact_row(const core::Row& row);
/// The fact columns plus subject, relation, object.
Routable routable_from_assertion_row(const core::Row& row);
/// Required: id, text, embedding, uses, last_accessed, created_at, status,
/// source_fact_ids; optional: confidence, evidence_count.
Routable routable_from_abstraction_row(const core::Row& row);

/// The row's `referenced_symbols` as a list of texts, or nullopt when the
/// column is missing, NULL, empty, not JSON, not an array or an empty array.
/// Text elements are kept; others are written as the decoded value would
/// print (42, 1.5, True, None, [1, 'a']).
std::optional<std::vector<std::string>> _parse_referenced_symbols(const core::Row& row);

/// What a loader reads. The default reads every matching row with its
/// vector.
struct LoadBounds {
  /// At most this many items in all: the first ones of the unbounded result,
  /// in its order (rows past the bound are never read).
  std::optional<std::size_t> limit;
  /// False: the stored vectors are neither read nor decoded, and every
  /// `embedding` is empty.
  bool embeddings = true;
};

/// Every active fact, assertion and abstraction of the project: facts first,
/// then assertions, then abstractions, each in the database's row order.
std::vector<Routable> load_active_routables(core::Connection& conn, std::string_view project_id,
                                            const LoadBounds& bounds = {});

/// The facts and assertions whose validity interval [valid_from, valid_to)
/// contains `t` (of any status), and the active abstractions. `t` is
/// compared as text with the stored times, so pass the stored form
/// (ISO-8601 UTC with a trailing "Z").
std::vector<Routable> load_routables_as_of(core::Connection& conn, std::string_view project_id,
                                           std::string_view t, const LoadBounds& bounds = {});

}  // namespace engine::memory::store
