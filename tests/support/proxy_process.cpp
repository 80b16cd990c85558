/*
 * Starts the real proxy in a temporary home, waits until it serves, and reads its state from /proc
 * and its files. The constructor writes the configuration and consent first, then tries ports
 * until a child has shown that it holds its own. From then on process_ owns the child, and stop()
 * or the destructor ends it. The free functions on /proc report a vanished process as an empty or
 * -1 result, so callers need no separate check that it is alive.
 */
#include "support/proxy_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/other_user.hpp"
#include "support/scoped_env.hpp"
#include "engine/consent.hpp"

namespace testsupport {

namespace {

// Quotes and backslashes get a backslash in front, so a"b is written as "a\"b".
std::string toml_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string proc_file(int pid, const std::string& name) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal that interrupts the read is no end of file, so the read is repeated.
    if (n < 0 && errno == EINTR) continue;
    // A failed read drops what was already read, so callers see an empty result and not half a
    // file.
    if (n < 0) text.clear();
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::vector<std::string> proc_stat_fields(int pid) {
  const std::string text = proc_file(pid, "stat");
  // The command name (field 2) may hold blanks: fields are counted after it.
  auto close = text.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  // Skips the bracket and the blank after it: "42 (my prog) S 1" yields "S" and "1". Searching for
  // the last bracket also copes with a name that contains one.
  std::istringstream rest(text.substr(close + 2));
  std::string f;
  while (rest >> f) fields.push_back(f);
  return fields;
}

std::vector<std::pair<int, std::string>> processes_with(const std::string& needle) {
  std::vector<std::pair<int, std::string>> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only the all-digit entries of /proc are processes; this also keeps std::stoi from throwing
    // on the other names.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    std::string cmdline = proc_file(pid, "cmdline");
    for (char& c : cmdline)
      if (c == '\0') c = ' ';
    if (cmdline.find(needle) == std::string::npos) continue;
    const std::vector<std::string> stat = proc_stat_fields(pid);
    // The process may have ended since its command line was read, which leaves no fields here.
    if (stat.empty() || stat[0] == "Z") continue;
    found.emplace_back(pid, std::move(cmdline));
  }
  return found;
}

std::string harness_toml(const std::string& core_url,
                         const std::vector<std::pair<std::string, std::string>>& providers, const std::string& extra) {
  std::string out = "[tessary]\ncore_url = " + toml_string(core_url) + "\napi_key = \"test-core-key\"\n";
  // The name goes into the table header unquoted, so it must be valid there as it stands. Because
  // `extra` follows the last provider, keys at its start belong to that provider's table unless it
  // opens a table itself.
  for (const auto& [name, url] : providers) out += "\n[provider." + name + "]\nupstream_url = " + toml_string(url) + "\n";
  return out + extra;
}

void record_consent_in(const std::filesystem::path& home) {
  // The record is written once by the product's own code in a home of its
  // own, then copied: tests start servers from several threads at once, and
  // HOME changed for one of them would send another's record elsewhere.
  struct Record {
    std::filesystem::path relative;
    std::string bytes;
  };
  // Initialisation of a local static runs once, and other threads wait for it here. If it throws,
  // the next call tries again.
  static const Record record = [] {
    TempDir first;
    // Declared after `first`, so HOME is restored before that directory object is destroyed. The
    // bytes are read into the record while both still exist.
    ScopedEnv env;
    env.set("HOME", first.path().string());
    const auto written = engine::record_required_consent(true);
    std::ifstream in(written, std::ios::binary);
    return Record{std::filesystem::relative(written, first.path()),
                  std::string(std::istreambuf_iterator<char>(in), {})};
  }();
  const auto target = home / record.relative;
  std::filesystem::create_directories(target.parent_path());
  std::filesystem::permissions(target.parent_path(), std::filesystem::perms::owner_all);
  // The temporary stream closes at the end of this statement, so the file is complete before its
  // permissions are set.
  std::ofstream(target, std::ios::binary | std::ios::trunc) << record.bytes;
  std::filesystem::permissions(target, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  if (!std::filesystem::exists(target)) throw std::runtime_error("cannot record consent in " + home.string());
}

ProxyProcess::ProxyProcess(const std::string& toml, const std::vector<std::string>& extra_env, bool as_other_user,
                           const std::vector<std::string>& command_prefix, std::uint16_t port) {
  const auto config_dir = home_.path() / ".quillmere-orvo";
  std::filesystem::create_directories(config_dir);
  std::ofstream(config_dir / "harness.toml") << toml;
  record_consent_in(home_.path());
  std::vector<std::string> env{"HOME=" + home_.path().string(), "PYTEST_CURRENT_TEST=",
                               "TY_HARNESS_SKIP_USER_CONFIG=", "QUILLMERE_STARTUP_TRACE_SECONDS=",
                               "QUILLMERE_PRODUCT=", "DBUS_SESSION_BUS_ADDRESS=disabled:"};
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<std::string> command;
  if (as_other_user) {
    // Done after the configuration and consent are written, because this process creates those
    // files itself.
    give_to_other_user(home_.path());
    command = as_other_user_prefix();
  }
  // The order matters: the words that switch user come first, then the caller's prefix, then the
  // executable with its arguments.
  command.insert(command.end(), command_prefix.begin(), command_prefix.end());
  // A port that was free when chosen can be taken before the child binds it, so up to three are
  // tried. A port given by the caller gets one attempt.
  for (int attempt = 0; attempt < (port ? 1 : 3) && !process_; ++attempt) {
    port_ = port ? port : free_loopback_port();
    std::vector<std::string> argv = command;
    for (std::string word : {binary_path().string(), std::string("start"), std::string("--port"),
                             std::to_string(port_), std::string("--detached")})
      argv.push_back(word);
    auto child = std::make_unique<ChildProcess>(argv, env, home_.path() / "proxy.log");
    // An open port alone may be another test's server that took the port
    // first, while this child fails to bind it and ends: the port is this
    // child's once the page key it writes after binding is in its home.
    const auto key_file = page_key_path();
    bool ended = false;
    // 500 rounds with 20 ms pauses give each attempt about 10 s.
    for (int i = 0; i < 500 && !process_; ++i) {
      // A status of 0 or more means the child has ended, so the next attempt starts without
      // waiting out the rest of the time.
      if (child->wait(std::chrono::milliseconds(0)) >= 0) {
        ended = true;
        break;
      }
      if (port_open(port_) && std::filesystem::exists(key_file)) process_ = std::move(child);
      else std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A home where the key cannot be written: the child said so after
    // binding, and its port is open.
    if (!process_ && !ended && child->wait(std::chrono::milliseconds(0)) < 0 && port_open(port_) &&
        log().find("the page key was not written") != std::string::npos)
      process_ = std::move(child);
  }
  if (!process_) throw std::runtime_error("the proxy did not start; log:\n" + log());
}

ProxyProcess::~ProxyProcess() {
  // Nothing is left to do when the test has already called stop(), which empties process_.
  if (process_) stop();
}

std::string ProxyProcess::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// The name contains port_, so the path is only right once port_ is set, and it changes with each
// attempt.
std::filesystem::path ProxyProcess::page_key_path() const {
  return home_.path() / ".quillmere-orvo" / "page-keys" / ("proxy-" + std::to_string(port_));
}

std::string ProxyProcess::page_key() const {
  // Written before the start returned, unless the home could not take it
  // (then it stays empty after the wait).
  const auto path = page_key_path();
  std::string key;
  // Polls for up to about 5 s and returns as soon as the first line is not empty.
  for (int i = 0; i < 500 && key.empty(); ++i) {
    std::ifstream in(path);
    std::getline(in, key);
    if (key.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return key;
}

std::string ProxyProcess::log() const {
  std::ifstream in(home_.path() / "proxy.log", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Like pid() and the /proc readings below, this needs a running proxy: after stop() there is no
// process_ to ask.
std::string ProxyProcess::output(std::chrono::milliseconds wait) { return process_->read_rest(wait); }

// The colon is part of the match, so a field whose name merely starts the same is not taken. From
// "VmRSS:   5120 kB" std::stol skips the blanks and stops before the unit, giving 5120.
long proc_status_kib(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

long ProxyProcess::rss_kib() const { return proc_status_kib(process_->pid(), "VmRSS"); }
long ProxyProcess::peak_rss_kib() const { return proc_status_kib(process_->pid(), "VmHWM"); }

long ProxyProcess::cpu_ticks() const {
  auto fields = proc_stat_fields(process_->pid());
  // utime and stime are fields 14 and 15: the 12th and 13th after the name.
  if (fields.size() < 13) return -1;
  // The list starts at field 3, the state, so field 14 is at index 11 and field 15 at index 12.
  return std::stol(fields[11]) + std::stol(fields[12]);
}

// Returns -1 when there is no process, so a second call is harmless. The status is taken before
// the reset destroys the child object.
int ProxyProcess::stop(std::chrono::milliseconds timeout) {
  if (!process_) return -1;
  process_->signal(SIGTERM);
  int status = process_->wait(timeout);
  process_.reset();
  return status;
}

}  // namespace testsupport
