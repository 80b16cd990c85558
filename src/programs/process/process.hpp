// What the programs (the command line, the setup, the tray, the service
// manager) share about processes: the explicit exit status a handler ends
// with, the detached start of another program, the loopback port probe and
// the name of an exception's type. Stateless; every function may be called
// from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace programs::process {

/// An explicit process status chosen by a handler (see cli/entry.hpp).
struct ExitStatus {
  int status;
};

/// Ends the running handler with `status` (throws ExitStatus).
[[noreturn]] void exit_with(int status);

/// Starts `program` with `args` in a session of its own, standard input on
/// /dev/null, standard output and error appended to `log` (created 0600
/// when missing) or on /dev/null without one, `working_directory` as
/// working directory and no other inherited descriptors; not waited for.
/// Throws std::system_error when the start fails.
void spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const std::filesystem::path& working_directory,
                    const std::optional<std::filesystem::path>& log = std::nullopt);

using Spawner = std::function<void(const std::filesystem::path& program, const std::vector<std::string>& args,
                                   const std::filesystem::path& working_directory)>;

/// The log a server started in the background writes its output to, by
/// the command that runs it: "core.log" for `api`, "proxy.log" for `start`
/// in the current configuration directory (~/.quillmere-orvo); nullopt for
/// any other command. Creates nothing; throws std::runtime_error when the
/// home directory cannot be determined.
std::optional<std::filesystem::path> server_log_path(const std::vector<std::string>& args);

/// The logs of server_log_path, core first.
std::vector<std::filesystem::path> server_log_paths();

/// spawn_detached with the command's server log (see server_log_path), the
/// configuration directory created when needed. The default Spawner of
/// everything that starts the core or the proxy in the background.
void spawn_detached_server(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const std::filesystem::path& working_directory);

/// True when 127.0.0.1:`port` accepts a TCP connection within `timeout`;
/// the connection is closed at once. False on any error (refused, timed
/// out, unreachable, a port outside 0..65535).
bool _port_open(std::int64_t port, std::chrono::milliseconds timeout = std::chrono::milliseconds(250));

/// `_port_open` within 0.2 s.
bool _loopback_port_open(int port);

/// The unqualified type name of an exception, e.g. "SetupWindowUnavailable".
std::string error_type_name(const std::exception& error);

}  // namespace programs::process
