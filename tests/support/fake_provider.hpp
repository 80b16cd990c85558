// Starts tests/fakes/fake_provider.py on a free loopback port for one test:
// a scripted HTTP peer (model providers of every protocol, or the core) that
// records what it receives. See the script's header for the response format.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/python_fake.hpp"

namespace testsupport {

class FakeProvider {
 public:
  FakeProvider();
  std::uint16_t port() const { return fake_.port(); }
  /// "http://127.0.0.1:<port>".
  std::string base_url() const { return fake_.base_url(); }

  /// Scripts `path` with responses used in order (the last one repeats).
  /// `method` empty: any method. Throws when the fake refuses the script.
  void script(const std::string& path, const nlohmann::json& responses, const std::string& method = {});
  /// Shorthand for one response.
  void script_one(const std::string& path, const nlohmann::json& response, const std::string& method = {});
  /// Forgets scripts and records.
  void reset();
  /// The recorded requests, optionally of one path only.
  std::vector<nlohmann::json> requests(const std::string& path = {}) const;
  /// Polls until at least `count` requests of `path` were recorded (and,
  /// with `ended`, every one of them has finished its answer); returns them.
  std::vector<nlohmann::json> wait_requests(const std::string& path, std::size_t count, bool ended = false,
                                            std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;

  /// The recorded body parsed as JSON (null when it is not JSON).
  static nlohmann::json body_json(const nlohmann::json& record);
  /// A recorded header (first of the name, ASCII case ignored).
  static std::optional<std::string> header(const nlohmann::json& record, const std::string& name);

 private:
  PythonFake fake_;
};

/// A chat-completions answer as a provider writes it (for scripting).
nlohmann::json openai_completion(const std::string& content, int prompt_tokens, int completion_tokens,
                                 std::optional<int> cached_tokens = std::nullopt);

/// Token counts as a provider reports them, in each protocol's own fields:
/// `input` is Anthropic's "input_tokens" (the uncached part of the prompt),
/// OpenAI's "prompt_tokens"/"input_tokens" and Gemini's "promptTokenCount"
/// (the whole prompt); `cache_read` is "cache_read_input_tokens",
/// "cached_tokens" or "cachedContentTokenCount"; `cache_creation` is
/// Anthropic's "cache_creation_input_tokens".
struct ProviderUsage {
  int input = 0;
  int output = 0;
  int cache_read = 0;
  int cache_creation = 0;
};

/// What a streamed answer carries: its text (one delta per piece) and the
/// JSON text of a tool call's input, in pieces as the provider streams it.
struct StreamedAnswer {
  std::vector<std::string> text;
  std::string tool_name;
  std::vector<std::string> tool_input;
};

/// Scripted responses (status 200, the protocol's content type, one chunk
/// per event) of each provider's streaming format, with the usage where the
/// provider reports it, or none:
/// - Anthropic Messages: message_start (usage: input, cache fields, output
///   1), text deltas, a tool_use block with input_json_delta pieces,
///   message_delta (usage: output), message_stop;
/// - OpenAI Chat Completions: content deltas, tool-call argument deltas, the
///   final chunk with empty choices and the usage, "[DONE]";
/// - Gemini streamGenerateContent: one chunk per piece, each carrying the
///   usageMetadata so far (as Gemini does), as server-sent events framed
///   with CR LF (`sse`) or as a streamed JSON array.
nlohmann::json anthropic_stream(const StreamedAnswer& answer, std::optional<ProviderUsage> usage);
nlohmann::json openai_stream(const StreamedAnswer& answer, std::optional<ProviderUsage> usage);
nlohmann::json gemini_stream(const StreamedAnswer& answer, std::optional<ProviderUsage> usage, bool sse);
/// An Ollama NDJSON stream (`chat`: /api/chat lines with "message", else
/// /api/generate lines with "response"), one line per text piece, then the
/// "done" line with the timings and the input and output counts, each left
/// out when it is 0 (as Ollama leaves out an empty count). Tool calls are
/// not sent.
nlohmann::json ollama_stream(const StreamedAnswer& answer, const ProviderUsage& usage, bool chat);
/// Whole answers of the same three formats with that usage.
nlohmann::json anthropic_message(const std::string& text, const ProviderUsage& usage);
nlohmann::json gemini_answer(const std::string& text, const ProviderUsage& usage);

}  // namespace testsupport
