/*
 * Starts the tray process: it prepares the working directory, the standard streams and the log,
 * passes the consent and single-instance gates, then hands control to the application until it
 * ends. The order in `main` matters, since descriptors must be repaired before files are opened
 * and logging must be routed before the gates report. The log and the crash log share one folder,
 * chosen by `_crash_log_path`. A failure inside the guarded part is logged, appended to the crash
 * log and turned into exit status 1.
 */
#include "programs/tray/entry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include <spdlog/details/file_helper.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "common/logging.hpp"
#include "common/pytext.hpp"
#include "programs/process/process.hpp"
#include "engine/consent.hpp"
#include "engine/local_ai.hpp"
#include "settings/paths.hpp"
#include "programs/tray/single_instance.hpp"

namespace programs::tray {

namespace fs = std::filesystem;

namespace {

// The server-starting code logs under the first of these names, so its records reach the same
// sink.
constexpr const char* kTrayLoggers[] = {"tessary_orvo.tray.app", "tessary_orvo.tray.daemon_client",
                                        "tessary_orvo.tray.state", "tessary_orvo.desktop"};
constexpr const char* kPattern = "%Y-%m-%d %H:%M:%S,%e %n %* %v";

auto logger() { return common::named_logger("tessary_orvo.tray.app"); }

// Level names as the log shows them: INFO, WARNING, ERROR.
class LevelName final : public spdlog::custom_flag_formatter {
 public:
  // Trace is shown as DEBUG, and a level without a case of its own keeps the initial INFO.
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name = "INFO";
    switch (msg.level) {
      case spdlog::level::trace:
      case spdlog::level::debug: name = "DEBUG"; break;
      case spdlog::level::warn: name = "WARNING"; break;
      case spdlog::level::err: name = "ERROR"; break;
      case spdlog::level::critical: name = "CRITICAL"; break;
      default: break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  // spdlog copies a formatter together with its custom flags, so each flag has to be able to
  // reproduce itself.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelName>(); }
};

std::unique_ptr<spdlog::formatter> tray_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  // The flag is registered before the pattern is set because `set_pattern` compiles the pattern at
  // once and must already know what `%*` means.
  formatter->add_flag<LevelName>('*').set_pattern(kPattern);
  return formatter;
}

// An append-only file opened at the first record, so a run that logs
// nothing leaves no file.
class LazyFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit LazyFileSink(fs::path path) : path_(std::move(path)) {}

 protected:
  // `base_sink` calls this with its mutex held, so two threads cannot both perform the first open.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (!file_.is_open()) {
      file_.open(path_, std::ios::app | std::ios::binary);
      // The record is dropped when the file cannot be opened; the stream stays closed, so the next
      // record tries again.
      if (!file_) return;
    }
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    file_.write(formatted.data(), static_cast<std::streamsize>(formatted.size()));
    file_.flush();
  }
  void flush_() override {
    if (file_.is_open()) file_.flush();
  }

 private:
  fs::path path_;
  std::ofstream file_;
};

// Replaces the loggers' sinks with one shared sink. With the level at info, the debug records that
// `DaemonClient` writes for failed polls stay out of the log.
void route_tray_loggers(const spdlog::sink_ptr& sink) {
  sink->set_formatter(tray_formatter());
  for (const char* name : kTrayLoggers) {
    auto log = common::named_logger(name);
    log->sinks().clear();
    log->sinks().push_back(sink);
    log->set_level(spdlog::level::info);
    log->flush_on(spdlog::level::info);
  }
}

std::string local_time(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, format, &tm);
  return buffer;
}

// Control characters become hex escapes so that an argument cannot break the entry into extra
// lines: it's followed by a newline is written as 'it\'s\x0a'.
std::string quoted_argv(const std::vector<std::string>& argv) {
  std::string out = "[";
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i) out += ", ";
    out += '\'';
    for (char c : argv[i]) {
      if (c == '\\' || c == '\'') out += '\\';
      if (static_cast<unsigned char>(c) < 0x20) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
        out += hex;
        continue;
      }
      out += c;
    }
    out += '\'';
  }
  return out + "]";
}

// Arguments in this file end with a NUL each, so an empty argument survives as an empty string. An
// unreadable file gives an empty list.
std::vector<std::string> process_argv() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> argv;
  std::string current;
  for (char c : all) {
    if (c == '\0') {
      argv.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) argv.push_back(current);
  return argv;
}

// Where the failure arose and, last, its kind and message.
std::string failure_trace(const std::exception_ptr& error) {
  std::string trace = "Traceback (most recent call last):\n  in harness::tray::main\n";
  // Rethrowing is the way to reach the type and message behind an `exception_ptr`; `error` must
  // not be null.
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    trace += programs::process::error_type_name(e) + ": " + e.what();
  } catch (...) {
    trace += "unknown: a failure that is not an exception";
  }
  return trace;
}

// Tests run the tray against servers on ports of their own:
// QS_TRAY_TEST_PORTS="<core port>,<proxy port>", over the configured ones.
// Unset in real use.
void apply_test_ports(TrayOptions& app) {
  // Both ports must parse and lie in 1 to 65535, otherwise nothing changes: "8100,8101" sets both,
  // while "8100,0" sets neither. The client is replaced as well so that polling and starting
  // servers agree on the core port.
  const char* value = std::getenv("QS_TRAY_TEST_PORTS");
  if (!value || !*value) return;
  const std::string text = value;
  const auto comma = text.find(',');
  if (comma == std::string::npos) return;
  const auto core = common::parse_int(text.substr(0, comma));
  const auto proxy = common::parse_int(text.substr(comma + 1));
  if (!core || !proxy || *core <= 0 || *core > 65535 || *proxy <= 0 || *proxy > 65535) return;
  app.servers.core_port = static_cast<int>(*core);
  app.servers.proxy_port = static_cast<int>(*proxy);
  app.client = std::make_shared<DaemonClient>("http://127.0.0.1:" + std::to_string(*core));
}

}  // namespace

void _bootstrap_runtime() {
  std::error_code ec;
  const fs::path dir = _executable_dir();
  fs::current_path(dir, ec);
  // Going upwards matters: `open` returns the lowest free descriptor, so with 0 closed it normally
  // lands on 0 itself and needs no `dup2`. Left closed, these numbers would go to files opened
  // later, and output meant for standard error would end up in them.
  for (int fd : {0, 1, 2}) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

fs::path _crash_log_path() {
  for (const char* name : {"LOCALAPPDATA", "APPDATA"}) {
    const char* value = std::getenv(name);
    // An empty variable counts as unset: with LOCALAPPDATA empty and APPDATA set to "/d", the
    // result is "/d/QuillmereOrvo/tray-crash.log".
    if (value && *value) return fs::path(value) / "QuillmereOrvo" / "tray-crash.log";
  }
  return settings::config_write_path("tray-crash.log");
}

void _configure_logging() {
  const fs::path dir = _crash_log_path().parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  // An existing folder is not an error here; the fallback is for a folder that cannot be made.
  if (ec) {
    route_tray_loggers(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    return;
  }
  route_tray_loggers(std::make_shared<LazyFileSink>(dir / "tray.log"));
}

void _write_crash_log(const std::exception_ptr& error, const std::vector<std::string>& argv) {
  try {
    const fs::path path = _crash_log_path();
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::app | std::ios::binary);
    if (!out) return;
    // The error code keeps a failed lookup from throwing, so the entry is still written with an
    // empty path in that place.
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    const fs::path cwd = fs::current_path(ec);
    out << "\n"
        << "--- " << local_time("%Y-%m-%dT%H:%M:%S") << " ---\n"
        << "sys.executable = " << exe.string() << "\n"
        << "sys.argv       = " << quoted_argv(argv) << "\n"
        << "cwd            = " << cwd.string() << "\n"
        << "platform       = linux\n"
        << failure_trace(error) << "\n";
  } catch (...) {
  }
}

int main(EntryOptions options) {
  _bootstrap_runtime();
  engine::local_ai::configure_local_ai_environment();
  _configure_logging();
  // Collected outside the `try` so that the handler below can still pass it to the crash log.
  const std::vector<std::string> argv = options.argv.empty() ? process_argv() : options.argv;
  try {
    // Consent is checked before the instance is claimed, so a refused launch does not take the
    // place of a running tray.
    if (!engine::has_required_consent()) {
      logger()->warn("tray launch refused until legal consent is recorded");
      return 0;
    }
    if (!_acquire_single_instance()) {
      logger()->info("tray already running; duplicate launch ignored");
      return 0;
    }
    TrayOptions app = std::move(options.app);
    apply_test_ports(app);
    // A desktop already present in the options wins, then the caller's opener, then the session's
    // own.
    if (!app.desktop) app.desktop = options.open_desktop ? options.open_desktop() : engine::desktop::open_session_desktop();
    if (options.run_app) {
      options.run_app(std::move(app));
    } else {
      TrayApp tray(std::move(app));
      tray.run();
    }
    // This handler must stand before the catch-all, which would otherwise record a requested exit
    // as a crash and return 1.
    return 0;
  } catch (const programs::process::ExitStatus&) {
    throw;
  } catch (...) {
    const auto error = std::current_exception();
    logger()->error("tray main() crashed; writing crash log\n{}", failure_trace(error));
    _write_crash_log(error, argv);
    return 1;
  }
}

}  // namespace programs::tray
