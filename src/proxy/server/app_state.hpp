// The proxy's application state: the long-lived objects that its requests
// share, built once per process (at start, or by the first request that
// needs it), and the registry of its fire-and-forget background tasks.
//
// Threading: the proxy's loop runs on several threads, so the first requests
// may arrive at once: the build runs under `init_lock`. Fields never change
// after the build, except `sessions` (guarded by `sessions_lock`, a plain
// thread lock held only around short sections that never wait) and
// `pending_tasks` (its own lock); the objects the fields point to guard
// themselves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/net/http.hpp"
#include "settings/proxy_config/config.hpp"
#include "proxy/memory_client/semantic_turns.hpp"
#include "proxy/server/session_table.hpp"
#include "proxy/memory_client/tessary_client.hpp"
#include "proxy/providers/gemini.hpp"
#include "proxy/providers/ollama.hpp"

namespace proxy::server {

/// Connections to the core at once for the session and telemetry calls; a
/// call beyond them waits up to its pool time-out.
inline constexpr std::size_t CORE_POOL_CONNECTIONS = 64;
/// Connections to the core at once for context fetches, a pool of their own:
/// a burst of telemetry never makes a request wait for its context block.
inline constexpr std::size_t CORE_CONTEXT_CONNECTIONS = 32;

/// Background tasks running at once. A task is a turn's telemetry record or
/// its shadow evaluation, started after the answer. A shadow evaluation past
/// the limit is dropped (and counted), so that a burst leaves bounded work
/// and memory behind instead of thousands of tasks waiting for an upstream.
/// A turn's record is always started: it counts what the answer left and
/// queues its row, whose wait for the core is bounded by bytes instead (see
/// memory_client::send_turn_row), so that no row is lost while the core
/// keeps up.
inline constexpr std::size_t BACKGROUND_TASK_LIMIT = 256;

/// What a background task is, for the limit.
enum class TaskKind { bounded, turn_record };

/// Fire-and-forget work on the event loop. Each task stays registered until
/// it ends; failures are logged to "harness.server" as
/// "background task failed: %s" and otherwise ignored. Thread-safe.
class BackgroundTasks {
 public:
  explicit BackgroundTasks(common::net::Task<void>::executor_type executor,
                           std::size_t limit = BACKGROUND_TASK_LIMIT)
      : executor_(std::move(executor)), limit_(limit) {}

  /// Starts `operation` as a task on the server loop of the calling thread
  /// (else on the app's loop) and registers it; returns its id. Callers never
  /// wait for it. When `limit` tasks are running already, a bounded
  /// operation is destroyed without running, counted in `dropped()`, and 0
  /// is returned; a turn record is started all the same.
  std::uint64_t _spawn(common::net::Task<void> operation, TaskKind kind = TaskKind::bounded);
  /// The same on `executor` (the caller's own loop, so that the work of
  /// many loops is not all put on one).
  std::uint64_t _spawn(common::net::Task<void> operation, common::net::Task<void>::executor_type executor,
                       TaskKind kind = TaskKind::bounded);
  /// What every task started from now on is run through (the proxy counts
  /// tasks as work in progress, so that memory a task frees after the last
  /// request is given back once it ends); none by default.
  using Tracker = std::function<common::net::Task<void>(common::net::Task<void>)>;
  void set_tracker(Tracker tracker);
  /// Number of tasks still running.
  std::size_t size() const;
  std::size_t limit() const { return limit_; }
  /// Operations dropped at the limit since the start.
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  /// Waits, without blocking the loop, until no task runs or `limit` passes.
  /// True when every task ended. Tasks still running afterwards are dropped
  /// with the loop.
  common::net::Task<bool> drain(std::chrono::milliseconds limit);

 private:
  void _done(std::exception_ptr error);

  common::net::Task<void>::executor_type executor_;
  std::size_t limit_;
  std::atomic<std::uint64_t> dropped_{0};
  // Counted, not listed: every request starts a task, and loops of every
  // thread share this object.
  std::atomic<std::size_t> running_{0};
  std::atomic<std::uint64_t> next_id_{1};
  mutable std::mutex mutex_;  // guards tracker_
  // Shared, so that a task takes a reference to it rather than a copy.
  std::shared_ptr<const Tracker> tracker_;
};

/// The state proper.
struct AppState {
  std::optional<settings::proxy_config::Config> config;
  /// Aimed at the configuration's "ollama" provider address (used as it
  /// stands, even when empty), or the local Ollama default without one.
  std::shared_ptr<const providers::OllamaShim> ollama_shim;
  /// The same for the "gemini" provider and Gemini's public API.
  std::shared_ptr<const providers::GeminiShim> gemini_shim;
  /// The core context client over `config` (its context cache lives here).
  std::shared_ptr<memory_client::TessaryClient> ty_client;
  /// The turn tracker with its default settings.
  std::shared_ptr<memory_client::SemanticTurnTracker> semantic_turns;
  server::SessionMap sessions;
  std::mutex sessions_lock;
  /// One bounded pool of kept-alive connections to the core, shared by the
  /// session calls and the telemetry rows; set by the application before
  /// the build. Null: each call opens its own.
  std::shared_ptr<common::net::HttpClient> core_http;
  /// The context client's own bounded pool (set likewise); null: each fetch
  /// opens its own connection.
  std::shared_ptr<common::net::HttpClient> core_context_http;
  std::atomic<bool> _initialized{false};
  std::mutex init_lock;
};

/// How the state gets its configuration and trust store; replaceable in
/// tests. `install_trust_store` may be empty (nothing to install).
struct StateSources {
  std::function<settings::proxy_config::Config()> load_config = [] { return settings::proxy_config::load_config(); };
  std::function<void()> install_trust_store;
};

/// Builds `state` once: a second call after a complete build does nothing;
/// a build that throws leaves `_initialized` false and the next call starts
/// over. Synchronous and never suspends; concurrent first calls build once
/// (the others wait for it). Propagates the configuration loader's errors.
void _init_app_state(AppState& state, const StateSources& sources);

/// Number of entries in the session table, counted under `sessions_lock`.
std::size_t session_count(AppState& state);

/// The record of `session_id`, created with all defaults when absent (at the
/// end of the insertion order). Takes `sessions_lock` and runs the eviction
/// first, so the requesting session itself may be dropped and created anew.
/// The eviction's walk is skipped when the table is within SESSION_MAX and
/// its oldest_turn_at is not idle past SESSION_TTL_S at `now`: the walk
/// would then remove nothing.
/// Every caller asking for an id while it is in the table gets the same
/// record. `now` (wall-clock seconds) replaces the current time for the
/// eviction and for a new record's times; tests pass it.
std::shared_ptr<memory_client::SessionState> _get_or_create_session(server::AppState& state, const std::string& session_id,
                                                     std::optional<double> now = std::nullopt);

/// Drops every session idle for more than SESSION_TTL_S seconds at `now`
/// (exactly SESSION_TTL_S stays; a future last_turn_at stays), then, while
/// more than SESSION_MAX remain, the ones with the smallest last_turn_at
/// (equal times: the earlier inserted first) until SESSION_MAX remain.
/// The caller must hold `sessions_lock`.
void _evict_stale_sessions(server::AppState& state, std::optional<double> now = std::nullopt);

/// Sets `session.last_turn_at` to `at` under `sessions_lock`, keeping the
/// table's oldest_turn_at true. Every change of last_turn_at of a record made
/// after its insertion goes through here.
void _touch_session(server::AppState& state, memory_client::SessionState& session, double at);

}  // namespace proxy::server
