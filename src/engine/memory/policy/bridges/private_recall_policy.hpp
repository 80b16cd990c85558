// How many tokens session recall may spend on the current question. The
// configured base budget is used unless the caller knows the question's
// family and a lift budget is configured; then one signed
// "recall.budget.v1" decision, made from the family label and the two
// bounded budgets alone, gives the budget. Without a decision the lift is
// dropped and the base budget is used.
//
// Runs on the caller's thread and blocks for the one request; keeps nothing
// between calls.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/memory/policy/bridges/frame.hpp"

namespace engine::memory::bridges {

inline constexpr std::string_view RECALL_BUDGET_OPERATION = "recall.budget.v1";

/// The family labels sent as they are; any other label goes as "unknown".
inline constexpr std::array<std::string_view, 9> _FAMILIES{
    "contradiction_resolution", "event_ordering",       "information_extraction",
    "instruction_following",    "knowledge_update",     "multi_session_reasoning",
    "preference_following",     "summarization",        "temporal_reasoning"};

/// (budget in tokens, metadata). The metadata holds "regime",
/// "retrieval_can_suffice", "reason_code", "policy_version" and "watermark"
/// for a decision; only the last three, with "base_budget"/"local-no-lift",
/// when no lift was asked for (no family or no lift budget: nothing sent);
/// with "private-recall-policy-unavailable" and an empty version when the
/// decision failed. The base budget is kept within 128..65536, the lift
/// within 0..65536. The product is passed to the default client as given.
std::pair<std::int64_t, Json> effective_recall_budget(const std::optional<std::string>& family,
                                                      std::int64_t base_budget, std::int64_t lift_budget,
                                                      std::string product, DecisionClient* engine_client = nullptr);

}  // namespace engine::memory::bridges
