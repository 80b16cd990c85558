// The OpenAI Chat Completions shim: the neutral record of a chat-completions
// body, tool-history repair, the optional per-request rung-2 model routing,
// and placement of the marked block into the messages with padding that
// lets a short block reach the provider's automatic prompt-cache threshold.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/providers/base.hpp"

namespace proxy::providers {

/// Token count below which `wrap_for_cache` pads the block.
inline constexpr std::int64_t OPENAI_CACHE_THRESHOLD = 1024;
/// Top-level body member carrying the per-request routing option.
inline constexpr std::string_view RUNG2_OPTION = "quillmere_rung2";
/// Member of `extra` holding the routing result; never forwarded.
inline constexpr std::string_view RUNG2_ROUTE_META = "_quillmere_rung2_route";
/// Default upstream: the DeepSeek public API (host only).
inline constexpr std::string_view OPENAI_DEFAULT_UPSTREAM = "https://api.deepseek.com";

/// What the shim asks the model router.
struct RouteRequest {
  std::string rung1_model;
  std::optional<std::string> category;
  std::optional<std::string> rung2_model;
  bool enabled = false;
  double threshold = 0.7;
};

/// The router's answer (the fields the shim reads).
struct CategoryRoute {
  std::string model;
  bool escalated = false;
  std::optional<std::string> category;
  std::string reason;
  std::string version;
  std::string watermark;
};

/// Chooses between the requested model and the rung-2 model. Must not throw
/// for ordinary failures (it answers with rung 1 and a reason instead).
using ModelRouter = std::function<CategoryRoute(const RouteRequest&)>;

/// The router's local outcomes when no decision service is wired: "router
/// disabled", "no rung-2 model configured", "invalid routing threshold", and
/// otherwise "private routing service unavailable; retained rung 1"; always
/// rung 1, version "private-engine/model-route-v1".
CategoryRoute local_route_model(const RouteRequest& request);

/// Makes `router` the process's model router (the program that serves the
/// proxy wires the decision service in here at start); an empty one puts
/// back `local_route_model`. Thread-safe; a shim reads it per request.
void install_model_router(ModelRouter router);

/// Asks the installed model router (`local_route_model` when none is). The
/// decision service's router blocks for up to its client's time-out: a
/// server loop calls it through its worker pool.
CategoryRoute installed_route_model(const RouteRequest& request);

/// Counts the tokens of a text. Must not throw for ordinary text; an
/// implementation that cannot load its tokenizer falls back to the character
/// estimate itself.
using TokenCountFn = std::function<std::int64_t(std::string_view)>;

/// The character estimate: code points / 3.5, truncated.
std::int64_t estimate_tokens(std::string_view text);

/// Removes malformed historical tool calls (empty function names) and their
/// paired tool results; valid calls and accompanying assistant text stay.
/// A non-array gives an empty one. The list is edited as it is: pass it
/// moved to spare the copy.
Json sanitize_tool_history(Json messages);

/// Whether sanitize_tool_history changes `messages` (an array): an element
/// that is no object, or an assistant's "tool_calls" list that is empty or
/// holds a call without a name.
bool tool_history_needs_repair(const Json& messages);

class OpenAIShim final : public ProviderShim {
 public:
  struct Options {
    bool rung2_enabled = false;
    std::optional<std::string> rung2_model;  // empty text counts as none
    double rung2_threshold = 0.7;
    /// Tokenizer for the cache padding. When empty, the shim loads the
    /// "cl100k_base" encoding on its first count (one attempt per shim) and
    /// counts with the character estimate when that fails.
    TokenCountFn token_count;
    /// Model router; `installed_route_model` when empty.
    ModelRouter router;
    /// Clock for marker timestamps; the system clock when null.
    const common::Clock* clock = nullptr;
  };

  explicit OpenAIShim(std::string upstream_url = std::string(OPENAI_DEFAULT_UPSTREAM));
  OpenAIShim(std::string upstream_url, Options options);
  ~OpenAIShim() override;
  OpenAIShim(OpenAIShim&&) noexcept;
  OpenAIShim& operator=(OpenAIShim&&) noexcept;

  std::string_view name() const override { return "openai"; }
  const std::string& upstream_url() const override { return upstream_url_; }

  /// "/v1/chat/completions" or "/v1/completions", trailing "/" ignored.
  bool detect(std::string_view request_path) const override;
  /// Throws ShapeError when the body is not an object, "tools" is neither an
  /// array nor null/absent, or the routing option's "threshold" is not a
  /// number (nor text that reads as one).
  ParsedRequest parse_request(const Json& body) const override;
  /// The same record, taking the body over: `raw_body` is the body itself
  /// instead of a copy.
  ParsedRequest parse_request(Json&& body) const;
  /// The same, taking the body's "messages" over as well when the tool
  /// history needs no repair (ParsedRequest::messages_taken: the record's
  /// list is the client's, and the placements of this shim and
  /// `append_delta_to_messages` tell their changes); otherwise as
  /// parse_request(Json&&). On a throw the body keeps its messages.
  ParsedRequest take_request(Json&& body) const;
  ParsedRequest inject_context(const ParsedRequest& parsed, std::string_view block_text,
                               std::string_view block_hash) const override;
  void inject_context_into(ParsedRequest& parsed, std::string_view block_text,
                           std::string_view block_hash) const override;
  bool inject_context_into_held(ParsedRequest& parsed, std::string_view block_text,
                                std::string_view block_hash) const override;
  Json serialize_request(const ParsedRequest& parsed) const override;
  /// The same body, taking the record's values over (`parsed` is left
  /// emptied of them).
  Json serialize_request(ParsedRequest&& parsed) const;
  bool serialized_request_holds(const ParsedRequest& parsed, std::string_view needle) const override;
  /// Pads `content` with "\n<!-- pad:" + spaces + "-->" when it counts fewer
  /// than OPENAI_CACHE_THRESHOLD tokens: (1024 - tokens + 16) * 4 spaces.
  Json wrap_for_cache(std::string_view content) const override;

  bool rung2_enabled() const { return options_.rung2_enabled; }
  const std::optional<std::string>& rung2_model() const { return options_.rung2_model; }
  double rung2_threshold() const { return options_.rung2_threshold; }

 private:
  const common::Clock& clock() const { return options_.clock ? *options_.clock : default_clock(); }

  std::int64_t count_tokens(std::string_view text) const;
  /// The padded text `wrap_for_cache` holds; nothing when `content` goes as
  /// it is.
  std::optional<std::string> padded_text(std::string_view content) const;
  /// inject_context_into with `state`, what the messages were found to hold.
  void place_block(ParsedRequest& parsed, const InjectionState& state, std::string_view block_text,
                   std::string_view block_hash) const;
  ParsedRequest parse_owned(const Json& body, Json raw_body) const;

  std::string upstream_url_;
  Options options_;
  // The lazily loaded encoding (owned by the process-wide registry).
  struct Tokenizer;
  std::unique_ptr<Tokenizer> tokenizer_;
};

}  // namespace proxy::providers
