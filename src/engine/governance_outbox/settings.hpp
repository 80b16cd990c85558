// The evidence-capture settings: which capture product ("coding" or
// "conversational") is on, and the ceiling of undelivered outbox rows.
// Capture is off unless switched on; a product of the wrong name is an error
// rather than off (fail closed). The environment is read at every call.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace engine::governance_outbox {

inline constexpr std::int64_t DEFAULT_MAX_UNDELIVERED = 100000;
inline constexpr std::int64_t MAX_MAX_UNDELIVERED = 10000000;

/// Variable names to values; absent means unset.
using Environ = std::map<std::string, std::string>;

/// The value trimmed and lower-cased when it is a capture product; else
/// engine::ValueError "governance product must be one of: coding,
/// conversational" (an absent value too: it never means capture off).
std::string validate_governance_product(std::optional<std::string_view> value);

/// QUILLMERE_GOVERNANCE_PRODUCT: nullopt when unset, empty or blank;
/// otherwise validate_governance_product of the trimmed value.
std::optional<std::string> governance_product_from_env();
std::optional<std::string> governance_product_from_env(const Environ& environ);

/// The same integer when 1 <= value <= 10000000; else ValueError
/// "QUILLMERE_GOVERNANCE_MAX_UNDELIVERED must be between 1 and 10000000".
std::int64_t validate_governance_max_undelivered(std::int64_t value);

/// QUILLMERE_GOVERNANCE_MAX_UNDELIVERED ("100000" when unset), trimmed as
/// strip() does, then an optional sign and ASCII digits only; anything else
/// (set but empty included) raises ValueError
/// "QUILLMERE_GOVERNANCE_MAX_UNDELIVERED must be an integer". Then the range.
std::int64_t governance_max_undelivered_from_env();
std::int64_t governance_max_undelivered_from_env(const Environ& environ);

}  // namespace engine::governance_outbox
