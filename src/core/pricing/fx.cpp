/*
 * Gets the USD/CAD rate and converts the subscription price with it. A call goes through the
 * process-wide FxRateCache, which on a miss runs `fetch_boc` and, through it, `parse_boc_answer`;
 * when no rate comes back, `fallback_rate` takes its place, so callers of the free functions
 * always get an FxRate and `source` tells them which kind.
 */
#include "core/pricing/fx.hpp"

#include "common/logging.hpp"

#include <chrono>
#include <cmath>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "common/pytext.hpp"
#include "core/storage/db.hpp"
#include "core/pricing/http_fetch.hpp"
#include "core/pricing/numbers.hpp"

namespace core::pricing {
namespace {

std::shared_ptr<spdlog::logger> logger() {
  static const auto log = common::named_logger("quillmere.layer3.pricing.fx");
  return log;
}

// The observation's date as text, the way str() shows the decoded value.
std::string date_text(const nlohmann::json& d) {
  return d.is_string() ? d.get<std::string>() : common::py_repr(d);
}

// A steady clock, so changes to the system time neither expire the cached rate early nor prolong
// it.
double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string boc_url() {
  return join_base_url(env_or("QUILLMERE_BOC_BASE_URL", "https://www.bankofcanada.ca"), BOC_PATH);
}

std::optional<FxRate> parse_boc_answer(std::string_view body) {
  const auto data = nlohmann::json::parse(body);  // throws on invalid UTF-8 too
  if (!data.is_object()) throw std::invalid_argument("rate answer is not an object");
  auto obs_it = data.find("observations");
  if (obs_it == data.end() || !common::is_set(*obs_it)) return std::nullopt;
  if (!obs_it->is_array()) throw std::invalid_argument("'observations' is not a list");
  // The last entry is the one used. For example, an entry with "d" of "2026-01-05" and a "v" of
  // 1.37 gives the rate 1.37 with that date; without a "d" the date is empty.
  const auto& last = obs_it->back();
  if (!last.is_object()) throw std::invalid_argument("observation is not an object");
  const std::string date = last.contains("d") ? date_text(last["d"]) : std::string();
  // An absent or unset "FXUSDCAD" leaves this empty object, so the lookup of "v" fails and the
  // answer counts as having no rate. A set value of another type throws instead.
  nlohmann::json fx = nlohmann::json::object();
  if (auto it = last.find("FXUSDCAD"); it != last.end() && common::is_set(*it)) fx = *it;
  if (!fx.is_object()) throw std::invalid_argument("'FXUSDCAD' is not an object");
  auto v = fx.find("v");
  if (v == fx.end() || v->is_null()) return std::nullopt;
  auto rate = number_from_json(*v);
  if (!rate) throw std::invalid_argument("could not convert rate to float: " + v->dump());
  // A rate of zero, below zero or not finite cannot convert anything.
  if (!(*rate > 0.0) || !std::isfinite(*rate)) return std::nullopt;
  return FxRate{*rate, date, "BankOfCanada"};
}

std::optional<FxRate> fetch_boc(const std::string& url, std::size_t body_limit) {
  try {
    common::net::ClientRequest request;
    request.url = url;
    request.headers.add("accept", "application/json");
    request.headers.add("user-agent", "quillmere-orvo/0.6.0 (+https://quillmere.dev)");
    const auto t = std::chrono::milliseconds(5000);
    request.timeouts = {t, t, t, t};
    auto response = get_following_redirects(std::move(request), body_limit);
    // Thrown inside the try block, so a bad status ends like a time-out or a malformed body:
    // logged, then nullopt.
    if (response.status < 200 || response.status > 299)
      throw std::runtime_error("HTTP Error " + std::to_string(response.status) + ": " + response.reason);
    return parse_boc_answer(response.body);
  } catch (const std::exception& e) {
    logger()->info("BoC USDCAD fetch failed (using fallback): {}", e.what());
    return std::nullopt;
  }
}

FxRateCache::FxRateCache(Clock clock, Fetcher fetcher) : clock_(std::move(clock)), fetcher_(std::move(fetcher)) {}

FxRate FxRateCache::get() {
  const double now = clock_();
  {
    std::lock_guard lock(mutex_);
    if (cache_ && now < cache_until_) return *cache_;
  }
  // Runs without the lock, so a slow fetch does not block other callers; callers that miss at the
  // same time each fetch, and the last to finish sets the cache.
  FxRate result = fetcher_().value_or(fallback_rate());
  std::lock_guard lock(mutex_);
  cache_ = result;
  // Applies to the fallback too, which therefore also stays for the full period. With `now` at
  // 100, the entry serves calls up to but not including 86500.
  cache_until_ = now + CACHE_TTL_S;
  return result;
}

void FxRateCache::reset() {
  std::lock_guard lock(mutex_);
  cache_.reset();
  cache_until_ = 0.0;
}

FxRate fallback_rate() { return {FALLBACK_RATE, std::string(FALLBACK_DATE), "fallback"}; }

// At the fallback rate, 15.0 / 1.36 is 11.0294..., so the goal is 11.03. The rate must not be
// zero; `parse_boc_answer` lets only finite rates above zero through.
SubscriptionGoal goal_for_rate(const FxRate& rate) {
  return {common::py_round(SUBSCRIPTION_PRICE_CAD / rate.rate, 2), rate.rate, rate.date, rate.source,
          SUBSCRIPTION_PRICE_CAD};
}

namespace {
// Built on first use. The lambda calls `boc_url` inside each fetch, so a changed environment
// variable takes effect at the next miss or after `reset_cache`.
FxRateCache& process_cache() {
  static FxRateCache cache(monotonic_seconds, [] { return fetch_boc(boc_url()); });
  return cache;
}
}  // namespace

FxRate get_usd_cad_rate() { return process_cache().get(); }
SubscriptionGoal compute_subscription_goal_usd() { return goal_for_rate(get_usd_cad_rate()); }
void reset_cache() { process_cache().reset(); }

}  // namespace core::pricing
