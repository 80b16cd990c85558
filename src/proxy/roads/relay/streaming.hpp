// Server-sent-event pass-through with token counting: relays a provider's
// streamed answer byte for byte while, beside the relay, it counts the
// answer's tokens, takes the usage the provider reports and notices the end
// of the answer.
//
// The pass-through works on plain byte chunks so that any transport can drive
// it. A relay loop looks like this (errors of the upstream read or of the
// callback propagate; nothing is then reported):
//
//     SsePassthrough pass(counter, on_complete);
//     while (pass.want_more()) {
//       auto chunk = co_await upstream.read_some();
//       if (!chunk) { pass.upstream_ended(); break; }
//       if (!co_await client.write(pass.relay(std::move(*chunk)))) break;  // client gone
//     }
//
// Each chunk is handed back for relaying before anything reads it; it is
// parsed when the loop asks for more, before the upstream is read again.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "proxy/tokenizers/token_counter.hpp"

namespace proxy::roads {

/// What one pass-through saw. In every summary handed to the callback exactly
/// one of `completed` and `incomplete` is true.
///
/// Usage is read where each protocol reports it: a top-level "usage" object
/// (OpenAI's final chunk, Anthropic's message_delta), one under an object
/// "response" (Responses events) and Anthropic's message_start
/// ("message"."usage"). The provider's figures always win over the counter.
struct StreamSummary {
  /// The largest output count the provider reported; without one, the
  /// counter's total over the answer's text, reasoning and tool-call input
  /// (`output_estimated` then true).
  std::int64_t output_tokens = 0;
  bool output_estimated = true;
  /// The prompt's tokens: "prompt_tokens", else "input_tokens", plus
  /// Anthropic's "cache_creation_input_tokens" and "cache_read_input_tokens"
  /// (which its "input_tokens" leaves out), each as last reported, so the
  /// figure is the whole prompt on every protocol. Absent until an input
  /// count came.
  std::optional<std::int64_t> input_tokens;
  std::int64_t cached_input_tokens = 0;
  /// "openai.cached_tokens" or "anthropic.cache_read_input_tokens".
  std::optional<std::string> cache_measurement_source;
  std::int64_t chunks_seen = 0;
  bool completed = false;
  bool incomplete = false;
};

/// One streamed answer. Not thread-safe: one relay loop drives it. The
/// counter must outlive the pass-through; it is never reset here.
class SsePassthrough {
 public:
  using Callback = std::function<void(const StreamSummary&)>;

  explicit SsePassthrough(tokenizers::TokenCounter& counter, Callback on_complete = {});

  /// Call before each upstream read. Parses the chunk relayed last; returns
  /// false once a terminal event ("data: [DONE]" or a "message_stop" event)
  /// has been handled: the summary is then final, `on_complete` has been
  /// called, and the upstream must not be read again (nor the rest relayed).
  /// Throws what the callback throws.
  bool want_more();

  /// Takes the chunk just read from the upstream and returns it, unchanged
  /// (empty chunks included), for the caller to relay at once. Only valid
  /// after want_more() returned true.
  const std::string& relay(std::string chunk);
  /// relay of a chunk the caller holds (ResponseStream::read_arrived_view):
  /// its bytes must stay as they are until want_more() is called next.
  std::string_view relay_view(std::string_view chunk);

  /// The upstream ended cleanly before a terminal event: the summary becomes
  /// incomplete and `on_complete` is called. Bytes of a last event without
  /// its closing blank line are dropped unread.
  void upstream_ended();

  /// Whether the pass-through has ended (terminal event or upstream end).
  bool finished() const { return finished_; }
  const StreamSummary& summary() const { return summary_; }

 private:
  void consume(std::string_view chunk);
  void handle_event(std::string_view event);
  void handle_data(std::string_view payload);
  // An event's value, through a reader of the JSON library or one that
  // reads it in place (`A`, in the source).
  template <class A>
  void handle_value(const A& a, const typename A::Node& event);
  template <class A>
  void read_usage(const A& a, const typename A::Node& event);
  void finish(bool completed);

  tokenizers::TokenCounter& counter_;
  Callback on_complete_;
  StreamSummary summary_;
  std::string buffer_;   // bytes after the last event boundary
  std::string_view pending_;  // the chunk relayed last, not yet parsed
  std::string owned_;         // that chunk, where relay was given it
  std::optional<std::int64_t> reported_output_;
  std::optional<std::int64_t> reported_input_;
  std::int64_t reported_cache_creation_ = 0;
  std::int64_t reported_cache_read_ = 0;
  bool has_pending_ = false;
  bool finished_ = false;
};

/// The text fragment an event carries (OpenAI chat deltas: content, else
/// reasoning text, else a tool call's arguments; Anthropic content deltas:
/// text, tool-use input JSON or thinking; Ollama-style "message" and
/// "response"), or an empty view. A fragment that is not text (an object, a
/// list, a number) counts as no text. The view points into `event`.
std::string_view extract_text_from_sse_event(const nlohmann::json& event);

}  // namespace proxy::roads
