/*
 * Wires the HTTP server, the application and its start and stop steps into one object. Requests
 * pass from the server through a small handler into the application, wrapped by the heap-release
 * tracker when one is configured. The calls must come in the order construct, start,
 * serve_until_signal, because serving relies on the signals held and the lifespan created by
 * start.
 */
#include "core/api_server/core_server.hpp"

#include <csignal>

#include "common/logging.hpp"
#include "common/net/early_stop.hpp"
#include "core/api/ingestion_startup.hpp"
#include "core/indexing/indexing_pool.hpp"
#include "core/storage/db.hpp"
#include "core/mcp/mcp_app.hpp"
#include "core/sqlite_compat.hpp"

namespace core::api_server {
namespace net = common::net;
using api::CoreApp;
using api::Lifespan;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto log = common::named_logger(api::LOGGER_NAME);
  return log;
}

}  // namespace

// The server is built before the application, as the heap-release tracker needs its executor. The
// handler therefore reads both through shared slots that are filled in afterwards; this works
// because nothing listens until start().
CoreServer::CoreServer(CoreServerOptions options) : options_(std::move(options)) {
  // Start hooks set by the caller are kept, and only empty ones get the defaults.
  if (!options_.lifespan.ingestion.start) options_.lifespan.ingestion = api::ingestion_startup();
  if (!options_.lifespan.create_mcp) options_.lifespan.create_mcp = mcp::create_mcp_apps;
  net::ServerOptions server_options;
  server_options.address = "127.0.0.1";
  server_options.port = options_.port;
  auto app_slot = std::make_shared<CoreApp*>(nullptr);
  auto quiet = std::make_shared<net::QuietRelease*>(nullptr);
  server_ = std::make_unique<net::HttpServer>(
      server_options, [app_slot, quiet](net::Request& request, net::ResponseWriter& writer) -> net::Task<void> {
        if (*quiet) return (*quiet)->track((*app_slot)->handle(request, writer));
        return (*app_slot)->handle(request, writer);
      });
  if (options_.heap_release) {
    // Most of the core's heap is taken by passes over a project's files (a
    // first index parses every file on every core) that run long after the
    // request that started them was answered: they count as work too.
    quiet_ = std::make_shared<net::QuietRelease>(server_->executor(), options_.quiet_for, options_.heap_release);
    *quiet = quiet_.get();
    // The hook is global and may outlive this server, so it holds a weak pointer. A pass that
    // begins once the tracker is gone gets a null hold.
    indexing::set_pass_hold([weak = std::weak_ptr<net::QuietRelease>(quiet_)]() -> std::shared_ptr<void> {
      auto held = weak.lock();
      return held ? std::make_shared<net::QuietRelease::Hold>(held->hold()) : nullptr;
    });
  }
  app_ = std::make_unique<CoreApp>(options_.app);
  *app_slot = app_.get();
  register_core_routes(*app_, options_.routes);
}

// The stop steps may already have run after a signal or a failed start, so Lifespan::stop must
// tolerate a second call. The global pass hook is cleared so that it does not outlast its server.
CoreServer::~CoreServer() {
  if (lifespan_) lifespan_->stop();
  if (quiet_) indexing::set_pass_hold(nullptr);
}

std::uint16_t CoreServer::start() {
  // Comes before the start steps, so a signal that arrives during a slow start is kept and
  // replayed by serve_until_signal.
  net::hold_early_stop_signals();
  lifespan_ = std::make_unique<Lifespan>(*app_, options_.lifespan);
  try {
    // The inner block rewords database errors only. The outer one also covers a failed bind, stops
    // whatever had started and passes the error on.
    try {
      lifespan_->start(server_->executor());
    } catch (const core::Error& e) {
      // SQLite names the failure ("disk I/O error", "file is not a
      // database") but not the file, nor what the user can do about it.
      std::string file;
      try {
        file = storage::get_db_path().string();
      } catch (const std::exception&) {
        file = "the core database";
      }
      throw std::runtime_error("the core database " + file + " cannot be opened (" + e.what() +
                               "). If it is damaged, move it aside (with its -wal and -shm files) and start "
                               "again: the core then creates an empty one; keep the old file to recover from");
    }
    std::uint16_t port = server_->listen();
    logger()->info("Application startup complete; serving on http://127.0.0.1:{}", port);
    return port;
  } catch (...) {
    lifespan_->stop();
    throw;
  }
}

int CoreServer::serve_until_signal() {
  net::spawn(server_->executor(), net::replay_early_stop_signal());
  Lifespan* lifespan = lifespan_.get();
  net::HttpServer* server = server_.get();
  const auto grace = options_.shutdown_grace;
  return server_->run_until_signal({SIGINT, SIGTERM}, [lifespan, server, grace]() -> net::Task<void> {
    logger()->info("Shutting down");
    // Streams are told to end before the wait begins, so that they can finish within the grace.
    if (lifespan) lifespan->end_streams();
    const auto deadline = std::chrono::steady_clock::now() + grace;
    // Sleeping in the coroutine gives the event loop back, so the pending requests can progress
    // between checks. With the default grace of 3000 ms this checks at most about 300 times.
    while (server->requests_in_progress() > 0 && std::chrono::steady_clock::now() < deadline)
      co_await net::sleep_for(std::chrono::milliseconds(10));
    if (std::size_t left = server->requests_in_progress())
      logger()->warn("shutdown: {} request(s) still running after {} ms; dropping them", left, grace.count());
    // Comes after the wait, so requests still being answered keep the background services they may
    // use.
    if (lifespan) lifespan->stop();
    logger()->info("Finished server process");
  });
}

void CoreServer::stop() { server_->stop(); }

}  // namespace core::api_server
