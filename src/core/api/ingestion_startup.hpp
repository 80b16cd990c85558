// The start hook's ingestion step: decides from TY_INGESTION_DISABLED,
// TY_INGESTION_WATCH and TY_INGESTION_SWEEP (exact texts, read at every
// start) whether and how the ingestion service is built, publishes it as the
// application state's `ingestion_service`, and starts it on the daemon
// thread "quillmere-ingestion-startup" so that serving never waits for
// watchers. The stop step stops the service first, then waits at most 5 s
// for that thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/api/lifespan.hpp"
#include "core/ingestion_service/lifecycle.hpp"

namespace core::api {

inline constexpr double INGESTION_STARTUP_JOIN_SECONDS = 5.0;

/// What the step builds the service with.
struct IngestionServiceConfig {
  std::string db_path;
  bool autostart_watchers = true;
  bool autostart_sweeps = true;
  /// The application state's `settled_changes` at the start (may be null).
  std::shared_ptr<ingestion_service::SettledChangeListener> listener;
};

struct IngestionStartupOptions {
  /// Builds the service; default IngestionService(db_path, the two
  /// switches, the listener) with everything else at its defaults.
  std::function<std::shared_ptr<ingestion_service::IngestionService>(const IngestionServiceConfig&)>
      make_service;
};

/// The step for LifespanOptions::ingestion. Its start never throws (failures
/// are logged "ingestion: startup failed: %s"); its stop logs a failing
/// stop at debug level ("ingestion: shutdown raised: %s").
IngestionStartup ingestion_startup(IngestionStartupOptions options = {});

/// Starts `service` on the thread "quillmere-ingestion-startup" (start, then
/// the info line "ingestion: started, %d project(s) opted in").
std::shared_ptr<ingestion_service::DaemonThread> _start_ingestion_service_background(
    std::shared_ptr<ingestion_service::IngestionService> service);

}  // namespace core::api
