// The Gemini stream relay: a streamGenerateContent answer (server-sent
// events or a streamed JSON array, as the client's query chose) passed
// through byte for byte; on the side the streamed text is estimated in
// tokens and the provider's cached-input count is picked from the end of the
// stream.
//
// Threading: runs on the proxy's event loop as part of one request.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/net/http.hpp"
#include "harness/tokenizers/estimate_counter.hpp"

namespace harness::server {
class ProxyApp;
}

namespace harness::roads {

/// Figures of one relayed Gemini stream, handed to the turn-complete callback.
struct GeminiStreamFigures {
  std::int64_t output_tokens = 0;
  std::int64_t cached_input_tokens = 0;
  /// "gemini.cachedContentTokenCount" when the cached count is not 0.
  std::optional<std::string> cache_measurement_source;
  std::optional<std::int64_t> ttft_ms;
  /// The stream broke off, or the upstream answered a status other than 200.
  bool incomplete = false;
};

using GeminiTurnComplete = std::function<common::net::Task<void>(GeminiStreamFigures)>;

/// Keeps the last 65536 code points of a stream's decoded text and the
/// largest "cachedContentTokenCount" number found in them. Not thread-safe.
class CachedCountTail {
 public:
  static constexpr std::size_t TAIL_CHARS = 65536;
  /// Appends decoded text and searches the whole tail again. When the tail
  /// holds at least one occurrence the figure becomes the largest of them
  /// (even when a larger, older one has left the tail); otherwise it stays.
  void append(std::string_view text);
  std::int64_t cached_input_tokens() const { return cached_; }

 private:
  std::string tail_;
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
///   receipt and assurance headers and the upstream content type
///   ("text/event-stream" when none). Each non-empty chunk is examined, then
///   written. A status other than 200 is reported as incomplete. An upstream
///   that breaks off mid-stream ends the client's response as broken.
/// `counter` must stay alive until the returned task ends.
common::net::Task<void> _stream_gemini(common::net::ResponseWriter& writer, common::net::HttpClient& client,
                                       GeminiStreamCall call, tokenizers::EstimateCounter& counter);

/// The upstream address without its query string, for logs.
std::string_view url_without_query(std::string_view url);

}  // namespace harness::roads
