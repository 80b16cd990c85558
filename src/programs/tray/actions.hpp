// What the tray menu's items do, apart from the tray itself: the texts of
// the quit confirmation, the memory-health notice, the disconnect summary,
// the routing test that shows the disconnect item, and the two modal
// dialogs, which never fail into their callers.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/desktop/facility.hpp"
#include "engine/mcp_tools/client_config.hpp"
#include "engine/tool_config/env_setup.hpp"

namespace programs::tray {

inline constexpr const char* _QUIT_DIALOG_TITLE = "Quit Quillmere?";
extern const char* const _QUIT_DIALOG_BODY;
inline constexpr const char* DIALOG_CAPTION = "Quillmere Scrivan";
inline constexpr const char* MEMORY_HEALTH_TITLE = "Quillmere memory health";
inline constexpr const char* NO_METRICS_MESSAGE =
    "No accuracy telemetry yet \u2014 open the dashboard to get started.";
inline constexpr const char* SHUTDOWN_UNREACHED_MESSAGE =
    "Quillmere couldn't be reached. The tray will close, but the daemon may still be running. Use "
    "`quillmere-scrivan doctor` to check.";

/// The memory-health notice for the core's accuracy metrics (nothing: the
/// "no telemetry yet" text). Throws std::invalid_argument when the share is
/// neither a number nor null.
std::string memory_health_message(const std::optional<nlohmann::json>& metrics);

/// The disconnect summary shown after a successful revert.
std::string disconnect_summary(const engine::tool_config::EnvRemoveResult& env,
                               const std::vector<engine::mcp_tools::McpConfigResult>& mcp_results);

/// The message shown when the revert failed.
std::string disconnect_failure_message(const std::string& error);

/// Whether the proxy variables are under the system's management (the
/// disconnect item is shown); false when the test itself fails.
bool _env_routing_active(const std::function<bool()>& is_active = engine::tool_config::is_proxy_env_active);

/// Modal OK/Cancel; true only for OK. A dialog that cannot be shown is
/// logged and counts as Cancel.
bool _show_native_confirmation(engine::desktop::Desktop* desktop, const std::string& title, const std::string& body);

/// Modal information message captioned "Quillmere Scrivan"; returns once
/// closed. A dialog that cannot be shown is logged at debug level.
void _show_native_notification(engine::desktop::Desktop* desktop, const std::string& message);

}  // namespace programs::tray
