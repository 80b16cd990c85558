#include "programs/cli/first_run.hpp"

#include <arpa/inet.h>
#include <cxxabi.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <system_error>
#include <typeinfo>

#include "common/pytext.hpp"
#include "settings/proxy_config/config.hpp"
#include "settings/proxy_config/onboarding_record.hpp"
#include "programs/setup/journey.hpp"
#include "programs/setup/wizard_window.hpp"
#include "engine/consent.hpp"
#include "engine/desktop/facility.hpp"
#include "settings/file_io.hpp"
#include "settings/paths.hpp"

extern char** environ;

namespace programs::cli {

FirstRunSteps default_first_run_steps() {
  return {
      [] { return engine::has_required_consent(); },
      [] { return settings::proxy_config::is_onboarding_complete(); },
      [] { return _launch_onboarding_runtime(); },
      [] { return _run_first_run_window(); },
      [] { return _show_first_run_console(); },
  };
}

std::optional<int> launch_without_arguments(const FirstRunSteps& steps) {
  try {
    if (steps.has_required_consent() && steps.is_onboarding_complete() && steps.launch_packaged_tray())
      return 0;
    if (auto window = steps.run_first_run_window()) return *window;
    steps.show_first_run_console();
  } catch (const std::exception&) {
    // A component that cannot be loaded or a check that fails: the console
    // wizard still works.
  }
  return std::nullopt;
}

namespace {

int run_wizard_window_on(const DesktopOpener& open_desktop, const RuntimeStarter& runtime_starter) {
  std::shared_ptr<engine::desktop::Desktop> desktop;
  try {
    desktop = open_desktop();
    programs::setup::WizardWindow window(*desktop, {}, runtime_starter);
    window.view().run();
    // Closed mid-way, the journey goes on in its thread until its next
    // question; a normal exit would destroy the statics it uses (its
    // patterns, its logs) under it.
    if (window.journey_running()) {
      std::cout.flush();
      std::cerr.flush();
      std::fflush(nullptr);
      std::_Exit(window.result());
    }
    return window.result();
  } catch (const engine::desktop::DesktopUnavailable& e) {
    throw SetupWindowUnavailable(e.what());
  }
}

bool show_failure_message_box_on(const DesktopOpener& open_desktop) {
  try {
    auto desktop = open_desktop();
    desktop->alert("Quillmere Scrivan setup",
                    "Quillmere Scrivan could not open its setup window. Please reinstall this version or run "
                    "quillmere-scrivan init in a terminal.");
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

int run_wizard_window(const RuntimeStarter& runtime_starter) {
  return run_wizard_window_on(engine::desktop::open_session_desktop, runtime_starter);
}

bool _show_failure_message_box() { return show_failure_message_box_on(engine::desktop::open_session_desktop); }

std::optional<int> _run_first_run_window_on(const DesktopOpener& open_desktop) {
  return _run_first_run_window(
      [&](const RuntimeStarter& runtime_starter) { return run_wizard_window_on(open_desktop, runtime_starter); },
      [&] { return show_failure_message_box_on(open_desktop); });
}

std::optional<int> _run_first_run_window(const std::function<int(const RuntimeStarter&)>& window,
                                         const std::function<bool()>& show_failure_message_box) {
  try {
    return window([] { return _launch_packaged_tray(); });
  } catch (const std::exception& e) {
    try {
      settings::write_file_atomically(settings::config_write_path("first-run-ui.log"),
                                          error_type_name(e) + ": " + e.what() + "\n");
    } catch (const std::exception&) {
    }
    // Without a desktop to show the box on, the console wizard follows.
    if (show_failure_message_box && show_failure_message_box()) return 1;
    return std::nullopt;
  }
}

bool _show_first_run_console() { return false; }

std::optional<std::filesystem::path> _packaged_tray_executable() {
  std::error_code ec;
  auto exe = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec || !std::filesystem::is_regular_file(exe, ec)) return std::nullopt;
  return exe;
}

bool _launch_packaged_tray() {
  auto exe = _packaged_tray_executable();
  if (!exe) return false;
  spawn_detached(*exe, {"tray"}, exe->parent_path());
  return true;
}

bool _launch_onboarding_runtime(const Spawner& spawn) {
  auto exe = _packaged_tray_executable();
  if (!exe) return false;
  // On a desktop the tray starts the servers and shows their state, unless
  // the launcher of the setup keeps them in its foreground and stops them.
  const char* launcher = std::getenv(programs::setup::START_AFTER_SETUP_ENV);
  const bool launcher_holds_servers = launcher && std::string_view(launcher) == "1";
  if (engine::desktop::graphical_session_present() && !launcher_holds_servers) {
    spawn(*exe, {"tray"}, exe->parent_path());
    return true;
  }
  const settings::proxy_config::Config config = settings::proxy_config::load_config();
  const int core_port = settings::proxy_config::loopback_url_port(config.tessary.core_url).value_or(8000);
  if (!_loopback_port_open(core_port)) {
    std::vector<std::string> args{"api"};
    if (core_port != 8000) args.insert(args.end(), {"--port", std::to_string(core_port)});
    spawn(*exe, args, exe->parent_path());
  }
  if (!_loopback_port_open(static_cast<int>(config.harness.listen_port)))
    spawn(*exe, {"start", "--detached"}, exe->parent_path());
  return true;
}

}  // namespace programs::cli
