// The authoritative state witness: the complete answer of one exact,
// identity-scoped read of one state key (its current value, its value as
// of an instant, or its whole history), sealed by a SHA-256 over the
// canonical JSON of every other field. A copy with any field changed no
// longer matches its hash, which is what claim verification checks first.
//
// The hash is unkeyed: it proves a witness unchanged since it was sealed in
// this process, not who sealed it, so nothing accepts a witness from
// outside. Records are plain values; functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/memory/base/state_index/records.hpp"
#include "engine/memory/answer/state_rung3/rung3_text.hpp"

namespace engine::memory::state_rung3 {

/// One state key of a scope's catalogue: the key forms and the display
/// texts of its newest event.
struct CatalogEntry {
  std::string namespace_;
  std::string entity;
  std::string entity_key;
  std::string predicate;
  std::string predicate_key;

  /// {namespace, entity, entity_key, predicate, predicate_key}
  Json to_json() const;
};

/// The scope a witness names, exactly as the caller supplied it.
struct WitnessScope {
  std::string tenant_id;
  std::string project_id;
  std::string subject_principal_id;
  std::string channel_id;
};

struct AuthoritativeStateWitness {
  std::string mode;  ///< "history", "as_of", or a current-state mode
  std::string tenant_id;
  std::string project_id;
  std::string subject_principal_id;
  std::string channel_id;
  std::string namespace_;
  std::string entity;
  std::string predicate;
  std::string resolution;  ///< point reads: the key's; history: "history" or "unknown"
  bool complete = false;
  bool identity_bound = true;
  Json value;                              ///< point reads
  std::optional<std::string> valid_at;     ///< as-of reads: the instant from the question
  std::optional<std::string> valid_from;   ///< point reads
  std::optional<std::string> observed_at;  ///< history: the greatest of the rows
  std::optional<std::int64_t> event_id;
  std::optional<std::int64_t> event_version;
  std::vector<std::int64_t> candidate_event_ids;
  std::vector<std::string> source_refs;
  std::vector<std::string> source_hashes;
  std::vector<std::string> extractor_versions;
  std::vector<Json> history;  ///< public history rows (history reads)
  std::string policy_version = std::string(state_index::STATE_POLICY_VERSION);
  std::string witness_version = std::string(STATE_WITNESS_VERSION);
  std::string witness_hash;  ///< 64 lowercase hex digits once sealed

  /// Every field but `witness_hash`, by name (what the hash covers).
  Json payload() const;
  /// All 25 fields by name, in field order.
  Json to_json() const;
  /// The record of a `to_json` object. Throws Rung3StateError naming the
  /// first member that is missing or of the wrong type.
  static AuthoritativeStateWitness from_json(const Json& object);
  bool operator==(const AuthoritativeStateWitness&) const = default;
};

/// `_sha(_canonical(witness.payload()))`. Throws common::JsonEncodeError for
/// a payload without a canonical form.
std::string _witness_hash(const AuthoritativeStateWitness& witness);

/// The ten public members of each history row (event_id, event_version,
/// operation, value, valid_from, observed_at, source_ref, source_hash,
/// extractor_version, supersedes_event_id), null where a row lacks one.
std::vector<Json> _history_public(const std::vector<Json>& rows);

/// A sealed witness of one read of `key`. Mode "history" reads `history`
/// (and ignores `resolution` and `valid_at`); every other mode needs a
/// `resolution` (std::invalid_argument "state_rung3: resolution is None for
/// non-history/unknown branch ..." without one) and ignores `history`.
AuthoritativeStateWitness _make_witness(const std::string& mode, const CatalogEntry& key, const WitnessScope& scope,
                                        const state_index::StateResolution* resolution = nullptr,
                                        const std::vector<Json>& history = {},
                                        const std::optional<std::string>& valid_at = std::nullopt);

}  // namespace engine::memory::state_rung3
