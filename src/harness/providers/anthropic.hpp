// The Anthropic Messages shim. The system prompt is a top-level field (a
// string or an array of content blocks); the marked block becomes its first
// block and carries the only prompt-cache breakpoint the proxy writes,
// {"type": "ephemeral"}. Client breakpoints on tools and on the top-level
// blocks of messages are removed while parsing.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "harness/providers/base.hpp"

namespace harness::providers {

inline constexpr std::string_view ANTHROPIC_DEFAULT_UPSTREAM = "https://api.anthropic.com";

/// A new array of new message objects: "cache_control" removed from every
/// top-level content block (one level only), or from the message itself when
/// its content is not an array. Throws ShapeError for a non-object message.
Json sanitize_message_blocks(const Json& messages);

class AnthropicShim final : public ProviderShim {
 public:
  explicit AnthropicShim(std::string upstream_url = std::string(ANTHROPIC_DEFAULT_UPSTREAM),
                         const common::Clock* clock = nullptr);

  std::string_view name() const override { return "anthropic"; }
  const std::string& upstream_url() const override { return upstream_url_; }

  /// "/v1/messages", trailing "/" ignored.
  bool detect(std::string_view request_path) const override;
  /// raw_body is the prepared copy (tool and message breakpoints removed);
  /// the given body is not changed. "tools": null counts as absent. Throws
  /// ShapeError for a non-object body or a "messages"/"tools" value that is
  /// not an array.
  ParsedRequest parse_request(const Json& body) const override;
  /// The same record, taking the body over instead of copying it.
  ParsedRequest parse_request(Json&& body) const;
  /// Throws ShapeError for a system block whose "text" is not a string.
  ParsedRequest inject_context(const ParsedRequest& parsed, std::string_view block_text,
                               std::string_view block_hash) const override;
  void inject_context_into(ParsedRequest& parsed, std::string_view block_text,
                           std::string_view block_hash) const override;
  Json serialize_request(const ParsedRequest& parsed) const override;
  /// The same body, taking the record's values over (`parsed` is left
  /// emptied of them).
  Json serialize_request(ParsedRequest&& parsed) const;
  bool serialized_request_holds(const ParsedRequest& parsed, std::string_view needle) const override;
  /// [{"type": "text", "text": content, "cache_control": {"type": "ephemeral"}}]
  Json wrap_for_cache(std::string_view content) const override;

  /// (hash of the first marker found, the user's own system text).
  static std::pair<std::optional<std::string>, std::string> scan_system(
      const std::optional<Json>& system);

 private:
  ParsedRequest parse_prepared(Json prepared) const;
  std::string upstream_url_;
  const common::Clock* clock_;
};

}  // namespace harness::providers
