// The streamed leg of the Responses road: one upstream POST in streaming
// mode; a non-200 answer goes back whole; a 200 answer goes back chunk for
// chunk as each arrives, and only after a chunk has been handed on does the
// relay look into it for the protocol's terminal event ("response.completed",
// "response.incomplete", "response.failed"), whose usage gives the turn's
// token figures. No text is counted on this road. Stream endings are handled
// as on the Chat Completions road (chat_stream.hpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/net/http.hpp"
#include "proxy/roads/relay/relay_answers.hpp"

namespace proxy::server {
class ProxyApp;
}

namespace proxy::roads {

/// Reads the terminal events of a Responses event stream from its chunks.
/// Events end at a pair of line feeds (a stream framed with CR LF CR LF
/// yields none); every "data:" line of an event is a payload of its own; the
/// kind of event is the payload's "type", never the event field. The latest
/// terminal event wins. Not thread-safe.
class ResponsesTerminalReader {
 public:
  /// Takes the next chunk and reads every event it completes.
  void feed(std::string_view chunk);

  std::optional<std::int64_t> input() const { return input_; }
  std::optional<std::int64_t> output() const { return output_; }
  std::int64_t cached() const { return cached_; }
  const std::optional<std::string>& cache_source() const { return cache_source_; }
  /// False only while the latest terminal event read is "response.completed".
  bool incomplete() const { return incomplete_; }

 private:
  void read_event(std::string_view event);
  void read_payload(std::string_view payload);

  std::string buffer_;
  std::optional<std::int64_t> input_;
  std::optional<std::int64_t> output_;
  std::int64_t cached_ = 0;
  std::optional<std::string> cache_source_;
  bool incomplete_ = true;
};

struct ResponsesStreamArgs {
  std::string upstream_url;
  nlohmann::ordered_json forwarded_body;
  common::net::Headers forward_headers;
  TurnRecorder on_turn_complete;
  std::string provider_id;
};

/// Serves one streamed Responses request on `writer`. The protocol receipt is
/// "openai-responses". An unreachable provider gets the 502 connection-error
/// answer; other errors while sending propagate.
common::net::Task<void> _stream_responses(server::ProxyApp& app, common::net::ResponseWriter& writer,
                                          ResponsesStreamArgs args);

}  // namespace proxy::roads
