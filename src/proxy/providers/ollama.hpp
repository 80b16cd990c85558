// The Ollama shim: chat bodies ("messages", placed like OpenAI messages) and
// generate bodies (flat "prompt" plus an optional "system" text that takes the
// block). The shape travels inside `extra` so serialisation rebuilds it.
#pragma once

#include <string>
#include <string_view>

#include "proxy/providers/base.hpp"

namespace proxy::providers {

inline constexpr std::string_view OLLAMA_DEFAULT_UPSTREAM = "http://127.0.0.1:11434";
inline constexpr std::string_view OLLAMA_ENDPOINT_KEY = "_ollama_endpoint";
inline constexpr std::string_view OLLAMA_ENDPOINT_CHAT = "chat";
inline constexpr std::string_view OLLAMA_ENDPOINT_GENERATE = "generate";

class OllamaShim final : public ProviderShim {
 public:
  explicit OllamaShim(std::string upstream_url = std::string(OLLAMA_DEFAULT_UPSTREAM),
                      const common::Clock* clock = nullptr);

  std::string_view name() const override { return "ollama"; }
  const std::string& upstream_url() const override { return upstream_url_; }

  /// "/api/chat" or "/api/generate", trailing "/" ignored.
  bool detect(std::string_view request_path) const override;
  /// Chat when the body has the key "messages", generate otherwise. "stream"
  /// defaults to true. Throws ShapeError for a non-object body or a chat
  /// "messages" value that is not an array.
  ParsedRequest parse_request(const Json& body) const override;
  /// Throws ShapeError for a generate "system" value that is set but not text.
  ParsedRequest inject_context(const ParsedRequest& parsed, std::string_view block_text,
                               std::string_view block_hash) const override;
  void inject_context_into(ParsedRequest& parsed, std::string_view block_text,
                           std::string_view block_hash) const override;
  Json serialize_request(const ParsedRequest& parsed) const override;
  /// The text unchanged (Ollama has no cache markers).
  Json wrap_for_cache(std::string_view content) const override;

 private:
  ParsedRequest inject_into_generate_system(const ParsedRequest& parsed, std::string_view block_text,
                                            std::string_view block_hash) const;
  const common::Clock& clock() const { return clock_ ? *clock_ : default_clock(); }

  std::string upstream_url_;
  const common::Clock* clock_;
};

}  // namespace proxy::providers
