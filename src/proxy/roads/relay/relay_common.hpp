// What the stream relays and the whole-answer roads share on the way back:
// the reads of a streamed answer, the start of a turn-complete task and the
// buffered POST.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/net/http.hpp"
#include "proxy/roads/relay/relay_answers.hpp"

namespace proxy::server {
class ProxyApp;
}

namespace proxy::roads {

/// True for the error of an upstream request closed because our own client
/// hung up (its cancel signal fired), as opposed to an upstream failure.
bool is_client_hangup(const common::net::HttpClientError& error);

/// The next piece of a streamed upstream answer, or nullopt when the relay
/// loop must stop: at the answer's clean end, or with `client_gone` set when
/// the upstream was closed because our client hung up, or with `broken` set
/// when the upstream failed.
common::net::Task<std::optional<std::string>> next_upstream_piece(common::net::ResponseStream& upstream,
                                                                  bool& client_gone, bool& broken);

/// Writes a relayed piece to the client; when it was the last of the
/// upstream's body, together with the end of the client's stream, in one
/// write. False when the client is gone.
common::net::Task<bool> write_relayed_piece(common::net::ResponseWriter& writer,
                                            const common::net::ResponseStream& upstream, std::string_view piece);

/// Starts `task` in the background: tracked by `app` when given, else
/// detached on `executor`. Never waits for it.
void start_turn_task(server::ProxyApp* app, boost::asio::any_io_executor executor, common::net::Task<void> task);

/// Opens the streamed POST of `body` to `upstream_url`. When the upstream
/// cannot be reached: the unreachable warning (naming `log_url`), the 502
/// connection error (compact) to the client, and null.
common::net::Task<std::unique_ptr<common::net::ResponseStream>> open_upstream_stream(
    common::net::ResponseWriter& writer, common::net::HttpClient& client, std::string upstream_url,
    common::net::Headers headers, std::string body, common::net::Timeouts timeouts, std::string_view log_url);

/// A whole upstream answer, or why the upstream could not be reached.
struct BufferedAnswer {
  std::optional<common::net::ClientResponse> answer;
  std::optional<common::net::HttpClientError> failure;
};

/// POSTs `body` to `upstream_url` and reads the whole answer (120 s for each
/// phase, at most 256 MiB). An upstream that cannot be reached gets the
/// unreachable warning (naming `log_url`) and comes back as `failure`, for
/// the caller's own 502 answer.
/// `client_gone` (the client's hang-up signal) closes the upstream request
/// when the client goes away while it waits.
common::net::Task<BufferedAnswer> post_buffered(common::net::HttpClient& client, std::string upstream_url,
                                                common::net::Headers headers, std::string body,
                                                std::string_view log_url,
                                                std::shared_ptr<common::net::CancelSignal> client_gone);

/// Closes the client's stream after a relay loop: aborted when the upstream
/// broke off (the client must not take a cut-off answer for a whole one),
/// ended cleanly unless the client went away.
common::net::Task<void> finish_client_stream(common::net::ResponseWriter& writer, bool broken, bool client_gone);

}  // namespace proxy::roads
