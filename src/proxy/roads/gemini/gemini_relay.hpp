// The Gemini stream relay: a streamGenerateContent answer (server-sent
// events or a streamed JSON array, as the client's query chose) passed
// through byte for byte; on the side its answers are read for the usage the
// provider reports in them, and, where it reports none, for the text an
// estimate counts.
//
// Threading: runs on the proxy's event loop as part of one request.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/net/http.hpp"
#include "proxy/tokenizers/estimate_counter.hpp"
#include "proxy/tokenizers/token_counter.hpp"

namespace proxy::server {
class ProxyApp;
}

namespace proxy::roads {

/// Figures of one relayed Gemini stream, handed to the turn-complete callback.
struct GeminiStreamFigures {
  /// The provider's "promptTokenCount" (last reported); none when absent.
  std::optional<std::int64_t> input_tokens;
  /// The provider's "candidatesTokenCount" plus "thoughtsTokenCount" (last
  /// reported), else the estimate over the answer's text (`output_estimated`).
  std::int64_t output_tokens = 0;
  bool output_estimated = true;
  std::int64_t cached_input_tokens = 0;
  /// "gemini.cachedContentTokenCount" when the cached count is not 0.
  std::optional<std::string> cache_measurement_source;
  std::optional<std::int64_t> ttft_ms;
  /// The stream broke off, or the upstream answered a status other than 200.
  bool incomplete = false;
};

using GeminiTurnComplete = std::function<common::net::Task<void>(GeminiStreamFigures)>;

/// Reads a Gemini stream as it passes: each outermost JSON object of the
/// body (an event of a server-sent-event stream, or an element of a streamed
/// JSON array, pretty-printed or not), wherever the transport cut it, once
/// it is complete. Of each: the text parts of its candidates and the JSON
/// text of their function calls' arguments go to the counter (never the
/// framing around them); its "usageMetadata" gives the last
/// "promptTokenCount", the last "candidatesTokenCount" (plus
/// "thoughtsTokenCount") and the largest "cachedContentTokenCount". An
/// object larger than MAX_OBJECT_BYTES, or that is no JSON, is passed over.
/// Not thread-safe.
class GeminiStreamReader {
 public:
  static constexpr std::size_t MAX_OBJECT_BYTES = 16u << 20;
  /// `counter` must outlive the reader.
  explicit GeminiStreamReader(tokenizers::TokenCounter& counter) : counter_(counter) {}
  void feed(std::string_view bytes);
  std::optional<std::int64_t> prompt_tokens() const { return prompt_; }
  std::optional<std::int64_t> output_tokens() const { return output_; }
  std::int64_t cached_input_tokens() const { return cached_; }

 private:
  void read_object(std::string_view text);

  tokenizers::TokenCounter& counter_;
  std::string object_;  // the object being gathered
  std::size_t depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
  bool oversized_ = false;
  std::optional<std::int64_t> prompt_;
  std::optional<std::int64_t> output_;
  std::int64_t cached_ = 0;
};

struct GeminiStreamCall {
  /// Complete upstream address, the client's query string included.
  std::string upstream_url;
  /// The serialised request body (JSON, UTF-8).
  std::string body;
  common::net::Headers forward_headers;
  /// Optional; started once after the relayed body ended (also when the
  /// client went away), as a background task of `app` when given.
  GeminiTurnComplete on_turn_complete;
  server::ProxyApp* app = nullptr;
};

/// Opens the streamed upstream call (300-second phase time-outs) and answers
/// through `writer`:
/// - transport failure before the head: 502 {"error": {"message": safe text,
///   "type": "connection_error"}}; logged without the query (which may hold
///   the client's key); no callback;
/// - otherwise the upstream status (errors too) streamed through with the
///   receipt and assurance headers, the upstream content type
///   ("text/event-stream" when none) and the retry and rate-limit headers.
///   Each non-empty chunk is written, then read (GeminiStreamReader). A
///   status other than 200 is reported as incomplete. An upstream that
///   breaks off mid-stream ends the client's response as broken.
/// `counter` must stay alive until the returned task ends.
common::net::Task<void> _stream_gemini(common::net::ResponseWriter& writer, common::net::HttpClient& client,
                                       GeminiStreamCall call, tokenizers::EstimateCounter& counter);

/// The upstream address without its query string, for logs.
std::string_view url_without_query(std::string_view url);

}  // namespace proxy::roads
