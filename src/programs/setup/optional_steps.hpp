// The optional steps after the local-AI gate: the provider key, the shell
// hook, repository discovery and the editor extension.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "programs/setup/framework.hpp"

namespace programs::setup {

/// "api-keys": stores an Anthropic or OpenAI key through `store_api_key`.
/// The key is asked with a prompt containing "API key" (no echo), and never
/// printed, logged or put into the result.
StepResult wizard_api_keys(WizardContext& ctx, const Prompt& prompt);

StepResult configure_cd_hook(const Prompt& prompt);
StepResult wizard_project_discovery(const Prompt& prompt);

/// The supported editors of the VS Code family: (label, command), in the
/// order they are detected and installed into.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> _VSCODE_FAMILY_CLIS = {{
    {"VS Code", "code"},
    {"VS Code Insiders", "code-insiders"},
    {"Cursor", "cursor"},
    {"Windsurf", "windsurf"},
    {"Google Antigravity", "antigravity"},
}};

/// The extension's page on the marketplace, shown when nothing can be
/// installed from here.
inline constexpr std::string_view EXTENSION_MARKETPLACE_URL =
    "https://marketplace.visualstudio.com/items?itemName=vantler.quillmere-scrivan";

/// How long one editor's install may take before it is stopped.
inline constexpr std::chrono::milliseconds EDITOR_INSTALL_TIMEOUT{60000};

struct DetectedEditor {
  std::string label;
  std::filesystem::path command;  // as found on PATH
  bool operator==(const DetectedEditor&) const = default;
};

/// The editors whose command is on PATH, in table order; two commands that
/// resolve to the same file count once, under the first label.
std::vector<DetectedEditor> _detected_vscode_family_clis();

/// The directory of the running executable (/proc/self/exe, links resolved).
std::filesystem::path _loaded_executable_dir();

/// (major, minor, patch) of "quillmere-scrivan-<n>.<n>.<n>.vsix", else
/// (-1, -1, -1).
std::array<long long, 3> _vsix_version(const std::filesystem::path& path);

/// The package to install: a file named like `requested` in `executable_dir`,
/// else the newest versioned "quillmere-scrivan-*.vsix" there, else
/// `requested` unchanged.
std::filesystem::path _bundled_vsix(const std::filesystem::path& requested,
                                    const std::filesystem::path& executable_dir = _loaded_executable_dir());

/// "vscode-extension": installs the package into every detected editor
/// (`<command> --install-extension <absolute package> --force`, no shell,
/// each within `timeout`).
StepResult install_vscode_extension(const std::string& vsix_path, const Prompt& prompt,
                                    std::chrono::milliseconds timeout = EDITOR_INSTALL_TIMEOUT);

}  // namespace programs::setup
