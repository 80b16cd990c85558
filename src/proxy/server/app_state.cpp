#include "proxy/server/app_state.hpp"

#include <cstdlib>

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
  if (running_.fetch_add(1, std::memory_order_acq_rel) >= limit_ && kind == TaskKind::bounded) {
    running_.fetch_sub(1, std::memory_order_acq_rel);
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return 0;  // `operation` never started: its frame goes with it
  }
  const std::uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
  Tracker tracker;
  {
    std::lock_guard lock(mutex_);
    tracker = tracker_;
  }
  common::net::spawn(std::move(executor), tracker ? tracker(std::move(operation)) : std::move(operation),
                     [this](std::exception_ptr error) { _done(error); });
  return id;
}

void BackgroundTasks::set_tracker(Tracker tracker) {
  std::lock_guard lock(mutex_);
  tracker_ = std::move(tracker);
}

void BackgroundTasks::_done(std::exception_ptr error) {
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
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await common::net::sleep_for(std::chrono::milliseconds(20));
  }
  co_return true;
}

void _init_app_state(AppState& state, const StateSources& sources) {
  if (state._initialized.load(std::memory_order_acquire)) return;
  std::lock_guard build(state.init_lock);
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
  client_options.pool = state.core_context_http ? state.core_context_http : state.core_http;
  state.ty_client = std::make_shared<memory_client::TessaryClient>(*state.config, client_options);
  state.semantic_turns = std::make_shared<memory_client::SemanticTurnTracker>();
  {
    std::lock_guard lock(state.sessions_lock);
    state.sessions.clear();
  }
  state._initialized.store(true, std::memory_order_release);
}

std::size_t session_count(AppState& state) {
  std::lock_guard lock(state.sessions_lock);
  return state.sessions.size();
}

}  // namespace proxy::server
