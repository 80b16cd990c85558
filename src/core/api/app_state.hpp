// The core application's shared state: attributes that the start-up hook,
// the Ollama poller and a mounted overlay write and that handlers on the
// worker threads read. Each attribute is replaced whole, never changed in
// place, so a reader sees either the old or the new value.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/api/cohort.hpp"
#include "core/pricing/ollama_health.hpp"

namespace core::ingestion_service {
class IngestionService;
class SettledChangeListener;
}

namespace core::api {

/// One attribute: an immutable value behind a shared pointer (null when
/// unset). Thread-safe.
template <class T>
class StateSlot {
 public:
  std::shared_ptr<const T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(std::shared_ptr<const T> value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  void set_value(T value) { set(std::make_shared<const T>(std::move(value))); }
  void reset() { set(nullptr); }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const T> value_;
};

/// Text for one dashboard marker line, or a callable that makes it anew on
/// every request.
using DashboardExtra = std::variant<std::string, std::function<std::string()>>;
/// Marker line -> its replacement, applied in insertion order (a
/// replacement may bring in a marker that a later entry replaces);
/// assigning to an existing marker keeps its place.
using DashboardExtras = nlohmann::ordered_map<std::string, DashboardExtra>;

/// A worker thread that a mounted overlay starts and the core's stop ends:
/// `close` stops taking work (the running task may end early), `join`
/// waits for the thread.
class BackgroundWorker {
 public:
  virtual ~BackgroundWorker() = default;
  virtual void close() = 0;
  virtual void join() = 0;
};

struct AppState {
  /// Set by an overlay at mount; unset means the no-op cohort.
  StateSlot<CohortApi> cohort_api;
  /// Set by an overlay at mount.
  StateSlot<DashboardExtras> dashboard_extras;
  /// Latest Ollama health snapshot (start-up, then the poller).
  StateSlot<pricing::OllamaHealth> ollama_status;
  /// When the poller last stored a snapshot ("+00:00" text); unset until then.
  StateSlot<std::string> ollama_last_checked_at;
  /// An overlay's "mounted" marker.
  StateSlot<bool> overlay_mounted;
  /// The ingestion service of the start-up (unset when ingestion is off).
  StateSlot<std::shared_ptr<ingestion_service::IngestionService>> ingestion_service;
  /// Set by an overlay at mount: the listener the start-up's ingestion
  /// service is built with (unset: none).
  StateSlot<std::shared_ptr<ingestion_service::SettledChangeListener>> settled_changes;
  /// The project registry's operation worker (set when its routes are
  /// installed); the stop closes it before the ingestion stop and joins it
  /// after.
  StateSlot<std::shared_ptr<BackgroundWorker>> project_operations;
};

}  // namespace core::api
