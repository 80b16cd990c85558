// Changing single settings of harness.toml. The file is never written out
// anew from a parsed document: a line editor replaces (or adds) one
// assignment line, so provider tables, comments and the user's layout stay as
// they are, and secrets never reach the file (the core API key goes to the
// credential store; the file holds only the marker).
//
// One writer at a time is assumed (the configuration command); readers see
// the old or the new file, never a mixture.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace settings::proxy_config {

struct WritableConfigKey {
  std::string_view key;
  std::string_view section;
  std::string_view field;
  std::string_view kind;  // "port", "log_level", "string" or "percent"
};

/// The writable keys, in order.
inline constexpr std::array<WritableConfigKey, 5> WRITABLE_CONFIG_KEYS{{
    {"harness.listen_port", "harness", "listen_port", "port"},
    {"harness.log_level", "harness", "log_level", "log_level"},
    {"tessary.core_url", "tessary", "core_url", "string"},
    {"telemetry.write_path", "telemetry", "write_path", "string"},
    {"telemetry.estimated_token_threshold_pct", "telemetry", "estimated_token_threshold_pct", "percent"},
}};

/// An integer for the kinds "port" and "percent", text otherwise.
using ConfigValue = std::variant<std::int64_t, std::string>;

/// Validates `raw_value` for `key` and returns the typed value with the TOML
/// literal to write. Throws ValueError with the user-facing message
/// ("unknown or read-only configuration key: k", "k must be an integer",
/// "k must be between 1 and 65535", "k must be between 0 and 100",
/// "k must be debug, info, warning, error, or critical").
std::pair<ConfigValue, std::string> typed_config_value(std::string_view key, std::string_view raw_value);

/// Validates and writes one of the five writable keys; returns the typed
/// value. Nothing is read or written before validation succeeds. Without
/// `path`, the file found by the read rule is edited where it is (the legacy
/// directory when only it holds the file), else one is created in the current
/// configuration directory. Throws ValueError, RuntimeError (the edit would
/// leave a file that does not load) and std::filesystem::filesystem_error.
ConfigValue set_config_value(std::string_view key, std::string_view raw_value,
                             const std::optional<std::filesystem::path>& path = std::nullopt);

/// The line editor: sets `field = literal` in [section] (first assignment of
/// the field in the section replaced, else inserted before the next header,
/// else a new section appended), normalises line ends to LF and the end of
/// the file to one LF, checks that the new text still loads and reads back
/// `literal`, and replaces the file atomically (a new file gets mode 0600).
/// Throws RuntimeError naming the problem when the new text would not load
/// (the file is left as it was), UnicodeDecodeError for an existing file
/// that is not UTF-8, std::filesystem::filesystem_error for I/O failures.
void write_config_assignment(std::string_view section, std::string_view field, std::string_view literal,
                             const std::optional<std::filesystem::path>& path = std::nullopt);

/// Stores the trimmed key in the credential store under "tessary-core",
/// reads it back, and only then writes the marker "quillmere-keychain" as
/// [tessary] api_key. Throws ValueError("tessary.api_key must not be empty")
/// and RuntimeError("OS keychain storage failed; refusing to write the API
/// key to disk") with the store's failure nested as its cause; the file is
/// untouched in both cases.
void set_tessary_api_key(std::string_view api_key,
                         const std::optional<std::filesystem::path>& path = std::nullopt);

}  // namespace settings::proxy_config
