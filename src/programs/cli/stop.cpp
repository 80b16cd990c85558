// `stop` ends the running proxy (the "harness") and `logs` shows its log
// (the service's journal) or says where the logs go.
//
// `stop` only ever signals processes that listen on the proxy's port, and
// only when they are this program answering as the proxy: the liveness
// answer of "/" and the executable of every listener are checked first, so a
// port held by another program is reported and left alone. SIGTERM comes
// first, so the proxy shuts down cleanly; SIGKILL follows only when the port
// is still open after the first wait.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <string>
#include <vector>

#include "programs/cli/entry.hpp"
#include "programs/cli/handlers.hpp"
#include "programs/cli/ports.hpp"
#include "programs/cli/service.hpp"
#include "programs/service/systemd.hpp"
#include "programs/cli/status.hpp"
#include "settings/proxy_config/config.hpp"
#include "settings/paths.hpp"
#include "settings/product.hpp"
#include "programs/tray/entry.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace programs::cli {

namespace {

constexpr auto kFirstWait = 5000ms;
constexpr auto kFinalWait = 2000ms;

struct Listener {
  int pid;
  std::optional<fs::path> executable;
};

std::vector<Listener> listeners_of(const std::set<int>& pids) {
  std::vector<Listener> out;
  for (int pid : pids) out.push_back({pid, process_executable(pid)});
  return out;
}

bool is_this_program(const Listener& listener, const std::optional<fs::path>& self) {
  return listener.executable && self && same_program(*listener.executable, *self);
}

[[noreturn]] void refuse_foreign(std::int64_t port, const std::vector<Listener>& listeners) {
  std::cerr << "Harness stop refused: 127.0.0.1:" << port << " is held by another program";
  if (!listeners.empty()) {
    std::cerr << " (";
    for (std::size_t i = 0; i < listeners.size(); ++i) {
      if (i) std::cerr << ", ";
      std::cerr << "pid " << listeners[i].pid;
      if (listeners[i].executable) std::cerr << " " << listeners[i].executable->string();
    }
    std::cerr << ")";
  }
  std::cerr << ", not the harness; it was left running." << std::endl;
  exit_with(1);
}

// Ends the proxy listening on `port`, or ends the command when something else
// holds the port.
void end_harness_listeners(std::int64_t port) {
  const auto self = current_executable();
  const HarnessAnswer answer = probe_harness(port, "127.0.0.1");
  if (answer.kind == HarnessAnswer::Kind::nothing && !answer.timed_out_after_connect)
    return;  // closed since the probe; the final check confirms it

  const std::set<int> pids = _listener_pids(port);
  const auto listeners = listeners_of(pids);
  // A proxy that accepts but no longer answers is still ours to end when its
  // executable says so; any other answer means another server.
  const bool answers_as_harness = (answer.kind == HarnessAnswer::Kind::json_object && answer.is_liveness) ||
                                  answer.timed_out_after_connect;
  const bool all_ours = std::all_of(listeners.begin(), listeners.end(),
                                    [&](const Listener& l) { return is_this_program(l, self); });
  if (!answers_as_harness || !all_ours) refuse_foreign(port, listeners);
  if (pids.empty()) return;  // not visible to this user: the final check reports it

  _signal_listener_pids(pids, /*force=*/false);
  if (_wait_for_port_closed(port, kFirstWait)) return;

  // Only the processes found before, and only while they still run this
  // program (a process id may have been reused in the meantime).
  std::set<int> stubborn;
  for (const auto& listener : listeners_of(_listener_pids(port)))
    if (pids.count(listener.pid) && is_this_program(listener, self)) stubborn.insert(listener.pid);
  _signal_listener_pids(stubborn, /*force=*/true);
}

// Runs journalctl for the unit's last `lines` lines, its output going
// straight to ours. False when journalctl cannot be run or fails.
bool tail_journal(const std::string& unit, std::int64_t lines) {
  std::vector<std::string> args = {"journalctl", "--user",    "--unit",    unit + ".service",
                                   "--lines",    std::to_string(std::max<std::int64_t>(lines, 0)),
                                   "--no-pager"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::cout.flush();
  pid_t pid;
  if (posix_spawnp(&pid, "journalctl", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

void _cmd_stop(const ParsedArgs& args) {
  // A port given on the command line needs no configuration: a broken
  // harness.toml must not keep the user from stopping the proxy.
  const auto given = args.integer("port");
  const std::int64_t port = (given && *given != 0) ? *given : settings::proxy_config::load_config().harness.listen_port;

  // Whether there was anything to stop, seen before the service manager
  // had a chance to end it.
  const bool was_listening = _port_open(port);
  bool stopped_via_service = false;
  try {
    stop_autostart(settings::selected_product());
    stopped_via_service = true;
  } catch (const ServiceNotSupported&) {
  } catch (const std::exception& e) {
    std::cerr << "Service stop warning: " << e.what() << std::endl;
  }

  if (_port_open(port)) end_harness_listeners(port);

  if (!_wait_for_port_closed(port, kFinalWait)) {
    std::cerr << "Harness stop failed: 127.0.0.1:" << port << " is still listening." << std::endl;
    exit_with(1);
  }
  if (!was_listening) {
    std::cout << "Nothing to stop: no harness was listening on 127.0.0.1:" << port << ".\n";
    std::cout.flush();
    return;
  }
  std::cout << "Harness stopped.\n";
  if (!stopped_via_service)
    std::cout << "Tip: use `quillmere-scrivan install --yes-start-at-login` to manage the harness as a service.\n";
  std::cout.flush();
}

void _cmd_logs(const ParsedArgs& args) {
  settings::proxy_config::load_config();  // a broken configuration is reported here as everywhere else
  const std::int64_t lines = args.integer("lines").value_or(50);
  const std::string unit = service::_service_name(settings::selected_product());
  // The autostart entry runs the proxy as a systemd user service, whose
  // output goes to the journal; without that entry there is no log to tail.
  const fs::path unit_file = service::_unit_path(unit);
  std::error_code ec;
  if (fs::exists(unit_file, ec)) {
    if (tail_journal(unit, lines)) return;
    std::cerr << "quillmere-scrivan logs: the service's journal could not be read (journalctl --user --unit "
              << unit << ".service)." << std::endl;
    exit_with(1);
  }
  std::cout << "No harness service is registered, so there is no service log to show.\n"
               "The harness and the core write their log to standard error: run `quillmere-scrivan start` and\n"
               "`quillmere-scrivan api` in a terminal to see it (started by the tray or with --detached, it is\n"
               "discarded).\n"
               "The tray writes its log to "
            << (programs::tray::_crash_log_path().parent_path() / "tray.log").string() << std::endl;
}

}  // namespace programs::cli
