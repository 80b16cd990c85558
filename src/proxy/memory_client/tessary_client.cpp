#include "proxy/memory_client/tessary_client.hpp"

#include <boost/asio/this_coro.hpp>

#include <cmath>
#include <exception>
#include <type_traits>

#include "common/json_text.hpp"
#include "common/net/url_text.hpp"
#include "common/pytext.hpp"
#include "proxy/memory_client/fail_open.hpp"
#include "proxy/shared/log.hpp"

namespace proxy::memory_client {

namespace net = common::net;
using Json = nlohmann::ordered_json;

namespace {

/// str(value) of the decoded answer: text as it is, anything else as repr.
std::string text_form(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return common::py_repr(value);
}

/// int(value) of the decoded answer: integers, floats toward zero, booleans,
/// and strictly decimal text; anything else is refused.
std::int64_t int_form(const Json& value, std::string_view key) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) return static_cast<std::int64_t>(value.get<std::uint64_t>());
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (std::isfinite(d)) return static_cast<std::int64_t>(std::trunc(d));
  }
  if (value.is_string()) {
    if (auto parsed = common::parse_int(value.get<std::string>())) return *parsed;
  }
  throw std::invalid_argument("context payload: '" + std::string(key) + "' is not an integer");
}

// `J` is Json or const Json.
template <class J>
J& required(J& answer, const char* key) {
  auto it = answer.find(key);
  if (it == answer.end()) throw std::invalid_argument(std::string("context payload lacks '") + key + "'");
  return *it;
}

/// What a kept payload weighs against the cache's byte bound.
std::size_t payload_bytes(const InjectionPayload& p) {
  return p.block_text.size() + p.block_hash.size() + p.block_built_at.size() +
         (p.delta_text ? p.delta_text->size() : 0) + sizeof(InjectionPayload);
}

// The payload of `answer`; a Json that is not const gives its texts up
// (moved out, not copied).
template <class J>
InjectionPayload read_payload(J& answer) {
  if (!answer.is_object()) throw std::invalid_argument("context payload is not a JSON object");
  auto text = [](J& value) -> std::string {
    if constexpr (!std::is_const_v<J>) {
      if (value.is_string()) return std::move(value.template get_ref<std::string&>());
    }
    return text_form(value);
  };
  InjectionPayload p;
  p.block_text = text(required(answer, "block_text"));
  p.block_hash = text(required(answer, "block_hash"));
  p.block_built_at = text(required(answer, "block_built_at"));
  p.token_count = int_form(required(answer, "token_count"), "token_count");
  auto hint = answer.find("expiry_hint_s");
  p.expiry_hint_s = hint == answer.end() ? DEFAULT_EXPIRY_HINT_S : int_form(*hint, "expiry_hint_s");
  auto raw = answer.find("raw_codebase_tokens");
  if (raw != answer.end() && !raw->is_null()) p.raw_codebase_tokens = int_form(*raw, "raw_codebase_tokens");
  auto delta = answer.find("delta_text");
  if (delta != answer.end() && !delta->is_null()) p.delta_text = text(*delta);
  auto known = answer.find("project_known");
  p.project_known = !(known != answer.end() && known->is_boolean() && !known->template get<bool>());
  return p;
}

}  // namespace

InjectionPayload payload_from_json(const Json& answer) { return read_payload(answer); }

InjectionPayload payload_from_json(Json&& answer) { return read_payload(answer); }

TessaryClient::TessaryClient(const settings::proxy_config::Config& config, TessaryClientOptions options)
    : config_(config.tessary), options_(options) {}

std::string_view TessaryClient::cap_query(std::string_view query) {
  if (query.size() <= MAX_CORE_QUERY_BYTES) return query;
  // The cut starts at the first byte that begins a character.
  std::size_t start = query.size() - MAX_CORE_QUERY_BYTES;
  while (start < query.size() && (static_cast<unsigned char>(query[start]) & 0xC0) == 0x80) ++start;
  return query.substr(start);
}

namespace {

// cache_key written over `key`.
void write_cache_key(std::string& key, std::string_view project_id, std::optional<std::string_view> query) {
  key.assign(project_id);
  if (query && !query->empty()) {
    key.push_back('\0');
    key.append(TessaryClient::cap_query(*query));
  }
}

}  // namespace

std::string TessaryClient::cache_key(std::string_view project_id, std::optional<std::string_view> query) {
  std::string key;
  write_cache_key(key, project_id, query);
  return key;
}

double TessaryClient::now() const {
  const common::Clock& clock = options_.clock ? *options_.clock : common::system_clock();
  return common::to_unix_seconds(clock.now());
}

std::shared_ptr<const InjectionPayload> TessaryClient::cached_payload(const std::string& key, std::string* etag) {
  std::lock_guard lock(mutex_);
  auto it = cache_.find(key);
  if (it == cache_.end()) return nullptr;
  double age = now() - it->second.fetched_at;
  if (!(age < static_cast<double>(it->second.payload->expiry_hint_s))) return nullptr;
  lru_.splice(lru_.begin(), lru_, it->second.lru);
  if (etag) *etag = it->second.etag;
  return it->second.payload;
}

std::shared_ptr<const InjectionPayload> TessaryClient::cached_context(std::string_view project_id,
                                                                     std::optional<std::string_view> query) {
  // Every request with context looks here first: its key (the question
  // among it) is joined in a buffer the thread keeps, not in a new string.
  thread_local std::string key;
  write_cache_key(key, project_id, query);
  std::string etag;
  auto cached = cached_payload(key, &etag);
  return etag.empty() ? cached : nullptr;
}

net::Task<std::shared_ptr<const InjectionPayload>> TessaryClient::fetch_context_for_injection(
    std::string project_id, std::optional<std::string> query, std::shared_ptr<net::CancelSignal> cancel) {
  std::string key = cache_key(project_id, query);
  std::string etag;
  auto cached = cached_payload(key, &etag);
  if (cached && etag.empty()) co_return cached;
  std::optional<Answer> answer;
  if (cached) {
    // The kept block stays what this request gets unless the core shows a
    // newer one: whatever keeps the question from being answered (a core
    // that went away, a refused key, a broken answer) serves it, as it was
    // served before the core could be asked at all.
    std::string unconfirmed_project = project_id;
    try {
      answer = co_await _fetch_answer(std::move(project_id), std::move(query), std::move(cancel), std::move(etag));
      confirming_ = true;
    } catch (const std::exception&) {
      answer.reset();
      ++kept_unconfirmed_;
      if (confirming_.exchange(false))
        shared::server_logger()->warn(
            "Tessary core could not confirm the context block of project {} ({}); serving the kept block",
            unconfirmed_project, failure_detail(std::current_exception()));
    }
    if (!answer || !answer->payload) co_return cached;
  } else {
    answer = co_await _fetch_answer(std::move(project_id), std::move(query), std::move(cancel), {});
  }
  store(std::move(key), answer->payload, std::move(answer->etag), now());
  co_return answer->payload;
}

net::Task<std::shared_ptr<const InjectionPayload>> TessaryClient::_fetch(std::string project_id,
                                                                        std::optional<std::string> query,
                                                                        std::shared_ptr<net::CancelSignal> cancel) {
  Answer answer = co_await _fetch_answer(std::move(project_id), std::move(query), std::move(cancel), {});
  co_return std::move(answer.payload);
}

net::Task<TessaryClient::Answer> TessaryClient::_fetch_answer(std::string project_id, std::optional<std::string> query,
                                                              std::shared_ptr<net::CancelSignal> cancel,
                                                              std::string if_none_match) {
  net::ClientRequest request;
  request.method = "GET";
  // Written once, in room for the worst case of its encoding: the question
  // is new with most calls and up to MAX_CORE_QUERY_BYTES long.
  const std::string_view question = query ? cap_query(*query) : std::string_view();
  std::string& url = request.url;
  url.reserve(config_.core_url.size() + 40 + 3 * (project_id.size() + question.size()));
  url.append(config_.core_url).append("/context/injection");
  char separator = '?';
  if (!project_id.empty()) {
    url.push_back(separator);
    url.append("project_id=");
    common::net::append_percent_encoded(url, project_id, true);
    separator = '&';
  }
  if (!question.empty()) {
    url.push_back(separator);
    url.append("query=");
    common::net::append_percent_encoded(url, question, true);
  }
  if (!config_.api_key.empty()) request.headers.add("Authorization", "Bearer " + config_.api_key);
  const bool conditional = !if_none_match.empty();
  if (conditional) request.headers.add("If-None-Match", std::move(if_none_match));
  request.timeouts = options_.timeouts;
  request.cancel = std::move(cancel);

  net::ClientResponse response;
  // A 2xx answer is read where it arrived: most repeat the last one.
  std::shared_ptr<const InjectionPayload> payload;
  const net::HttpClient::BodyReader read_payload = [this, &payload](const net::ClientResponse& head,
                                                                    std::string_view body) {
    if (head.status >= 200 && head.status <= 299) payload = payload_of(body);
  };
  try {
    // No connection outlives the call. Locals first: g++ 12 destroys a braced
    // temporary in a co_await full-expression twice.
    if (options_.pool) {
      response = co_await options_.pool->request(std::move(request), 64u << 20, read_payload);
    } else {
      auto executor = co_await boost::asio::this_coro::executor;
      net::ClientOptions options;
      options.max_idle_per_host = 0;
      options.server_owners = common::local_user::ServerOwners::user_and_root;
      net::HttpClient client(executor, options);
      response = co_await client.request(std::move(request), 64u << 20, read_payload);
    }
  } catch (const net::HttpClientError& e) {
    if (e.kind() == "ServerOfAnotherUser") std::throw_with_nested(CoreOfAnotherUserError::held(e.what()));
    if (e.kind() == "ConnectError" || e.kind() == "ConnectTimeout")
      std::throw_with_nested(CoreOfflineError::unreachable(config_.core_url));
    // "Cancelled": the step's deadline passed (or its client left).
    if (e.kind() == "ReadTimeout" || e.kind() == "Cancelled") {
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options_.timeouts.read).count();
      std::throw_with_nested(CoreOfflineError::timed_out(config_.core_url, seconds));
    }
    throw;
  }
  if (response.status == 401 || response.status == 403) throw CoreAuthError(config_.core_url, response.status);
  if (response.status == 304 && conditional) co_return Answer{};
  if (response.status < 200 || response.status > 299) throw CoreStatusError(response.status);
  Answer answer;
  answer.payload = std::move(payload);
  answer.etag = response.headers.get("etag").value_or("");
  co_return answer;
}

std::shared_ptr<const InjectionPayload> TessaryClient::payload_of(std::string_view body) {
  {
    std::lock_guard lock(mutex_);
    if (last_payload_ && body.size() == last_body_.size() && body == last_body_) return last_payload_;
  }
  // The block's text is moved out of the decoded answer, not copied.
  auto payload = std::make_shared<const InjectionPayload>(payload_from_json(common::parse_json(body)));
  std::lock_guard lock(mutex_);
  last_body_.assign(body);
  last_payload_ = payload;
  return payload;
}

void TessaryClient::erase_locked(std::unordered_map<std::string, CacheEntry>::iterator it) {
  bytes_ -= it->second.bytes;
  lru_.erase(it->second.lru);
  by_expiry_.erase(it->second.expiry);
  cache_.erase(it);
}

void TessaryClient::store(std::string key, std::shared_ptr<const InjectionPayload> payload, std::string etag,
                          double fetched_at) {
  std::size_t bytes = payload_bytes(*payload) + key.size() + etag.size();
  std::lock_guard lock(mutex_);
  if (auto old = cache_.find(key); old != cache_.end()) erase_locked(old);
  // A payload that may never be served again, or that alone exceeds the
  // byte bound, is not kept.
  if (payload->expiry_hint_s <= 0 || bytes > options_.max_cache_bytes || options_.max_cache_entries == 0) return;
  const double expires = fetched_at + static_cast<double>(payload->expiry_hint_s);
  CacheEntry kept{std::move(payload), std::move(etag), fetched_at, bytes, {}, {}};
  const auto entry = cache_.emplace(std::move(key), std::move(kept)).first;
  lru_.push_front(&entry->first);
  entry->second.lru = lru_.begin();
  entry->second.expiry = by_expiry_.emplace(expires, &entry->first);
  bytes_ += bytes;
  // Expired entries are never served again; they go before any live one.
  // The entries whose expiry is due by the order's reckoning are tested as
  // an age, as a lookup tests them (the sum and the difference may round
  // apart by a little).
  for (auto due = by_expiry_.begin(); due != by_expiry_.end() && due->first <= fetched_at + 1e-3;) {
    const auto entry = cache_.find(*due->second);
    ++due;
    if (fetched_at - entry->second.fetched_at >= static_cast<double>(entry->second.payload->expiry_hint_s))
      erase_locked(entry);
  }
  while (cache_.size() > options_.max_cache_entries || bytes_ > options_.max_cache_bytes)
    erase_locked(cache_.find(*lru_.back()));
}

void TessaryClient::invalidate_cache(std::string_view project_id) {
  std::lock_guard lock(mutex_);
  for (auto it = cache_.begin(); it != cache_.end();) {
    auto next = std::next(it);
    std::string_view key = it->first;
    if (key.substr(0, key.find('\0')) == project_id) erase_locked(it);
    it = next;
  }
}

void TessaryClient::clear_cache() {
  std::lock_guard lock(mutex_);
  cache_.clear();
  lru_.clear();
  by_expiry_.clear();
  bytes_ = 0;
}

std::size_t TessaryClient::cache_entries() const {
  std::lock_guard lock(mutex_);
  return cache_.size();
}

std::size_t TessaryClient::cache_bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

}  // namespace proxy::memory_client
