/*
 * Turns the provider name and model of a request into a provider id, and that id into an upstream
 * address and a shim bound to it. Only "auto" is resolved from the model; another name passes
 * through unchecked, and the table lookup in `_provider_upstream` is where an unknown one is
 * refused. Both shim makers go through that lookup, so neither builds a shim for a provider
 * without an address.
 */
#include "proxy/providers/provider_resolution.hpp"

#include "common/pytext.hpp"
#include "proxy/providers/base.hpp"
#include "proxy/shared/http_errors.hpp"

namespace proxy::providers {
namespace {

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The name between single quotes of the refusal: kept as the caller passed
// it, with quotes, backslashes and control characters escaped so that the
// message stays one readable line.
std::string quoted_name(std::string_view name) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "'";
  for (unsigned char c : name) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // Two hex digits, high half first: byte 0x1b is written as \x1b.
          out += "\\x";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xf]);
        } else {
          // Bytes from 0x80 up land here unchanged, which keeps UTF-8 names intact.
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "'";
  return out;
}

}  // namespace

std::string normalised_name(std::string_view text) {
  return common::lower(common::strip(text));
}

std::string _resolve_provider_id(const settings::proxy_config::Config& cfg, std::string_view requested, std::string_view model,
                                 std::string_view protocol) {
  std::string name = normalised_name(requested);
  if (name != "auto") return name;
  const std::string m = normalised_name(model);
  if (protocol == "anthropic") {
    if (starts_with(m, "kimi") || starts_with(m, "k3") || starts_with(m, "moonshot")) return "kimi-code";
    return "anthropic";
  }
  // The first match wins, so the order of these tests decides for an id that fits several. The "/"
  // forms catch ids with a prefix: "x/grok-2" fails the "deepseek" test, contains "/grok" and
  // gives "xai".
  if (starts_with(m, "deepseek") || contains(m, "/deepseek")) return "deepseek";
  if (starts_with(m, "grok") || contains(m, "/grok")) return "xai";
  if (starts_with(m, "kimi") || starts_with(m, "moonshot") || contains(m, "/kimi")) return "kimi";
  // Without a "meta" entry in the table such a model falls through to "openai" instead of naming a
  // provider that would be refused.
  if ((starts_with(m, "muse") || contains(m, "/muse")) && cfg.providers.contains("meta")) return "meta";
  return "openai";
}

std::string _provider_upstream(const settings::proxy_config::Config& cfg, std::string_view provider_id) {
  // The lookup uses the normalised name, while the refusal below quotes the name as it was passed.
  const settings::proxy_config::ProviderConfig* entry = cfg.providers.find(normalised_name(provider_id));
  if (!entry || entry->upstream_url.empty())
    throw shared::_openai_http_error(400, "Unknown Quillmere provider " + quoted_name(provider_id) +
                                      "; configure it in harness.toml first");
  return std::string(providers::trim_trailing_slashes(entry->upstream_url));
}

std::string _join_provider_endpoint(std::string_view upstream, std::string_view endpoint) {
  const std::string_view root = providers::trim_trailing_slashes(upstream);
  while (!endpoint.empty() && endpoint.front() == '/') endpoint.remove_prefix(1);
  // "/" + endpoint, without its "/v1" when the root ends with one.
  std::string_view rest = endpoint;
  // With upstream "host/v1/" and endpoint "/v1/models", root is "host/v1" and rest shrinks from
  // "v1/models" to "models", giving "host/v1/models". With root "host" nothing is dropped and the
  // result is the same.
  if (root.ends_with("/v1") && rest.starts_with("v1/")) rest.remove_prefix(3);
  std::string url;
  url.reserve(root.size() + 1 + rest.size());
  url.append(root).append(1, '/').append(rest);
  return url;
}

providers::OpenAIShim _request_openai_shim(const settings::proxy_config::Config& cfg, std::string_view provider_id) {
  // The router, token counter and clock stay empty here, so the shim uses its own defaults for
  // them.
  providers::OpenAIShim::Options options;
  options.rung2_enabled = cfg.rung2.enabled;
  if (!cfg.rung2.model.empty()) options.rung2_model = cfg.rung2.model;
  options.rung2_threshold = cfg.rung2.threshold;
  return providers::OpenAIShim(_provider_upstream(cfg, provider_id), std::move(options));
}

providers::AnthropicShim _request_anthropic_shim(const settings::proxy_config::Config& cfg, std::string_view provider_id) {
  return providers::AnthropicShim(_provider_upstream(cfg, provider_id));
}

// The empty text matches no model prefix, so "auto" then ends at "openai", or at "anthropic" under
// that protocol.
std::string model_text(const nlohmann::ordered_json& body) {
  if (!body.is_object()) return "";
  auto it = body.find("model");
  if (it == body.end() || !common::is_set(*it)) return "";
  return providers::text_of(*it);
}

}  // namespace proxy::providers
