/*
 * Finds the daemon binary beside the running tray and launches it detached, either as the servers
 * that are not answering or as the setup window. Both launchers locate the binary first, then
 * start it through the caller's spawner or a default one, and report failure by log, message and a
 * false result. Paths derive from the executable, with the working directory as the fallback.
 */
#include "programs/tray/servers.hpp"

#include <system_error>

#include "common/logging.hpp"
#include "programs/process/process.hpp"

namespace programs::tray {

namespace fs = std::filesystem;

namespace {

auto logger() { return common::named_logger("tessary_orvo.tray.app"); }

// Order is priority: the first name that exists as a file beside the tray is used.
constexpr const char* kCandidateNames[] = {"quillmere-scrivan", "quillmere-dialex", "quillmere-lattis",
                                           "quillmere-wardel",  "quillmere-orvo",   "tessary-orvo"};

fs::path running_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe;
}

}  // namespace

fs::path _executable_dir(const std::optional<fs::path>& executable) {
  const fs::path exe = executable ? *executable : running_executable();
  std::error_code ec;
  // Resolving links first gives the folder of the real file: an executable reached through a link
  // in another folder still finds its neighbours.
  fs::path resolved = exe.empty() ? fs::path() : fs::weakly_canonical(exe, ec);
  if (exe.empty() || ec) return fs::current_path(ec);
  return resolved.parent_path();
}

std::optional<fs::path> _locate_daemon_binary(const std::optional<fs::path>& executable) {
  const fs::path exe = executable ? *executable : running_executable();
  const fs::path dir = _executable_dir(executable);
  std::vector<fs::path> candidates;
  std::string stem = exe.filename().string();
  // A tray named "tessary-orvo-tray" tries "tessary-orvo" before the fixed names. The strict
  // length test keeps a bare "-tray" from producing an empty name.
  if (stem.size() > 5 && stem.compare(stem.size() - 5, 5, "-tray") == 0)
    candidates.push_back(dir / stem.substr(0, stem.size() - 5));
  for (const char* name : kCandidateNames) candidates.push_back(dir / name);
  for (const auto& candidate : candidates) {
    std::error_code ec;
    // With the error code, a missing or unreadable candidate is simply passed over instead of
    // throwing.
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}


// `notify` silences the messages but not the log. True means the launches went through or nothing
// needed starting, not that a server is answering yet.
bool _spawn_daemon(bool notify, const ServerSetup& setup, const std::function<void(const std::string&)>& show) {
  auto say = [&](const std::string& message) {
    if (notify && show) show(message);
  };
  const auto binary = _locate_daemon_binary(setup.executable);
  if (!binary) {
    logger()->warn("restart daemon: quillmere-scrivan binary not found next to {}",
                   _executable_dir(setup.executable).string());
    say("Could not find the Quillmere daemon binary next to the tray. Reinstall the app and try again.");
    return false;
  }
  std::vector<std::pair<std::string, std::vector<std::string>>> components;
  // A port that already accepts connections is left alone, and without a core port the API is not
  // started at all.
  if (setup.core_port && !process::_loopback_port_open(*setup.core_port))
    components.push_back({"API", {"api", "--port", std::to_string(*setup.core_port)}});
  if (!process::_loopback_port_open(setup.proxy_port))
    components.push_back({"model harness", {"start", "--port", std::to_string(setup.proxy_port), "--detached"}});
  if (components.empty()) return true;
  try {
    const Spawner& spawn = setup.spawn ? setup.spawn : Spawner(programs::process::spawn_detached_server);
    // The API goes first. If the second launch throws, the first process keeps running although
    // the result is false.
    for (const auto& [name, args] : components) {
      spawn(*binary, args, binary->parent_path());
      logger()->info("started Quillmere {} on loopback", name);
    }
    say("Restart requested. Quillmere should appear within a few seconds; the tray will pick it up automatically.");
    return true;
  } catch (const std::exception& error) {
    logger()->warn("restart daemon failed: {}", error.what());
    say(std::string("Could not start Quillmere: ") + error.what() + ".");
    return false;
  }
}

// Unlike the daemon launch, this one has no quiet mode: failures are shown whenever `show` is set,
// and success is just logged.
bool _spawn_setup(const ServerSetup& setup, const std::function<void(const std::string&)>& show) {
  const auto binary = _locate_daemon_binary(setup.executable);
  if (!binary) {
    logger()->warn("setup: quillmere-scrivan binary not found next to {}", _executable_dir(setup.executable).string());
    if (show) show("Could not find quillmere-scrivan next to the tray. Run `quillmere-scrivan init` in a terminal.");
    return false;
  }
  try {
    // The default differs from the servers' one: setup uses `spawn_detached`, wrapped so that it
    // fits the `Spawner` signature.
    const Spawner spawn = setup.spawn ? setup.spawn : Spawner([](const auto& program, const auto& args, const auto& dir) {
      programs::process::spawn_detached(program, args, dir);
    });
    spawn(*binary, {"init", "--window"}, binary->parent_path());
    logger()->info("started the setup for local AI");
    return true;
  } catch (const std::exception& error) {
    logger()->warn("setup start failed: {}", error.what());
    if (show) show(std::string("Could not start the setup: ") + error.what() + ". Run `quillmere-scrivan init` in a terminal.");
    return false;
  }
}

}  // namespace programs::tray
