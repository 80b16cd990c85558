/*
 * Builds the proxy's shared state once and keeps its session table bounded, and counts the
 * background tasks that outlive their requests. `_init_app_state` runs first and publishes the
 * finished fields through `_initialized`; afterwards requests reach sessions through
 * `_get_or_create_session`, which evicts before it looks up. Session work is serialised by
 * `sessions_lock`, while task counting uses atomics that `_spawn` raises, `_done` lowers and
 * `drain` polls.
 */
#include "proxy/server/app_state.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <vector>

#include "common/timefmt.hpp"
#include "proxy/shared/log.hpp"

namespace proxy::server {

std::uint64_t BackgroundTasks::_spawn(common::net::Task<void> operation, TaskKind kind) {
  // On the loop of the request that left it, when there is one: a single
  // loop running every request's work falls behind under load, and the
  // waiting tasks hold their requests' texts.
  return _spawn(std::move(operation), common::net::this_thread_server_loop().value_or(executor_), kind);
}

std::uint64_t BackgroundTasks::_spawn(common::net::Task<void> operation,
                                      common::net::Task<void>::executor_type executor, TaskKind kind) {
  // Counting before checking means two threads can't both take the last slot. With a limit of 256,
  // the caller that reads back 255 starts; one that reads 256 undoes its count and drops a bounded
  // task. Turn records pass regardless but still fill slots, so they can crowd out bounded work.
  if (running_.fetch_add(1, std::memory_order_acq_rel) >= limit_ && kind == TaskKind::bounded) {
    running_.fetch_sub(1, std::memory_order_acq_rel);
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return 0;  // `operation` never started: its frame goes with it
  }
  // Ids begin at 1, which leaves 0 free to mean dropped.
  const std::uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
  std::shared_ptr<const Tracker> tracker;
  {
    // Only the pointer is copied under the lock. The tracker then runs unlocked, and this
    // reference keeps it alive if `set_tracker` replaces it meanwhile.
    std::lock_guard lock(mutex_);
    tracker = tracker_;
  }
  // The completion handler holds a plain `this`, so this object must outlive the tasks it started.
  common::net::spawn(std::move(executor), tracker ? (*tracker)(std::move(operation)) : std::move(operation),
                     [this](std::exception_ptr error) { _done(error); });
  return id;
}

void BackgroundTasks::set_tracker(Tracker tracker) {
  // An empty function becomes a null pointer, which is what `_spawn` tests to run an operation
  // unwrapped.
  auto shared = tracker ? std::make_shared<const Tracker>(std::move(tracker)) : nullptr;
  std::lock_guard lock(mutex_);
  tracker_ = std::move(shared);
}

void BackgroundTasks::_done(std::exception_ptr error) {
  // The slot is freed on success and failure alike, before any logging; otherwise `drain` would
  // wait for a task that has ended.
  running_.fetch_sub(1, std::memory_order_acq_rel);
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    shared::server_logger()->warn("background task failed: {}", e.what());
  } catch (...) {
    shared::server_logger()->warn("background task failed: {}", "unknown error");
  }
}

std::size_t BackgroundTasks::size() const { return running_.load(std::memory_order_acquire); }

common::net::Task<bool> BackgroundTasks::drain(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (size() > 0) {
    // Checked only between sleeps, so the wait can overrun: with a limit of 50 ms the looks come
    // at about 0, 20, 40 and 60 ms, and the last gives up. A zero limit still returns true when
    // nothing runs.
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await common::net::sleep_for(std::chrono::milliseconds(20));
  }
  co_return true;
}

void _init_app_state(AppState& state, const StateSources& sources) {
  if (state._initialized.load(std::memory_order_acquire)) return;
  std::lock_guard build(state.init_lock);
  // Looked at again because another thread may have finished the build while this one waited for
  // the lock.
  if (state._initialized.load(std::memory_order_acquire)) return;
  const char* under_test = std::getenv("PYTEST_CURRENT_TEST");
  if (!(under_test && *under_test) && sources.install_trust_store) sources.install_trust_store();
  state.config = sources.load_config();
  const auto& providers = state.config->providers;
  const auto* ollama = providers.find("ollama");
  state.ollama_shim = std::make_shared<const providers::OllamaShim>(
      ollama ? ollama->upstream_url : std::string(providers::OLLAMA_DEFAULT_UPSTREAM));
  const auto* gemini = providers.find("gemini");
  state.gemini_shim = std::make_shared<const providers::GeminiShim>(
      gemini ? gemini->upstream_url : std::string(providers::GEMINI_DEFAULT_UPSTREAM));
  memory_client::TessaryClientOptions client_options;
  // Context fetches fall back to the general core pool when they have none of their own.
  client_options.pool = state.core_context_http ? state.core_context_http : state.core_http;
  state.ty_client = std::make_shared<memory_client::TessaryClient>(*state.config, client_options);
  state.semantic_turns = std::make_shared<memory_client::SemanticTurnTracker>();
  {
    std::lock_guard lock(state.sessions_lock);
    state.sessions.clear();
  }
  // Stored last: the release pairs with the acquire load above, so a thread that sees true also
  // sees every field set before it.
  state._initialized.store(true, std::memory_order_release);
}

std::size_t session_count(AppState& state) {
  std::lock_guard lock(state.sessions_lock);
  return state.sessions.size();
}

namespace {

double wall_clock_seconds() { return common::to_unix_seconds(common::system_clock().now()); }

}  // namespace

void _evict_stale_sessions(server::AppState& state, std::optional<double> now) {
  const double at = now.value_or(wall_clock_seconds());
  auto& sessions = state.sessions;
  // Ids are gathered first, so the table isn't changed while it is being walked.
  std::vector<std::string> stale;
  double oldest = std::numeric_limits<double>::infinity();
  for (const auto& [id, record] : sessions) {
    if (at - record->last_turn_at > server::SESSION_TTL_S)
      stale.push_back(id);
    else if (record->last_turn_at < oldest)
      oldest = record->last_turn_at;
  }
  for (const auto& id : stale) sessions.erase(id);
  // The cap below only removes records, so the bound stays true.
  sessions.reset_oldest_turn_at(oldest);
  if (sessions.size() <= server::SESSION_MAX) return;

  // Iteration follows insertion order, so a stable sort keeps the earlier
  // inserted first among equal times.
  std::vector<std::pair<double, std::string>> order;
  order.reserve(sessions.size());
  for (const auto& [id, record] : sessions) order.emplace_back(record->last_turn_at, id);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // With three records over the cap, `excess` is 3 and the first three in ascending time order go.
  const std::size_t excess = sessions.size() - server::SESSION_MAX;
  for (std::size_t i = 0; i < excess; ++i) sessions.erase(order[i].second);
}

std::shared_ptr<memory_client::SessionState> _get_or_create_session(server::AppState& state, const std::string& session_id,
                                                     std::optional<double> now) {
  std::lock_guard lock(state.sessions_lock);
  const double at = now.value_or(wall_clock_seconds());
  // Nothing is idle past the limit while the oldest time is not, so the walk
  // would remove nothing; a table over the cap always walks.
  if (state.sessions.size() > server::SESSION_MAX || at - state.sessions.oldest_turn_at() > server::SESSION_TTL_S)
    _evict_stale_sessions(state, at);
  if (auto existing = state.sessions.find(session_id)) return existing;
  auto record = std::make_shared<memory_client::SessionState>();
  if (now) record->started_at = record->last_turn_at = *now;
  // Eviction ran before this insert, so a full table may stand one over the cap until the next
  // call trims it.
  return state.sessions.insert(session_id, std::move(record));
}

void _touch_session(server::AppState& state, memory_client::SessionState& session, double at) {
  // Eviction reads `last_turn_at` under this same lock, so the time and the table's bound change
  // together.
  std::lock_guard lock(state.sessions_lock);
  session.last_turn_at = at;
  state.sessions.note_turn_at(at);
}

}  // namespace proxy::server
