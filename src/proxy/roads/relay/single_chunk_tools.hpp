// The single-chunk tool-call stream: for a client that stores a corrupt tool
// history when a function call reaches it as many argument fragments (the
// Continue extension, recognised by its tool "edit_existing_file"), the
// provider is asked for the whole answer in one non-streamed call, and the
// client gets it as an event stream of exactly one "chat.completion.chunk"
// event whose choices carry each complete message, then "data: [DONE]".
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "common/net/http.hpp"
#include "proxy/roads/relay/relay_answers.hpp"

namespace proxy::server {
class ProxyApp;
}

namespace proxy::roads {

struct AtomicToolArgs {
  std::string upstream_url;
  /// The body as the caller forwards it; the upstream call sends a copy with
  /// "stream" false and without "stream_options".
  nlohmann::ordered_json forwarded_body;
  common::net::Headers forward_headers;
  TurnRecorder on_turn_complete;
  std::string provider_id;
  std::string protocol;
};

/// The one event made of a whole chat-completion answer: "id" (or ""),
/// "object" "chat.completion.chunk", "created" and "model" (or null), one
/// choice record {"index", "delta" = the message as received, "finish_reason"}
/// per object in "choices", and the answer's "usage" last when it is a
/// non-empty object. A `payload` that is not an object counts as empty.
nlohmann::ordered_json atomic_chunk_event(const nlohmann::ordered_json& payload);

/// "data: " + the event as compact pure-ASCII JSON + "\n\n", then
/// "data: [DONE]\n\n": the two pieces of the client's stream.
std::pair<std::string, std::string> atomic_stream_pieces(const nlohmann::ordered_json& event);

/// Serves the request on `writer`: 502 connection error for an unreachable
/// provider, the provider's own answer when its status is not 200, 502
/// "Upstream returned invalid JSON" ("api_error") when a 200 body is not
/// JSON, else the two-piece event stream with the assurance and receipt
/// headers. The turn record starts once the stream has begun (with
/// `incomplete` false: the whole answer was in hand).
common::net::Task<void> _stream_atomic_tool_completion(server::ProxyApp& app, common::net::ResponseWriter& writer,
                                                       AtomicToolArgs args);

}  // namespace proxy::roads
