/*
 * Builds the address and JSON body of an embedding request and posts it, turning the HTTP client's
 * failures into standard exceptions. The address is worked out from the environment on each call,
 * so nothing is cached between requests. Building and sending are separate, and the caller passes
 * the finished strings to the transport.
 */
#include "core/storage/ollama_embed.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <optional>

#include "common/json_text.hpp"
#include "common/net/http.hpp"

namespace core::storage {

std::string local_model_server_url() {
  std::string base = "http://127.0.0.1:11434";
  // The order is the precedence: the first variable that is not empty wins.
  for (const char* name : {"TY_OLLAMA_URL", "OLLAMA_BASE_URL"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') {
      base = v;
      break;
    }
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string ollama_embed_url() { return ollama_route_url(local_model_server_url(), "/api/embed"); }

std::string ollama_route_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  url += path;
  return url;
}

std::string embed_request_body(std::string_view model, const nlohmann::ordered_json& input,
                               const std::optional<std::string>& keep_alive) {
  nlohmann::ordered_json body;
  body["model"] = std::string(model);
  body["input"] = input;
  if (keep_alive) body["keep_alive"] = *keep_alive;
  return common::dumps(body, common::json_style::standard);
}

std::string embed_request_body(const std::vector<std::string>& texts) {
  // The vector becomes a JSON array, so a single text is still sent as a list.
  return embed_request_body(_EMBED_MODEL, nlohmann::ordered_json(texts));
}

EmbedHttpReply http_post_json(const std::string& url, const std::string& body, std::chrono::milliseconds timeout,
                              const std::function<bool()>& stop) {
  namespace net = common::net;
  net::ClientRequest request;
  request.method = "POST";
  request.url = url;
  request.headers.add("Content-Type", "application/json");
  request.body = body;
  request.timeouts = net::Timeouts{timeout, timeout, timeout, timeout};
  std::optional<net::ClientResponse> response;
  try {
    // The deadline is the clock's maximum, so only the step timeouts and `stop` bound the wait.
    response = net::fetch_blocking_until(std::move(request), 64u << 20, std::chrono::steady_clock::time_point::max(),
                                         stop);
  } catch (const net::HttpClientError& e) {
    throw std::runtime_error(e.kind() + ": " + e.what());
  }
  // An empty response means `stop` ended the wait. EmbedInterrupted is itself a runtime_error, so
  // a caller telling them apart must catch it first.
  if (!response) throw EmbedInterrupted();
  return EmbedHttpReply{response->status, std::move(response->body)};
}

}  // namespace core::storage
