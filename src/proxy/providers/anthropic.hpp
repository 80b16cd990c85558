// The Anthropic Messages shim. The system prompt is a top-level field (a
// string or an array of content blocks); the marked block becomes its first
// block and carries the only prompt-cache breakpoint the proxy writes,
// {"type": "ephemeral"}. The client's own breakpoints (on tools, system
// blocks and message content) are kept as far as the provider's limit of
// four allows beside the block's.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "proxy/providers/base.hpp"

namespace proxy::providers {

inline constexpr std::string_view ANTHROPIC_DEFAULT_UPSTREAM = "https://api.anthropic.com";

/// The most prompt-cache breakpoints the provider accepts in one request.
inline constexpr std::size_t ANTHROPIC_MAX_BREAKPOINTS = 4;

class AnthropicShim final : public ProviderShim {
 public:
  explicit AnthropicShim(std::string upstream_url = std::string(ANTHROPIC_DEFAULT_UPSTREAM),
                         const common::Clock* clock = nullptr);

  std::string_view name() const override { return "anthropic"; }
  const std::string& upstream_url() const override { return upstream_url_; }

  /// "/v1/messages", trailing "/" ignored.
  bool detect(std::string_view request_path) const override;
  /// raw_body is a copy of the body; the given body is not changed. "tools":
  /// null counts as absent. Throws ShapeError for a non-object body, a
  /// "messages"/"tools" value that is not an array or a message that is not
  /// an object.
  ParsedRequest parse_request(const Json& body) const override;
  /// The same record, taking the body over instead of copying it.
  ParsedRequest parse_request(Json&& body) const;
  /// Unless the system already carries the block of `block_hash`: the
  /// system becomes the marked block with its breakpoint, then the client's
  /// own system (system_after_block); when the client's breakpoints and the
  /// block's exceed ANTHROPIC_MAX_BREAKPOINTS, the client's earliest ones in
  /// prompt order (tools, system, messages) lose theirs; the block's
  /// breakpoint takes a one-hour "ttl" when a kept one after it has one.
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
  /// The system field with `marked_block` first: a string system follows as
  /// one text block (its marked blocks of the found hash cut out, trimmed;
  /// none when blank); an array's object blocks follow in their order and
  /// form, the first marked block cut out of its block (that block dropped
  /// when nothing else is left in it) and blocks with empty text dropped.
  static Json system_after_block(const std::optional<Json>& system, Json marked_block);

 private:
  ParsedRequest parse_prepared(Json prepared) const;
  std::string upstream_url_;
  const common::Clock* clock_;
};

}  // namespace proxy::providers
