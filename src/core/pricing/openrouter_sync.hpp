// Keeps `provider_pricing` in step with OpenRouter's public model list: one
// GET of "/api/v1/models" at start-up and then once a day, every entry of a
// known provider with positive prompt and completion prices upserted as one
// row of USD-per-million prices, all rows of a cycle in one transaction.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/net/http.hpp"
#include "common/timefmt.hpp"

namespace core {
class Connection;
}

namespace core::pricing {

inline constexpr std::chrono::seconds SYNC_INTERVAL_S{86400};
inline constexpr std::chrono::seconds SYNC_RETRY_S{900};
inline constexpr double SYNC_TIMEOUT_S = 15.0;
inline constexpr std::string_view OPENROUTER_MODELS_PATH = "/api/v1/models";

/// The model list's address: $QUILLMERE_OPENROUTER_BASE_URL (default
/// "https://openrouter.ai") followed by OPENROUTER_MODELS_PATH. Read at each
/// cycle.
std::string openrouter_url();

/// Whether the start-up hook should start the task: false only when
/// $QUILLMERE_DISABLE_PRICING_SYNC is exactly "1".
bool pricing_sync_enabled();

/// One row of `provider_pricing` as a cycle writes it.
struct PricingRow {
  std::string provider;
  std::string model;
  double input_per_m = 0.0;
  double output_per_m = 0.0;
  std::optional<double> cache_read_per_m;
  std::optional<double> cache_write_per_m;
  std::string pricing_overrides_json;  // compact JSON array, "[]" without steps
  std::string fetched_at;              // ISO-8601 UTC with "+00:00"
  bool operator==(const PricingRow&) const = default;
};

/// Maps the id's slug to the stored provider id; nullopt for unknown slugs.
std::optional<std::string_view> provider_for_slug(std::string_view slug);

/// One per-token price (JSON number or decimal text) as a per-million price
/// rounded to 6 decimals; nullopt unless it reads as a finite number > 0.
std::optional<double> to_per_m(const nlohmann::json& value);

/// The model list (an array of entries) to rows, in list order, all stamped
/// with `now` as "YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00". Skips entries it cannot use; throws std::invalid_argument when
/// the list or an entry has a shape it cannot read.
std::vector<PricingRow> parse_openrouter_models(const nlohmann::json& data, common::UtcTime now);

/// The whole public list is a few megabytes; far past that it is not a
/// model list.
inline constexpr std::size_t MODEL_LIST_BODY_LIMIT = 64u << 20;

struct SyncOptions {
  std::optional<std::string> url;                    // default openrouter_url()
  const common::Clock* clock = nullptr;              // stamps fetched_at; default the system clock
  std::size_t body_limit = MODEL_LIST_BODY_LIMIT;    // the response body is read up to this
};

/// One blocking cycle: fetch, parse, upsert, commit. Returns the number of
/// rows written (>= 1). Throws on every failure (transport, status outside
/// 2xx, body not JSON or over its cap, unreadable list, no usable rows,
/// database errors); nothing is committed then.
int sync_from_openrouter_sync(Connection& conn, const SyncOptions& options = {});

/// What the loop needs from outside, replaceable in tests.
struct SyncLoopHooks {
  /// One cycle on the given connection; default sync_from_openrouter_sync.
  std::function<int(Connection&)> cycle;
  /// Waits the given delay; default an Asio timer on the loop's executor.
  /// An exception ends the loop (this is how cancellation arrives).
  std::function<common::net::Task<void>(std::chrono::seconds)> sleep;
  /// Runs blocking work off the event loop; default common::net::offload.
  std::function<common::net::Task<void>(std::function<void()>)> run_blocking;
};

using ConnectionFactory = std::function<Connection()>;

/// The periodic task: a cycle at once, then SYNC_INTERVAL_S after a success
/// or SYNC_RETRY_S after a failure (logged as a warning), forever. Every
/// cycle gets and closes its own connection; the blocking part runs through
/// `run_blocking`. Ends only when `sleep` throws.
common::net::Task<void> sync_loop(ConnectionFactory conn_factory, SyncLoopHooks hooks = {});

/// The task as the core server runs it: started on an executor, stopped at
/// shutdown (a sleep in progress ends at once; a cycle on a worker thread
/// finishes on its own, with its connection kept open until then).
class PricingSyncTask {
 public:
  PricingSyncTask();
  ~PricingSyncTask();
  PricingSyncTask(const PricingSyncTask&) = delete;
  PricingSyncTask& operator=(const PricingSyncTask&) = delete;

  void start(boost::asio::any_io_executor executor, ConnectionFactory conn_factory);
  /// Thread-safe; idempotent.
  void stop();
  /// Whether the loop has ended.
  bool finished() const;
  /// Whether the loop is waiting for its next cycle now (the moment a stop
  /// has a sleep to cut short).
  bool sleeping() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace core::pricing
