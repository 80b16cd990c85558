// The streamed relay of the Chat Completions road, also used by the Messages
// road for its event streams: one upstream POST in streaming mode; an answer
// whose status is not 200 goes back whole with its own status; a 200 answer
// goes back as the provider sent it, chunk for chunk as each arrives, through
// the counting pass-through, and the caller's turn record is started when
// the stream has ended.
//
// How a stream ends for the client:
// - the provider ended it (terminal event, or a clean end of the body): the
//   client's stream ends normally;
// - the provider broke off or went silent past the time-out: the client's
//   stream is aborted (no terminating chunk), never made to look complete;
// - the client went away: the upstream connection is closed at once.
// In every case the upstream is closed before the turn record starts.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/net/http.hpp"
#include "proxy/roads/relay/relay_answers.hpp"
#include "proxy/roads/relay/sse_relay.hpp"
#include "proxy/tokenizers/tiktoken_counter.hpp"

namespace proxy::server {
class ProxyApp;
}

namespace proxy::roads {

struct ChatStreamArgs {
  /// Full endpoint address (base and path already joined).
  std::string upstream_url;
  /// The body exactly as it goes upstream (context already placed); the
  /// turn's record may hold the same tree.
  std::shared_ptr<const nlohmann::ordered_json> forwarded_body;
  /// Its text in pieces as it goes upstream, sent as they lie (a long body
  /// is not joined), which `forwarded_keep` keeps alive; without a keeper
  /// the text is written from `forwarded_body`.
  std::vector<std::string_view> forwarded_pieces;
  std::shared_ptr<const void> forwarded_keep;
  /// The allow-listed request headers for the provider, content-type set.
  common::net::Headers forward_headers;
  /// Chooses the counter when `stream_counter` is empty.
  std::string model;
  /// Fed with the streamed output text; empty: make_counter_for_model(model).
  tokenizers::AnyCounter stream_counter;
  /// Started once per stream whose relay began; empty: no record.
  TurnRecorder on_turn_complete;
  std::string provider_id = "openai";
  std::string protocol = "openai-chat";
  /// Hand the request to the single-chunk tool-call stream instead.
  bool atomic_tool_stream = false;
};

/// Serves one streamed request on `writer` (see the file comment) through
/// the app's upstream client. An
/// unreachable provider gets the 502 connection-error answer; errors other
/// than the HTTP client's transport errors while sending propagate.
common::net::Task<void> _stream_chat_completions(server::ProxyApp& app, common::net::ResponseWriter& writer,
                                                 ChatStreamArgs args);

}  // namespace proxy::roads
