// Retired facts brought back into the context block as counterexamples to
// the abstractions built from them. The source facts of the supported
// abstractions that are no longer active become candidates, each described
// by two bounded similarities under an opaque id ("resurrect_" + 24 hex
// digits of the abstraction id and the fact id); one signed
// "resurrection.select.v1" decision chooses which come back. Texts,
// embeddings, provenance and row ids stay local. Without a valid decision
// nothing is resurrected.
//
// Runs on the caller's thread, reads through the caller's connection (which
// no other thread may use meanwhile) and blocks for the one request; keeps
// nothing between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite_compat.hpp"
#include "engine/memory/policy/bridges/frame.hpp"
#include "engine/memory/base/store/proposed.hpp"

namespace engine::memory::bridges {

inline constexpr std::string_view RESURRECTION_OPERATION = "resurrection.select.v1";
inline constexpr std::string_view RESURRECTION_ID_PREFIX = "resurrect_";
inline constexpr std::size_t RESURRECTION_MAX_CANDIDATES = 128;

/// New candidates, owned by the returned list: a fact's routable (its
/// stored status kept) with its raw, unbounded similarity to the query as
/// score, in the decision's order; a fact selected twice comes twice.
/// Empty without any read for an empty query vector or `supported`, empty
/// without a request when no retired source fact was found. Database errors
/// and undecodable stored embeddings reach the caller. The product is
/// passed to the default client as given.
std::vector<store::Proposed> select_counterexamples(core::Connection& conn, std::string_view project_id,
                                                      std::span<const store::Proposed> supported,
                                                      std::span<const double> query_vec, std::string product,
                                                      DecisionClient* engine_client = nullptr);

/// The fact ids of an abstraction's provenance (a JSON array): integers
/// kept, booleans as 1 and 0, finite numbers truncated, texts holding a
/// whole number parsed, anything else skipped; not JSON or not an array
/// gives none.
std::vector<std::int64_t> _source_ids(std::string_view provenance);

}  // namespace engine::memory::bridges
