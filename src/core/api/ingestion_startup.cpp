/*
 * Provides the start step that creates the ingestion service, and the closure that later stops it.
 * Calling ingestion_startup only prepares the step; when the step runs, it reads the environment,
 * builds the service, publishes it in the application state and hands it to a background thread.
 * The service is held by shared_ptr in both the thread and the stop closure, so neither depends on
 * the other to keep it alive.
 */
#include "core/api/ingestion_startup.hpp"

#include <cstdlib>

#include "common/logging.hpp"
#include "core/storage/db.hpp"

namespace core::api {

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto log = common::named_logger(LOGGER_NAME);
  return log;
}

/// The variable's value, or `unset` when it is not set.
std::string env_or(const char* name, const char* unset) {
  // A variable set to an empty text yields that text, not `unset`. An empty TY_INGESTION_WATCH
  // thus differs from "0" and leaves the watchers on.
  const char* value = std::getenv(name);
  return value ? value : unset;
}

}  // namespace

std::shared_ptr<ingestion_service::DaemonThread> _start_ingestion_service_background(
    std::shared_ptr<ingestion_service::IngestionService> service) {
  return std::make_shared<ingestion_service::DaemonThread>("quillmere-ingestion-startup", [service] {
    // Caught here because start() fails on this thread, out of reach of the try block in
    // ingestion_startup.
    try {
      service->start();
      const auto count = service->projects().size();
      logger()->info("ingestion: started, {} project(s) opted in", count);
    } catch (const std::exception& e) {
      logger()->warn("ingestion: startup failed: {}", e.what());
    }
  });
}

IngestionStartup ingestion_startup(IngestionStartupOptions options) {
  if (!options.make_service) {
    options.make_service = [](const IngestionServiceConfig& config) {
      return std::make_shared<ingestion_service::IngestionService>(
          config.db_path, ingestion_service::IngestionServiceOptions{.autostart_watchers = config.autostart_watchers,
                                                                     .autostart_sweeps = config.autostart_sweeps,
                                                                     .listener = config.listener});
    };
  }
  IngestionStartup step;
  step.start = [make_service = std::move(options.make_service)](CoreApp& app) -> std::function<void()> {
    std::shared_ptr<ingestion_service::IngestionService> service;
    std::shared_ptr<ingestion_service::DaemonThread> thread;
    try {
      // Only the exact text "1" disables; "true" does not. The empty function returned tells the
      // caller that there is no stop step.
      if (env_or("TY_INGESTION_DISABLED", "") == "1") return {};
      IngestionServiceConfig config{.db_path = storage::get_db_path().string(),
                                    .autostart_watchers = env_or("TY_INGESTION_WATCH", "1") != "0",
                                    .autostart_sweeps = env_or("TY_INGESTION_SWEEP", "1") != "0"};
      if (const auto listener = app.state().settled_changes.get()) config.listener = *listener;
      service = make_service(config);
      // Published before the thread starts, so a request can meet a service whose start() is still
      // running.
      app.state().ingestion_service.set_value(service);
      thread = _start_ingestion_service_background(service);
    } catch (const std::exception& e) {
      logger()->warn("ingestion: startup failed: {}", e.what());
      service.reset();
    }
    if (!service) return {};
    return [service, thread] {
      try {
        service->stop();
      } catch (const std::exception& e) {
        logger()->debug("ingestion: shutdown raised: {}", e.what());
      }
      // The wait is bounded: a thread that takes longer goes on with its own reference to the
      // service.
      if (thread && thread->alive()) thread->join_for(INGESTION_STARTUP_JOIN_SECONDS);
    };
  };
  return step;
}

}  // namespace core::api
