// Keeping the two local servers running: the core API server and the proxy
// are started from the executable beside the tray when their loopback ports
// are silent, as detached children that outlive the tray.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "programs/process/process.hpp"
#include "programs/tray/daemon_client.hpp"

namespace programs::tray {

inline constexpr int HARNESS_PORT = 8080;

/// Starts `program` with `args` in `working_directory`, detached; throws
/// std::system_error when the process cannot be created.
using Spawner = process::Spawner;

/// What `_spawn_daemon` works with. The defaults are the running executable,
/// the default ports 8000 and 8080 (the `tray` command gives the configured
/// ones) and the detached start of the command line; tests give another
/// executable, other ports and a recording spawner.
struct ServerSetup {
  std::optional<std::filesystem::path> executable;  // default: the running one
  /// nullopt: the core lives on another machine, so no local port is
  /// probed for it and none is started.
  std::optional<int> core_port = DAEMON_PORT;
  int proxy_port = HARNESS_PORT;
  Spawner spawn;  // default: the command line's detached start
};

/// The directory of the running executable (links resolved); the working
/// directory when it cannot be resolved.
std::filesystem::path _executable_dir(const std::optional<std::filesystem::path>& executable = std::nullopt);

/// The server executable beside the tray: the tray's own name without a
/// "-tray" ending, then the product's executable names in order; the first
/// that is a regular file.
std::optional<std::filesystem::path> _locate_daemon_binary(
    const std::optional<std::filesystem::path>& executable = std::nullopt);


/// Starts whichever server does not answer on its port ("API" first, when
/// the core is this machine's, then "model harness"). `show` receives the message for the user when `notify`
/// is true. True when nothing is left to start.
bool _spawn_daemon(bool notify, const ServerSetup& setup, const std::function<void(const std::string&)>& show);

/// Opens the setup again ("init --window" of the executable beside the
/// tray, detached): its system check, runtime and model steps set up the
/// local model. `show` receives the message for the user when it cannot be
/// started. True when it was started.
bool _spawn_setup(const ServerSetup& setup, const std::function<void(const std::string&)>& show);

}  // namespace programs::tray
