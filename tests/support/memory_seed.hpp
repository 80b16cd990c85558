// Seeds a project's memory through the ledger's own operations (episodes,
// locked rules, facts, assertions with their superseded history,
// abstractions), with the vectors the fake Ollama gives for the same texts,
// so a query embedded by the fake meets the stored vectors of equal texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite_compat.hpp"

namespace testsupport {

/// The fake Ollama's vector for `text` (tests/fakes/fake_ollama.py
/// `vector_for`): unit length, derived from SHA-256 of the text.
std::vector<double> fake_ollama_vector(std::string_view text, std::size_t dim = 768);

struct SeedAssertion {
  std::string subject;
  std::string relation;
  /// Oldest first: every value but the last is superseded by the next, at
  /// the matching `valid_from`.
  std::vector<std::string> objects;
  std::vector<std::string> valid_from;
};

struct SeedSpec {
  std::string locked_rules;  // empty: none
  std::vector<std::string> facts;
  /// The vector of the fact at the same position (clusters for the local
  /// decision engine); facts beyond the list take the fake Ollama's vector.
  std::vector<std::vector<double>> fact_vectors;
  std::vector<SeedAssertion> assertions;
  /// Each abstraction is drawn from all seeded facts.
  std::vector<std::string> abstractions;
};

struct SeededProject {
  std::vector<std::int64_t> fact_ids;
  /// The active row of each seeded assertion.
  std::vector<std::int64_t> assertion_ids;
  std::vector<std::int64_t> abstraction_ids;
};

/// Writes `spec` for `project_id` (the engine schema must exist) and commits.
SeededProject seed_memory(core::Connection& conn, std::string_view project_id, const SeedSpec& spec);

/// A large memory quickly, for cost tests and benchmarks: `n` active facts
/// of a dozen words each with random 768-value vectors (float32 blobs), one
/// statement per row in one transaction (no ledger logic), then commits.
/// The same `seed` gives the same rows.
void seed_many_facts(core::Connection& conn, std::string_view project_id, std::size_t n,
                     std::uint32_t seed = 7);

}  // namespace testsupport
