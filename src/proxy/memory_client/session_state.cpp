/*
 * Names proxy sessions, screens the ids that clients offer for them, and tells the core when a
 * session opens and closes. Both core calls take the same path: `core_session_request` builds the
 * POST and `send_to_core_once` carries it, over a given pool or a client made for that one call. A
 * failed send ends inside the register or close coroutine, so callers see a result and no
 * exception for it. The functions share no session data; only the random engine outlives a call,
 * one per thread.
 */
#include "proxy/memory_client/session_state.hpp"

#include <boost/asio/this_coro.hpp>

#include <random>

#include "common/hashing.hpp"
#include "common/json_text.hpp"
#include "common/net/url_text.hpp"
#include "common/timefmt.hpp"

namespace proxy::memory_client {

namespace net = common::net;

namespace {

double now_seconds() { return common::to_unix_seconds(common::system_clock().now()); }

}  // namespace

// The clock is read once and copied, so a new session has both times exactly equal. This relies on
// `started_at` being declared before `last_turn_at`, since members are initialised in declaration
// order.
SessionState::SessionState() : started_at(now_seconds()), last_turn_at(started_at) {}

std::string generate_session_id() {
  // 8 random bytes are the first 16 hex digits of a version-4 UUID; byte 6
  // carries the version in its high nibble.
  thread_local std::mt19937_64 engine{[] {
    // Runs on a thread's first call only; later ids advance that thread's own engine, which is why
    // no lock is needed.
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }()};
  std::uint64_t bits = engine();
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
  // Keeps the low nibble and sets the high one to 4: 0xB7 becomes 0x07, then 0x47.
  bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0F) | 0x40);
  return "ses_" + common::to_hex(bytes);
}

std::map<std::string, std::string> _auth_headers(const settings::proxy_config::Config& config) {
  std::map<std::string, std::string> out;
  if (!config.tessary.api_key.empty()) out.emplace("X-API-Key", config.tessary.api_key);
  return out;
}

std::string _iso_now() { return common::iso_utc_offset(common::system_clock().now(), common::TimeSpec::Auto); }

std::optional<std::string> sanitize_client_session_id(std::optional<std::string_view> value) {
  if (!value || value->empty() || value->size() > MAX_CLIENT_SESSION_ID_BYTES) return std::nullopt;
  // One bad byte refuses the whole value; nothing is trimmed or repaired. "a b" fails on the blank
  // (0x20), and "é" on its first UTF-8 byte (0xC3).
  for (unsigned char c : *value)
    if (c < 0x21 || c > 0x7E) return std::nullopt;
  return std::string(*value);
}

std::string encode_path_segment(std::string_view segment) {
  std::string out = common::net::percent_encode(segment);
  // A segment of only dots would still walk up the path once decoded.
  if (out == "." || out == "..") out = out == "." ? "%2E" : "%2E%2E";
  return out;
}

net::ClientRequest core_session_request(const settings::proxy_config::Config& config, std::string_view path, bool json_body) {
  net::ClientRequest request;
  request.method = "POST";
  // Joined as given, so `path` must start with "/" and have any outside text in it already
  // encoded.
  request.url = config.tessary.core_url + std::string(path);
  request.timeouts = net::Timeouts{CORE_SESSION_TIMEOUT, CORE_SESSION_TIMEOUT, CORE_SESSION_TIMEOUT, CORE_SESSION_TIMEOUT};
  if (json_body) request.headers.add("Content-Type", "application/json");
  for (auto& [name, value] : _auth_headers(config)) request.headers.add(name, value);
  return request;
}

net::Task<net::ClientResponse> send_to_core_once(net::ClientRequest request, std::shared_ptr<net::HttpClient> pool) {
  if (pool) co_return co_await pool->request(std::move(request), 1u << 20);
  // Awaited into locals: g++ 12 destroys a braced temporary of a full
  // expression that contains co_await twice.
  auto executor = co_await boost::asio::this_coro::executor;
  net::ClientOptions options;
  options.max_idle_per_host = 0;
  options.server_owners = common::local_user::ServerOwners::user_and_root;
  net::HttpClient client(executor, std::move(options));
  // Awaited here instead of handing the task on, because `client` is a local and must outlive the
  // exchange.
  co_return co_await client.request(std::move(request), 1u << 20);
}

net::Task<SessionRegistration> register_session_attempt(const settings::proxy_config::Config& config, std::string session_id,
                                                        std::string project_id,
                                                        std::optional<std::string> context_hash,
                                                        std::shared_ptr<net::HttpClient> pool,
                                                        std::shared_ptr<net::CancelSignal> cancel) {
  // `config` is held by reference and last read here, so it must stay alive until the coroutine
  // has got this far.
  net::ClientRequest request = core_session_request(config, "/sessions", true);
  request.cancel = std::move(cancel);
  nlohmann::ordered_json body;
  body["session_id"] = session_id;
  body["project_id"] = project_id;
  body["started_at"] = _iso_now();
  body["client_id"] = "tessary-orvo-harness";
  body["context_hash"] = context_hash ? nlohmann::ordered_json(*context_hash) : nlohmann::ordered_json(nullptr);
  // Still outside the `try`: an exception while the body is written reaches the caller, unlike one
  // from the send.
  request.body = common::dumps(body, common::json_style::compact);

  SessionRegistration outcome;
  try {
    auto response = co_await send_to_core_once(std::move(request), std::move(pool));
    if (response.status == 200) {
      auto answer = common::parse_json(response.body);
      if (answer.is_object()) {
        // Set before the id is looked for, so a reply of {} counts as accepted without an id.
        outcome.ok = true;
        auto it = answer.find("watcher_session_id");
        // A null id counts as absent; a number such as 42 is kept as "42".
        if (it != answer.end() && !it->is_null())
          outcome.watcher_session_id =
              it->is_string() ? it->get<std::string>() : common::dumps(*it, common::json_style::compact);
      }
    }
  } catch (const std::exception&) {
    // Clears `ok` too, which may already be true if reading the id threw.
    outcome = SessionRegistration{};
  }
  co_return outcome;
}

net::Task<std::optional<std::string>> register_session_with_core(const settings::proxy_config::Config& config, std::string session_id,
                                                                 std::string project_id,
                                                                 std::optional<std::string> context_hash) {
  // Without a pool or cancel signal, and `ok` is dropped: nullopt can mean a refusal or an
  // accepted session without an id.
  auto outcome = co_await register_session_attempt(config, std::move(session_id), std::move(project_id),
                                                   std::move(context_hash));
  co_return std::move(outcome.watcher_session_id);
}

net::Task<void> close_session_with_core(const settings::proxy_config::Config& config, std::string session_id) {
  net::ClientRequest request =
      core_session_request(config, "/sessions/" + encode_path_segment(session_id) + "/close", false);
  try {
    co_await send_to_core_once(std::move(request));
  } catch (const std::exception&) {
  }
}

}  // namespace proxy::memory_client
