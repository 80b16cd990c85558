// Which stored memory items are proposed for the context block, and in
// which order. Each candidate becomes twelve bounded features under an
// opaque id ("candidate_" + 24 hex digits of its kind and id); one signed
// "retrieval.rank.v2" decision orders them; the ordered ids map back onto
// the caller's items. No text, query, embedding or row id is sent, and there
// is no local ranking: without a valid decision the result is empty.
//
// Runs on the caller's thread and blocks for the one request; keeps nothing
// between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/timefmt.hpp"
#include "engine/memory/policy/bridges/candidate_keys.hpp"
#include "engine/memory/policy/bridges/frame.hpp"
#include "engine/memory/base/query_router/query_shape.hpp"
#include "engine/memory/base/store/routable.hpp"

namespace engine::memory::bridges {

inline constexpr std::string_view RETRIEVAL_OPERATION = "retrieval.rank.v2";
inline constexpr std::string_view RETRIEVAL_ID_PREFIX = "candidate_";
inline constexpr std::size_t RETRIEVAL_MAX_CANDIDATES = 128;
inline constexpr std::int64_t RETRIEVAL_TOKEN_BUDGET = 65536;

struct RankArgs {
  /// Keys of the items that full-text search found; none means empty.
  const CandidateKeySet* lexical_keys = nullptr;
  /// Keys of items known to be stale; none means empty.
  const CandidateKeySet* stale_keys = nullptr;
  /// Reference time of the ages; none means now.
  std::optional<common::UtcTime> now;
  std::int64_t top_k = 12;
  DecisionArgs decision;
};

/// One ranked item: a pointer into the caller's `routables` (valid while
/// that sequence is) and a score (n - i) / n that encodes only its position.
using RankedItem = std::pair<const store::Routable*, double>;

/// At most `top_k` items in the decision's order; an id ordered twice gives
/// its item twice; ids the call did not make are skipped. Empty without a
/// request for no items or `top_k` <= 0, and empty when no valid decision
/// comes. Only the first 128 items are described and can be returned.
std::vector<RankedItem> rank_routables(std::span<const store::Routable> routables,
                                       std::span<const double> query_vec, std::string_view query_text,
                                       const RankArgs& args = {});

/// The twelve-field candidate record of one item (exposed for tests and
/// benchmarks). `query_symbols` must already be case-folded.
Json _candidate_record(const store::Routable& item, std::span<const double> query_vec,
                       const std::set<std::string>& query_symbols, const CandidateKeySet& lexical_keys,
                       const CandidateKeySet& stale_keys, common::UtcTime now);

/// Case-folded query symbols of a text.
std::set<std::string> _folded_query_symbols(std::string_view query_text);

/// Age in days of an ISO-8601 time text, within 0.0..36500.0; 36500.0 when
/// absent, empty or unreadable. A time without a zone is UTC.
double _age_days(const std::optional<std::string>& value, common::UtcTime now);

/// "temporal", "relational", "narrative" or "exact" by the question's shape.
std::string_view _query_kind(std::string_view question);
std::string_view _query_kind_of(query_router::QueryShape shape);

}  // namespace engine::memory::bridges
