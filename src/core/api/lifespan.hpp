// Start-up and shutdown of the core API: what runs before the first request
// is served and after the last one, and the Ollama poller whose snapshot the
// system routes show.
//
// Start steps, in order (each finishes before the next):
//   1-2. open a connection, run init_db and the cohort object's
//        ensure_table, close it (a failure here propagates: nothing may be
//        served, nothing else has started);
//   3-4. the price synchronisation task, unless QUILLMERE_DISABLE_PRICING_SYNC
//        is exactly "1";
//   5.   state: Ollama status UNKNOWN (configured model "", no models, no
//        detail), last check unset;
//   6.   the Ollama poller (first round at once, then every 30 s, or 300 s
//        while READY; both QS_TEST_OLLAMA_POLL_MS milliseconds when that
//        holds a positive whole number, for tests of the core's process);
//   7.   the chat-turn embedding worker thread;
//   8.   the ingestion start-up (never fails the start);
//   9.   a new MCP server, whose transports are handed to the /mcp
//        dispatcher (without `create_mcp` the dispatcher keeps answering
//        503); an error here fails the start.
// Stop steps, in order, each logged: the MCP server's streams ended, the
// project operation worker closed, ingestion stop, that worker joined,
// embedding worker stop (joined for at most 10 s), price task cancelled,
// poller cancelled.
//
// Threading: start() and stop() run on the server's loop thread (start()
// before the loop serves); the tasks run on that loop.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "common/net/http.hpp"
#include "common/timefmt.hpp"
#include "core/api/app.hpp"
#include "core/pricing/ollama_health.hpp"
#include "core/pricing/openrouter_sync.hpp"
#include "core/workers/embedding_worker.hpp"

namespace core::api {

inline constexpr std::chrono::milliseconds _OLLAMA_POLL_INTERVAL_NON_READY_S{30'000};
inline constexpr std::chrono::milliseconds _OLLAMA_POLL_INTERVAL_READY_S{300'000};

/// Thrown by a poller's sleep (or check) to end the loop: its cancellation.
struct PollerCancelled : std::exception {
  const char* what() const noexcept override { return "ollama poller cancelled"; }
};

/// What the Ollama poller needs from outside, replaceable in tests.
struct OllamaPollerHooks {
  /// One health check; default check_ollama_async() with its defaults.
  std::function<common::net::Task<pricing::OllamaHealth>()> check;
  /// Waits the pause; throws PollerCancelled to end the loop.
  std::function<common::net::Task<void>(std::chrono::milliseconds)> sleep;
  /// Stamps the last check; default the system clock.
  const common::Clock* clock = nullptr;
  /// Every pause, in place of 300 s and 30 s.
  std::optional<std::chrono::milliseconds> interval;
};

/// Whether the round `now` tells the return of the local model server after
/// `before` (the previous round's snapshot, none before the first): it
/// answers with models now, and before it did not or listed others.
bool _local_model_returned(const std::optional<pricing::OllamaHealth>& before, const pricing::OllamaHealth& now);

/// The poller loop: check, store the snapshot, store the time ("+00:00"),
/// tell the app state's `settled_changes` listener when the round is a
/// return of the local model (`_local_model_returned`, against the last
/// round that answered), pause 300 s after READY, else 30 s; a round that
/// throws an ordinary error is logged ("ollama polling iteration failed:
/// ...") and paused 30 s with whatever was stored kept. Ends only with
/// PollerCancelled.
common::net::Task<void> _ollama_polling_loop(AppState& state, OllamaPollerHooks hooks);

/// The ingestion service as the start hook sees it: started by one step,
/// stopped by the first stop step. Empty (nothing to run) until ingestion
/// exists in the core.
struct IngestionStartup {
  /// Runs start step 8; returns the stop step (may be empty). Never throws
  /// out of the hook: its own failures are its to log.
  std::function<std::function<void()>(CoreApp&)> start;
};

struct LifespanOptions {
  /// The short-lived connection of start steps 1-2; default the core file.
  std::function<Connection()> open_start_conn;
  /// The price task's connection factory (`_conn_factory`); default the core
  /// file with a 10 s busy timeout.
  std::function<Connection()> conn_factory;
  /// Start step 2's schema preparation; default storage::init_db.
  std::function<void(Connection&)> init_db;
  OllamaPollerHooks poller;
  /// Makes the embedding worker; default EmbeddingWorker().
  std::function<std::unique_ptr<workers::EmbeddingWorker>()> make_worker;
  IngestionStartup ingestion;
  /// Builds a new MCP server's applications (streamable HTTP, SSE, the
  /// shutdown of its streams); empty: no MCP server.
  std::function<McpApps()> create_mcp;
};

class Lifespan {
 public:
  Lifespan(CoreApp& app, LifespanOptions options = {});
  /// Stops what is still running.
  ~Lifespan();
  Lifespan(const Lifespan&) = delete;
  Lifespan& operator=(const Lifespan&) = delete;

  /// Start steps 1-9, with the tasks on `executor`. Throws when a step
  /// before 8 fails; the server must then not serve.
  void start(boost::asio::any_io_executor executor);
  /// Ends the MCP server's long-lived streams (SSE), so that a graceful
  /// stop need not wait for them. Idempotent; stop() does it too.
  void end_streams();
  /// Stop steps. Idempotent.
  void stop();

  bool pricing_task_started() const { return pricing_ != nullptr; }

 private:
  struct Poller;

  CoreApp& app_;
  LifespanOptions options_;
  std::unique_ptr<pricing::PricingSyncTask> pricing_;
  std::shared_ptr<Poller> poller_;
  std::unique_ptr<workers::EmbeddingWorker> worker_;
  std::function<void()> ingestion_stop_;
  std::function<void()> mcp_shutdown_;
  bool started_ = false;
  // The start's connection is the default one, to the database the
  // application's pool serves.
  bool default_start_conn_ = false;
  bool stopped_ = false;
};

}  // namespace core::api
