// The onboarding record "onboarding.json" (configuration directory): the
// marker that the first-run journey finished for a product profile. The
// wizard writes it; the launch without arguments and the diagnostics read it.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace settings::proxy_config {

inline constexpr std::string_view ONBOARDING_SCHEMA = "quillmere.onboarding/v1";

/// The number of steps of the first-run journey whose end the record marks.
inline constexpr int JOURNEY_STEP_COUNT = 8;

/// The stored JSON object, or nullopt when the file is missing, unreadable,
/// not JSON or not an object. Never throws.
std::optional<nlohmann::json> load_onboarding();

/// True when the record names ONBOARDING_SCHEMA, the expected profile (the
/// argument when given and not empty, else the selected profile; trimmed and
/// lower-cased, compared exactly with the stored text) and a non-empty text
/// "completed_at". Throws only what selecting the profile throws.
bool is_onboarding_complete(std::optional<std::string_view> product = std::nullopt);

/// Writes the record whole for the expected profile (as above) with
/// "completed_at" and "updated_at" the current UTC time, through a temporary
/// sibling and one rename. Throws std::filesystem::filesystem_error.
void mark_onboarding_complete(std::optional<std::string_view> product = std::nullopt);

}  // namespace settings::proxy_config
