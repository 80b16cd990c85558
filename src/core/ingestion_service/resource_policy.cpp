#include "core/ingestion_service/resource_policy.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "common/logging.hpp"

extern char** environ;

namespace core::ingestion_service {
namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto log = common::named_logger("quillmere.layer3.ingestion.resource_policy");
  return log;
}

/// The first line of a small sysfs file, trailing white space removed.
std::optional<std::string> read_attribute(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  return line;
}

/// The full path of `program` on PATH, or none.
std::optional<fs::path> find_on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string entries(path);
  std::size_t start = 0;
  while (start <= entries.size()) {
    std::size_t end = entries.find(':', start);
    if (end == std::string::npos) end = entries.size();
    std::string dir = entries.substr(start, end - start);
    if (!dir.empty()) {
      fs::path candidate = fs::path(dir) / program;
      std::error_code ec;
      if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

struct CommandOutput {
  int exit_status = -1;
  std::string stdout_text;
};

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
  posix_spawn_file_actions_t actions;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
  posix_spawnattr_t attributes;
};

/// Runs `program` with no arguments and no shell; its standard output is
/// captured. On time-out the child's process group is killed and the child
/// reaped before std::runtime_error("timed out ...") is thrown.
CommandOutput run_captured(const fs::path& program, double timeout_seconds) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  SpawnActions actions;
  posix_spawn_file_actions_addopen(&actions.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions.actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions.actions, 2, "/dev/null", O_WRONLY, 0);
  SpawnAttributes attributes;
  // A group of its own, so that a time-out also ends what the program started.
  posix_spawnattr_setflags(&attributes.attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes.attributes, 0);
  std::string path_text = program.string();
  std::vector<char*> argv{path_text.data(), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, path_text.c_str(), &actions.actions, &attributes.attributes, argv.data(),
                                    environ);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    throw std::system_error(spawned, std::generic_category(), "cannot run " + path_text);
  }
  CommandOutput out;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                             std::chrono::duration<double>(timeout_seconds));
  bool timed_out = false;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd pfd{pipe_fds[0], POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) continue;  // the deadline check above ends the loop
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of output
    if (out.stdout_text.size() < 65536) out.stdout_text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  if (timed_out) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  // The output has ended (or the child was killed): reap it, waiting at most
  // the rest of the time-out before the kill.
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, timed_out ? 0 : WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) break;
    if (done == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        timed_out = true;
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  if (timed_out) throw std::runtime_error("timed out after " + std::to_string(timeout_seconds) + " seconds");
  out.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

/// Python's int() on text already stripped: optional sign, ASCII digits, and
/// single underscores between digits.
std::optional<std::int64_t> parse_int(const std::string& text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size()) return std::nullopt;
  std::int64_t value = 0;
  bool last_digit = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_' && last_digit && i + 1 < text.size()) {
      last_digit = false;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    if (value > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    value = value * 10 + (c - '0');
    last_digit = true;
  }
  if (!last_digit) return std::nullopt;
  return negative ? -value : value;
}

std::string strip(const std::string& text) {
  const auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
  auto begin = std::find_if_not(text.begin(), text.end(), is_space);
  auto end = std::find_if_not(text.rbegin(), text.rend(), is_space).base();
  return begin < end ? std::string(begin, end) : std::string();
}

bool _unix_renice() {
  errno = 0;
  const int result = ::nice(10);
  if (result == -1 && errno != 0) {
    logger()->debug("renice failed: {}", std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

BatteryState detect_battery_state() { return detect_battery_state_at("/sys/class/power_supply"); }

BatteryState detect_battery_state_at(const fs::path& power_supply_dir) {
  try {
    std::error_code ec;
    fs::directory_iterator it(power_supply_dir, ec);
    if (ec) return undetectable_battery();
    bool readable = false;
    std::optional<fs::path> battery;
    std::optional<bool> mains_online;
    for (const auto& entry : it) {
      auto type = read_attribute(entry.path() / "type");
      if (!type) continue;
      readable = true;
      if (*type == "Battery" && !battery) {
        battery = entry.path();
      } else if (*type == "Mains") {
        auto online = read_attribute(entry.path() / "online");
        if (online) mains_online = mains_online.value_or(false) || *online == "1";
      }
    }
    if (!readable) return undetectable_battery();
    if (!battery) return no_battery();
    bool plugged = true;
    if (mains_online) {
      plugged = *mains_online;
    } else {
      plugged = read_attribute(*battery / "status").value_or("") != "Discharging";
    }
    BatteryState state{!plugged, std::nullopt, true};
    if (auto capacity = read_attribute(*battery / "capacity")) {
      if (auto value = parse_int(*capacity)) state.percent = static_cast<double>(*value);
    }
    return state;
  } catch (const std::exception& e) {
    logger()->debug("battery probe failed: {}", e.what());
    return undetectable_battery();
  }
}

std::optional<double> _linux_idle_seconds(double timeout_seconds) {
  std::optional<fs::path> program;
  try {
    program = find_on_path("xprintidle");
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!program) return std::nullopt;
  CommandOutput out;
  try {
    out = run_captured(*program, timeout_seconds);
  } catch (const std::exception& e) {
    logger()->debug("xprintidle failed: {}", e.what());
    return std::nullopt;
  }
  if (out.exit_status != 0) return std::nullopt;
  auto millis = parse_int(strip(out.stdout_text));
  if (!millis) return std::nullopt;
  return static_cast<double>(*millis) / 1000.0;
}

std::optional<double> detect_idle_seconds() { return _linux_idle_seconds(); }

std::optional<std::int64_t> current_rss_bytes() {
  try {
    std::ifstream in("/proc/self/statm");
    std::int64_t size = 0;
    std::int64_t resident = 0;
    if (!(in >> size >> resident)) return std::nullopt;
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page <= 0) return std::nullopt;
    return resident * page;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool apply_cpu_priority(const std::string& level) {
  if (level != "below_normal" && level != "normal") throw std::invalid_argument("unknown priority level: " + level);
  if (level == "normal") return true;
  return _unix_renice();
}

std::int64_t derived_concurrent_embeddings(unsigned cpu) {
  const std::int64_t cpus = cpu == 0 ? 1 : cpu;
  std::int64_t half = cpus / 2;
  if (half == 0) half = 1;
  return std::max<std::int64_t>(1, std::min(DEFAULT_CONCURRENT_EMBEDDINGS_CAP, half));
}

std::int64_t ResourcePolicy::effective_concurrent_embeddings() const {
  if (concurrent_embeddings && *concurrent_embeddings > 0) return *concurrent_embeddings;
  return derived_concurrent_embeddings(std::thread::hardware_concurrency());
}

std::pair<bool, std::string> ResourcePolicy::should_pause_embedding() const {
  if (max_ram_bytes > 0) {
    if (auto rss = memory_probe(); rss && *rss > max_ram_bytes) {
      return {true, "max-ram:" + std::to_string(*rss / 1048576) + "MB>" + std::to_string(max_ram_bytes / 1048576) +
                        "MB"};
    }
  }
  if (pause_on_battery && battery_detector().on_battery_power) return {true, "on-battery"};
  if (pause_on_typing) {
    if (auto idle = typing_idle_detector(); idle && *idle < typing_idle_seconds) {
      char text[64];
      std::snprintf(text, sizeof text, "%.1f", *idle);
      return {true, std::string("recent-input:") + text + "s"};
    }
  }
  return {false, ""};
}

nlohmann::ordered_json ResourcePolicy::to_dict() const {
  nlohmann::ordered_json out;
  out["cpu_priority"] = cpu_priority;
  out["concurrent_embeddings"] = effective_concurrent_embeddings();
  out["pause_on_battery"] = pause_on_battery;
  out["pause_on_typing"] = pause_on_typing;
  out["typing_idle_seconds"] = typing_idle_seconds;
  out["max_ram_bytes"] = max_ram_bytes;
  return out;
}

}  // namespace core::ingestion_service
