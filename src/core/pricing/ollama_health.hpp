// Is the local Ollama server reachable, and does it hold the configured
// model? One GET of "/api/tags", classified into an OllamaStatus. Neither
// check throws for anything the server or the network does: every failure is
// UNREACHABLE with a diagnostic detail.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/http.hpp"

namespace core::pricing {

enum class OllamaStatus { READY, RUNNING_NO_MODELS, RUNNING_WRONG_MODEL, UNREACHABLE, UNKNOWN };

/// "ready", "running_no_models", "running_wrong_model", "unreachable", "unknown".
std::string_view to_string(OllamaStatus status);

/// Snapshot of one check. `installed_models` keeps the server's order and
/// duplicates (empty for UNREACHABLE); `error_detail` is set only for
/// UNREACHABLE.
struct OllamaHealth {
  OllamaStatus status = OllamaStatus::UNKNOWN;
  std::string configured_model;
  std::vector<std::string> installed_models;
  std::optional<std::string> error_detail;
  bool operator==(const OllamaHealth&) const = default;
};

/// The local model server's address (core::storage::local_model_server_url()),
/// read once, at first use.
const std::string& DEFAULT_OLLAMA_URL();
/// $TY_LOCAL_LLM_MODEL when set (even empty), else "qwen2.5-coder:7b".
/// Read once, at first use.
const std::string& DEFAULT_LOCAL_LLM_MODEL();
inline constexpr double DEFAULT_TIMEOUT_SECONDS = 2.0;

/// Arguments of both checks; unset fields take the defaults above.
struct OllamaCheckOptions {
  std::optional<std::string> ollama_url;
  std::optional<std::string> configured_model;
  double timeout = DEFAULT_TIMEOUT_SECONDS;
};

/// Blocking check (follows redirects; connect and each read bounded by
/// `timeout`). Safe on any thread; never throws for failures of the exchange.
OllamaHealth check_ollama_sync(const OllamaCheckOptions& options = {});

/// The same check on the caller's event loop (does not follow redirects).
/// Never throws for failures of the exchange.
common::net::Task<OllamaHealth> check_ollama_async(OllamaCheckOptions options = {});

/// Base address without trailing slashes, plus "/api/tags".
std::string tags_url(std::string_view ollama_url);

/// Model names of a "/api/tags" body: the non-empty text "name" of each
/// object of the "models" array, in order; invalid UTF-8 is replaced by
/// U+FFFD; anything unreadable gives an empty list. Never throws.
std::vector<std::string> parse_tags_payload(std::string_view body);

/// READY when `configured_model` is one of `installed` exactly, else
/// RUNNING_WRONG_MODEL when any model is installed, else RUNNING_NO_MODELS.
OllamaStatus classify(const std::vector<std::string>& installed, std::string_view configured_model);

}  // namespace core::pricing
