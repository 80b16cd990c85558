/*
 * Opens provider calls, carries a streamed answer to the client piece by piece and closes the
 * client's stream. A null from open_upstream_stream means the client has already been answered, so
 * the caller must stop there. The client's hang-up signal goes out as the request's cancel signal
 * and comes back as an error of kind "Cancelled", which is how a departed client is told from a
 * failed upstream.
 */
#include "proxy/roads/relay/relay_common.hpp"

#include "common/pytext.hpp"
#include "proxy/roads/base/adapters.hpp"
#include "proxy/server/app.hpp"

namespace proxy::roads {

bool is_client_hangup(const common::net::HttpClientError& error) { return error.kind() == "Cancelled"; }

common::net::Task<bool> write_relayed_piece(common::net::ResponseWriter& writer,
                                            const common::net::ResponseStream& upstream, std::string_view piece) {
  // The two writes apart: g++ 12 miscompiles a co_await inside a condition.
  if (upstream.finished()) {
    const bool ended = co_await writer.end_stream_with(piece);
    co_return ended;
  }
  const bool written = co_await writer.write(piece);
  co_return written;
}

common::net::Task<std::optional<std::string>> next_upstream_piece(common::net::ResponseStream& upstream,
                                                                  bool& client_gone, bool& broken) {
  // The flags are only raised here, never cleared, so the caller must start both as false. A
  // nullopt with neither raised is the clean end.
  try {
    co_return co_await upstream.read_some();
  } catch (const common::net::HttpClientError& e) {
    // Closed for a client that hung up: not a broken upstream.
    (is_client_hangup(e) ? client_gone : broken) = true;
  } catch (const std::exception&) {
    // Other exceptions are taken as a broken upstream too, so they reach the caller as a flag and
    // it can still close the client's stream.
    broken = true;
  }
  co_return std::nullopt;
}

void start_turn_task(server::ProxyApp* app, boost::asio::any_io_executor executor, common::net::Task<void> task) {
  if (app) {
    _spawn_turn_record(*app, std::move(task), std::move(executor));
    return;
  }
  common::net::spawn(std::move(executor), std::move(task));
}

common::net::Task<std::unique_ptr<common::net::ResponseStream>> open_upstream_stream(
    common::net::ResponseWriter& writer, common::net::HttpClient& client, std::string upstream_url,
    common::net::Headers headers, std::string body, common::net::Timeouts timeouts, std::string_view log_url) {
  common::net::ClientRequest request;
  request.method = "POST";
  request.url = std::move(upstream_url);
  request.headers = std::move(headers);
  request.body = std::move(body);
  request.timeouts = timeouts;
  // A client that hangs up, before or after the upstream's head, closes the
  // upstream connection at once instead of leaving it open until a time-out.
  request.cancel = writer.client_gone_signal();

  std::unique_ptr<common::net::ResponseStream> upstream;
  // The error is carried out of the handler because C++ forbids co_await inside a catch block, and
  // the 502 has to be awaited.
  std::optional<common::net::HttpClientError> failure;
  try {
    upstream = co_await client.open(std::move(request));
  } catch (const common::net::HttpClientError& e) {
    failure = e;
  }
  if (failure) {
    adapters::warn_upstream_unreachable(log_url, *failure);
    co_await writer.send(adapters::connection_error_response(*failure, false));
  }
  co_return upstream;
}

common::net::Task<BufferedAnswer> post_buffered(common::net::HttpClient& client, std::string upstream_url,
                                                common::net::Headers headers, std::string body,
                                                std::string_view log_url,
                                                std::shared_ptr<common::net::CancelSignal> client_gone) {
  // The limit applies to each phase separately, so a call may last longer than 120 seconds in all.
  constexpr auto kPhase = std::chrono::seconds(120);
  common::net::ClientRequest request;
  request.method = "POST";
  request.url = std::move(upstream_url);
  request.headers = std::move(headers);
  request.body = std::move(body);
  request.timeouts = common::net::Timeouts{kPhase, kPhase, kPhase, kPhase};
  request.cancel = std::move(client_gone);
  // On return exactly one of the two members is set. Exceptions other than HttpClientError pass to
  // the caller.
  BufferedAnswer out;
  try {
    out.answer = co_await client.request(std::move(request), 256u << 20);
  } catch (const common::net::HttpClientError& e) {
    out.failure = e;
  }
  if (out.failure) adapters::warn_upstream_unreachable(log_url, *out.failure);
  co_return out;
}

common::net::Task<void> finish_client_stream(common::net::ResponseWriter& writer, bool broken, bool client_gone) {
  // Tested first, so a broken upstream aborts the stream even if the client has left as well. With
  // only `client_gone` set, nothing is written.
  if (broken) {
    writer.abort_stream();
  } else if (!client_gone) {
    co_await writer.end_stream();
  }
}

}  // namespace proxy::roads
