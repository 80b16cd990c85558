// The core API served on 127.0.0.1: the application with its route table,
// its start and stop hook, and the HTTP server, from the start-up to the
// graceful stop on SIGINT or SIGTERM (the shutdown route raises SIGINT).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/net/http.hpp"
#include "common/net/quiet_release.hpp"
#include "core/api/app.hpp"
#include "core/api/lifespan.hpp"
#include "core/api_server/route_table.hpp"

namespace core::api_server {

struct CoreServerOptions {
  /// 0 picks a free port.
  std::uint16_t port = 8000;
  api::CoreAppOptions app;
  RouteTableOptions routes;
  api::LifespanOptions lifespan;
  /// How long the stop waits for requests still being answered before the
  /// stop steps run.
  std::chrono::milliseconds shutdown_grace{3000};
  /// Gives the process's free heap back (common::release_free_heap for a
  /// process with the server heap settings) once no request and no pass
  /// over a project's files has been in progress for `quiet_for`; none: the
  /// heap is left as the allocator keeps it.
  std::function<void()> heap_release;
  std::chrono::milliseconds quiet_for = common::net::QUIET_RELEASE_AFTER;
};

class CoreServer {
 public:
  /// Builds the application and registers its routes; starts nothing.
  explicit CoreServer(CoreServerOptions options);
  ~CoreServer();
  CoreServer(const CoreServer&) = delete;
  CoreServer& operator=(const CoreServer&) = delete;

  /// The application, for mounting before start().
  api::CoreApp& app() { return *app_; }

  /// Runs the start steps, then binds 127.0.0.1; returns the bound port.
  /// From here on SIGINT and SIGTERM are held for serve_until_signal. Throws
  /// what a start step or the bind throws; nothing listens then and the
  /// background work that had started is stopped.
  std::uint16_t start();
  /// Serves on the calling thread until SIGINT or SIGTERM (or stop()); then
  /// stops accepting, waits up to the grace for requests in progress, runs
  /// the stop steps and returns the signal number (0 after stop()).
  int serve_until_signal();
  /// Thread-safe; ends serve_until_signal without the stop steps' wait.
  void stop();

 private:
  CoreServerOptions options_;
  std::unique_ptr<common::net::HttpServer> server_;
  std::unique_ptr<api::CoreApp> app_;
  std::unique_ptr<api::Lifespan> lifespan_;
  // After the server: it goes before the server's loop does.
  std::shared_ptr<common::net::QuietRelease> quiet_;
};

}  // namespace core::api_server
