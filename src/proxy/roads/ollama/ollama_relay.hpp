// The Ollama relays of the proxy: the streamed chat/generate answer
// (newline-delimited JSON passed through byte for byte while its text is
// counted on the side) and the model-discovery requests (model list and
// model details) passed to the Ollama server unchanged.
//
// Threading: every function runs on the proxy's event loop as part of one
// request; nothing is shared between calls.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/net/http.hpp"
#include "proxy/roads/ollama/ndjson_reader.hpp"
#include "proxy/tokenizers/estimate_counter.hpp"

namespace proxy::server {
class ProxyApp;
struct RouteCall;
}

namespace proxy::roads {

/// Figures of one relayed Ollama stream, handed to the turn-complete callback.
struct OllamaStreamFigures {
  std::int64_t output_tokens = 0;
  /// The stream reported no "eval_count": `output_tokens` is the counter's
  /// estimate.
  bool output_estimated = false;
  /// The final line's "prompt_eval_count"; 0 when the stream reported none.
  std::int64_t input_tokens = 0;
  /// Milliseconds from the start of the body to the first upstream chunk.
  std::optional<std::int64_t> ttft_ms;
  /// The upstream broke off (or could not be read) before its clean end.
  bool incomplete = false;
};

/// Makes the turn-complete task. The returned task must own what it uses
/// (it runs after the request's handler has returned).
using OllamaTurnComplete = std::function<common::net::Task<void>(OllamaStreamFigures)>;

struct OllamaStreamCall {
  /// Complete address of the Ollama endpoint (".../api/chat" or ".../api/generate").
  std::string upstream_url;
  /// The serialised request body (JSON, UTF-8).
  std::string body;
  common::net::Headers forward_headers;
  /// "chat" selects the chat line shape; anything else the generate shape.
  std::string endpoint;
  /// Optional; started once, as a background task of `app` when given, after
  /// the relayed body ended (also when the client went away). Never started
  /// when the stream was not opened.
  OllamaTurnComplete on_turn_complete;
  server::ProxyApp* app = nullptr;
};

/// Opens the streamed upstream call (300-second phase time-outs) and answers
/// the client through `writer`:
/// - transport failure before the head arrived: 502 with {"error":
///   {"message": safe text naming the failure's kind, "type":
///   "connection_error"}}; the address is logged without its query;
/// - status other than 200: that status and body with the upstream's
///   content type (application/json when none); no receipt headers;
/// - 200: a streamed answer with the receipt and assurance headers and the
///   upstream content type ("application/x-ndjson" when none), each upstream
///   chunk written as it arrives and only then counted into `counter`, by
///   whole lines (a line split across chunks is read once complete). An
///   upstream that breaks off mid-stream ends the client's response as
///   broken (no terminating chunk). Output tokens are Ollama's final
///   "eval_count" when it was seen, else the counter's estimate; input
///   tokens are its final "prompt_eval_count". Counting never alters the
///   bytes relayed.
/// `counter` must stay alive until the returned task ends. Errors other than
/// transport failures (e.g. of the writer) propagate.
common::net::Task<void> _stream_ollama(common::net::ResponseWriter& writer, common::net::HttpClient& client,
                                       OllamaStreamCall call, tokenizers::EstimateCounter& counter);

/// Relays a model-discovery request to the Ollama server at `base_url`
/// (trailing "/" removed) + `path`: same method, the body bytes as received
/// (none when empty), only "content-type" forwarded (application/json when
/// the client sent none); 30-second phase time-outs. Answers with the
/// upstream status and body and the upstream media type without parameters
/// (application/json when none). A transport failure answers 503 {"error":
/// "Ollama unavailable: <client's message>"}. Body-read refusals of the
/// incoming request are thrown as HTTPException.
common::net::Task<void> _proxy_ollama_metadata(server::RouteCall& call, common::net::HttpClient& client,
                                               std::string_view base_url, std::string_view path);

}  // namespace proxy::roads
