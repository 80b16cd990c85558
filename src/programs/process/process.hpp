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
#include <string>
#include <vector>

namespace programs::process {

/// An explicit process status chosen by a handler (see cli/entry.hpp).
struct ExitStatus {
  int status;
};

/// Ends the running handler with `status` (throws ExitStatus).
[[noreturn]] void exit_with(int status);

/// Starts `program` with `args` in a session of its own, standard streams on
/// /dev/null, `working_directory` as working directory and no other
/// inherited descriptors; not waited for. Throws std::system_error when the
/// start fails.
void spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const std::filesystem::path& working_directory);

using Spawner = std::function<void(const std::filesystem::path& program, const std::vector<std::string>& args,
                                   const std::filesystem::path& working_directory)>;

/// True when 127.0.0.1:`port` accepts a TCP connection within `timeout`;
/// the connection is closed at once. False on any error (refused, timed
/// out, unreachable, a port outside 0..65535).
bool _port_open(std::int64_t port, std::chrono::milliseconds timeout = std::chrono::milliseconds(250));

/// `_port_open` within 0.2 s.
bool _loopback_port_open(int port);

/// The unqualified type name of an exception, e.g. "SetupWindowUnavailable".
std::string error_type_name(const std::exception& error);

}  // namespace programs::process
