// The real executable serving the core API (`api --port P`) in a private
// home with recorded consent, so that tests drive the core as the tray and
// the proxy do. By default nothing reaches the network: the price
// synchronisation is switched off and the Ollama address is a closed
// loopback port; `extra_env` ("NAME=value") replaces any of these.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/loopback.hpp"
#include "support/test_env.hpp"

namespace testsupport {

class ApiProcess {
 public:
  struct Options {
    std::vector<std::string> extra_env;
    /// Record the consent first (without it the command refuses to start).
    bool consent = true;
    /// Wait until the port accepts connections.
    bool wait_ready = true;
    /// Runs before the process starts, with the path its core database will
    /// have (to seed it).
    std::function<void(const std::filesystem::path&)> prepare;
    /// Run the server as the other local user of support/other_user.hpp
    /// (the home is given to it; needs root).
    bool as_other_user = false;
    /// The port to serve on; 0: one the kernel says is free on both
    /// loopback addresses.
    std::uint16_t port = 0;
  };

  explicit ApiProcess(Options options);
  ApiProcess() : ApiProcess(Options{}) {}
  ~ApiProcess();
  ApiProcess(const ApiProcess&) = delete;
  ApiProcess& operator=(const ApiProcess&) = delete;

  std::uint16_t port() const { return port_; }
  /// "http://127.0.0.1:<port><path>".
  std::string url(const std::string& path) const;
  /// The page key this core left for its user (empty when there is none).
  std::string page_key() const;
  /// url(path) at the host of this start's pages with the page key in its
  /// fragment, as the user's own programs open a page ("/dashboard#/tools"
  /// keeps its tab).
  std::string page_url(const std::string& path) const;
  int pid() const { return process_->pid(); }
  const std::filesystem::path& home() const { return home_.path(); }
  /// The core database of this home.
  std::filesystem::path db_path() const { return home_.path() / "data" / "core.db"; }
  /// Standard error so far (the server's log).
  std::string log() const;
  /// Standard output until it closes (the banner and the overlay warning);
  /// call after the process ended.
  std::string output(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
  /// Waits for the exit status (-1 when it did not end in time).
  int wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
  /// Sends `sig` and waits for the exit status.
  int stop(int sig, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
  /// Resident set size now, in KiB (from /proc).
  long rss_kib() const;
  /// User + system CPU time used so far, in clock ticks (from /proc).
  long cpu_ticks() const;
  /// Whether the start took until ready (the port accepting connections).
  std::chrono::microseconds start_to_ready() const { return start_to_ready_; }

 private:
  TempDir home_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
  std::chrono::microseconds start_to_ready_{0};
  bool reaped_ = false;
  int status_ = -1;
};

}  // namespace testsupport
