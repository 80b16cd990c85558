// Where a running server's output goes, as the server itself saw it at
// start: one private record per server and port in the configuration
// directory. A server started in the background writes to its log file, one
// started in a terminal (tools/run.sh, `api` or `start` typed there) to that
// terminal; `logs` reads the record to show the running server's output, or
// to say where it is, rather than a log file an earlier run left.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "settings/page_key_file.hpp"

namespace settings {

struct ServerOutput {
  long pid = 0;
  /// What the server's standard output and standard error were open on:
  /// a file's absolute path, a terminal ("/dev/pts/3"), or the kernel's
  /// name of a pipe or socket ("pipe:[1234]").
  std::string standard_output;
  std::string standard_error;
};

/// Records this process's output targets as those of `server` at `port`
/// (~/.quillmere-orvo/server-output/core-PORT or proxy-PORT, 0600). Throws
/// std::filesystem::filesystem_error when it cannot be written.
void record_server_output(KeyedServer server, std::uint16_t port);

/// The record of `server` at `port` while the process that wrote it runs
/// (the same process: its start time is checked, so a reused pid is not
/// taken for it); nullopt otherwise. Never throws.
std::optional<ServerOutput> running_server_output(KeyedServer server, std::uint16_t port);

/// Whether `target` (a ServerOutput member) is a terminal device.
bool is_terminal_target(const std::string& target);

}  // namespace settings
