// The tray process's entry: start-up safe without a console, the tray's
// file log, the consent gate, one tray per session, and a crash log for a
// fatal failure.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/desktop/facility.hpp"
#include "programs/tray/app.hpp"

namespace programs::tray {

/// What `main` works with; the defaults are the real ones.
struct EntryOptions {
  std::function<std::shared_ptr<engine::desktop::Desktop>()> open_desktop;  // default: the session's desktop
  TrayOptions app;
  std::vector<std::string> argv;  // for the crash log; default /proc/self/cmdline
  /// Runs the tray; default: construct TrayApp and run it.
  std::function<void(TrayOptions)> run_app;
};

/// Runs the tray until the user quits. Returns the process's exit status:
/// 0 after a quit, a consent refusal or a duplicate launch; 1 after a fatal
/// failure, which is logged and written to the crash log.
int main(EntryOptions options = {});

/// Working directory to the executable's folder; closed standard streams
/// reopened on /dev/null.
void _bootstrap_runtime();

/// The tray log: "tray.log" beside the crash log, opened at the first record,
/// lines "<time> <logger> <LEVEL> <message>"; standard error when the folder
/// cannot be made.
void _configure_logging();

/// "tray-crash.log" in LOCALAPPDATA/QuillmereOrvo, else
/// APPDATA/QuillmereOrvo, else the per-user configuration directory.
std::filesystem::path _crash_log_path();

/// Appends one crash entry for `error`; never throws.
void _write_crash_log(const std::exception_ptr& error, const std::vector<std::string>& argv);

}  // namespace programs::tray
