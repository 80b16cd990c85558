/*
 * Opens an upstream POST, decides whether its answer can be streamed, and settles how the client's
 * stream ends. The body is turned into text first, so both ways of opening a relay share one
 * coroutine. That coroutine either answers the client itself and returns null, or begins the
 * client's stream and hands the open upstream to the caller. After reading it, the caller passes
 * what happened to the closing step, which picks between aborting, rethrowing and ending.
 */
#include "proxy/roads/relay/sse_relay.hpp"

#include "proxy/roads/relay/relay_common.hpp"
#include "proxy/roads/relay/streaming.hpp"
#include "proxy/server/app.hpp"

namespace proxy::roads {
namespace net = common::net;

namespace {

// Largest error answer read whole from a provider.
constexpr std::size_t kErrorBodyLimit = 64u << 20;

}  // namespace

net::ClientRequest upstream_post(const std::string& url, const nlohmann::ordered_json& body,
                                 const net::Headers& headers, std::chrono::milliseconds timeout) {
  return upstream_post_text(url, upstream_body_text(body), headers, timeout);
}

net::ClientRequest upstream_post_text(const std::string& url, std::string body_text, const net::Headers& headers,
                                      std::chrono::milliseconds timeout) {
  net::ClientRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = headers;
  request.body = std::move(body_text);
  request.timeouts = net::Timeouts{timeout, timeout, timeout, timeout};
  return request;
}

net::Task<std::unique_ptr<net::ResponseStream>> open_sse_relay(server::ProxyApp& app, net::ResponseWriter& writer,
                                                               const std::string& upstream_url,
                                                               const nlohmann::ordered_json& body,
                                                               const net::Headers& headers,
                                                               std::string_view provider_id,
                                                               std::string_view protocol) {
  // The body is serialised before the coroutine starts, so `body` need not outlive this call.
  // `upstream_url`, `headers` and the two string views are not copied into the coroutine and must
  // stay valid until the task finishes.
  return open_sse_relay_text(app, writer, upstream_url, upstream_body_text(body), headers, provider_id, protocol);
}

net::Task<std::unique_ptr<net::ResponseStream>> open_sse_relay_text(server::ProxyApp& app, net::ResponseWriter& writer,
                                                                    const std::string& upstream_url,
                                                                    std::string body_text, const net::Headers& headers,
                                                                    std::string_view provider_id,
                                                                    std::string_view protocol,
                                                                    std::vector<std::string_view> more,
                                                                    std::shared_ptr<const void> keep) {
  // The 300 seconds convert implicitly to 300,000 ms, and each of the four phases gets that full
  // amount rather than a share of it.
  auto request = upstream_post_text(upstream_url, std::move(body_text), headers, UPSTREAM_STREAM_TIMEOUT);
  request.body_more = std::move(more);
  request.body_keep = std::move(keep);
  request.cancel = writer.client_gone_signal();
  std::unique_ptr<net::ResponseStream> upstream;
  std::optional<net::HttpClientError> unreachable;
  try {
    upstream = co_await app.upstream_client().open(std::move(request));
  } catch (const net::HttpClientError& e) {
    // C++ forbids `co_await` inside a catch handler, so the error is copied out here and the
    // client is answered after the block.
    unreachable = e;
  }
  if (unreachable) {
    auto reply = upstream_unreachable_answer(upstream_url, *unreachable, provider_id, protocol);
    co_await writer.send(std::move(reply));
    co_return nullptr;
  }

  if (upstream->status() != 200) {
    if (upstream->status() == 401) warn_upstream_401(upstream_url);
    // The error body is read before the upstream is closed, with a limit of 67,108,864 bytes (64
    // << 20).
    std::string error_body = co_await upstream->read_rest(kErrorBodyLimit);
    upstream->close();
    auto reply =
        relayed_answer(upstream->status(), upstream->headers(), std::move(error_body), provider_id, protocol, false);
    co_await writer.send(std::move(reply));
    co_return nullptr;
  }

  // The relay's own headers are added after the filtering, so they need not be on the allowed
  // list. The content type is a fallback, used only when none came through the filter.
  net::Headers relayed = allowed_upstream_headers(upstream->headers());
  relayed.set(upstream::ASSURANCE_HEADER, std::string(upstream::MEASURED_RISK_ASSURANCE));
  set_receipt_headers(relayed, provider_id, protocol);
  if (!relayed.contains("content-type")) relayed.set("content-type", "text/event-stream; charset=utf-8");
  if (!co_await writer.begin_stream(200, std::move(relayed))) {
    // The client left before the body began: nothing was relayed, nothing
    // is recorded.
    upstream->close();
    co_return nullptr;
  }
  // From here the client's stream is open with status 200, so a later failure can no longer become
  // an error answer.
  co_return upstream;
}

net::Task<void> close_sse_relay(net::ResponseWriter& writer, const std::string& upstream_url,
                                const std::optional<net::HttpClientError>& broke_off, std::exception_ptr failure,
                                bool client_gone) {
  // A broken-off upstream is checked first: if `failure` is set as well, it is not rethrown.
  if (broke_off) {
    shared::server_logger()->warn("upstream stream from {} broke off ({}); the client's answer ends unfinished",
                          net::redact_url(upstream_url), broke_off->kind());
    writer.abort_stream();
    co_return;
  }
  // Rethrowing leaves the client's stream neither ended nor aborted here; that falls to whoever
  // catches the exception.
  if (failure) std::rethrow_exception(failure);
  if (!client_gone) co_await writer.end_stream();
}

}  // namespace proxy::roads
