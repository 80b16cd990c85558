#include "programs/process/process.hpp"

#include <arpa/inet.h>
#include <cxxabi.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <typeinfo>

#include "settings/paths.hpp"

extern char** environ;

namespace programs::process {

namespace {

bool connect_with_timeout(int fd, const sockaddr_in& addr, std::chrono::milliseconds timeout) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{fd, POLLOUT, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  int error = 0;
  socklen_t len = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return false;
  return error == 0;
}

}  // namespace

void exit_with(int status) { throw ExitStatus{status}; }

void spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const std::filesystem::path& working_directory, const std::optional<std::filesystem::path>& log) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  auto cleanup = [&] {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  };
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (log) {
    posix_spawn_file_actions_addopen(&actions, 1, log->c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawn_file_actions_addchdir_np(&actions, working_directory.c_str());

  std::string program_text = program.string();
  std::vector<std::string> words{program_text};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, program_text.c_str(), &actions, &attributes, argv.data(), environ);
  cleanup();
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + program_text);
}

std::optional<std::filesystem::path> server_log_path(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  if (args.front() == "api") return settings::all_config_candidates("core.log").front();
  if (args.front() == "start") return settings::all_config_candidates("proxy.log").front();
  return std::nullopt;
}

std::vector<std::filesystem::path> server_log_paths() {
  return {*server_log_path({"api"}), *server_log_path({"start"})};
}

void spawn_detached_server(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const std::filesystem::path& working_directory) {
  std::optional<std::filesystem::path> log = server_log_path(args);
  // Written where the configuration directory is created, not where a
  // legacy one was found.
  if (log) log = settings::config_write_path(log->filename().string());
  spawn_detached(program, args, working_directory, log);
}

bool _port_open(std::int64_t port, std::chrono::milliseconds timeout) {
  if (port < 0 || port > 65535) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool accepted = connect_with_timeout(fd, addr, timeout);
  ::close(fd);
  return accepted;
}

bool _loopback_port_open(int port) { return _port_open(port, std::chrono::milliseconds(200)); }

std::string error_type_name(const std::exception& error) {
  const char* mangled = typeid(error).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                   std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  if (auto colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
  return name;
}

}  // namespace programs::process
