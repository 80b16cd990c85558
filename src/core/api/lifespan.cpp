/*
 * Starts and stops the background work around the core server. start() prepares the database, then
 * launches price synchronisation, the Ollama poller, the embedding worker, ingestion and the MCP
 * applications in that order; stop() takes them down once, in an order of its own. The poller is a
 * coroutine that shares a small Poller record with Lifespan: once `stopped` is set there, its next
 * wrapped check or sleep throws PollerCancelled, which ends the loop. Its results reach the rest
 * of the program through AppState.
 */
#include "core/api/lifespan.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "common/logging.hpp"
#include "core/ingestion_service/settled_changes.hpp"
#include "core/storage/db.hpp"

namespace core::api {
namespace net = common::net;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto log = common::named_logger(LOGGER_NAME);
  return log;
}

Connection open_core() { return storage::open_core_file(storage::get_db_path()); }

// The number must be positive and reach the end of the text: "250" gives 250 ms, while "0", "-5"
// and "250ms" give nothing and leave the normal intervals in force. errno is cleared first because
// strtoll sets it on overflow but does not reset an older value.
std::optional<std::chrono::milliseconds> test_poll_interval() {
  const char* text = std::getenv("QS_TEST_OLLAMA_POLL_MS");
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long long ms = std::strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || ms <= 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

}  // namespace

// Detects the change, not the state. After UNREACHABLE, a list [a] gives true; the same list on
// the next check gives false; [a, b] after that gives true again. With no earlier snapshot, any
// reachable server that lists a model counts as returned.
bool _local_model_returned(const std::optional<pricing::OllamaHealth>& before, const pricing::OllamaHealth& now) {
  // Only the models the server lists tell anything: which one the engine
  // embeds with is the engine's to know, and a listener that tries too early
  // is told again at the next return.
  if (now.status == pricing::OllamaStatus::UNREACHABLE || now.installed_models.empty()) return false;
  return !before || before->status == pricing::OllamaStatus::UNREACHABLE ||
         before->installed_models != now.installed_models;
}

namespace {

// The listener's exception ends here. If it reached the polling loop, the round would be logged as
// failed and the loop would fall back to the non-ready interval.
void tell_model_returned(const AppState& state) {
  const auto listener = state.settled_changes.get();
  if (!listener || !*listener) return;
  try {
    (*listener)->local_model_returned();
  } catch (const std::exception& e) {
    logger()->warn("ollama poller: the listener of the model's return failed: {}", e.what());
  }
}

}  // namespace

net::Task<void> _ollama_polling_loop(AppState& state, OllamaPollerHooks hooks) {
  const common::Clock* clock = hooks.clock ? hooks.clock : &common::system_clock();
  std::optional<pricing::OllamaHealth> last;
  for (;;) {
    // Preset to the non-ready interval, so a round that throws still has a pause to wait. `last`
    // is untouched when the check fails, and the next round compares with the last answer
    // received.
    std::chrono::milliseconds pause = _OLLAMA_POLL_INTERVAL_NON_READY_S;
    try {
      pricing::OllamaHealth snapshot = co_await hooks.check();
      const bool ready = snapshot.status == pricing::OllamaStatus::READY;
      // Must be computed before `last` is overwritten. The listener is told only after both state
      // values are stored, so it finds the new status if it looks there.
      const bool returned = _local_model_returned(last, snapshot);
      last = snapshot;
      state.ollama_status.set_value(std::move(snapshot));
      state.ollama_last_checked_at.set_value(common::iso_utc_offset(clock->now()));
      if (returned) tell_model_returned(state);
      pause = ready ? _OLLAMA_POLL_INTERVAL_READY_S : _OLLAMA_POLL_INTERVAL_NON_READY_S;
    } catch (const PollerCancelled&) {
      throw;
    } catch (const std::exception& e) {
      logger()->warn("ollama polling iteration failed: {}", e.what());
    }
    // Outside the try block, so PollerCancelled from the sleep ends the loop directly. A set
    // interval overrides both the ready and the non-ready pause.
    co_await hooks.sleep(hooks.interval.value_or(pause));
  }
}

// The poller as a task of the server's loop: its sleep is a timer that stop()
// cancels; a check still in flight at stop ends on its own (2 s at most) and
// stores nothing.
struct Lifespan::Poller {
  // Held only while the loop waits on its built-in timer; null during a check or a sleep supplied
  // through the hooks.
  std::shared_ptr<boost::asio::steady_timer> timer;
  std::atomic<bool> stopped{false};
  std::atomic<bool> finished{false};
};

Lifespan::Lifespan(CoreApp& app, LifespanOptions options) : app_(app), options_(std::move(options)) {
  // Must be read before the next line fills in the default, after which the two cases look the
  // same. start() warms the pool only when the caller supplied no connection source.
  default_start_conn_ = !options_.open_start_conn;
  if (!options_.open_start_conn) options_.open_start_conn = open_core;
  if (!options_.conn_factory) options_.conn_factory = open_core;
  if (!options_.init_db) options_.init_db = [](Connection& conn) { storage::init_db(conn); };
  if (!options_.make_worker) options_.make_worker = [] { return std::make_unique<workers::EmbeddingWorker>(); };
  if (!options_.poller.interval) options_.poller.interval = test_poll_interval();
}

Lifespan::~Lifespan() { stop(); }

void Lifespan::start(boost::asio::any_io_executor executor) {
  // Steps 1-2: the connection closes on every path out of this block.
  {
    Connection conn = options_.open_start_conn();
    options_.init_db(conn);
    _cohort_api_for_app(app_)->ensure_table(conn);
    if (auto file = storage::database_file(conn); !file.empty()) storage::ensure_disk_reserve(file);
  }
  // Set only once the database is ready: if the block above throws, stop() has nothing to do. If a
  // later step throws, stop() can still end what was started, since it tests each part for null.
  started_ = true;
  if (default_start_conn_) app_.warm_pool();

  // Steps 3-4.
  if (pricing::pricing_sync_enabled()) {
    pricing_ = std::make_unique<pricing::PricingSyncTask>();
    pricing_->start(executor, options_.conn_factory);
  }

  // Step 5.
  pricing::OllamaHealth unknown;
  // Replaces any earlier result, so readers see UNKNOWN without a check time until the first check
  // is stored.
  unknown.status = pricing::OllamaStatus::UNKNOWN;
  app_.state().ollama_status.set_value(std::move(unknown));
  app_.state().ollama_last_checked_at.reset();

  // Step 6.
  poller_ = std::make_shared<Poller>();
  OllamaPollerHooks hooks = options_.poller;
  if (!hooks.check) hooks.check = [] { return pricing::check_ollama_async(); };
  std::weak_ptr<Poller> weak = poller_;
  auto inner_check = hooks.check;
  hooks.check = [weak, inner_check]() -> net::Task<pricing::OllamaHealth> {
    auto result = co_await inner_check();
    auto poller = weak.lock();
    // Tested after the check because stop() may have run while it was in flight. Throwing instead
    // of returning skips the loop's set_value calls.
    if (!poller || poller->stopped) throw PollerCancelled();
    co_return result;
  };
  auto inner_sleep = hooks.sleep;
  hooks.sleep = [weak, inner_sleep](std::chrono::milliseconds pause) -> net::Task<void> {
    auto poller = weak.lock();
    if (!poller || poller->stopped) throw PollerCancelled();
    if (inner_sleep) {
      co_await inner_sleep(pause);
    } else {
      auto here = co_await boost::asio::this_coro::executor;
      auto timer = std::make_shared<boost::asio::steady_timer>(here, pause);
      // Stored so that stop() can cancel the wait. A cancelled wait reports through `ec` rather
      // than by an exception, and the `stopped` test at the end decides whether the loop goes on.
      poller->timer = timer;
      boost::system::error_code ec;
      auto token = boost::asio::redirect_error(boost::asio::use_awaitable, ec);
      co_await timer->async_wait(token);
      poller->timer.reset();
    }
    if (poller->stopped) throw PollerCancelled();
  };
  // The loop holds the application state by reference, so the application must outlive it. The
  // completion handler receives the exception that ended the loop and does not rethrow it.
  boost::asio::co_spawn(executor, _ollama_polling_loop(app_.state(), std::move(hooks)),
                        [poller = poller_](std::exception_ptr) { poller->finished = true; });

  // Step 7.
  worker_ = options_.make_worker();
  worker_->start();

  // Step 8: never fails the start.
  if (options_.ingestion.start) {
    try {
      // The step may return an empty function, as it does when ingestion is disabled; stop() then
      // skips it.
      ingestion_stop_ = options_.ingestion.start(app_);
    } catch (const std::exception& e) {
      logger()->warn("ingestion: start-up failed: {}", e.what());
    }
  }

  // Step 9.
  if (options_.create_mcp) {
    McpApps apps = options_.create_mcp();
    mcp_shutdown_ = std::move(apps.shutdown);
    app_.mcp().set_apps(std::move(apps.http_app), std::move(apps.sse_app));
  }
}

void Lifespan::end_streams() {
  // The member is emptied before the call, so a later call, such as the one from stop(), does
  // nothing.
  if (auto shutdown = std::exchange(mcp_shutdown_, nullptr)) shutdown();
}

void Lifespan::stop() {
  if (!started_ || stopped_) return;
  // Set before the work begins, so a repeated call, including the destructor's, returns at once.
  stopped_ = true;
  end_streams();
  const auto operations = app_.state().project_operations.get();
  // Closed before ingestion stops but joined only after it, so the wait for operations begins once
  // ingestion has been told to end.
  if (operations && *operations) (*operations)->close();
  logger()->info("shutdown: stopping ingestion");
  if (ingestion_stop_) {
    try {
      ingestion_stop_();
    } catch (const std::exception& e) {
      logger()->debug("ingestion: shutdown raised: {}", e.what());
    }
  }
  if (operations && *operations) {
    logger()->info("shutdown: stopping project operations");
    (*operations)->join();
  }
  logger()->info("shutdown: stopping the embedding worker");
  if (worker_) worker_->stop();
  if (pricing_) {
    logger()->info("shutdown: cancelling the price synchronisation");
    pricing_->stop();
  }
  logger()->info("shutdown: cancelling the Ollama poller");
  if (poller_) {
    // The flag must precede the cancel, because the woken sleep reads it to decide whether to end.
    // With no timer waiting, the next wrapped check or sleep finds it. Nothing here waits for the
    // coroutine to finish.
    poller_->stopped = true;
    if (poller_->timer) poller_->timer->cancel();
  }
  logger()->info("shutdown: background work stopped");
}

}  // namespace core::api
