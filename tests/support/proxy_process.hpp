// The real executable serving the proxy (`start --detached`) in a private
// home with recorded consent and a harness.toml written by the test, so that
// integration tests drive it against loopback fakes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/loopback.hpp"
#include "support/test_env.hpp"

namespace testsupport {

/// A harness.toml whose core and listed providers point at loopback fakes.
/// `providers`: (name, upstream_url) pairs.
std::string harness_toml(const std::string& core_url,
                         const std::vector<std::pair<std::string, std::string>>& providers,
                         const std::string& extra = {});

/// Records the required consent in the per-user files under `home`: a copy
/// of one record the product wrote once (HOME changes only for that first
/// write). Safe to call from several threads.
void record_consent_in(const std::filesystem::path& home);

/// The bytes of /proc/<pid>/<name>; empty when the process is gone, also
/// when it goes while the file is read (the read then fails with ESRCH,
/// which a stream would throw for). Never throws.
std::string proc_file(int pid, const std::string& name);

/// The fields of /proc/<pid>/stat after the command name (the first is the
/// state); empty when the process is gone.
std::vector<std::string> proc_stat_fields(int pid);

/// The processes whose command line (its NULs read as blanks) holds
/// `needle`, zombies left out, by pid with that command line. Processes that
/// end while they are looked at are left out too.
std::vector<std::pair<int, std::string>> processes_with(const std::string& needle);

/// A "Name: N kB" field of /proc/<pid>/status in KiB (e.g. "VmRSS"); -1 when
/// unreadable.
long proc_status_kib(int pid, const std::string& field);

class ProxyProcess {
 public:
  /// Writes `toml` as the configuration and starts the proxy; returns once
  /// it accepts connections (throws when it does not within 10 s). With
  /// `as_other_user` the proxy runs as the other local user of
  /// support/other_user.hpp, the home given to it (needs root).
  /// `command_prefix`: words run before the executable's own argv, which
  /// they must run in the end (e.g. a private mount namespace). `port`:
  /// the port to serve on (0: a free one; a given one is tried once).
  explicit ProxyProcess(const std::string& toml, const std::vector<std::string>& extra_env = {},
                        bool as_other_user = false, const std::vector<std::string>& command_prefix = {},
                        std::uint16_t port = 0);
  ~ProxyProcess();
  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const;
  /// The page key this proxy left for its user (empty when there is none).
  std::string page_key() const;
  int pid() const { return process_->pid(); }
  const std::filesystem::path& home() const { return home_.path(); }
  /// Everything the proxy wrote to standard error so far.
  std::string log() const;
  /// What the proxy wrote to standard output since the last call (the
  /// default logger's lines), reading for at most `wait`.
  std::string output(std::chrono::milliseconds wait = std::chrono::milliseconds(300));
  /// Resident set size now and its peak, in KiB (from /proc).
  long rss_kib() const;
  long peak_rss_kib() const;
  /// CPU time used so far (user and system), in clock ticks.
  long cpu_ticks() const;
  /// Sends SIGTERM and waits for the exit status.
  int stop(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

 private:
  /// Where the proxy leaves its page key once it holds its port.
  std::filesystem::path page_key_path() const;

  TempDir home_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace testsupport
