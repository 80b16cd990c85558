// The proxy's configuration: the `Config` record with every built-in default
// (among them the ten known providers, in their order) and `load_config`,
// which reads harness.toml from the per-user configuration directory.
//
// The loader keeps no state: each call reads the environment and the file
// anew and builds new records. Callers load once per run, so an edit of the
// file takes effect at the next load. Records are plain values owned by the
// caller. It lives with the per-user services rather than in the proxy
// because the engine's tool routing and diagnostics read it too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/errors.hpp"

namespace settings::proxy_config {

using common::RuntimeError;
using common::TOMLDecodeError;
using common::UnicodeDecodeError;
using common::ValueError;

/// [harness]: the proxy process.
struct HarnessConfig {
  std::int64_t listen_port = 8080;  // TCP port on 127.0.0.1
  std::string log_level = "info";
  /// Web origins allowed besides the built-in loopback and editor ones
  /// (scheme://host[:port]). Only text items of an array count; any other
  /// value lists none.
  std::vector<std::string> allowed_origins;
};

/// [tessary]: how the proxy reaches the local core API.
struct TessaryConfig {
  std::string core_url = "http://127.0.0.1:8000";
  /// The core API key itself; a credential-store marker in the file has been
  /// resolved by the loader and is never handed on.
  std::string api_key;
};

/// [provider.X]: where provider X's traffic is forwarded (no trailing slash).
struct ProviderConfig {
  std::string upstream_url;
  bool operator==(const ProviderConfig&) const = default;
};

/// Providers by name, in insertion order. Look-ups and insertions take
/// constant time, so a file with many provider tables loads in linear time.
class ProviderMap {
 public:
  using Entry = std::pair<std::string, ProviderConfig>;

  /// Replaces the entry of that name in place (keeping its position) or
  /// appends a new one.
  void set(std::string_view name, ProviderConfig provider);
  /// nullptr when no provider of that name exists.
  const ProviderConfig* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  std::size_t size() const { return entries_.size(); }
  std::vector<std::string> names() const;
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> index_;  // name -> position in entries_
};

/// [telemetry]: loaded, shown and changed; nothing else reads them.
struct TelemetryConfig {
  std::string write_path = "v4_core";
  std::int64_t estimated_token_threshold_pct = 5;
};

/// [counterfactual]: sampling rate of the opt-in shadow evaluation.
struct CounterfactualConfig {
  double sample_rate = 0.01;
};

/// [product]: the selected product-profile id (the environment comes first).
struct ProductConfig {
  std::string profile = "basal";
};

/// [rung2]: the second routing rung of the OpenAI-shaped request shim.
struct Rung2Config {
  bool enabled = false;
  std::string model;
  double threshold = 0.7;
};

/// A new map of the ten default providers: openai, anthropic, deepseek, xai,
/// kimi, kimi-code, tokenrouter, openrouter, ollama, gemini.
ProviderMap default_providers();

struct Config {
  HarnessConfig harness;
  TessaryConfig tessary;
  ProviderMap providers = default_providers();
  TelemetryConfig telemetry;
  CounterfactualConfig counterfactual;
  ProductConfig product;
  Rung2Config rung2;
};

/// Value of [tessary] api_key meaning "the key is in the credential store".
inline constexpr std::string_view KEYCHAIN_MARKER = "quillmere-keychain";
/// Credential-store provider id of the core API key.
inline constexpr std::string_view TESSARY_KEYCHAIN_PROVIDER = "tessary-core";
/// The proxy configuration file's name in the configuration directory.
inline constexpr std::string_view CONFIG_FILENAME = "harness.toml";

/// The file to read: the current configuration directory's harness.toml if it
/// exists, else the legacy directory's if only that exists, else the current
/// path (which then does not exist).
std::filesystem::path default_config_path();

/// Loads the configuration. Without `path`: when $PYTEST_CURRENT_TEST or else
/// $TY_HARNESS_SKIP_USER_CONFIG is non-empty, no file is read and the result
/// holds the defaults with "basal" as the configured profile; otherwise
/// default_config_path() is read. A missing or empty file gives all defaults
/// (with the selected profile).
/// Throws UnicodeDecodeError / TOMLDecodeError for a file that is not UTF-8
/// or not TOML, ValueError for a section that is not a table or a value that
/// does not convert (a listen_port of "auto"), std::filesystem::filesystem_error
/// when the file exists but cannot be read. No partial Config is returned.
/// Out-of-range values load as written.
Config load_config(const std::optional<std::filesystem::path>& path = std::nullopt);

/// The core's base address for every command that talks to the core
/// (`project`, `doctor`, `diagnose`, `status`, the MCP entries of `env
/// apply`): $QS_TEST_CORE_URL when set (tests), else `tessary.core_url` of
/// harness.toml, read without the credential store; every trailing "/"
/// removed. A file that cannot be read or parsed gives the default address,
/// so that a broken configuration never sends a command elsewhere.
std::string configured_core_url();

/// The port of a loopback address such as "http://127.0.0.1:8000" (host
/// 127.0.0.1, localhost or [::1], an explicit port 1-65535); nullopt for
/// anything else.
std::optional<int> loopback_url_port(std::string_view url);

/// The port of configured_core_url() when it is a loopback address, else
/// 8000.
int configured_core_port();

/// The proxy's port as the commands that look for a running proxy find it:
/// `harness.listen_port` of harness.toml, read as configured_core_url()
/// reads the file; 8080 when it gives none or one outside 1-65535.
int configured_listen_port();

/// The proxy's address as coding tools, profiles and hooks are pointed at
/// it: "http://localhost:" and configured_listen_port().
std::string configured_proxy_url();

/// Builds a Config from TOML text, applying every default of the file; the
/// same as loading a file with that content. `source` names it in errors.
/// When `resolve_api_key` is false the credential-store marker is kept as it
/// stands instead of being looked up (used to check an edit before writing).
Config parse_config_text(std::string_view toml_text, std::string_view source = "harness.toml",
                         bool resolve_api_key = true);

/// Replaces every ${NAME} (one or more characters other than "}") by the
/// environment variable's value, or by nothing when it is unset; one pass,
/// substituted values are not scanned again.
std::string resolve_env(std::string_view value);

/// The text form of a readable setting of `config`, addressed as
/// "section.field" over [harness], [tessary] and [telemetry] (exact case);
/// nullopt for any other key. Includes tessary.api_key: callers show
/// "<configured>" instead of printing it.
std::optional<std::string> readable_config_value(const Config& config, std::string_view key);

}  // namespace settings::proxy_config
