// A launch without arguments (a double-click, a shortcut, a package
// activation): start the tray when consent and onboarding are recorded,
// otherwise open the setup window, and when no window can be shown, run the
// console wizard (`init`).
//
// The setup window needs a desktop session: without one the window step
// records its failure in "first-run-ui.log" and the launch continues with
// `init` in the terminal; with a desktop but no window an error box says so.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "programs/process/process.hpp"

namespace engine::desktop {
class Desktop;
}

namespace programs::cli {

/// Starts the local runtime for the wizard once setup succeeded; true when
/// it was started.
using RuntimeStarter = std::function<bool()>;

/// The steps of the launch without arguments (replaceable for tests).
struct FirstRunSteps {
  std::function<bool()> has_required_consent;
  std::function<bool()> is_onboarding_complete;
  std::function<bool()> launch_packaged_tray;
  std::function<std::optional<int>()> run_first_run_window;
  std::function<bool()> show_first_run_console;
};

/// The real steps: the consent record, the onboarding record, the tray child,
/// the setup window and the console.
FirstRunSteps default_first_run_steps();

/// The launch without arguments. Returns the status with which the process
/// ends (0 once the tray was started or the window finished; the window's
/// result otherwise), or nullopt when `main` is to go on with the single
/// argument "init". Consent, onboarding and the tray start are tried in this
/// order and stop at the first false. Any std::exception inside is swallowed
/// and gives nullopt (the console step is then skipped).
std::optional<int> launch_without_arguments(const FirstRunSteps& steps = default_first_run_steps());

/// Raised by `run_wizard_window` when no setup window can be created.
class SetupWindowUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Opens the setup window running the first-run wizard on the session's
/// desktop; its result. Throws SetupWindowUnavailable when there is no
/// display or no window can be made there. When the window is closed while
/// the journey is still at work, the process ends there with the result
/// (standard streams flushed, no static destructors run).
int run_wizard_window(const RuntimeStarter& runtime_starter);

/// The error box "Quillmere Scrivan setup" saying that the setup window
/// could not open; true once dismissed, false when it cannot be shown.
bool _show_failure_message_box();

/// The setup window with `_launch_packaged_tray` as runtime starter: its
/// result, or, when it cannot be opened, one line "<error type>: <message>"
/// in "first-run-ui.log" (configuration directory; a failing write is
/// ignored) and the failure message box: 1 once the box was dismissed,
/// nullopt when no box can be shown. The two operations are parameters so
/// tests can stand in for them.
std::optional<int> _run_first_run_window(
    const std::function<int(const RuntimeStarter&)>& window = run_wizard_window,
    const std::function<bool()>& show_failure_message_box = _show_failure_message_box);

/// Gives the desktop to open the setup window and the failure box on;
/// throws as `engine::desktop::open_session_desktop` does.
using DesktopOpener = std::function<std::shared_ptr<engine::desktop::Desktop>()>;

/// `_run_first_run_window` with the setup window and the failure box on the
/// desktop that `open_desktop` gives (called once for each).
std::optional<int> _run_first_run_window_on(const DesktopOpener& open_desktop);

/// Makes a console visible for the wizard; false when there is none to show.
/// A terminal program outside Windows has no console window to raise: false.
bool _show_first_run_console();

/// The running executable (/proc/self/exe resolved), when it names an
/// existing regular file.
std::optional<std::filesystem::path> _packaged_tray_executable();

/// Starts `<executable> tray` detached: a new session (no controlling
/// terminal, so closing the launching terminal or its Ctrl+C does not reach
/// it), standard streams on /dev/null, the executable's directory as working
/// directory, no other inherited descriptors; not waited for. False when no
/// executable was found; throws std::system_error when the start fails.
bool _launch_packaged_tray();

// The detached start used by `_launch_packaged_tray`, and the port probe.
using process::_loopback_port_open;
using process::spawn_detached;
using process::Spawner;

/// The runtime starter that `init` hands to the console wizard, and what a
/// launch without arguments starts once setup is done. In a graphical
/// session (DISPLAY or WAYLAND_DISPLAY set) it starts the tray (`tray`,
/// detached), which starts the servers itself, unless a launcher that keeps
/// the servers in its foreground runs the setup (QS_START_AFTER_SETUP=1,
/// tools/run.sh). Otherwise it starts the core API server (`api`, on the
/// port of `tessary.core_url` when that names a loopback port, else 8000)
/// and then the proxy (`start --detached`, on `harness.listen_port`), each
/// detached with its output in its server log (process::server_log_path)
/// and only when its port does not already accept connections; nothing is
/// registered to start at login.
/// Returns false when no executable was found. Throws what loading the proxy
/// configuration throws, and std::system_error when a start fails.
bool _launch_onboarding_runtime(const Spawner& spawn = process::spawn_detached_server);

using process::error_type_name;

}  // namespace programs::cli
