// The subscription is priced in Canadian dollars; the dashboard shows US
// dollars. This converts at the Bank of Canada's daily USD/CAD rate, kept in
// process memory for 24 hours, with a fixed fallback rate whenever the rate
// service cannot be used. Nothing is stored.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace core::pricing {

/// Canadian dollars per US dollar, with provenance ("BankOfCanada" or
/// "fallback").
struct FxRate {
  double rate = 0.0;
  std::string date;
  std::string source;
  bool operator==(const FxRate&) const = default;
};

struct SubscriptionGoal {
  double goal_usd = 0.0;  // rounded to 2 decimals
  double fx_rate = 0.0;   // unrounded
  std::string fx_date;
  std::string fx_source;
  double cad_price = 0.0;
  bool operator==(const SubscriptionGoal&) const = default;
};

inline constexpr double SUBSCRIPTION_PRICE_CAD = 15.0;
inline constexpr double FALLBACK_RATE = 1.36;
inline constexpr std::string_view FALLBACK_DATE = "2026-06-13";
inline constexpr double CACHE_TTL_S = 86400.0;
/// Path and query of the one request of a fetch.
inline constexpr std::string_view BOC_PATH = "/valet/observations/FXUSDCAD/json?recent=1";

/// The rate service's address: $QUILLMERE_BOC_BASE_URL (default
/// "https://www.bankofcanada.ca") followed by BOC_PATH. Read at each fetch.
std::string boc_url();

/// Reads a rate-service answer. nullopt for the answers that carry no rate
/// (no observations, no "FXUSDCAD"/"v", a rate that is not above 0); throws
/// std::exception for anything malformed (not JSON, wrong shapes, a "v" that
/// is not a number).
std::optional<FxRate> parse_boc_answer(std::string_view body);

/// The answer to "?recent=1" is about a kilobyte.
inline constexpr std::size_t BOC_BODY_LIMIT = 256u << 10;

/// One fetch of `url` (5-second time-outs, body read up to `body_limit`,
/// redirects followed, TLS verified). Every error is logged at info and
/// absorbed: nullopt.
std::optional<FxRate> fetch_boc(const std::string& url, std::size_t body_limit = BOC_BODY_LIMIT);

/// The rate cache with its clock and fetcher injected (tests); the free
/// functions below use one process-wide instance. Thread-safe: the cached
/// pair is read and replaced under a lock that is not held while fetching.
class FxRateCache {
 public:
  using Clock = std::function<double()>;                     // monotonic seconds
  using Fetcher = std::function<std::optional<FxRate>()>;
  FxRateCache(Clock clock, Fetcher fetcher);

  /// The cached result while the clock is strictly before its expiry;
  /// otherwise fetches (fallback on nullopt) and caches the result for
  /// CACHE_TTL_S counted from before the fetch.
  FxRate get();
  void reset();

 private:
  Clock clock_;
  Fetcher fetcher_;
  std::mutex mutex_;
  std::optional<FxRate> cache_;
  double cache_until_ = 0.0;
};

FxRate fallback_rate();
/// 15.0 / rate rounded to 2 decimals (half to even on the exact quotient).
SubscriptionGoal goal_for_rate(const FxRate& rate);

FxRate get_usd_cad_rate();
SubscriptionGoal compute_subscription_goal_usd();
void reset_cache();

}  // namespace core::pricing
