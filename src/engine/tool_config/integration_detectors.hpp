// Read-only probes behind the integration health report and the one-step
// configure action: is the core's MCP entry registered in a coding tool's
// configuration, does a file carry a managed block, are the proxy's base-URL
// variables routed, is a coding application or editor extension installed,
// is Continue present and pointed at the proxy, and does the core's MCP
// endpoint answer a live `initialize`.
//
// Every probe reads the file system (and PATH) afresh, writes nothing, keeps
// nothing and answers false (or an empty mapping) for whatever is missing,
// unreadable, not UTF-8 or malformed; none throws. Files this system writes
// for a tool (Continue's config files) never count as the tool's presence.
// Safe from any thread; the live probe blocks its caller for at most one
// connect and one wait of `timeout` each.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace engine::tool_config {

/// The core's MCP endpoint as registered entries must name it (after every
/// trailing "/" is removed): mcp_tools::mcp_url(), which follows the configured
/// core address, without its trailing "/".
std::string canonical_mcp_endpoint();
/// The live probe's address: mcp_tools::mcp_url(), or QS_TEST_MCP_URL when set
/// (tests point it at a core on a free port).
std::string live_mcp_url();
/// The proxy port the report probes: proxy_config::configured_listen_port(),
/// or QS_TEST_HARNESS_PORT when it is a port number (tests only).
int report_harness_port();

/// The file's JSON object; {} when missing, unreadable, not UTF-8, not JSON
/// or not an object.
nlohmann::ordered_json _read_json(const std::filesystem::path& path);

/// The file registers "quillmere" under `key` with the canonical endpoint
/// in "url" (or "serverUrl" when "url" is missing or empty).
bool _mcp_server(const std::filesystem::path& path, std::string_view key = "mcpServers");

/// One of Continue's YAML files (its two dedicated MCP files, then
/// config.yaml and config.yml) lists an item named "quillmere" (case-folded)
/// whose "url" is the canonical endpoint.
bool _continue_mcp_registered(const std::filesystem::path& home);

/// The file's text contains `marker`. A file that cannot be read, or whose
/// bytes are not UTF-8, answers false.
bool _has_managed_block(const std::filesystem::path& path, std::string_view marker);

/// The status record of status_proxy_env says the variables are routed:
/// every expected value is current, "current" being what a new login shell
/// of the user's shell gets. A managed block alone is no proof (the user's
/// export below it, or a profile the shell does not read, wins), so the
/// platform no longer changes the answer.
bool _proxy_env_is_routed(const nlohmann::ordered_json& state,
                          const std::optional<std::string>& platform_name = std::nullopt);

/// A profile below `home` holds the cd-hook block: the detected shell's
/// profile first, then the two PowerShell profiles.
bool _powershell_hook_present(const std::filesystem::path& home);

/// `name` ("cursor", "antigravity", "codex", "grok") is on PATH or one of
/// its installed executables exists below `home`.
bool _application_present(std::string_view name, const std::filesystem::path& home);

/// An extension directory for `extension_id` ("<id>" or "<id>-...", letter
/// case folded) in one of the seven editor extension roots below `home`.
bool _vscode_extension_present(const std::filesystem::path& home, std::string_view extension_id);
/// The same over the two editor-server roots only.
bool _remote_vscode_extension_present(const std::filesystem::path& home, std::string_view extension_id);

/// A Continue footprint: its extension, "cn" on PATH, or one of its own
/// files (permissions.yaml, sessions/sessions.json, logs/cn.log).
bool _continue_client_present(const std::filesystem::path& home);

/// A live MCP `initialize` to live_mcp_url() answers 200 with
/// "protocolVersion" or "serverInfo" in its first 65536 bytes.
bool _mcp_endpoint_reachable(std::chrono::duration<double> timeout = std::chrono::duration<double>(1.0));

/// The accepted spellings of the proxy's address: http, host localhost or
/// 127.0.0.1 (any case), an explicit port equal to
/// proxy_config::configured_listen_port(), any path.
bool _is_local_harness_api_base(std::string_view value);

/// Continue has a model whose "apiBase" is the proxy.
bool _continue_is_routed(const std::filesystem::path& home);

/// (MCP client labels, agent-profile ids) of the tools found below `home`.
std::pair<std::set<std::string>, std::set<std::string>> detected_config_clients(const std::filesystem::path& home);

}  // namespace engine::tool_config
