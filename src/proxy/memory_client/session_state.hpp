// The proxy's record of one proxy session, the proxy session id generator,
// and the session calls to the core (registration and close).
//
// Threading: a `SessionState` belongs to the session table of the proxy's
// application state; handlers change its fields only under the state's
// `sessions_lock` (single field writes, the register claim/finish and the
// counterfactual claim). Requests of one session interleave on the event
// loop and their writes are last-writer-wins. This module takes no lock.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/net/http.hpp"
#include "settings/proxy_config/config.hpp"

#include <memory>

namespace proxy::memory_client {

struct InjectionPayload;  // tessary_client.hpp

/// Mutable record of one proxy session. Every instance starts with all
/// defaults; `started_at` and `last_turn_at` take the wall-clock time at
/// construction (seconds since the Unix epoch), per instance.
struct SessionState {
  SessionState();

  /// Per-session turn counter; nothing advances it, so it stays 0 (the
  /// telemetry rows take their turn number from the semantic turn).
  int turn_id = 0;
  /// The core's id for the session, as the completed registration returned it.
  std::optional<std::string> watcher_session_id;
  double started_at;
  /// Time of the session's latest request; set by the handlers on every one.
  double last_turn_at;
  /// Hash of the context block last placed into the session's requests.
  std::optional<std::string> last_block_hash;
  /// The block the session's requests open with, the same bytes on every
  /// call so that the provider's cached prefix holds (what changed since
  /// rides after it, in the newest user turn); none until the first
  /// placement.
  std::shared_ptr<const InjectionPayload> head;
  /// What the block of hash `changes_of` says that `head` does not, kept
  /// from the request that worked it out: the calls of a tool loop after a
  /// change carry the same block, and the head stays until it is renewed
  /// (which clears this).
  std::string changes_of;
  std::string changes;
  /// Messages of the session's latest request that had its context placed:
  /// a request with fewer has dropped its history.
  std::size_t message_count = 0;
  /// The query of the session's latest request that carried the user's own
  /// words (capped as sent): a request without any (a client that sends only
  /// the tool results of a step) asks the core about it again.
  std::optional<std::string> last_query;
  /// The registration call has completed without raising (its watcher id may
  /// be absent).
  bool registered = false;
  /// A registration is in flight.
  bool registering = false;
  /// The session's one whole-repository counterfactual figure was given out.
  bool repo_counterfactual_claimed = false;
};

/// "ses_" + the first 16 lower-case hex digits of a new random version-4
/// UUID (20 characters; the thirteenth digit is always 4). Thread-safe.
std::string generate_session_id();

/// {"X-API-Key": key} when `config.tessary.api_key` is non-empty, else empty.
std::map<std::string, std::string> _auth_headers(const settings::proxy_config::Config& config);

/// Current UTC time as "YYYY-MM-DDTHH:MM:SS.ffffff+00:00", the fraction left
/// out when the microseconds are exactly zero.
std::string _iso_now();

/// Longest `x-session-id` value the proxy accepts from a client.
inline constexpr std::size_t MAX_CLIENT_SESSION_ID_BYTES = 128;

/// The client's "x-session-id" value when it can name a proxy session:
/// non-empty, at most MAX_CLIENT_SESSION_ID_BYTES bytes, printable ASCII only
/// (U+0021..U+007E; blanks are outside too). Any other value gives nullopt,
/// and the caller treats the request as carrying no session id. Pure.
std::optional<std::string> sanitize_client_session_id(std::optional<std::string_view> value);

/// Percent-encodes `segment` for use as one URL path segment: every byte
/// outside the unreserved set (A-Z a-z 0-9 - . _ ~) becomes %XX (upper-case
/// hex), so "/", "?", "#", ".." and CR/LF cannot change the path. Pure.
std::string encode_path_segment(std::string_view segment);

/// Time-out of the registration, close and telemetry calls: connect, each
/// read and write, and waiting on a connection.
inline constexpr std::chrono::milliseconds CORE_SESSION_TIMEOUT{5000};

/// A POST to `config.tessary.core_url` + `path` carrying the core's auth
/// header and CORE_SESSION_TIMEOUT on every phase; with `json_body` also the
/// JSON content type. The caller sets the body. Pure.
common::net::ClientRequest core_session_request(const settings::proxy_config::Config& config, std::string_view path, bool json_body);

/// Sends `request` through `pool` (the proxy's kept-alive connections to the
/// core), or, without one, on a client of its own that keeps no connection
/// after the call (replies up to 1 MiB). Throws as
/// common::net::HttpClient::request does.
common::net::Task<common::net::ClientResponse> send_to_core_once(
    common::net::ClientRequest request, std::shared_ptr<common::net::HttpClient> pool = nullptr);

/// What one attempt to register a session with the core gave. `ok` is false
/// when the core could not be reached or did not accept the registration (a
/// transport failure or time-out, a status other than 200, a reply that is
/// not a JSON object): the session table then leaves the session
/// unregistered, so a later request of it tries again. `ok` without a
/// watcher id is a completed registration whose reply named none.
struct SessionRegistration {
  bool ok = false;
  std::optional<std::string> watcher_session_id;
};

/// The registration exchange below, reporting whether the core accepted it.
/// `cancel` (the context step's signal) closes the exchange when it fires:
/// an unfinished registration then reports not accepted. Never throws for a
/// failure of the exchange.
common::net::Task<SessionRegistration> register_session_attempt(const settings::proxy_config::Config& config, std::string session_id,
                                                                std::string project_id,
                                                                std::optional<std::string> context_hash,
                                                                std::shared_ptr<common::net::HttpClient> pool = nullptr,
                                                                std::shared_ptr<common::net::CancelSignal> cancel = nullptr);

/// Announces a proxy session to the core: POST `core_url` + "/sessions" with
/// {"session_id","project_id","started_at","client_id":"tessary-orvo-harness",
/// "context_hash"} (in that order). Returns the answer's `watcher_session_id`
/// text on status 200 with a JSON object holding one, else nullopt; every
/// transport, status or decoding failure gives nullopt silently. A
/// `watcher_session_id` that is not text is returned in its JSON text form.
/// Never throws for a failure of the exchange.
common::net::Task<std::optional<std::string>> register_session_with_core(
    const settings::proxy_config::Config& config, std::string session_id, std::string project_id,
    std::optional<std::string> context_hash);

/// POST `core_url` + "/sessions/" + the percent-encoded id + "/close", no
/// body; the answer and every failure are ignored.
common::net::Task<void> close_session_with_core(const settings::proxy_config::Config& config, std::string session_id);

}  // namespace proxy::memory_client
