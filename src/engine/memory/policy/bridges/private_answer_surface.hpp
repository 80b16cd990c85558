// How an answer of the fact-ledger read path may be shown. The answer
// result is reduced to a few bounded counts, booleans and closed labels and
// sent as "answer.surface.v1"; the signed disposition becomes local labels
// (`route_surface_envelope`) or the payload of an answer route
// (`certified_payload`, `measured_risk_payload`). "confidence.measure.v1"
// adds an optional confidence score to an uncertified answer. Answer text,
// reasons and ids never leave the machine. Without a valid decision every
// entry point abstains.
//
// Runs on the caller's thread and blocks for its requests (one after the
// other); keeps nothing between calls. The guard absorbs only the decision
// path's errors and missing keys, wrong types and invalid values; other
// runtime errors reach the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/memory/policy/bridges/frame.hpp"
#include "engine/memory/plans/ledger_read/route_result.hpp"

namespace engine::memory::bridges {

inline constexpr std::string_view ANSWER_SURFACE_OPERATION = "answer.surface.v1";
inline constexpr std::string_view CONFIDENCE_MEASURE_OPERATION = "confidence.measure.v1";
/// Most support ids, reasons and contradiction pairs a count reports.
inline constexpr std::int64_t SURFACE_COUNT_CAP = 4096;

/// What the surface bridge reads of an answer result; every attribute may
/// be absent. The last four are derived from the reasons when absent (a
/// ledger RouteResult never carries them).
struct AnswerResult {
  std::optional<std::string> answer;
  std::optional<std::string> route;
  std::optional<std::string> zone;
  std::optional<std::string> tier;
  std::optional<std::string> surface;
  std::optional<std::vector<std::string>> certificate_reasons;
  std::optional<std::vector<std::int64_t>> support_ids;
  std::optional<std::string> reason;
  std::optional<std::int64_t> contradiction_pairs;
  std::optional<bool> scope_complete;
  std::optional<bool> membership_ok;
  std::optional<bool> entity_ok;
  std::optional<bool> recovered;
};

/// The read path's result as the bridge reads it.
AnswerResult answer_result_of(const ledger_read::RouteResult& result);

struct RouteSurfaceEnvelope {
  /// "CERTIFIED", "CORROBORATED" or "ABSTAIN".
  std::string tier;
  std::string surface;
  std::optional<std::string> answer;
  bool abstained = true;
  std::string zone;
  std::vector<std::string> reasons;
  std::vector<std::int64_t> support_ids;
  bool operator==(const RouteSurfaceEnvelope&) const = default;
};

/// The answer attribute, Unicode-stripped; empty when absent.
std::string _answer_text(const AnswerResult& result);
/// The seven entries of "answer.surface.v1", in the fixed order.
Json _surface_features(const AnswerResult& result);
/// The seven entries of "confidence.measure.v1", in the fixed order.
Json _confidence_features(const AnswerResult& result);
/// {"status": "abstained", "answer": "I don't know", "zone": B|C,
///  "reason": reason, "certificate_reasons": [...]}.
Json _abstained(const AnswerResult& result, std::string_view reason);

/// Labels a read-path result. `surface` empty or absent: the strict or the
/// conversational label by `strict`.
RouteSurfaceEnvelope route_surface_envelope(const AnswerResult& result, bool strict = false,
                                            const std::optional<std::string>& surface = std::nullopt,
                                            const DecisionArgs& args = {});
/// The strict certified answer, or the abstained payload.
Json certified_payload(const AnswerResult& result, const DecisionArgs& args = {});
/// The measured-risk answer with its optional confidence, the certified
/// payload (from a second surface decision) or the abstained payload.
Json measured_risk_payload(const AnswerResult& result, const DecisionArgs& args = {});

}  // namespace engine::memory::bridges
