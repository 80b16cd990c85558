// The Gemini generate-content shim. The model and the operation travel in
// the URL ("/v1beta/models/M:generateContent"), the turns in "contents" as
// role + parts, the system prompt in "systemInstruction". Turns keep the
// client's own parts array beside a flattened text, so images, function
// calls and responses reach the provider exactly as sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "proxy/providers/base.hpp"

namespace proxy::providers {

inline constexpr std::string_view GEMINI_DEFAULT_UPSTREAM = "https://generativelanguage.googleapis.com";
/// Key of a neutral message holding the turn's parts as the client sent them.
inline constexpr std::string_view GEMINI_PARTS_KEY = "_gemini_parts";
/// Keys in `extra` holding the URL's operation and model; never forwarded.
inline constexpr std::string_view GEMINI_OP_KEY = "_gemini_op";
inline constexpr std::string_view GEMINI_MODEL_KEY = "_gemini_model";

struct GeminiPath {
  std::string prefix;  // "/v1beta/models"
  std::string model;
  std::string op;      // "generateContent" or "streamGenerateContent"
};

/// Parses "/v<digits>[beta]/models/<model>:<op>" (a query cut off first).
std::optional<GeminiPath> parse_gemini_path(std::string_view path);

/// Records the URL's model and operation in the record (in place) and returns it.
ParsedRequest& stash_url_context(ParsedRequest& parsed, std::string_view model, std::string_view op);

/// The proxy's reading of a parts array: texts as they are, placeholders for
/// inline data, function calls ("[function_call:NAME]") and responses, joined
/// with "\n". Throws ShapeError for a function call that is set but not an object.
std::string coerce_parts_to_text(const Json& parts);

class GeminiShim final : public ProviderShim {
 public:
  explicit GeminiShim(std::string upstream_url = std::string(GEMINI_DEFAULT_UPSTREAM),
                      const common::Clock* clock = nullptr);

  std::string_view name() const override { return "gemini"; }
  const std::string& upstream_url() const override { return upstream_url_; }

  /// A path holding "/models/" that ends in ":generateContent" or
  /// ":streamGenerateContent" (query cut off; version not checked).
  bool detect(std::string_view request_path) const override;
  /// Throws ShapeError for a non-object body or a content entry whose
  /// "parts" is set but not an array.
  ParsedRequest parse_request(const Json& body) const override;
  ParsedRequest inject_context(const ParsedRequest& parsed, std::string_view block_text,
                               std::string_view block_hash) const override;
  void inject_context_into(ParsedRequest& parsed, std::string_view block_text,
                           std::string_view block_hash) const override;
  Json serialize_request(const ParsedRequest& parsed) const override;
  /// The text unchanged (the provider caches prefixes on its own).
  Json wrap_for_cache(std::string_view content) const override;

  /// (hash of the first marker, the user's own system text).
  static std::pair<std::optional<std::string>, std::string> scan_system(
      const std::optional<Json>& system);

 private:
  std::string upstream_url_;
  const common::Clock* clock_;
};

}  // namespace proxy::providers
