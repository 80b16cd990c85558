// Loopback helpers for tests that talk HTTP: a server on a background
// thread, raw request bytes over a socket, and child processes (fakes, the
// executable) that announce themselves on standard output.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/net/http.hpp"

namespace testsupport {

/// An HttpServer listening on 127.0.0.1 port 0, run on its own thread.
class ServerThread {
 public:
  explicit ServerThread(common::net::Handler handler, common::net::ServerOptions options = {});
  ~ServerThread();
  /// Stops the loop and waits for its thread (once; the destructor then only
  /// destroys). For fixtures that must let go of what the loop's handlers use
  /// after the loop ends but before the server itself goes.
  void stop();
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const;
  common::net::HttpServer& server() { return server_; }

 private:
  common::net::HttpServer server_;
  std::uint16_t port_;
  std::thread thread_;
};

/// Sends `bytes` to 127.0.0.1:`port` and returns everything read until the
/// peer closes or `timeout` passes without data. Sending stops quietly when
/// the peer closes early.
std::string raw_exchange(std::uint16_t port, const std::string& bytes,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

/// Status code of the first response in raw bytes (0 when there is none).
int raw_status(const std::string& response);
/// Body of the first response (after the blank line; de-chunked if chunked).
std::string raw_body(const std::string& response);
/// The sources of one directive of a Content-Security-Policy value, in order
/// (empty when the directive is absent).
std::vector<std::string> policy_sources(const std::string& policy, const std::string& directive);

/// A child process with its standard output on a pipe; killed (SIGTERM, then
/// SIGKILL) and reaped by the destructor unless waited for.
class ChildProcess {
 public:
  /// `stderr_file`: where standard error goes (inherited when empty).
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {},
               const std::filesystem::path& stderr_file = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  /// Next line of standard output without its newline; empty at end or timeout.
  std::string read_line(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
  /// Everything still to come on standard output until it closes.
  std::string read_rest(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
  void signal(int sig);
  /// Waits for the exit; returns the status (128 + signal when killed), or
  /// -1 when it did not end in time.
  int wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int out_fd_ = -1;
  std::string pending_;
  bool reaped_ = false;
};

/// True when something accepts TCP connections on 127.0.0.1:`port`.
bool port_open(std::uint16_t port);

/// Polls until port_open(`port`) equals `open`; false when it does not
/// within `timeout` (a deadline for a program to come up or go, generous
/// for a slow, loaded machine: the wait ends as soon as the port changes).
bool wait_for_port(std::uint16_t port, bool open,
                   std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));

/// A socket connected to 127.0.0.1:`port` (close-on-exec), or -1 when
/// nothing accepts there.
int connect_loopback(std::uint16_t port);

/// A TCP port that was free a moment ago on 127.0.0.1 and, where the machine
/// has IPv6, on [::1] too (every server holds both addresses at one port).
std::uint16_t free_loopback_port();

/// A TCP port of 127.0.0.1 (or, with `v6`, of [::1] alone) held by the test
/// for its life: `port`, or one the kernel picks. Listening, it accepts
/// nothing: a connection waits in the kernel's queue, where
/// has_waiting_connection() sees it, and its client waits for an answer
/// that never comes. Not listening, connections are refused, and nothing
/// else can take the port meanwhile. Throws when the port is taken.
class HeldPort {
 public:
  explicit HeldPort(bool listening = true, bool v6 = false, std::uint16_t port = 0);
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  std::uint16_t port() const { return port_; }
  bool has_waiting_connection() const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

/// Holds a port of 127.0.0.1 in `own` and calls `twin(port)` to put
/// something on [::1] at that port. The kernel picks a port free on
/// 127.0.0.1 only, and a test running beside may hold [::1] at it: while
/// `twin` throws std::runtime_error, another port is tried, a few times.
template <class Twin>
void hold_with_twin(std::optional<HeldPort>& own, Twin&& twin) {
  for (int attempt = 0;; ++attempt) {
    own.emplace();
    try {
      twin(own->port());
      return;
    } catch (const std::runtime_error&) {
      if (attempt == 20) throw;
    }
  }
}

}  // namespace testsupport
