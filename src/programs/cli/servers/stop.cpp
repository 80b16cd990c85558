// `stop` ends the running proxy (the "harness") and the core API server on
// this machine, and `logs` shows their logs (the service's journal, the logs
// of servers started in the background) or says where the logs go.
//
// `stop` only ever signals processes that listen on the proxy's or the
// core's port, and only when they are this program answering as that
// server: the liveness answer ("/" for the proxy, "/health" for the core)
// and the executable of every listener are checked first, so a port held by
// another program is reported and left alone. SIGTERM comes
// first, so the proxy shuts down cleanly; SIGKILL follows only when the port
// is still open after the first wait.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "programs/cli/entry.hpp"
#include "programs/cli/handlers.hpp"
#include "programs/cli/servers/ports.hpp"
#include "programs/cli/servers/service.hpp"
#include "programs/service/systemd.hpp"
#include "programs/cli/servers/status.hpp"
#include "settings/proxy_config/config.hpp"
#include "settings/paths.hpp"
#include "settings/product.hpp"
#include "settings/server_output.hpp"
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

// One of the two local servers `stop` ends: how it is named to the user,
// and how it answers when it is ours.
struct Server {
  const char* name;      // "Proxy", "Core API"
  const char* not_ours;  // "the proxy", "the core"
  const char* probe_path;
};

constexpr Server kHarness{"Proxy", "the proxy", "/"};
constexpr Server kCore{"Core API", "the core", "/health"};

void refuse_foreign(const Server& server, std::int64_t port, const std::vector<Listener>& listeners) {
  std::cerr << server.name << " stop refused: 127.0.0.1:" << port << " is held by another program";
  if (!listeners.empty()) {
    std::cerr << " (";
    for (std::size_t i = 0; i < listeners.size(); ++i) {
      if (i) std::cerr << ", ";
      std::cerr << "pid " << listeners[i].pid;
      if (listeners[i].executable) std::cerr << " " << listeners[i].executable->string();
    }
    std::cerr << ")";
  }
  std::cerr << ", not " << server.not_ours << "; it was left running." << std::endl;
}

// Ends `server` listening on `port`. False (said on standard error) when
// something else holds the port: that is left running.
bool end_server_listeners(const Server& server, std::int64_t port) {
  const auto self = current_executable();
  const HarnessAnswer answer = probe_harness(port, "127.0.0.1", std::chrono::milliseconds(2000), server.probe_path);
  if (answer.kind == HarnessAnswer::Kind::nothing && !answer.timed_out_after_connect)
    return true;  // closed since the probe; the final check confirms it

  const std::set<int> pids = _listener_pids(port);
  const auto listeners = listeners_of(pids);
  // A server that accepts but no longer answers is still ours to end when
  // its executable says so; any other answer means another server.
  const bool answers_as_ours = (answer.kind == HarnessAnswer::Kind::json_object && answer.is_liveness) ||
                               answer.timed_out_after_connect;
  const bool all_ours = std::all_of(listeners.begin(), listeners.end(),
                                    [&](const Listener& l) { return is_this_program(l, self); });
  if (!answers_as_ours || !all_ours) {
    refuse_foreign(server, port, listeners);
    return false;
  }
  if (pids.empty()) return true;  // not visible to this user: the final check reports it

  _signal_listener_pids(pids, /*force=*/false);
  if (_wait_for_port_closed(port, kFirstWait)) return true;

  // Only the processes found before, and only while they still run this
  // program (a process id may have been reused in the meantime). Only they
  // are looked at: a scan of every process would put its length, long on a
  // busy machine, between the wait and the SIGKILL.
  std::set<int> stubborn;
  for (const auto& listener : listeners_of(_listener_pids_among(port, pids)))
    if (is_this_program(listener, self)) stubborn.insert(listener.pid);
  _signal_listener_pids(stubborn, /*force=*/true);
  return true;
}

// Ends `server` on `port` when it listens there. The outcome: whether it
// was listening, and whether the command may still end with status 0.
struct StopOutcome {
  bool was_listening = false;
  bool ok = true;
};

StopOutcome stop_server(const Server& server, std::int64_t port) {
  StopOutcome outcome;
  if (!_port_open(port)) return outcome;
  outcome.was_listening = true;
  if (!end_server_listeners(server, port)) {
    outcome.ok = false;
    return outcome;
  }
  if (!_wait_for_port_closed(port, kFinalWait)) {
    std::cerr << server.name << " stop failed: 127.0.0.1:" << port << " is still listening." << std::endl;
    outcome.ok = false;
  }
  return outcome;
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

// The last `count` lines of the file at `path` (each ending with a newline),
// read from at most its last MiB; empty when it cannot be read.
std::string tail_lines(const fs::path& path, std::int64_t count) {
  constexpr std::streamoff kWindow = 1 << 20;
  std::ifstream in(path, std::ios::binary);
  if (!in || count <= 0) return {};
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  const std::streamoff from = size > kWindow ? size - kWindow : 0;
  in.seekg(from);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
  std::size_t cut = text.size();
  for (std::int64_t seen = 0; cut > 0; --cut)
    if (text[cut - 1] == '\n' && cut != text.size() && ++seen == count) break;
  return text.substr(cut);
}

}  // namespace

void _cmd_stop(const ParsedArgs& args) {
  // A port given on the command line needs no configuration: a broken
  // harness.toml must not keep the user from stopping the proxy.
  const auto given = args.integer("port");
  const std::int64_t port = (given && *given != 0) ? *given : settings::proxy_config::load_config().harness.listen_port;
  const std::string core_url = settings::proxy_config::configured_core_url();
  const std::optional<int> core_port = settings::proxy_config::loopback_url_port(core_url);

  // Whether there was anything to stop, seen before the service manager
  // had a chance to end it (and before ending one server ends the other
  // under a launcher that stops both when one ends).
  const bool was_listening = _port_open(port);
  const bool core_was_listening = core_port && *core_port != port && _port_open(*core_port);
  bool stopped_via_service = false;
  try {
    stop_autostart(settings::selected_product());
    stopped_via_service = true;
  } catch (const ServiceNotSupported&) {
  } catch (const std::exception& e) {
    std::cerr << "Service stop warning: " << e.what() << std::endl;
  }

  bool harness_ok = true;
  if (_port_open(port)) harness_ok = end_server_listeners(kHarness, port);
  if (harness_ok && !_wait_for_port_closed(port, kFinalWait)) {
    std::cerr << "Proxy stop failed: 127.0.0.1:" << port << " is still listening." << std::endl;
    harness_ok = false;
  }
  // The core is the other server `status` shows; one on another machine
  // is not this command's to end.
  StopOutcome core;
  if (core_port && *core_port != port) core = stop_server(kCore, *core_port);
  const bool ok = harness_ok && core.ok;

  if (was_listening && harness_ok) std::cout << "Proxy stopped.\n";
  if ((core.was_listening || core_was_listening) && core.ok)
    std::cout << "Core API stopped (127.0.0.1:" << *core_port << ").\n";
  if (!core_port)
    std::cout << "The core at " << core_url << " is not on this machine: this command leaves it alone.\n";
  if (!was_listening && !core_was_listening && !core.was_listening && ok) {
    std::cout << "Nothing to stop: no proxy was listening on 127.0.0.1:" << port;
    if (core_port) std::cout << " and no core API on 127.0.0.1:" << *core_port;
    std::cout << ".\n";
  }
  std::cout.flush();
  if (!ok) exit_with(1);
  if (was_listening && !stopped_via_service && !start_at_login_declined())
    std::cout << "Tip: use `quillmere-scrivan install --yes-start-at-login` to run the proxy as a service that starts at login.\n";
  std::cout.flush();
}

void _cmd_logs(const ParsedArgs& args) {
  settings::proxy_config::load_config();  // a broken configuration is reported here as everywhere else
  const std::int64_t lines = std::max<std::int64_t>(args.integer("lines").value_or(50), 0);
  const std::string unit = service::_service_name(settings::selected_product());
  // The autostart entry runs the proxy as a systemd user service, whose
  // output goes to the journal.
  const fs::path unit_file = service::_unit_path(unit);
  std::error_code ec;
  const bool has_service = fs::exists(unit_file, ec);
  if (has_service && !tail_journal(unit, lines)) {
    std::cerr << "quillmere-scrivan logs: the service's journal could not be read (journalctl --user --unit "
              << unit << ".service)." << std::endl;
    exit_with(1);
  }
  // A running server recorded at its start where its output goes: its log
  // file when it was started in the background (by the setup, the tray or
  // `start --detached`), else the terminal or pipe it was started on. A
  // server that is not running is shown from its log file, if any.
  const std::vector<fs::path> logs = process::server_log_paths();
  const char* names[] = {"Core API", "Proxy"};
  const char* prose[] = {"The core API", "The proxy"};
  const settings::KeyedServer kinds[] = {settings::KeyedServer::core, settings::KeyedServer::proxy};
  const std::optional<int> ports[] = {
      settings::proxy_config::loopback_url_port(settings::proxy_config::configured_core_url()),
      static_cast<int>(settings::proxy_config::load_config().harness.listen_port)};
  bool shown = false;
  const auto show_file = [&](const char* name, const fs::path& file) {
    if (shown || has_service) std::cout << "\n";
    std::cout << name << " log (" << file.string() << "), last " << lines << " lines:\n";
    const std::string tail = tail_lines(file, lines);
    std::cout << (tail.empty() ? std::string("(empty)\n") : tail);
    shown = true;
  };
  for (std::size_t i = 0; i < logs.size(); ++i) {
    std::optional<settings::ServerOutput> output;
    if (ports[i] && *ports[i] > 0 && *ports[i] <= 65535)
      output = settings::running_server_output(kinds[i], static_cast<std::uint16_t>(*ports[i]));
    if (!output) {
      if (fs::is_regular_file(logs[i], ec)) show_file(names[i], logs[i]);
      continue;
    }
    const std::string& target = output->standard_output;
    if (!target.empty() && target.front() == '/' && fs::is_regular_file(target, ec)) {
      show_file(names[i], target);
      continue;
    }
    // The service's output is the journal shown above.
    if (has_service && i == 1) continue;
    if (shown || has_service) std::cout << "\n";
    std::cout << prose[i] << " (port " << *ports[i] << ", pid " << output->pid << ")";
    if (settings::is_terminal_target(target))
      std::cout << " runs in the foreground of the terminal " << target << ": its output is in that terminal";
    else
      std::cout << " runs with its output going to " << target
                << ", not to a file: it is shown by the program that started it";
    if (fs::is_regular_file(logs[i], ec))
      std::cout << ", not in " << logs[i].string() << " (the lines of an earlier run in the background)";
    std::cout << ".\n";
    shown = true;
  }
  if (shown || has_service) {
    std::cout.flush();
    return;
  }
  std::cout << "No proxy service is registered and no server was started in the background, so there is no log "
               "to show yet.\n"
               "A server started in the background (by the setup, the tray or with --detached) writes its output to\n"
            << logs[0].string() << " (the core) and " << logs[1].string()
            << " (the proxy); run `quillmere-scrivan start`\n"
               "and `quillmere-scrivan api` in a terminal to see it there.\n"
               "The tray writes its log to "
            << (programs::tray::_crash_log_path().parent_path() / "tray.log").string() << std::endl;
}

}  // namespace programs::cli
