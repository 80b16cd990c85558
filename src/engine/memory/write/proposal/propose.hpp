// Candidate proposal, the first stage of the memory read path: for one
// project and the text of a query, the stored facts, assertions and
// abstractions that may answer it, ranked.
//
// Three arms gather candidates: the vector arm (up to 32 by cosine, only
// with a query vector) and the full-text arms over facts and assertions (up
// to 16 each by BM25). Their results are pooled without duplicates (first
// occurrence wins, so at most 64 items) and ranked by one signed
// "retrieval.rank.v2" decision, which returns at most `top_k`. No relevance
// score is computed here: the scores are the ranking's ordinal ones.
//
// Keeps no state and writes nothing. Errors of the embedder, of the vector
// arm and of the database propagate; a full-text arm that meets an
// operational database error contributes nothing; without a valid ranking
// decision the result is empty (counted by the bridges). Runs on the
// caller's thread with the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/timefmt.hpp"
#include "core/sqlite_compat.hpp"
#include "engine/memory/policy/bridges/frame.hpp"
#include "engine/memory/config.hpp"
#include "engine/memory/base/store/proposed.hpp"
#include "engine/memory/base/llm/model_fns.hpp"

namespace engine::memory::proposal {

inline constexpr std::size_t VECTOR_TOPN = 32;
inline constexpr std::int64_t FTS_TOPN = 16;
inline constexpr std::int64_t PROPOSE_TOPK = 12;

struct ProposeArgs {
  /// Embeds the query when no `query_vec` is given; empty means none.
  llm::EmbedFn embed_fn;
  /// The query's vector; nullopt means "not computed yet" (then `embed_fn`
  /// is asked), an empty vector means "none" (the embedder is not asked).
  std::optional<std::vector<double>> query_vec;
  /// Absent: a default-constructed configuration.
  const LocalRuntimeConfig* config = nullptr;
  /// Absent: the current UTC time.
  std::optional<common::UtcTime> now;
  std::int64_t top_k = PROPOSE_TOPK;
  /// The decision client of the ranking; absent: the bridge's default
  /// client. Must outlive the call.
  bridges::DecisionClient* engine_client = nullptr;
};

/// At most `top_k` candidates, best first, as ranked; empty without a
/// request when the pool is empty or `top_k` <= 0.
std::vector<store::Proposed> propose(core::Connection& conn, std::string_view project_id,
                                       std::string_view query_text, const ProposeArgs& args = {});

}  // namespace engine::memory::proposal
