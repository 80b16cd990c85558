// The chunk inferability filter: before a chunk's extracted candidates enter
// the write gate, drop those a local judge finds already implied by the
// project's locked rules and the chunk itself. The decision service picks
// which candidates may be probed (content-free features only); every failure
// on the way keeps all candidates. Each dropped candidate leaves one
// "skipped_inferable" audit row; nothing else is written.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/memory/write/gate/assertion_route.hpp"

namespace engine::memory::gate {

/// Twelve lines: "{invariant}", "{chunk}" and "{candidates}" are filled by
/// plain replacement in that order.
extern const std::string _LOCAL_INFER_PROMPT;

struct InferArgs {
  std::string chunk_text;
  EmbedFn embed_fn;
  JudgeFn judge_fn;
  /// nullptr: LocalRuntimeConfig::load().
  const LocalRuntimeConfig* config = nullptr;
  bridges::DecisionArgs decision;
};

/// The candidates that stay, in input order. A judge failure logs
/// "inferability probe failed (<error>); retaining all candidates" and keeps
/// all. Errors of the locked-rules read and of the audit writes propagate.
std::vector<CandidateFact> chunk_infer_filter(core::Connection& conn, std::string_view project_id,
                                              const std::vector<CandidateFact>& candidates, const InferArgs& args);

/// {"verdicts": [{"n": …, "verdict": …}]} as number → "novel" | "inferable";
/// anything unreadable gives an empty map. Throws (std::exception) only for
/// a "verdicts" value that cannot be walked.
std::map<std::int64_t, std::string> _parse_infer_verdicts(const std::string& raw);

}  // namespace engine::memory::gate
