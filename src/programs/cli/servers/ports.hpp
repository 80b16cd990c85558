// Port probes and listener discovery for the `stop` command: is anything
// accepting connections on a loopback port, which processes listen on it,
// which executable each of them runs, and ending them by signal.
//
// Discovery reads the proc file system only (no external tools): the socket
// tables net/tcp and net/tcp6 give the inodes of listening sockets, the fd
// directories of the processes map them to process ids. Only processes whose
// descriptors the current user may read are found, which covers a proxy the
// same user started. All functions are stateless; none throws for network or
// proc-file reasons.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>

#include "programs/process/process.hpp"

namespace programs::cli {

using process::_port_open;

/// Probes every 0.1 s until a probe is refused (true) or the deadline has
/// passed with the port still accepting (false). A probe comes before every
/// deadline test, so a timeout of 0 still probes once.
bool _wait_for_port_closed(std::int64_t port, std::chrono::milliseconds timeout);

/// The ids of the processes that listen on `port` (any local address, IPv4
/// or IPv6), found through the proc file system under `proc_root`. With
/// `among`, only those processes are looked at: a check of known listeners
/// that takes no longer on a machine running many processes.
std::set<int> _linux_listener_pids(std::int64_t port, const std::filesystem::path& proc_root = "/proc",
                                   const std::set<int>* among = nullptr);

/// The listeners of `port` on this platform (the proc scan on Linux).
std::set<int> _listener_pids(std::int64_t port);

/// Those of `pids` that listen on `port` on this platform.
std::set<int> _listener_pids_among(std::int64_t port, const std::set<int>& pids);

/// Sends SIGTERM to each process, or SIGKILL when `force`. A process that is
/// already gone, or that may not be signalled, is skipped silently: the
/// caller's port waits decide the outcome.
void _signal_listener_pids(const std::set<int>& pids, bool force);

/// The executable that process `pid` runs (the target of its `exe` link
/// under `proc_root`, without the " (deleted)" mark of a replaced file), or
/// nullopt when it cannot be read.
std::optional<std::filesystem::path> process_executable(int pid,
                                                        const std::filesystem::path& proc_root = "/proc");

/// The executable of the running process.
std::optional<std::filesystem::path> current_executable();

/// True when `candidate` is the same program as `self`: the same path, or a
/// file with the same name (another copy or an upgraded install of it).
bool same_program(const std::filesystem::path& candidate, const std::filesystem::path& self);

}  // namespace programs::cli
