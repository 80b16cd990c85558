// The core API served on 127.0.0.1: the application with its route table,
// its start and stop hook, and the HTTP server, from the start-up to the
// graceful stop on SIGINT or SIGTERM (the shutdown route raises SIGINT).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "common/net/http.hpp"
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
};

}  // namespace core::api_server
