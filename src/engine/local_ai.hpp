// The local model that this process and its children use: an operator
// override in TY_LOCAL_LLM_MODEL, else the model that onboarding recorded in
// "local-ai.json" (configuration directory), else the default. The wizard
// records the model its system check chose (unless a verified one is
// recorded) and replaces it once a model passed its inference probe.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace engine::local_ai {

inline constexpr std::string_view DEFAULT_LOCAL_MODEL = "qwen2.5-coder:7b";
inline constexpr std::string_view LOCAL_AI_SCHEMA = "quillmere.local-ai/v1";

/// The valid form of a model name: trimmed (Unicode whitespace), not empty,
/// at most 200 code points, no control character below U+0020. nullopt
/// otherwise.
std::optional<std::string> _valid_model(std::optional<std::string_view> value);

/// The local-model record when it exists, parses, carries the schema
/// LOCAL_AI_SCHEMA and the product "scrivan", and names a valid model (given
/// back in its valid form). Never throws: anything else counts as absent.
std::optional<nlohmann::json> load_local_ai();

/// The valid override from TY_LOCAL_LLM_MODEL, else the recorded model, else
/// `fallback`. Reads the record afresh on every call; never throws.
std::string selected_local_model(std::string_view fallback = DEFAULT_LOCAL_MODEL);

/// Writes the record whole: schema, product "scrivan", the valid form of
/// `model`, "inference_verified_at" and "updated_at" the current UTC time.
/// Throws engine::ValueError("invalid local model name") for an invalid
/// name (nothing written) and std::filesystem::filesystem_error.
void record_verified_local_model(std::string_view model);

/// Records the model the setup chose before it could verify it (no
/// "inference_verified_at"), so that every later process names the same
/// model while it is being installed. A record of a verified model is kept
/// as it is (false: nothing written). Throws as record_verified_local_model.
bool record_chosen_local_model(std::string_view model);

/// For the "scrivan" profile: sets TY_LOCAL_LLM_MODEL to
/// `selected_local_model()` unless the variable is present (even empty or
/// invalid), and returns its value. Other profiles: changes nothing and
/// returns nullopt. Call it before any thread is started (it writes the
/// process environment).
std::optional<std::string> configure_local_ai_environment();

}  // namespace engine::local_ai
