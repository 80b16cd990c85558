/*
 * Downloads a JSON model list, turns it into rows of per-million prices, upserts them and repeats
 * on a timer. One cycle runs straight through: blocking fetch, parse, one batch of upserts, then a
 * commit on the caller's connection. The loop is a coroutine that hands this cycle to a worker
 * through its hooks and picks the next delay by whether the cycle failed. The task object spawns
 * the loop with a sleep hook that publishes its current timer in a state shared with the
 * coroutine, which is how a stop from another thread can cut the wait short.
 */
#include "core/pricing/openrouter_sync.hpp"

#include "common/logging.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <ctime>
#include <mutex>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "common/timefmt.hpp"
#include "core/storage/db.hpp"
#include "core/pricing/http_fetch.hpp"
#include "core/pricing/numbers.hpp"
#include "core/sqlite_compat.hpp"

namespace core::pricing {
namespace {

namespace net = common::net;

// Left is the part of the model id before the slash, right is the value stored as provider; they
// differ for "mistralai", "meta-llama" and "x-ai". A slug without a line here has its models
// skipped by the parse.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kSlugToProvider = {{
    {"anthropic", "anthropic"},
    {"openai", "openai"},
    {"google", "google"},
    {"deepseek", "deepseek"},
    {"mistralai", "mistral"},
    {"meta-llama", "meta"},
    {"x-ai", "xai"},
    {"perplexity", "perplexity"},
    {"cohere", "cohere"},
}};

// The conflict clause needs a unique key on (provider, model). Every other column is overwritten,
// so a cache price that has gone from the list becomes NULL instead of keeping its old value.
constexpr std::string_view kUpsert =
    "INSERT INTO provider_pricing (provider, model, input_per_m, output_per_m, cache_write_per_m, "
    "cache_read_per_m, pricing_overrides_json, fetched_at) VALUES (:provider, :model, :input_per_m, "
    ":output_per_m, :cache_write_per_m, :cache_read_per_m, :pricing_overrides_json, :fetched_at) "
    "ON CONFLICT(provider, model) DO UPDATE SET input_per_m = excluded.input_per_m, "
    "output_per_m = excluded.output_per_m, cache_write_per_m = excluded.cache_write_per_m, "
    "cache_read_per_m = excluded.cache_read_per_m, "
    "pricing_overrides_json = excluded.pricing_overrides_json, fetched_at = excluded.fetched_at";

std::shared_ptr<spdlog::logger> logger() {
  static const auto log = common::named_logger("quillmere.layer3.pricing.openrouter_sync");
  return log;
}

// Gives a missing key and an explicit null the same result, so callers need one test for both.
nlohmann::json member_or_null(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nlohmann::json() : *it;
}

nlohmann::ordered_json price_or_null(const std::optional<double>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json();
}

// Bad elements are dropped one at a time here, so an unreadable override costs its step but not
// the model's base prices.
std::string overrides_text(const nlohmann::json& pricing) {
  struct Step {
    long long minimum;
    double prompt;
    std::optional<double> cache_read;
  };
  std::vector<Step> steps;
  auto overrides = pricing.find("overrides");
  if (overrides != pricing.end() && overrides->is_array()) {
    for (const auto& element : *overrides) {
      if (!element.is_object()) continue;
      auto min_it = element.find("min_prompt_tokens");
      if (min_it == element.end()) continue;
      auto minimum = integer_from_json(*min_it);
      if (!minimum) continue;
      auto prompt = to_per_m(member_or_null(element, "prompt"));
      // A step needs a positive minimum and a usable prompt price; the cache-read price may be
      // missing and is then written as null.
      if (*minimum <= 0 || !prompt) continue;
      steps.push_back({*minimum, *prompt, to_per_m(member_or_null(element, "input_cache_read"))});
    }
  }
  // Ascending minimums let a reader stop at the first step that is too high. The sort is stable,
  // so steps with equal minimums keep their list order.
  std::stable_sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) { return a.minimum < b.minimum; });
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& s : steps) {
    nlohmann::ordered_json step;
    step["min_prompt_tokens"] = s.minimum;
    step["input_per_m"] = s.prompt;
    step["cache_read_per_m"] = price_or_null(s.cache_read);
    out.push_back(std::move(step));
  }
  return common::dumps(out, common::json_style::compact);
}

}  // namespace

std::string openrouter_url() {
  return join_base_url(env_or("QUILLMERE_OPENROUTER_BASE_URL", "https://openrouter.ai"), OPENROUTER_MODELS_PATH);
}

bool pricing_sync_enabled() {
  const char* v = std::getenv("QUILLMERE_DISABLE_PRICING_SYNC");
  return !(v && std::string_view(v) == "1");
}

std::optional<std::string_view> provider_for_slug(std::string_view slug) {
  for (const auto& [from, to] : kSlugToProvider)
    if (from == slug) return to;
  return std::nullopt;
}

std::optional<double> to_per_m(const nlohmann::json& value) {
  // Booleans are turned away before the conversion, so true cannot count as a price of 1.
  if (value.is_boolean()) return std::nullopt;
  auto v = number_from_json(value);
  // The negated comparison also fails for NaN. A price of zero gives nullopt, so a free model gets
  // no row.
  if (!v || !(*v > 0.0) || !std::isfinite(*v)) return std::nullopt;
  // For example 0.000003 per token becomes 3.0 per million; the rounding takes off the noise of
  // the floating-point product.
  return common::py_round(*v * 1000000.0, 6);
}

// Nothing has been written when this throws, so one malformed entry costs the whole cycle but
// leaves the stored rows as they were.
std::vector<PricingRow> parse_openrouter_models(const nlohmann::json& data, common::UtcTime now) {
  const std::string fetched_at = common::iso_utc_offset(now);
  if (!data.is_array()) throw std::invalid_argument("OpenRouter model list is not a list");
  std::vector<PricingRow> rows;
  for (const auto& entry : data) {
    if (!entry.is_object()) throw std::invalid_argument("OpenRouter model entry is not an object");
    std::string id;
    if (auto it = entry.find("id"); it != entry.end()) {
      if (!it->is_string()) throw std::invalid_argument("OpenRouter model id is not text");
      id = it->get<std::string>();
    }
    // A missing id is still the empty string here, has no slash and is skipped. The first slash
    // alone splits the id: "openai/a/b" gives provider "openai" and model "a/b".
    const auto slash = id.find('/');
    if (slash == std::string::npos) continue;
    auto provider = provider_for_slug(std::string_view(id).substr(0, slash));
    if (!provider) continue;

    nlohmann::json pricing = member_or_null(entry, "pricing");
    // With an empty object in its place both base prices come out missing, so the entry is skipped
    // below instead of failing the list.
    if (!common::is_set(pricing)) pricing = nlohmann::json::object();
    if (!pricing.is_object()) throw std::invalid_argument("OpenRouter pricing of " + id + " is not an object");

    auto input = to_per_m(member_or_null(pricing, "prompt"));
    auto output = to_per_m(member_or_null(pricing, "completion"));
    if (!input || !output) continue;

    // The values follow the field order of PricingRow, cache read before cache write. Both have
    // the same type, so swapping them would still compile.
    rows.push_back(PricingRow{std::string(*provider), id.substr(slash + 1), *input, *output,
                              to_per_m(member_or_null(pricing, "input_cache_read")),
                              to_per_m(member_or_null(pricing, "input_cache_write")), overrides_text(pricing),
                              fetched_at});
  }
  return rows;
}

int sync_from_openrouter_sync(Connection& conn, const SyncOptions& options) {
  net::ClientRequest request;
  request.url = options.url.value_or(openrouter_url());
  // 15.0 seconds become 15000 ms, and each of the four timeout fields gets that same limit.
  const auto t = std::chrono::milliseconds(static_cast<long long>(SYNC_TIMEOUT_S * 1000));
  request.timeouts = {t, t, t, t};
  const auto response = net::fetch_blocking(std::move(request), options.body_limit);
  // Checked before parsing, so an error page is reported by its status and not as broken JSON.
  if (response.status < 200 || response.status > 299)
    throw std::runtime_error("OpenRouter model list answered HTTP " + std::to_string(response.status) +
                             (response.reason.empty() ? "" : " " + response.reason));

  const auto body = nlohmann::json::parse(response.body);
  // Points into `body` to avoid a copy. A bare array and an object with "data" are both accepted;
  // an object without "data" is passed on as it is and rejected by the parse as not a list.
  const nlohmann::json* list = &body;
  if (body.is_object()) {
    if (auto it = body.find("data"); it != body.end()) list = &*it;
  }
  const auto rows = parse_openrouter_models(*list, (options.clock ? *options.clock : common::system_clock()).now());
  // An empty result counts as a failure, so the loop uses its short retry delay and the stored
  // prices stay.
  if (rows.empty()) throw std::runtime_error("OpenRouter returned 0 usable pricing rows");

  std::vector<Params> param_sets;
  param_sets.reserve(rows.size());
  for (const auto& row : rows) {
    param_sets.push_back(Params::named({
        {"provider", row.provider},
        {"model", row.model},
        {"input_per_m", row.input_per_m},
        {"output_per_m", row.output_per_m},
        {"cache_write_per_m", Value(row.cache_write_per_m)},
        {"cache_read_per_m", Value(row.cache_read_per_m)},
        {"pricing_overrides_json", row.pricing_overrides_json},
        {"fetched_at", row.fetched_at},
    }));
  }
  // The first INSERT opens the implicit transaction in Connection::execute and the later rows join
  // it. If one throws, the commit is not reached and closing the connection rolls back the rows
  // before it.
  conn.executemany(kUpsert, param_sets);
  conn.commit();
  logger()->info("OpenRouter pricing sync: upserted {} models", rows.size());
  return static_cast<int>(rows.size());
}

// ---------------------------------------------------------------------------
// The periodic task

namespace {

net::Task<void> timer_sleep(std::chrono::seconds delay) {
  // Awaited into locals: g++ 12 mishandles temporaries in a full-expression
  // that holds a co_await.
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, delay);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace

// Both parameters are taken by value because they then live in the coroutine frame; references
// could dangle after the first suspension.
net::Task<void> sync_loop(ConnectionFactory conn_factory, SyncLoopHooks hooks) {
  if (!hooks.cycle) hooks.cycle = [](Connection& c) { return sync_from_openrouter_sync(c); };
  if (!hooks.sleep) hooks.sleep = timer_sleep;
  if (!hooks.run_blocking) hooks.run_blocking = [](std::function<void()> fn) { return net::offload(std::move(fn)); };

  for (;;) {
    auto delay = SYNC_INTERVAL_S;
    // C++ does not allow co_await inside a handler, so the handlers just record the failure and
    // the sleep comes after them.
    std::optional<std::string> failure;
    try {
      // Shared with the worker: when the task is stopped mid-cycle the
      // worker keeps the connection open until its cycle ends.
      auto conn = std::make_shared<Connection>(conn_factory());
      // On the heap for the same reason as the connection: the worker may still write it after
      // this frame is gone.
      auto written = std::make_shared<int>(0);
      // Kept instead of propagating at once, so that the connection is closed after success and
      // failure alike before the outer handlers see the error.
      std::exception_ptr cycle_error;
      try {
        std::function<void()> work = [conn, written, cycle = hooks.cycle] { *written = cycle(*conn); };
        auto awaitable = hooks.run_blocking(std::move(work));
        co_await std::move(awaitable);
        logger()->info("Pricing sync: {} providers updated from OpenRouter", *written);
      } catch (...) {
        cycle_error = std::current_exception();
      }
      conn->close();
      if (cycle_error) std::rethrow_exception(cycle_error);
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown error";
    }
    if (failure) {
      delay = SYNC_RETRY_S;
      logger()->warn("OpenRouter pricing sync failed (will retry in 15 min): {}", *failure);
    }
    // Outside the try block, so an exception from the sleep leaves the loop instead of counting as
    // a failed cycle.
    auto sleeping = hooks.sleep(delay);
    co_await std::move(sleeping);
  }
}

// Shared by the task object, the sleep hook and the completion handler, so it outlives a task
// destroyed while its loop still runs. The mutex guards `executor` and `timer`; the two flags are
// atomics read without it.
struct PricingSyncTask::State {
  std::mutex mutex;
  std::optional<boost::asio::any_io_executor> executor;
  // Set while the sleep hook waits and null otherwise, which is what sleeping() reports.
  std::shared_ptr<boost::asio::steady_timer> timer;
  std::atomic<bool> stopped{false};
  std::atomic<bool> finished{false};
};

namespace {
// Thrown by the sleep hook to end sync_loop; the completion handler drops it.
struct TaskStopped : std::runtime_error {
  TaskStopped() : std::runtime_error("pricing sync stopped") {}
};
}  // namespace

PricingSyncTask::PricingSyncTask() : state_(std::make_shared<State>()) {}
// Asks the loop to stop but does not wait for it to end.
PricingSyncTask::~PricingSyncTask() { stop(); }

void PricingSyncTask::start(boost::asio::any_io_executor executor, ConnectionFactory conn_factory) {
  {
    std::lock_guard lock(state_->mutex);
    state_->executor = executor;
  }
  SyncLoopHooks hooks;
  hooks.sleep = [state = state_](std::chrono::seconds delay) -> net::Task<void> {
    // Catches a stop that came while a cycle was running, when there was no timer to cancel.
    if (state->stopped) throw TaskStopped();
    auto executor = co_await boost::asio::this_coro::executor;
    auto timer = std::make_shared<boost::asio::steady_timer>(executor, delay);
    {
      std::lock_guard lock(state->mutex);
      state->timer = timer;
    }
    // With the error redirected, a cancelled wait returns normally. The timer pointer is then
    // cleared first, and the flag, not the error code, decides whether the loop ends.
    boost::system::error_code ec;
    auto token = boost::asio::redirect_error(boost::asio::use_awaitable, ec);
    co_await timer->async_wait(token);
    {
      std::lock_guard lock(state->mutex);
      state->timer.reset();
    }
    if (state->stopped) throw TaskStopped();
  };
  boost::asio::co_spawn(executor, sync_loop(std::move(conn_factory), std::move(hooks)),
                        [state = state_](std::exception_ptr) { state->finished = true; });
}

void PricingSyncTask::stop() {
  // Set before the cancel, so the sleep that wakes up finds it. The cancel itself is posted to the
  // loop's executor because a timer must not be used from two threads at once; the captured
  // pointer keeps the timer alive until then.
  state_->stopped = true;
  std::lock_guard lock(state_->mutex);
  if (state_->timer && state_->executor)
    boost::asio::post(*state_->executor, [timer = state_->timer] { timer->cancel(); });
}

bool PricingSyncTask::finished() const { return state_->finished; }

bool PricingSyncTask::sleeping() const {
  std::lock_guard lock(state_->mutex);
  return state_->timer != nullptr;
}

}  // namespace core::pricing
