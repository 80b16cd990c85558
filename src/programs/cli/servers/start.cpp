// The `start` command: the consent gate, then the proxy in the foreground on
// 127.0.0.1 until SIGINT or SIGTERM, with a clean shutdown.
#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

#include "common/heap_release.hpp"
#include "common/pytext.hpp"
#include "programs/cli/entry.hpp"
#include "programs/cli/handlers.hpp"
#include "settings/server_output.hpp"
#include "settings/page_key_file.hpp"
#include "settings/proxy_config/config.hpp"
#include "proxy/providers/openai.hpp"
#include "proxy/server/app.hpp"
#include "engine/consent.hpp"
#include "engine/memory/policy/bridges/frame.hpp"
#include "engine/memory/policy/bridges/private_model_router.hpp"

namespace programs::cli {
namespace {

// The decision service's choice (the memory engine's model routing bridge,
// with the process's product profile), in the proxy's own records.
proxy::providers::CategoryRoute decision_route_model(const proxy::providers::RouteRequest& r) {
  namespace bridges = engine::memory::bridges;
  bridges::RouteModelOptions options;
  options.category = r.category;
  options.rung2_model = r.rung2_model;
  options.enabled = r.enabled;
  options.threshold = r.threshold;
  bridges::CategoryRoute route = bridges::route_model(r.rung1_model, options);
  return proxy::providers::CategoryRoute{std::move(route.model),  route.escalated,         std::move(route.category),
                                  std::move(route.reason), std::move(route.version), std::move(route.watermark)};
}

void trace_line(const std::string& text) {
  std::cerr << "startup-trace: " << text << std::endl;  // endl: flushed at once
}

// --- start-up trace ----------------------------------------------------------

pthread_t g_traced_thread;

void write_stack(const char* title) {
  // backtrace() and backtrace_symbols_fd() allocate nothing once warmed up
  // (see arm_stack_dump), so this is usable from a signal handler.
  void* frames[64];
  int n = backtrace(frames, 64);
  ssize_t ignored = ::write(2, title, std::char_traits<char>::length(title));
  (void)ignored;
  backtrace_symbols_fd(frames, n, 2);
}

extern "C" void on_fatal_signal(int sig) {
  write_stack("Fatal signal; stack of the failing thread:\n");
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

extern "C" void on_dump_request(int) { write_stack("startup-trace: stack of the serving thread:\n"); }

// Parses a whole number as int() does for plain decimal text (blanks, an
// optional sign, digits, single underscores between digits).
std::optional<long long> parse_whole(std::string_view text, std::string& error) {
  std::string digits;
  bool negative = false;
  std::string_view t = text;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  bool ok = !t.empty() && t.front() != '_' && t.back() != '_';
  for (std::size_t i = 0; ok && i < t.size(); ++i) {
    if (t[i] >= '0' && t[i] <= '9') digits.push_back(t[i]);
    else if (t[i] == '_' && t[i - 1] != '_') continue;
    else ok = false;
  }
  if (!ok) {
    error = "invalid literal for int() with base 10: '" + std::string(text) + "'";
    return std::nullopt;
  }
  // Anything beyond the clamp is the clamp; keep the digits short.
  if (digits.size() > 12) return negative ? -1000000000000LL : 1000000000000LL;
  long long value = std::stoll(digits);
  return negative ? -value : value;
}

void arm_stack_dump(const std::string& trace_text) {
  std::string error;
  auto n = parse_whole(trace_text, error);
  if (!n) {
    trace_line("unavailable (" + error + ")");
    return;
  }
  long long interval = std::max<long long>(1, std::min<long long>(*n, 300));
  void* warm[1];
  backtrace(warm, 1);  // loads the unwinder before any handler needs it
  struct sigaction fatal {};
  fatal.sa_handler = on_fatal_signal;
  sigemptyset(&fatal.sa_mask);
  struct sigaction dump {};
  dump.sa_handler = on_dump_request;
  sigemptyset(&dump.sa_mask);
  dump.sa_flags = SA_RESTART;
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
    if (sigaction(sig, &fatal, nullptr) != 0) {
      trace_line("unavailable (" + std::string(std::strerror(errno)) + ")");
      return;
    }
  }
  if (sigaction(SIGUSR2, &dump, nullptr) != 0) {
    trace_line("unavailable (" + std::string(std::strerror(errno)) + ")");
    return;
  }
  g_traced_thread = pthread_self();
  std::thread([interval] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(interval));
      pthread_kill(g_traced_thread, SIGUSR2);
    }
  }).detach();
  trace_line("armed every " + std::to_string(interval) + "s");
}

// --- the command -------------------------------------------------------------

spdlog::level::level_enum level_named(const std::string& raw) {
  const std::string name = common::ascii_lower(raw);
  if (name == "critical") return spdlog::level::critical;
  if (name == "error") return spdlog::level::err;
  if (name == "warning" || name == "warn") return spdlog::level::warn;
  if (name == "debug") return spdlog::level::debug;
  if (name == "trace") return spdlog::level::trace;
  return spdlog::level::info;
}

}  // namespace

void _wire_decision_service(proxy::server::AppOptions& options) {
  proxy::providers::install_model_router(decision_route_model);
  options.decisions_report = engine::memory::bridges::decisions_snapshot;
}

void _cmd_start(const ParsedArgs& args) {
  // Before anything else: this may run the program again in place.
  common::restart_with_thread_caches();
  const char* raw_trace = std::getenv("QUILLMERE_STARTUP_TRACE_SECONDS");
  const std::string trace_text(common::strip(raw_trace ? raw_trace : ""));
  const bool trace = !trace_text.empty();
  if (trace) arm_stack_dump(trace_text);
  if (trace) trace_line("boost.beast imported");
  if (trace) trace_line("consent module imported");

  if (!engine::has_required_consent()) {
    std::cerr << "start refused: run `quillmere-scrivan init` and accept the current terms/privacy first."
              << std::endl;
    exit_with(2);
  }

  if (trace) trace_line("loading config");
  settings::proxy_config::Config config = settings::proxy_config::load_config();
  const auto port_arg = args.integer("port");
  const std::int64_t port = port_arg ? *port_arg : config.harness.listen_port;
  if (port < 0 || port > 65535)
    throw engine::ValueError("port must be between 0 and 65535, not " + std::to_string(port));
  const bool detached = args.has("detached") && args.flag("detached");
  const auto level = detached ? spdlog::level::warn : level_named(config.harness.log_level);
  spdlog::set_level(level);
  proxy::shared::server_logger()->set_level(level);

  // The largest blocks (bodies of several MiB and their decoded forms) get
  // mappings of their own, which go back to the system when freed; the rest
  // of the heap is kept while requests come in and given back once the proxy
  // goes quiet.
  common::tune_heap_for_server();

  proxy::server::AppOptions options;
  options.allowed_origins = config.harness.allowed_origins;
  options.core_url = config.tessary.core_url;
  _wire_decision_service(options);
  proxy::server::ProxyServer server(static_cast<std::uint16_t>(port), std::move(options));
  std::uint16_t bound = server.listen();
  // Only once the port is ours (see the core's `api`).
  // Without the file the servers still serve every client but a browser.
  try {
    settings::write_page_key(settings::KeyedServer::proxy, bound, server.app().page_key());
  } catch (const std::exception& e) {
    std::cerr << "warning: the page key was not written (" << e.what() << "); browsers get no answer" << std::endl;
  }
  // Where this run's output goes, for `logs`.
  try {
    settings::record_server_output(settings::KeyedServer::proxy, bound);
  } catch (const std::exception& e) {
    std::cerr << "warning: where this server's output goes was not recorded (" << e.what() << ")" << std::endl;
  }
  // The port actually bound: port 0 asks the system for a free one.
  if (!detached) {
    std::cout << "Starting the Quillmere Scrivan proxy on http://localhost:" << bound << "\n"
              << "Press Ctrl+C to stop." << std::endl;
  }
  proxy::shared::server_logger()->info("serving on http://127.0.0.1:{}", bound);
  int signal = server.serve_until_signal();
  proxy::shared::server_logger()->info("shut down");
  if (signal == SIGINT) {
    // Ctrl+C ends the command line with status 1, after the clean shutdown.
    std::cerr << "\nquillmere-scrivan: interrupted" << std::endl;
    exit_with(1);
  }
}

}  // namespace programs::cli
