// Continue's current configuration file, ~/.continue/config.yaml (or
// config.yml when only that exists): routed model entries, a local Ollama
// entry when there is none, an OpenAI entry when a key is stored (its key is
// the marker "quillmere-keychain", which the proxy replaces), the core's MCP
// server and the agent rule; and the combined apply of both Continue files.
//
// The file is rewritten as block-style YAML (comments are not kept; the
// one-time backup "<file>.quillmere.bak" keeps the user's text) only when
// the serialised document changes, through a temporary sibling renamed into
// place, and every write records the restore state of editor_config.
// Failures are reported in ApplyResult.error, never thrown.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/tool_config/editor_config.hpp"

namespace engine::tool_config::editor_config {

inline constexpr std::string_view DEFAULT_LOCAL_MODEL = "qwen2.5-coder:7b";

ApplyResult apply_continue_yaml_config(const std::optional<std::filesystem::path>& home_dir = std::nullopt,
                                       std::string_view local_model = DEFAULT_LOCAL_MODEL);

/// apply_continue_config, then apply_continue_yaml_config; both records.
std::vector<ApplyResult> apply_all(const std::optional<std::filesystem::path>& home_dir = std::nullopt,
                                   std::string_view project_id = "continue",
                                   std::string_view local_model = DEFAULT_LOCAL_MODEL);

}  // namespace engine::tool_config::editor_config
