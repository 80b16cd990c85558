/*
 * Lets a server note where its standard output and error point, and lets another process find that
 * note while the server still runs. The writer stores its pid together with its kernel start time;
 * the reader looks the pid up again in /proc and accepts the record only if both agree. Both sides
 * derive the file name from server and port through record_path, so one record exists per pair and
 * a restart overwrites it.
 */
#include "settings/server_output.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "settings/file_io.hpp"
#include "settings/paths.hpp"

namespace settings {

namespace fs = std::filesystem;

namespace {

fs::path record_path(KeyedServer server, std::uint16_t port) {
  const char* kind = server == KeyedServer::core ? "core-" : "proxy-";
  return paths_detail::new_config_dir() / "server-output" / (kind + std::to_string(port));
}

// Field 22 of /proc/PID/stat: when the process started, in clock ticks
// since boot; empty when the process does not exist.
std::string start_time(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const auto close = stat.rfind(')');  // the command name may hold blanks
  if (close == std::string::npos) return {};
  // Skips the `)` and the blank after it, so the first word read is field 3, which is why the
  // count starts there.
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i)
    if (i == 22) return field;
  return {};
}

std::string fd_target(int fd) {
  std::error_code ec;
  const fs::path target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return ec ? std::string("closed") : target.string();
}

}  // namespace

// Must run inside the server process, after any redirection of its output, because it describes
// the caller's own pid and its descriptors 1 and 2.
void record_server_output(KeyedServer server, std::uint16_t port) {
  const long pid = static_cast<long>(::getpid());
  nlohmann::json record = {{"pid", pid},
                           {"start_time", start_time(pid)},
                           {"stdout", fd_target(1)},
                           {"stderr", fd_target(2)}};
  const fs::path path = record_path(server, port);
  create_private_directories(path.parent_path());
  write_file_atomically(path, record.dump() + "\n");
}

std::optional<ServerOutput> running_server_output(KeyedServer server, std::uint16_t port) {
  try {
    const nlohmann::json record = nlohmann::json::parse(read_file_bytes(record_path(server, port), 8192));
    ServerOutput out;
    out.pid = record.at("pid").get<long>();
    const std::string started = record.at("start_time").get<std::string>();
    // An empty stored time is refused first: start_time also gives an empty text for a dead pid,
    // and the two would otherwise match.
    if (out.pid <= 0 || started.empty() || start_time(out.pid) != started) return std::nullopt;
    out.standard_output = record.at("stdout").get<std::string>();
    out.standard_error = record.at("stderr").get<std::string>();
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The prefixes cover `/dev/pts/3` and `/dev/tty1`; a log file path, `pipe:[1234]` or `closed`
// gives false.
bool is_terminal_target(const std::string& target) {
  return target.starts_with("/dev/pts/") || target.starts_with("/dev/tty") || target == "/dev/console";
}

}  // namespace settings
