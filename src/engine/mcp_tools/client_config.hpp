// Registering the core's MCP endpoint with desktop coding tools (Cursor,
// Google Antigravity, Continue) and removing exactly that registration.
//
// Only the entry named "quillmere" under "mcpServers" changes in the tools'
// JSON files (every other key and value is written back as read: order,
// integers beyond 64 bits, Unicode as \u escapes), and only the module's own
// files in Continue's folder. An existing JSON file is copied once to
// "<name>.quillmere.bak" before its first change. Every write goes to a
// temporary sibling, is flushed and renamed over the file, keeping the
// file's mode and owner (new files and folders are private: 0600 / 0700).
// A file that does not parse is reported and left byte-identical.
//
// Each tool gets one record; a failure ends only that tool's processing and
// is reported in its `error`. Not thread-safe for the same home (the last
// rename wins); keeps no state.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace engine::mcp_tools {

/// The core's MCP endpoint as the tools' entries name it: the configured
/// core address (settings::proxy_config::configured_core_url(), by default
/// http://127.0.0.1:8000) followed by "/mcp/". Read afresh at every call.
std::string mcp_url();
inline constexpr std::string_view _CONTINUE_FILENAME = "quillmere.yaml";
inline constexpr std::string_view _CONTINUE_LEGACY_FILENAME = "quillmere.json";

struct McpConfigResult {
  std::string client;
  std::filesystem::path path;
  bool modified = false;
  bool removed = false;
  std::optional<std::string> error;
};

/// One JSON target: client label, file, root key, the entry stored under
/// "quillmere".
struct McpJsonTarget {
  std::string client;
  std::filesystem::path path;
  std::string root_key;
  nlohmann::ordered_json entry;
};

/// Cursor, then Google Antigravity (its current folder when it or its file
/// exists, else the legacy `.gemini/config` one when that exists, else the
/// current one; decided on every call).
std::vector<McpJsonTarget> _targets(const std::filesystem::path& home);

/// The Continue definition file's content (and the legacy JSON one, whose
/// URL lacks the trailing slash).
nlohmann::ordered_json _continue_definition();
nlohmann::ordered_json _continue_legacy_definition();

/// A JSON object from the file: {} when it is missing, empty or blank.
/// Throws engine::ValueError "top level is not a JSON object",
/// common::JsonDecodeError, std::filesystem::filesystem_error.
nlohmann::ordered_json _read(const std::filesystem::path& path);
/// The same for YAML, with plain scalars read as typed values (null,
/// booleans, integers, floats, else text; quoted ones stay text); "top level
/// is not a YAML object"; YAML::Exception for text that does not parse.
nlohmann::ordered_json _read_yaml(const std::filesystem::path& path);

/// Registers the endpoint with each tool (`clients`: the labels to handle;
/// absent means all three, an empty set none). Records in the order Cursor,
/// Google Antigravity, Continue. `home_dir` absent: the user's home.
std::vector<McpConfigResult> apply_all(const std::optional<std::filesystem::path>& home_dir = std::nullopt,
                                       const std::optional<std::set<std::string>>& clients = std::nullopt);

/// Removes exactly what `apply_all` writes; an edited entry or a foreign
/// Continue file is left alone without an error. A file the apply created
/// (no backup) that holds nothing else then is deleted, with the folders
/// made for it that are empty then; a file back to its state before the
/// apply gets the bytes of its backup.
std::vector<McpConfigResult> remove_all(const std::optional<std::filesystem::path>& home_dir = std::nullopt,
                                        const std::optional<std::set<std::string>>& clients = std::nullopt);

}  // namespace engine::mcp_tools
