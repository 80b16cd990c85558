// The local Ollama server's embedding route, as the chat-turn embedding
// worker and the chat-rewrite retrieval call it: where it is, what is sent,
// and an HTTP transport that a stop request can interrupt. The engine's model
// client (engine/memory/base/llm) forms its addresses and embedding bodies
// with the same helpers.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace core::storage {

/// Model named in every embedding request.
inline constexpr std::string_view _EMBED_MODEL = "nomic-embed-text";
/// The only vector length that is stored.
inline constexpr std::size_t _EMBED_DIM = 768;

/// Where the local model server is, for every client of it in this system:
/// $TY_OLLAMA_URL, else $OLLAMA_BASE_URL (each only when not empty), else
/// "http://127.0.0.1:11434"; trailing "/" removed. Read on every call.
std::string local_model_server_url();

/// local_model_server_url() + "/api/embed".
std::string ollama_embed_url();

/// `base` with every trailing "/" removed, followed by `path` ("/api/...").
std::string ollama_route_url(std::string_view base, std::string_view path);

/// JSON body {"model": model, "input": input}, `input` being one text or a
/// list of texts, then "keep_alive" when given, in the scripting world's
/// default layout (", ", ": ", ASCII escapes). Throws common::JsonEncodeError
/// for text that is not UTF-8.
std::string embed_request_body(std::string_view model, const nlohmann::ordered_json& input,
                               const std::optional<std::string>& keep_alive = std::nullopt);

/// JSON body {"model": _EMBED_MODEL, "input": [texts...]}.
std::string embed_request_body(const std::vector<std::string>& texts);

struct EmbedHttpReply {
  int status = 0;
  std::string body;
};

/// The request was given up because a stop was requested.
class EmbedInterrupted : public std::runtime_error {
 public:
  EmbedInterrupted() : std::runtime_error("interrupted by stop request") {}
};

/// POSTs `body` (JSON) to `url` and waits at most `timeout` per step
/// (connect, write, read). Returns whatever status the server answered.
/// Throws std::exception with the client's error text (class name and
/// message, no URL query or userinfo) when the server cannot be reached or
/// the exchange breaks, and EmbedInterrupted as soon as `stop()` turns true
/// (checked every few tens of milliseconds while waiting); the connection is
/// closed at once then. `stop` may be empty.
using EmbedTransport = std::function<EmbedHttpReply(const std::string& url, const std::string& body,
                                                    std::chrono::milliseconds timeout,
                                                    const std::function<bool()>& stop)>;

/// The real transport over the project's HTTP client.
EmbedHttpReply http_post_json(const std::string& url, const std::string& body, std::chrono::milliseconds timeout,
                              const std::function<bool()>& stop);

}  // namespace core::storage
