/*
 * Keeps a tray icon in step with the daemon: a background thread polls the daemon, stores what it
 * learns in a shared state, and rebuilds the icon's image, menu and title from it. Menu actions
 * run through handlers that open the dashboard, start setup, revert tool settings or quit. Three
 * mutexes divide the work: one for the state, one for the icon and one for stopping. Where icon
 * and state locks are both needed, the icon's is taken first. `run` polls once, creates the icon,
 * starts the thread and then stays in the icon's loop until it ends.
 */
#include "programs/tray/app.hpp"

#include <chrono>
#include <cmath>

#include "common/logging.hpp"
#include "common/pytext.hpp"
#include "programs/process/dashboard_address.hpp"
#include "programs/setup/browser.hpp"
#include "engine/tool_config/agent_config.hpp"
#include "programs/tray/actions.hpp"

namespace programs::tray {

namespace {

auto logger() { return common::named_logger("tessary_orvo.tray.app"); }

// The steady clock isn't moved by changes to the system time; its values are good for measuring
// intervals, not for showing a date.
double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

engine::desktop::MenuEntry item(std::string text, std::function<void()> action, bool enabled = true) {
  engine::desktop::MenuEntry entry;
  entry.text = std::move(text);
  entry.action = std::move(action);
  entry.enabled = enabled;
  return entry;
}

}  // namespace

// Shows the two largest units: 93784 seconds is 1563 minutes, then 26 hours and 3 minutes, and so
// "1d 2h". Values of other types or unreadable texts give "?".
std::string _format_uptime(const nlohmann::json& seconds) {
  std::int64_t s = 0;
  if (seconds.is_number_integer()) {
    s = seconds.get<std::int64_t>();
  } else if (seconds.is_number_float()) {
    const double value = seconds.get<double>();
    // Converting a float beyond the 64-bit range is undefined, so infinities, NaN and anything
    // past this bound are turned away before the cast.
    if (!std::isfinite(value) || std::fabs(value) > 9.2e18) return "?";
    s = static_cast<std::int64_t>(std::trunc(value));
  } else if (seconds.is_string()) {
    auto parsed = common::parse_int(seconds.get<std::string>());
    if (!parsed) return "?";
    s = *parsed;
  } else {
    return "?";
  }
  // Negative values also end here and are printed as they are, such as "-5s".
  if (s < 60) return std::to_string(s) + "s";
  const std::int64_t m = common::floor_div(s, 60), rs = common::floor_mod(s, 60);
  if (m < 60) return std::to_string(m) + "m " + std::to_string(rs) + "s";
  const std::int64_t h = common::floor_div(m, 60), rm = common::floor_mod(m, 60);
  if (h < 24) return std::to_string(h) + "h " + std::to_string(rm) + "m";
  return std::to_string(common::floor_div(h, 24)) + "d " + std::to_string(common::floor_mod(h, 24)) + "h";
}

// Every option left empty gets its working default here, so the handlers can call these functions
// without checking them.
TrayApp::TrayApp(TrayOptions options) : options_(std::move(options)) {
  client_ = options_.client ? options_.client : std::make_shared<DaemonClient>();
  platform_ = options_.platform_name.empty() ? std::string("Linux") : options_.platform_name;
  if (!options_.open_browser) options_.open_browser = programs::setup::open_system_browser;
  if (!options_.is_proxy_env_active) options_.is_proxy_env_active = engine::tool_config::is_proxy_env_active;
  if (!options_.remove_proxy_env) options_.remove_proxy_env = engine::tool_config::remove_proxy_env;
  if (!options_.remove_mcp_entries) options_.remove_mcp_entries = [] { return engine::mcp_tools::remove_all(); };
  if (!options_.remove_agent_profiles)
    options_.remove_agent_profiles = [] {
      for (const auto& r : engine::tool_config::agent_config::remove_all())
        if (r.error) logger()->warn("agent profile removal: {}: {}", r.client, *r.error);
    };
}

TrayApp::~TrayApp() {
  // Must come before the join: it wakes the poll thread from its wait between polls, which could
  // otherwise last the whole interval.
  _set_stop();
  // A poll still under way after run's bounded wait ends within the
  // client's timeouts; the thread uses this object until then.
  if (poll_thread_ && poll_thread_->joinable()) poll_thread_->join();
}

// Returns a copy, so callers work on one consistent snapshot and hold no lock while using it.
TrayState TrayApp::state() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

void TrayApp::_set_stop() {
  std::lock_guard lock(stop_mutex_);
  stop_ = true;
  stop_cv_.notify_all();
}

bool TrayApp::stopping() const {
  std::lock_guard lock(stop_mutex_);
  return stop_;
}

// Returns true as soon as stopping is requested, even if that was before the call, and false when
// the time runs out.
bool TrayApp::wait_stop(double seconds) {
  std::unique_lock lock(stop_mutex_);
  return stop_cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return stop_; });
}

// Runs with `icon_mutex_` held when called from `_refresh_icon`, so nothing in here may take that
// mutex. The items' actions run later, on a click, and take it then.
engine::desktop::Menu TrayApp::_make_menu() {
  const TrayState state = this->state();
  const std::string status = state.effective_status();
  // Guards both the memory-health item and the version lines, so an empty object is treated like
  // no answer.
  const bool has_info = state.daemon_info && state.daemon_info->is_object() && !state.daemon_info->empty();
  engine::desktop::Menu menu;
  menu.push_back(item(status_label(status), {}, false));
  menu.push_back(engine::desktop::MenuEntry::separator_entry());
  menu.push_back(item("Open Dashboard", [this] { _on_open_dashboard(); }));
  if (has_info) menu.push_back(item("Memory health", [this] { _on_memory_health(); }));
  // Any status but ready offers this, including an unreachable daemon.
  if (status != OLLAMA_STATUS_READY) menu.push_back(item("Set up local AI...", [this] { _on_setup_local_ai(); }));
  if (_env_routing_active(options_.is_proxy_env_active))
    menu.push_back(item("Disconnect AI tools (revert env vars)", [this] { _on_disconnect_ai_tools(); }));
  if (status == TRAY_STATUS_DAEMON_UNREACHABLE)
    menu.push_back(item("Restart Quillmere daemon", [this] { _on_restart_daemon(); }));
  menu.push_back(engine::desktop::MenuEntry::separator_entry());
  if (has_info) {
    const auto& info = *state.daemon_info;
    auto version = info.find("version");
    menu.push_back(item("Quillmere Scrivan v" + (version == info.end() ? std::string("?")
                                                 : version->is_string() ? version->get<std::string>()
                                                                        : common::py_repr(*version)),
                        {}, false));
    auto uptime = info.find("uptime_seconds");
    menu.push_back(item("Uptime: " + _format_uptime(uptime == info.end() ? nlohmann::json(0) : *uptime), {}, false));
  } else {
    menu.push_back(item("Daemon: not reachable", {}, false));
  }
  menu.push_back(engine::desktop::MenuEntry::separator_entry());
  menu.push_back(item("Quit Quillmere...", [this] { _on_quit_clicked(); }));
  return menu;
}

// The client is always called without `state_mutex_`, which is held just long enough to store a
// result; a slow daemon therefore can't block a thread that reads the state.
void TrayApp::_poll_once() {
  try {
    auto status = client_->get_ollama_status();
    if (!status) {
      std::lock_guard lock(state_mutex_);
      state_.daemon_reachable = false;
    } else {
      {
        std::lock_guard lock(state_mutex_);
        state_.daemon_reachable = true;
        state_.ollama_status = *status;
      }
      auto info = client_->get_daemon_info();
      // An absent answer keeps the previous information, so the menu can go on showing the last
      // known version and uptime.
      if (info) {
        std::lock_guard lock(state_mutex_);
        state_.daemon_info = std::move(info);
      }
    }
    std::lock_guard lock(state_mutex_);
    state_.last_poll_at = monotonic_seconds();
  } catch (const std::exception& error) {
    logger()->debug("poll iteration raised: {}", error.what());
    std::lock_guard lock(state_mutex_);
    state_.last_error = error.what();
    state_.daemon_reachable = false;
  }
  // Reached after success and failure alike, so a lost daemon shows in the icon too.
  _refresh_icon();
}

void TrayApp::_refresh_icon() {
  std::lock_guard lock(icon_mutex_);
  // True during the first poll in `run`, which happens before the icon is created.
  if (!icon_) return;
  try {
    const std::string status = state().effective_status();
    icon_->set_image(load_icon_for_status(status, platform_));
    icon_->set_menu(_make_menu());
    icon_->set_title("Quillmere Scrivan - " + status_label(status));
  } catch (const std::exception& error) {
    logger()->debug("icon refresh raised: {}", error.what());
  }
}

void TrayApp::_poll_loop() {
  while (!stopping()) {
    _poll_once();
    // The pause between polls doubles as the stop signal, so quitting needn't wait for the
    // interval to pass.
    if (wait_stop(options_.poll_interval_s)) return;
  }
}

// The user's own dashboard, with the core's page key; a port another user
// holds gets neither the browser nor the key.
void TrayApp::_on_open_dashboard() {
  const auto address = process::dashboard_address(client_->base_url() + "/dashboard");
  // Returns before the browser is opened, and the user is told why.
  if (address.kind == process::DashboardAddress::Kind::other_user) {
    logger()->warn("dashboard not opened: the core's port is another user's");
    _show_native_notification(options_.desktop.get(), address.problem);
    return;
  }
  options_.open_browser(address.url);
}

// The setup's runtime and model steps are what sets up local AI (the
// dashboard has nothing about the local runtime).
void TrayApp::_on_setup_local_ai() {
  tray::_spawn_setup(options_.servers, [this](const std::string& message) {
    _show_native_notification(options_.desktop.get(), message);
  });
}

void TrayApp::_on_memory_health() {
  try {
    // The request is made before the icon is locked, so waiting for the daemon doesn't hold up a
    // refresh.
    const std::string message = memory_health_message(client_->get_accuracy_metrics());
    std::lock_guard lock(icon_mutex_);
    if (icon_) icon_->notify(message, MEMORY_HEALTH_TITLE);
  } catch (const std::exception& error) {
    logger()->debug("memory-health toast failed: {}", error.what());
  }
}

// The three removals run in order, and an exception from one skips those after it and the summary;
// what was already reverted stays so. The summary covers variables and MCP entries, while the
// default profile removal reports its errors to the log alone.
void TrayApp::_on_disconnect_ai_tools() {
  std::string message;
  try {
    const auto env = options_.remove_proxy_env();
    const auto mcp_results = options_.remove_mcp_entries();
    options_.remove_agent_profiles();
    message = disconnect_summary(env, mcp_results);
  } catch (const std::exception& error) {
    logger()->warn("env disconnect failed: {}", error.what());
    _show_native_notification(options_.desktop.get(), disconnect_failure_message(error.what()));
    return;
  }
  _show_native_notification(options_.desktop.get(), message);
  // The menu follows at once (the disconnect item goes with the manifest).
  _refresh_icon();
}

void TrayApp::_on_restart_daemon() { _spawn_daemon(true); }

bool TrayApp::_spawn_daemon(bool notify) {
  return tray::_spawn_daemon(notify, options_.servers, [this](const std::string& message) {
    _show_native_notification(options_.desktop.get(), message);
  });
}

void TrayApp::_on_quit_clicked() {
  if (!_show_native_confirmation(options_.desktop.get(), _QUIT_DIALOG_TITLE, _QUIT_DIALOG_BODY)) return;
  // An unanswered shutdown request doesn't keep the tray open: the user is told, and quitting goes
  // on.
  if (!client_->request_shutdown(true))
    _show_native_notification(options_.desktop.get(), SHUTDOWN_UNREACHED_MESSAGE);
  // The flag is set before the icon is stopped, so the poll loop ends at its next check.
  _set_stop();
  std::lock_guard lock(icon_mutex_);
  if (icon_) icon_->stop();
}

void TrayApp::run() {
  if (!options_.desktop) throw engine::desktop::DesktopUnavailable("no desktop session");
  // Done before the icon exists so that its first image and menu already reflect the daemon's
  // status.
  _poll_once();
  _spawn_daemon(false);
  {
    const std::string status = state().effective_status();
    auto icon = options_.desktop->create_icon("quillmere-orvo", load_icon_for_status(status, platform_),
                                              "Quillmere Scrivan", _make_menu());
    std::lock_guard lock(icon_mutex_);
    icon_ = std::move(icon);
  }
  poll_thread_.emplace([this] {
    _poll_loop();
    // `poll_done_` shares the stop mutex and condition variable, which lets `finish` wait for it
    // with a time limit; a plain join has none.
    std::lock_guard lock(stop_mutex_);
    poll_done_ = true;
    stop_cv_.notify_all();
  });
  // Linux limits thread names to 15 characters; this one has 9.
  pthread_setname_np(poll_thread_->native_handle(), "tray-poll");
  engine::desktop::TrayIcon* icon = nullptr;
  {
    std::lock_guard lock(icon_mutex_);
    // The pointer is copied out so that the icon's loop runs without `icon_mutex_`. Holding it
    // there would block every refresh and the quit handler.
    icon = icon_.get();
  }
  auto finish = [this] {
    _set_stop();
    // Wait up to 3 s for the poll thread; a poll still under way is left
    // to end on its own (the destructor joins it).
    bool done = false;
    {
      std::unique_lock lock(stop_mutex_);
      done = stop_cv_.wait_for(lock, std::chrono::seconds(3), [&] { return poll_done_; });
    }
    // Joins only when the thread has reported its end, so this can't block for long.
    if (done && poll_thread_->joinable()) poll_thread_->join();
    client_->close();
  };
  try {
    icon->run();
  } catch (...) {
    // An exception from the icon's loop gets the same shutdown as a normal return, then goes on to
    // the caller.
    finish();
    throw;
  }
  finish();
}

}  // namespace programs::tray
