// Two levers of session recall that work only on what retrieval loaded: the
// largest-gap cut that sets how many sessions pass to packing, and the
// coverage injection that brings back sessions holding a rare query word.
//
// Deterministic; no model call, no database. Pure: any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "engine/memory/config.hpp"
#include "engine/memory/base/store/session_chunk.hpp"

namespace engine::memory::session_recall {

/// How many of the descending scores to keep: the narrowest cut at the
/// largest drop between positions min_k..min(max_k, m-1); min(max_k, m)
/// when no drop exceeds 1e-9; m when m <= min_k. min_k below 1 acts as 1,
/// max_k below min_k as min_k.
std::int64_t _largest_gap_k(std::span<const double> scores_desc, std::int64_t min_k, std::int64_t max_k);

/// `final_chunks` followed by one entry per session left out of it that
/// holds a rare query word (an ASCII word of 3+ characters, not all digits,
/// found as a substring of at most max(1, recall_coverage_df_cap) lowered
/// chunk texts): its best chunk in full while a reserve of
/// recall_chunk_budget_tokens characters lasts, else a one-line digest with
/// id -(position + 1). Temporal queries first take the earliest and latest
/// such session; with recall_pair_anchor, sessions holding 2+ rare words
/// come next; then the rest by best score. At most recall_coverage_max_extra
/// sessions are added. Inputs are not modified.
std::vector<store::SessionChunk> _inject_coverage(std::span<const store::SessionChunk> final_chunks,
                                           std::span<const store::SessionChunk> all_chunks, std::string_view query,
                                           const LocalRuntimeConfig& cfg);

}  // namespace engine::memory::session_recall
