// The proxy's outgoing HTTP. Every call the proxy makes (to a model provider
// or to the local core) goes through one keep-alive common::net::HttpClient
// per proxy (ProxyApp::upstream_client): TLS with peer and host-name
// verification, SNI and the system trust store, connections reused per
// scheme, host and port, redirects never followed (a 3xx reply is handed
// back as it is), failures reported as HttpClientError kinds ("ConnectError",
// "ReadTimeout", ...). What differs per kind of call is only its phase
// time-outs, named here.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/net/http.hpp"

namespace proxy::upstream {

/// One value for connecting, sending, each wait on the reply and waiting for
/// a pooled connection.
constexpr common::net::Timeouts uniform_timeouts(std::chrono::milliseconds each) {
  return common::net::Timeouts{each, each, each, each};
}

/// A whole (non-streamed) chat answer from a provider.
inline constexpr common::net::Timeouts PROVIDER_REQUEST_TIMEOUTS = uniform_timeouts(std::chrono::seconds(120));
/// Streamed answers and every other provider call.
inline constexpr common::net::Timeouts PROVIDER_STREAM_TIMEOUTS = uniform_timeouts(std::chrono::seconds(300));
/// The context-block fetch from the core: 3 s to connect, 30 s otherwise.
inline constexpr common::net::Timeouts CONTEXT_FETCH_TIMEOUTS{
    std::chrono::seconds(3), std::chrono::seconds(30), std::chrono::seconds(30), std::chrono::seconds(30)};
/// Session registration and the telemetry row.
inline constexpr common::net::Timeouts CORE_WRITE_TIMEOUTS = uniform_timeouts(std::chrono::seconds(5));
/// Implicit project resolution: the active-project and project-list lookups.
inline constexpr common::net::Timeouts ACTIVE_PROJECT_TIMEOUTS = uniform_timeouts(std::chrono::milliseconds(1500));
inline constexpr common::net::Timeouts PROJECT_LIST_TIMEOUTS = uniform_timeouts(std::chrono::milliseconds(2500));
/// The certified-answer relay to the core.
inline constexpr common::net::Timeouts CERTIFIED_ANSWER_TIMEOUTS = uniform_timeouts(std::chrono::seconds(30));
/// The opt-in counterfactual shadow request.
inline constexpr common::net::Timeouts SHADOW_REQUEST_TIMEOUTS = uniform_timeouts(std::chrono::seconds(60));

/// Largest reply body the proxy reads from the core (16 MiB).
inline constexpr std::size_t CORE_REPLY_LIMIT = 16u << 20;

/// The core's base address: `core_url` with every trailing "/" removed.
std::string core_base_url(std::string_view core_url);

}  // namespace proxy::upstream
