/*
 * Installs, controls and queries a per-user systemd service by running `systemctl --user` as a
 * child process. The product fixes the service name and the name fixes the unit file's path;
 * select sets all three together, so later commands and file operations address the same unit.
 * Install writes the unit text before it reloads and enables, and undoes its work on failure;
 * uninstall disables the unit before it removes the file. Each command goes through _run, whose
 * `check` argument decides whether a non-zero status throws or is left to the caller.
 */
#include "programs/service/systemd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "common/pytext.hpp"
#include "programs/process/process.hpp"
#include "settings/file_io.hpp"
#include "settings/paths.hpp"
#include "engine/profile_text.hpp"

extern char** environ;

namespace programs::service {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kServiceName = "tessary-harness";
constexpr std::array<std::string_view, 4> kPackagedProducts = {"scrivan", "dialex", "lattis", "wardel"};

// An absent product and an unknown name both give false, which selects the shared service name and
// leaves the environment line out of the unit.
bool packaged(const std::optional<std::string>& product) {
  if (!product) return false;
  for (const auto p : kPackagedProducts)
    if (*product == p) return true;
  return false;
}

// One systemd command-line word for the launcher.
std::string exec_word(const std::string& launcher) {
  if (launcher.find_first_of(" \t\n\"'\\%$") == std::string::npos) return launcher;
  // Quotes alone are not enough: systemd expands "%" and "$" inside them too, so these are
  // doubled, while a quote or backslash gets a backslash. For example /opt/my app/50% becomes
  // "/opt/my app/50%%".
  std::string out = "\"";
  for (const char c : launcher) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '%':
        out += "%%";
        break;
      case '$':
        out += "$$";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

// Joins the arguments with single blanks and no quoting, so the text is for reading and not for
// running again. Stripped error output is added only when there is some.
std::string describe(const CommandResult& r) {
  std::string cmd;
  for (const auto& a : r.args) cmd += (cmd.empty() ? "" : " ") + a;
  std::string text = "Command '" + cmd + "' returned non-zero exit status " + std::to_string(r.returncode) + ".";
  const std::string_view err = common::strip(r.stderr_text);
  if (!err.empty()) text += " " + std::string(err);
  return text;
}

}  // namespace

// The base class is initialised before the member, so the message is built from `result` before
// its contents are moved into result_.
CommandFailed::CommandFailed(CommandResult result) : std::runtime_error(describe(result)), result_(std::move(result)) {}

std::string _service_name(const std::optional<std::string>& product) {
  return packaged(product) ? "quillmere-" + *product : std::string(kServiceName);
}

fs::path _unit_path(const std::string& service_name) {
  return settings::paths_detail::home_dir() / ".config" / "systemd" / "user" / (service_name + ".service");
}

std::string build_unit(const std::string& executable, std::int64_t port, const std::optional<std::string>& product) {
  std::string display = "Quillmere Harness";
  std::string environment;
  if (packaged(product)) {
    std::string title = *product;
    // Only the displayed name is recased: "scrivan" gives "Quillmere Scrivan Harness", while the
    // environment line keeps the product as passed. The casts matter because toupper and tolower
    // are undefined for negative char values.
    for (std::size_t i = 0; i < title.size(); ++i)
      title[i] = static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(title[i]))
                                          : std::tolower(static_cast<unsigned char>(title[i])));
    display = "Quillmere " + title + " Harness";
    environment = "Environment=QUILLMERE_PRODUCT=" + *product + "\n";
  }
  // Restart=on-failure leaves a clean exit alone and restarts a failed service after 5 seconds.
  // WantedBy names the target that `systemctl enable` links the unit to; without it, enabling
  // would not start the service at login.
  return "[Unit]\nDescription=" + display + "\nAfter=network.target\n\n[Service]\nType=simple\n" + environment +
         "ExecStart=" + exec_word(executable) + " start --port " + std::to_string(port) +
         "\nRestart=on-failure\nRestartSec=5\nStandardOutput=journal\nStandardError=journal\n\n[Install]\n"
         "WantedBy=default.target\n";
}

CommandResult _run(const std::vector<std::string>& cmd, bool check) {
  CommandResult result;
  result.args = cmd;
  if (cmd.empty()) throw std::invalid_argument("empty command");
  int out[2];
  int err[2];
  // Close-on-exec keeps these descriptors out of other programs started meanwhile, where a stray
  // write end would delay end of file. The copies dup2 makes as 1 and 2 do not carry the flag, so
  // the child keeps its output streams.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    throw std::system_error(errno, std::generic_category(), "pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A command that tries to read input meets end of file at once instead of waiting on the
  // caller's terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // The argument array needs writable, null-terminated strings. It points into this copy, so
  // `words` must stay alive and unchanged until the spawn call returns.
  std::vector<std::string> words = cmd;
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  // The parent's write ends are closed right after this. If they stayed open, the reads below
  // would never see end of file and the loop would not finish.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    // posix_spawnp returns its error number instead of setting errno. Only ENOENT becomes a result
    // with status 127; other spawn errors throw even when `check` is false.
    if (rc != ENOENT) throw std::system_error(rc, std::generic_category(), "cannot run " + cmd[0]);
    result.returncode = 127;
    result.stderr_text = "[Errno 2] No such file or directory: " + common::py_repr(cmd[0]);
    if (check) throw CommandFailed(result);
    return result;
  }
  // Both pipes are drained together. Reading one to its end first could hang, because the child
  // blocks once the other pipe is full.
  std::array<pollfd, 2> fds{pollfd{out[0], POLLIN, 0}, pollfd{err[0], POLLIN, 0}};
  int open_streams = 2;
  while (open_streams > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // A descriptor of -1 marks a finished stream, which poll ignores. Testing for any event, not
      // just POLLIN, also catches a hang-up, after which read gives the remaining bytes and then
      // 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_streams;
        continue;
      }
      (i == 0 ? result.stdout_text : result.stderr_text).append(buffer, static_cast<std::size_t>(n));
    }
  }
  // Finds something to close only when poll failed for a reason other than an interruption; the
  // captured output may then be incomplete.
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal gets the negated signal number, for example -9 for SIGKILL, so it
  // also counts as a failure under `check`.
  result.returncode = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  if (check && result.returncode != 0) throw CommandFailed(result);
  return result;
}

SystemdServiceManager::SystemdServiceManager(const std::optional<std::string>& product) { select(product); }

// The order matters: the name is derived from product_ and the path from service_name_.
void SystemdServiceManager::select(const std::optional<std::string>& product) {
  product_ = product;
  service_name_ = _service_name(product_);
  unit_path_ = _unit_path(service_name_);
}

void SystemdServiceManager::install(const std::string& executable, std::int64_t port,
                                    const std::optional<std::string>& product) {
  // No product keeps the current selection. A different one retargets this object, so later start,
  // stop, query and uninstall calls address that unit as well.
  if (product && product != product_) select(product);
  // Without a user service manager a unit would never run: say so before
  // anything is written.
  const CommandResult probe = _run({"systemctl", "--user", "show-environment"}, false);
  if (probe.returncode != 0) {
    std::string why = probe.returncode == 127 ? "systemctl is not installed"
                                              : "`systemctl --user` cannot reach the user service manager";
    const std::string_view err = common::strip(probe.stderr_text);
    // Only the first line of the error output is quoted. With status 127 it is left out, since the
    // reason already says that systemctl is missing.
    if (probe.returncode != 127 && !err.empty()) why += " (" + std::string(err.substr(0, err.find('\n'))) + ")";
    throw ServiceNotSupported("start at login is not available on this system: " + why);
  }
  std::error_code ec;
  // Finds the topmost folder that will have to be created, so this must run before
  // create_directories. If ~/.config exists but ~/.config/systemd does not, the result is
  // ~/.config/systemd, and its parent ~/.config is the limit handed to the clean-up.
  fs::path first_made = unit_path_.parent_path();
  while (first_made.has_parent_path() && !fs::exists(first_made.parent_path(), ec)) first_made = first_made.parent_path();
  const bool folder_existed = fs::exists(unit_path_.parent_path(), ec);
  std::optional<std::string> earlier;
  if (fs::exists(unit_path_, ec)) earlier = settings::read_file_bytes(unit_path_);
  fs::create_directories(unit_path_.parent_path());
  try {
    settings::write_file_atomically(unit_path_, build_unit(executable, port, product_));
    fs::permissions(unit_path_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                    fs::perms::others_read);
    // The reload makes systemd read the new text before the unit is enabled and started. Both
    // commands are checked, so a failure of either leads to the restoring branch below.
    _run({"systemctl", "--user", "daemon-reload"}, true);
    _run({"systemctl", "--user", "enable", "--now", service_name_}, true);
  } catch (...) {
    // A failed install leaves what was there before: the earlier unit, or
    // no unit and none of the folders made for it.
    try {
      if (earlier) {
        settings::write_file_atomically(unit_path_, *earlier);
      } else {
        fs::remove(unit_path_, ec);
        if (!folder_existed) engine::remove_empty_folders(unit_path_.parent_path(), first_made.parent_path());
      }
      // Makes systemd drop the failed text as well. It is unchecked, and the handler below
      // swallows standard exceptions, so trouble while restoring does not hide the first failure.
      _run({"systemctl", "--user", "daemon-reload"}, false);
    } catch (const std::exception&) {
    }
    // The inner handler has ended by now, so this rethrows the failure of the install itself.
    throw;
  }
}

void SystemdServiceManager::uninstall() {
  // Disabling comes first, while the unit file still exists for systemctl to act on. A non-zero
  // status is ignored, so removing a service that was not installed does not fail here.
  _run({"systemctl", "--user", "disable", "--now", service_name_}, false);
  if (fs::exists(unit_path_)) fs::remove(unit_path_);
  _run({"systemctl", "--user", "daemon-reload"}, false);
}

// A failed start throws CommandFailed, whereas stop below ignores a non-zero status.
void SystemdServiceManager::start() { _run({"systemctl", "--user", "start", service_name_}, true); }

void SystemdServiceManager::stop() { _run({"systemctl", "--user", "stop", service_name_}, false); }

ServiceState SystemdServiceManager::query(std::int64_t port) {
  const CommandResult is_active = _run({"systemctl", "--user", "is-active", service_name_}, false);
  const CommandResult is_enabled = _run({"systemctl", "--user", "is-enabled", service_name_}, false);
  std::error_code ec;
  // Either sign is enough: a unit file that is present but not enabled still counts as installed.
  const bool installed = is_enabled.returncode == 0 || fs::exists(unit_path_, ec);
  const bool running = process::_port_open(port, std::chrono::milliseconds(1000));
  ServiceState state;
  state.port = port;
  state.platform_label = "systemd user service";
  // This wins over the port test: with no service installed, an open port does not give "running".
  if (!installed) {
    state.status = ServiceStatus::not_installed;
    return state;
  }
  // The status follows the port, not systemd's view; the output of is-active, such as "inactive",
  // only fills the detail.
  state.status = running ? ServiceStatus::running : ServiceStatus::stopped;
  state.detail = std::string(common::strip(is_active.stdout_text));
  return state;
}

}  // namespace programs::service
