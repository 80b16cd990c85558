// Start at login: what every platform's autostart manager offers and
// reports, the launcher an autostart entry runs, and the factory of the
// running platform's manager.
//
// A registration lives in the operating system (here: a systemd user unit)
// and outlives the process; nothing here keeps state, and a manager is made
// afresh for each command. This build runs on Linux only: the factory gives
// the systemd user-unit manager there and refuses with ServiceNotSupported
// anywhere else.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace programs::service {

enum class ServiceStatus { running, stopped, not_installed, unknown };

/// The manager's view of the registration for one port.
struct ServiceState {
  ServiceStatus status = ServiceStatus::unknown;
  /// The listening process, where the platform's manager can find it.
  std::optional<std::int64_t> pid;
  /// The port that was probed.
  std::optional<std::int64_t> port;
  /// Platform detail (systemd: the unit's activity word).
  std::string detail;
  /// "systemd user service".
  std::string platform_label;
};

/// The platform has no autostart manager.
class ServiceNotSupported : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  /// Registers `executable start --port <port>` to run at every login.
  virtual void install(const std::string& executable, std::int64_t port,
                       const std::optional<std::string>& product = std::nullopt) = 0;
  /// Removes the registration (and stops the instance it runs).
  virtual void uninstall() = 0;
  virtual void start() = 0;
  /// Stops the running instance; nothing registered is no error.
  virtual void stop() = 0;
  /// Registration and liveness (a TCP connection to 127.0.0.1:`port`
  /// within one second).
  virtual ServiceState query(std::int64_t port) = 0;
};

/// Where `find_executable` looks; unset members take the process's own
/// (PATH, and /proc/self/exe resolved).
struct LauncherSearch {
  std::optional<std::string> path_env;
  std::optional<std::filesystem::path> program;
};

/// The launcher an autostart entry runs: "quillmere-<product>" (unless the
/// product is absent, empty or "basal"), then "tessary-orvo", first on the
/// search path, then beside the running program (".exe" forms first); else
/// the running program itself, which is the launcher of this build.
std::string find_executable(const std::optional<std::string>& product = std::nullopt,
                            const LauncherSearch& search = {});


}  // namespace programs::service
