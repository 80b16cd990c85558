// The tray application: the status icon, its menu, the background poll of
// the core API and the menu's actions.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/desktop/facility.hpp"
#include "engine/mcp_tools/client_config.hpp"
#include "engine/tool_config/env_setup.hpp"
#include "programs/tray/daemon_client.hpp"
#include "programs/tray/servers.hpp"
#include "programs/tray/state.hpp"

namespace programs::tray {

/// The uptime as the menu shows it: "59s", "59m 59s", "23h 59m", "1d 1h";
/// "?" when the value is neither a number nor a text of a whole number.
std::string _format_uptime(const nlohmann::json& seconds);

/// What the tray works with; every member has the real default.
struct TrayOptions {
  std::shared_ptr<DaemonClient> client;  // default: a client of DAEMON_BASE_URL; the dashboard is its address's
  std::string platform_name;             // default: "Linux"
  double poll_interval_s = POLL_INTERVAL_S;
  std::shared_ptr<engine::desktop::Desktop> desktop;  // needed by `run`
  ServerSetup servers;
  std::function<bool(std::string_view)> open_browser;  // default: the system browser
  std::function<bool()> is_proxy_env_active;           // default: the restore manifest exists
  std::function<engine::tool_config::EnvRemoveResult()> remove_proxy_env;
  std::function<std::vector<engine::mcp_tools::McpConfigResult>()> remove_mcp_entries;
  // default: the Codex and Grok Build providers that `env apply` added
  std::function<void()> remove_agent_profiles;
};

class TrayApp {
 public:
  explicit TrayApp(TrayOptions options = {});
  ~TrayApp();
  TrayApp(const TrayApp&) = delete;
  TrayApp& operator=(const TrayApp&) = delete;

  /// Polls once, starts the silent servers, shows the icon, polls in the
  /// background and runs the icon's loop until quit.
  void run();

  engine::desktop::Menu _make_menu();
  void _poll_once();
  void _refresh_icon();
  void _poll_loop();

  void _on_open_dashboard();
  void _on_memory_health();
  void _on_setup_local_ai();
  void _on_disconnect_ai_tools();
  void _on_restart_daemon();
  bool _spawn_daemon(bool notify);
  void _on_quit_clicked();

  /// Sets the stop event (once set it stays set).
  void _set_stop();
  bool stopping() const;

  DaemonClient& client() { return *client_; }
  /// A copy of the state (the poll thread is its only writer).
  TrayState state() const;

 private:
  bool wait_stop(double seconds);

  TrayOptions options_;
  std::shared_ptr<DaemonClient> client_;
  std::string platform_;
  mutable std::mutex state_mutex_;
  TrayState state_;
  mutable std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  bool poll_done_ = false;
  std::optional<std::thread> poll_thread_;
  std::unique_ptr<engine::desktop::TrayIcon> icon_;
  std::mutex icon_mutex_;
};

}  // namespace programs::tray
