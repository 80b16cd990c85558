// Which provider serves a request, and where its requests go.
//
// A client names at most a provider *name* (path segment or query
// parameter), never an address: every upstream address comes from the
// configuration's provider table, which is therefore the allow-list. A name
// the table does not hold, or holds with an empty address, is refused with a
// 400 before anything else happens for the request.
//
// All functions are pure apart from reading the configuration; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "settings/proxy_config/config.hpp"
#include "proxy/providers/anthropic.hpp"
#include "proxy/providers/openai.hpp"

namespace proxy::providers {

/// `text` trimmed and lower-cased (str.strip().lower()): how provider names
/// and model ids are compared.
std::string normalised_name(std::string_view text);

/// The provider to use: `requested` trimmed and lower-cased; "auto" is
/// replaced by a name chosen from the model id (`protocol` "anthropic" picks
/// between "kimi-code" and "anthropic"; any other label between "deepseek",
/// "xai", "kimi", "meta" (only when configured) and "openai"). Never fails and
/// never consults the table for an explicit name.
std::string _resolve_provider_id(const settings::proxy_config::Config& cfg, std::string_view requested, std::string_view model,
                                 std::string_view protocol);

/// The provider's base address without trailing "/". Throws the proxy's 400
/// refusal (`_openai_http_error`) "Unknown Quillmere provider '<name as
/// passed>'; configure it in harness.toml first" when the trimmed,
/// lower-cased name is not a table key or its address is empty. Table keys
/// are compared as stored.
std::string _provider_upstream(const settings::proxy_config::Config& cfg, std::string_view provider_id);

/// `upstream` without trailing "/" followed by "/" + `endpoint` without
/// leading "/", with a doubled version segment dropped when the base ends in
/// "/v1" and the endpoint starts with "v1/" (case-sensitive). Never fails.
std::string _join_provider_endpoint(std::string_view upstream, std::string_view endpoint);

/// A new Chat Completions shim for the provider, with the configuration's
/// second-rung settings. Throws as `_provider_upstream`.
providers::OpenAIShim _request_openai_shim(const settings::proxy_config::Config& cfg, std::string_view provider_id);

/// A new Messages shim for the provider. Throws as `_provider_upstream`.
providers::AnthropicShim _request_anthropic_shim(const settings::proxy_config::Config& cfg, std::string_view provider_id);

/// The body's "model" as the provider choice reads it: its text form, or the
/// empty text when it is missing, null or otherwise not set.
std::string model_text(const nlohmann::ordered_json& body);

}  // namespace proxy::providers
