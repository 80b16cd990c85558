// Abstractions: synthesised summaries of several facts (level
// "abstraction") or priors (level "prior"), each carrying the facts it came
// from as provenance and a confidence band from their number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite_compat.hpp"

namespace engine::memory::ledger {

struct NewAbstraction {
  std::string text;
  std::optional<std::string> embedding;  ///< packed embedding bytes
  std::optional<std::vector<std::int64_t>> source_fact_ids;
  std::string level = "abstraction";
  /// Stored as NULL when absent or empty.
  std::optional<std::vector<std::int64_t>> source_episode_ids;
  /// False leaves the row in the caller's open transaction (consolidation
  /// commits it together with the demotions); the id is valid at once.
  bool commit = true;
};

/// Writes one active abstraction; returns its id. `evidence_count` is the
/// number of source fact ids (duplicates counted) and `confidence` its band
/// (`_confidence_for`). Throws, before writing, ValueError "unknown level
/// '<level>'" then ProvenanceRequired "source_fact_ids must be a non-empty
/// list (provenance is mandatory)".
std::int64_t create_abstraction(core::Connection& conn, std::string_view project_id,
                                const NewAbstraction& abstraction);

}  // namespace engine::memory::ledger
