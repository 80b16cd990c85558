// The proxy's client of the core API's context route: fetches the context
// block of a project (optionally scoped to the user's current prompt), keeps
// each answer for as long as its expiry hint allows, and turns the two core
// failures callers must tell apart (unreachable, key refused) into their own
// error types.
//
// A core that tags its answer with an ETag (a validator of what the block is
// built from) is asked, on every use of the kept answer, whether it is still
// current: a conditional GET with If-None-Match that the core answers with a
// bodiless 304 while nothing changed, or with the new block. An edit the
// core has indexed thus reaches the next request, not the next expiry. An
// answer without an ETag is served from the cache until its expiry, as is
// the kept answer when the core cannot be asked.
//
// The client never decides whether a request gets context and never changes
// a request: it returns a payload or throws; the handler fails open.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "common/net/http.hpp"
#include "common/timefmt.hpp"
#include "settings/proxy_config/config.hpp"
#include "proxy/memory_client/core_errors.hpp"

namespace proxy::memory_client {

/// One context answer of the core. Immutable once built; a cached payload is
/// shared by every request that hits its entry.
struct InjectionPayload {
  std::string block_text;
  std::string block_hash;
  /// Build time as the core reports it; carried, never interpreted.
  std::string block_built_at;
  std::int64_t token_count = 0;
  /// Seconds for which the payload may be served from the cache (3600 when
  /// the core sent none); 0 or less means never.
  std::int64_t expiry_hint_s = 0;
  std::optional<std::int64_t> raw_codebase_tokens;
  std::optional<std::string> delta_text;
  /// False when the core marked the block as the empty block of a project
  /// id it does not know ("project_known": false).
  bool project_known = true;
};

/// Seconds of the core fetch time-outs (connect, between reads, write, pool).
inline constexpr double _CORE_CONNECT_TIMEOUT_S = 3.0;
inline constexpr double _CORE_READ_TIMEOUT_S = 30.0;
inline constexpr common::net::Timeouts _CORE_HTTP_TIMEOUT{std::chrono::milliseconds(3000),
                                                          std::chrono::milliseconds(30000),
                                                          std::chrono::milliseconds(10000),
                                                          std::chrono::milliseconds(3000)};
/// Expiry hint assumed when the core's answer carries none.
inline constexpr std::int64_t DEFAULT_EXPIRY_HINT_S = 3600;
/// The query sent to the core is the prompt's last this many bytes (cut on
/// a UTF-8 boundary: a question ends a long prompt, after whatever was pasted
/// before it), and the cache key holds the same cut, so a huge prompt
/// neither makes an oversized request line nor a huge key. Percent-encoded
/// it stays under 25 KiB; the core's server must accept request lines of
/// that size.
inline constexpr std::size_t MAX_CORE_QUERY_BYTES = 8192;

/// Bounds and clock of a client; the defaults are the proxy's.
struct TessaryClientOptions {
  common::net::Timeouts timeouts = _CORE_HTTP_TIMEOUT;
  /// The cache holds at most this many entries and this many bytes of block,
  /// delta and key text; past either bound the least recently used entries
  /// go first (expired entries are dropped before any live one).
  std::size_t max_cache_entries = 256;
  std::size_t max_cache_bytes = 16u << 20;
  /// Wall clock for cache ages; the system clock when null. Must outlive the
  /// client.
  const common::Clock* clock = nullptr;
  /// The proxy's kept-alive connections to the core; without one, each
  /// fetch opens and closes a connection of its own.
  std::shared_ptr<common::net::HttpClient> pool;
};

/// One per proxy process (the application state's `ty_client`).
///
/// Thread safety: the cache is guarded by an internal lock held only for
/// map work, never across the network wait, so calls may come from any
/// thread or interleave on one loop. Two concurrent misses of one key send
/// two fetches; the later answer stays cached.
class TessaryClient {
 public:
  /// Keeps the `tessary` section of `config`; no input or output.
  explicit TessaryClient(const settings::proxy_config::Config& config, TessaryClientOptions options = {});

  /// The cache key of a project and query: the project id alone when the
  /// (capped) query is absent or empty, else project id, NUL, capped query.
  static std::string cache_key(std::string_view project_id, std::optional<std::string_view> query);
  /// The query as sent: the last MAX_CORE_QUERY_BYTES bytes, UTF-8 safe.
  static std::string_view cap_query(std::string_view query);

  /// A cached payload younger than its expiry hint (first confirmed by a
  /// conditional fetch when the core gave it an ETag), else one fresh fetch
  /// (cached on success). Never returns null. A conditional fetch that
  /// brings a new block replaces the entry; one that fails in any way serves
  /// the cached payload and throws nothing: it is counted
  /// (`kept_unconfirmed`), and the first such failure after a confirmation
  /// is logged as a warning on "harness.server" (the error's class and
  /// status only). Throws CoreOfflineError
  /// (CoreOfAnotherUserError when another user holds the core's address),
  /// CoreAuthError, CoreStatusError, other common::net::HttpClientError
  /// kinds (write/pool time-outs, protocol and read errors) unchanged, and
  /// decoding errors (common::JsonDecodeError, std::invalid_argument for a
  /// payload that is not an object, lacks a required key or holds a value
  /// that does not convert). After a failure nothing new is cached and no
  /// stale entry is served.
  /// `cancel`, when given and fired (the request's context step ran out of
  /// time, or its client left), closes the core connection at once; the
  /// call then throws CoreOfflineError (timed out).
  common::net::Task<std::shared_ptr<const InjectionPayload>> fetch_context_for_injection(
      std::string project_id, std::optional<std::string> query = std::nullopt,
      std::shared_ptr<common::net::CancelSignal> cancel = nullptr);

  /// The payload `fetch_context_for_injection` would serve from the cache
  /// without asking the core (marked as just used), or null when it would
  /// ask (no entry, an expired one, or one with an ETag to confirm). No
  /// input or output.
  std::shared_ptr<const InjectionPayload> cached_context(std::string_view project_id,
                                                         std::optional<std::string_view> query);

  /// Exactly one GET of `core_url` + "/context/injection" (parameters
  /// project_id and query, each only when non-empty; "Authorization: Bearer
  /// <key>" only with a key); no cache. Same errors as above.
  common::net::Task<std::shared_ptr<const InjectionPayload>> _fetch(
      std::string project_id, std::optional<std::string> query,
      std::shared_ptr<common::net::CancelSignal> cancel = nullptr);

  /// One answer of the context route.
  struct Answer {
    /// Null for a 304 to a conditional fetch.
    std::shared_ptr<const InjectionPayload> payload;
    /// The answer's ETag as sent; empty when it had none.
    std::string etag;
  };
  /// `_fetch`, conditional when `if_none_match` is not empty (sent as
  /// If-None-Match; a 304 then gives an Answer without payload). A 304 to an
  /// unconditional fetch is a CoreStatusError.
  common::net::Task<Answer> _fetch_answer(std::string project_id, std::optional<std::string> query,
                                          std::shared_ptr<common::net::CancelSignal> cancel,
                                          std::string if_none_match);

  /// The whole context step's time budget: the core's read time-out, taken
  /// as a total (a core that trickles its answer cannot hold a request
  /// longer than this).
  std::chrono::milliseconds context_deadline() const { return options_.timeouts.read; }

  /// Drops the project's plain entry and every query entry of it (keys whose
  /// part before the first NUL is exactly `project_id`).
  void invalidate_cache(std::string_view project_id);
  void clear_cache();

  /// Kept blocks served because the core could not confirm them, since
  /// start.
  std::uint64_t kept_unconfirmed() const { return kept_unconfirmed_.load(); }

  std::size_t cache_entries() const;
  std::size_t cache_bytes() const;
  const settings::proxy_config::TessaryConfig& config() const { return config_; }

 private:
  struct CacheEntry {
    std::shared_ptr<const InjectionPayload> payload;
    /// Empty: served until its expiry without asking.
    std::string etag;
    double fetched_at = 0;
    std::size_t bytes = 0;
    std::list<const std::string*>::iterator lru;
    std::multimap<double, const std::string*>::iterator expiry;
  };

  double now() const;
  void store(std::string key, std::shared_ptr<const InjectionPayload> payload, std::string etag, double fetched_at);
  /// The entry under `key` while younger than its expiry hint (moved to the
  /// front of the LRU order) with its ETag, else null.
  std::shared_ptr<const InjectionPayload> cached_payload(const std::string& key, std::string* etag = nullptr);
  void erase_locked(std::unordered_map<std::string, CacheEntry>::iterator it);
  /// The payload of a 2xx answer's `body`: the one read last when the core
  /// sent the same bytes again (most answers of a project repeat its
  /// block), else read anew and kept with a copy of the body.
  std::shared_ptr<const InjectionPayload> payload_of(std::string_view body);

  settings::proxy_config::TessaryConfig config_;
  TessaryClientOptions options_;
  mutable std::mutex mutex_;
  // The two orders below point at the keys of `cache_` (its nodes stay
  // put), so a key of up to MAX_CORE_QUERY_BYTES is kept once; every
  // eraser takes an entry out of all three.
  std::unordered_map<std::string, CacheEntry> cache_;
  std::list<const std::string*> lru_;  // most recently used first
  // The keys by the time they expire (fetched_at + expiry_hint_s), soonest
  // first: a store drops the expired without looking at every entry.
  std::multimap<double, const std::string*> by_expiry_;
  std::size_t bytes_ = 0;
  std::atomic<std::uint64_t> kept_unconfirmed_{0};
  // The latest answer read and its payload (payload_of); under `mutex_`.
  std::string last_body_;
  std::shared_ptr<const InjectionPayload> last_payload_;
  // Whether the latest confirmation got an answer: a core that cannot be
  // asked is reported once per outage, not once per request.
  std::atomic<bool> confirming_{true};
};

/// The payload read from a decoded core answer (required: block_text,
/// block_hash, block_built_at, token_count; optional: expiry_hint_s,
/// raw_codebase_tokens, delta_text). Throws std::invalid_argument as above.
InjectionPayload payload_from_json(const nlohmann::ordered_json& answer);
/// The same, taking the answer over: its texts are moved out, not copied.
InjectionPayload payload_from_json(nlohmann::ordered_json&& answer);

}  // namespace proxy::memory_client
