// What the streamed roads share for a relay of server-sent events: the
// upstream POST, the start of the relay (the upstream's error answers and an
// unreachable upstream answered to the client) and its end (a broken-off
// upstream aborts the client's stream).
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/net/http.hpp"

namespace proxy::server {
class ProxyApp;
}

namespace proxy::roads {

/// Time-out of each network operation of a streamed (or atomic) upstream
/// call: connecting, sending, each read (it bounds the silence between two
/// pieces, not the length of a stream).
inline constexpr std::chrono::seconds UPSTREAM_STREAM_TIMEOUT{300};

/// The POST of `body` to `url` with `headers` (content-type included) and the
/// same time-out for every phase.
common::net::ClientRequest upstream_post(const std::string& url, const nlohmann::ordered_json& body,
                                         const common::net::Headers& headers, std::chrono::milliseconds timeout);
/// The same POST with the body's text written already.
common::net::ClientRequest upstream_post_text(const std::string& url, std::string body_text,
                                              const common::net::Headers& headers, std::chrono::milliseconds timeout);

/// The start of an SSE relay to the client: POSTs `body` to `upstream_url`
/// (stream timeouts) and begins the client's stream with the upstream's
/// allowed headers and the receipt headers. Returns null when there is
/// nothing to relay, having answered the client itself: the 502 for an
/// unreachable upstream, the upstream's own non-200 answer read whole, or
/// nothing when the client left before the body began.
common::net::Task<std::unique_ptr<common::net::ResponseStream>> open_sse_relay(
    server::ProxyApp& app, common::net::ResponseWriter& writer, const std::string& upstream_url,
    const nlohmann::ordered_json& body, const common::net::Headers& headers, std::string_view provider_id,
    std::string_view protocol);
/// The same relay with the body's text written already.
/// `more`, when given, goes after `body_text` without being joined to it:
/// the body's pieces, which `keep` keeps alive until they are sent.
common::net::Task<std::unique_ptr<common::net::ResponseStream>> open_sse_relay_text(
    server::ProxyApp& app, common::net::ResponseWriter& writer, const std::string& upstream_url, std::string body_text,
    const common::net::Headers& headers, std::string_view provider_id, std::string_view protocol,
    std::vector<std::string_view> more = {}, std::shared_ptr<const void> keep = nullptr);

/// The end of an SSE relay after its read loop: an upstream that broke off
/// (`broke_off`) is logged and the client's stream aborted; another
/// `failure` is rethrown; else the stream ends cleanly unless the client left.
common::net::Task<void> close_sse_relay(common::net::ResponseWriter& writer, const std::string& upstream_url,
                                        const std::optional<common::net::HttpClientError>& broke_off,
                                        std::exception_ptr failure, bool client_gone);

}  // namespace proxy::roads
