/*
 * Finds the processes behind a port by joining two views of the proc file system: the socket
 * tables turn the port into inode numbers, and the descriptor links of each process turn those
 * inodes into process ids. Results are sets, so a process listening on both IPv4 and IPv6 appears
 * once. Nothing is cached; each lookup reads the tables again, and an id is only as current as
 * that reading.
 */
#include "programs/cli/servers/ports.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace programs::cli {

namespace {

std::vector<std::string> fields_of(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string field; in >> field;) out.push_back(std::move(field));
  return out;
}

// The port is the hexadecimal part after the last colon: "0100007F:1F90" gives 1F90, which is
// 8080. Text without a colon is read whole.
std::optional<std::int64_t> parse_hex_port(const std::string& local_address) {
  auto colon = local_address.rfind(':');
  std::string hex = colon == std::string::npos ? local_address : local_address.substr(colon + 1);
  // Eight hexadecimal digits at most keep the value far inside 64 bits, so the loop cannot
  // overflow.
  if (hex.empty() || hex.size() > 8) return std::nullopt;
  std::int64_t value = 0;
  for (char c : hex) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return std::nullopt;
    value = value * 16 + digit;
  }
  return value;
}

bool all_digits(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::string> read_link(const fs::path& link) {
  std::error_code ec;
  fs::path target = fs::read_symlink(link, ec);
  if (ec) return std::nullopt;
  return target.string();
}

}  // namespace

bool _wait_for_port_closed(std::int64_t port, std::chrono::milliseconds timeout) {
  // The steady clock keeps the wait the same length when the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (!_port_open(port)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

namespace {

// The inodes of the sockets listening on `port` in the tables under
// `proc_root`.
std::set<std::string> listening_inodes(std::int64_t port, const fs::path& proc_root) {
  std::set<std::string> socket_inodes;
  for (const char* table : {"net/tcp", "net/tcp6"}) {
    std::ifstream in(proc_root / table);
    // A table that cannot be opened is passed over, so a system without IPv6 still gets its IPv4
    // listeners.
    if (!in) continue;
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      auto fields = fields_of(line);
      // Column 1 is the local address, 3 the state and 9 the inode. The size test has to come
      // first, since it makes all three indexes valid.
      if (fields.size() < 10 || fields[3] != "0A") continue;  // 0A: LISTEN
      auto parsed = parse_hex_port(fields[1]);
      if (parsed && *parsed == port) socket_inodes.insert(fields[9]);
    }
  }
  return socket_inodes;
}

// Whether the process whose proc directory is `process` holds one of
// `socket_inodes`; false when its descriptors cannot be read (gone, or
// another user's process).
bool holds_socket(const fs::path& process, const std::set<std::string>& socket_inodes) {
  std::error_code ec;
  fs::directory_iterator fds(process / "fd", ec);
  if (ec) return false;
  for (const auto& fd : fds) {
    auto target = read_link(fd.path());
    static constexpr std::string_view kPrefix = "socket:[";
    // For "socket:[12345]" the prefix is 8 characters and the closing bracket 1, leaving "12345".
    // The length test guarantees a character after the prefix, so the subtraction below cannot
    // wrap around.
    if (!target || target->size() <= kPrefix.size() || target->rfind(kPrefix, 0) != 0) continue;
    if (socket_inodes.count(target->substr(kPrefix.size(), target->size() - kPrefix.size() - 1))) return true;
  }
  return false;
}

}  // namespace

std::set<int> _linux_listener_pids(std::int64_t port, const fs::path& proc_root, const std::set<int>* among) {
  std::set<int> pids;
  const std::set<std::string> socket_inodes = listening_inodes(port, proc_root);
  // Without a listening socket there is nothing to match, which saves walking the processes.
  if (socket_inodes.empty()) return pids;
  if (among) {
    for (int pid : *among)
      if (pid > 0 && holds_socket(proc_root / std::to_string(pid), socket_inodes)) pids.insert(pid);
    return pids;
  }
  std::error_code ec;
  fs::directory_iterator processes(proc_root, ec);
  if (ec) return pids;
  for (const auto& entry : processes) {
    const std::string name = entry.path().filename().string();
    // Only names made of digits are process folders. Nine digits at most, up to 999999999, fit an
    // int, so stoi cannot overflow.
    if (!all_digits(name) || name.size() > 9) continue;
    if (holds_socket(entry.path(), socket_inodes)) pids.insert(std::stoi(name));
  }
  return pids;
}

std::set<int> _listener_pids(std::int64_t port) { return _linux_listener_pids(port); }

std::set<int> _listener_pids_among(std::int64_t port, const std::set<int>& pids) {
  return _linux_listener_pids(port, "/proc", &pids);
}

void _signal_listener_pids(const std::set<int>& pids, bool force) {
  for (int pid : pids) {
    if (pid <= 0) continue;  // never a process group
    ::kill(pid, force ? SIGKILL : SIGTERM);
  }
}

std::optional<fs::path> process_executable(int pid, const fs::path& proc_root) {
  auto target = read_link(proc_root / std::to_string(pid) / "exe");
  if (!target) return std::nullopt;
  static constexpr std::string_view kDeleted = " (deleted)";
  // Linux adds this mark to the link once the file is unlinked: "/usr/bin/x (deleted)" becomes
  // "/usr/bin/x", so a running copy can still be compared by path and name after an upgrade.
  if (target->size() > kDeleted.size() && target->ends_with(kDeleted))
    target->resize(target->size() - kDeleted.size());
  return fs::path(*target);
}

std::optional<fs::path> current_executable() { return process_executable(::getpid()); }

bool same_program(const fs::path& candidate, const fs::path& self) {
  // Two empty paths would compare equal, so an unknown executable is ruled out first.
  if (candidate.empty() || self.empty()) return false;
  return candidate == self || candidate.filename() == self.filename();
}

}  // namespace programs::cli
