/*
 * Builds the outgoing request headers and selects the reply headers to hand back. The request path
 * first copies the allow-listed headers, then reads the credentials out of that copy, and consults
 * the key reader only if the origin check passes and no real credential was found. Every other
 * outcome, a failed key read included, returns the filtered copy unchanged. The reply path matches
 * names without regard to case and keeps repeated values.
 */
#include "proxy/upstream/headers.hpp"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include "common/pytext.hpp"
#include "proxy/providers/provider_resolution.hpp"
#include "core/credentials/key_store.hpp"

namespace proxy::upstream {
namespace {

// Header names are ASCII by the HTTP grammar, so common::ascii_lower folds them.
using common::ascii_lower;

bool allow_listed(std::string_view lower_name) {
  return std::find(_UPSTREAM_REQUEST_HEADERS.begin(), _UPSTREAM_REQUEST_HEADERS.end(), lower_name) !=
         _UPSTREAM_REQUEST_HEADERS.end();
}

// Only `name` is folded, so `lower_prefix` must already be lower case. The size test keeps the
// indexing within `name`.
bool starts_with_folded(std::string_view name, std::string_view lower_prefix) {
  if (name.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(name[i])) != lower_prefix[i]) return false;
  return true;
}

bool is_placeholder(std::string_view token) {
  const std::string folded = common::casefold(token);
  return std::find(_LOCAL_KEY_PLACEHOLDERS.begin(), _LOCAL_KEY_PLACEHOLDERS.end(), folded) !=
         _LOCAL_KEY_PLACEHOLDERS.end();
}

// The credential a header carries: its trimmed value without a leading
// "bearer " (any letter case), trimmed again.
std::string credential_token(std::string_view value) {
  std::string_view current = common::strip(value);
  // "Bearer local" and plain "local" both yield "local", so one placeholder list serves both
  // credential headers.
  if (current.size() >= 7 && ascii_lower(current.substr(0, 7)) == "bearer ") return std::string(common::strip(current.substr(7)));
  return std::string(current);
}

struct Credential {
  std::string header;
  std::string token;
};

// Whether the client sent only placeholders (or nothing); fills `tokens`.
bool only_placeholders(const common::net::Headers& headers, std::vector<Credential>& tokens) {
  for (const char* name : {"authorization", "x-api-key"}) {
    // An absent or blank header adds no entry, so `tokens` holds just the credentials that were
    // really sent.
    std::string token = credential_token(headers.get(name).value_or(""));
    if (!token.empty()) tokens.push_back({name, std::move(token)});
  }
  // all_of is true for an empty list, which is how a client without credentials qualifies for the
  // stored key. One real credential among placeholders makes it false.
  return std::all_of(tokens.begin(), tokens.end(), [](const Credential& c) { return is_placeholder(c.token); });
}

common::net::Headers copy_allow_listed(const common::net::Headers& incoming) {
  common::net::Headers headers;
  for (const auto& [name, value] : incoming) {
    std::string lower = ascii_lower(name);
    // set replaces an earlier value, so the last of several repeated headers wins. Storing the
    // lower-case name lets later lookups and erasures use one spelling.
    if (allow_listed(lower)) headers.set(lower, value);
  }
  return headers;
}

std::optional<std::string> stored_key(const StoredKeyReader& read_key, const std::string& provider) {
  if (!read_key) return std::nullopt;
  try {
    auto secret = read_key(provider);
    if (!secret) return std::nullopt;
    std::string trimmed(common::strip(*secret));
    // A key of nothing but white space counts as none, so an empty credential is never written.
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
  } catch (...) {
    // The store's failure text may name the account; it is not passed on.
    return std::nullopt;
  }
}

// Placeholders are erased before the key is set, because the two may sit in different headers:
// with "authorization: Bearer local" and protocol "anthropic-messages", the key goes into
// x-api-key and the placeholder would otherwise travel upstream beside it.
common::net::Headers with_stored_key(common::net::Headers headers, const std::vector<Credential>& tokens,
                                     std::string_view protocol, const std::string& secret) {
  for (const auto& credential : tokens)
    if (is_placeholder(credential.token)) headers.erase(credential.header);
  if (protocol == "anthropic-messages") headers.set("x-api-key", secret);
  else headers.set("authorization", "Bearer " + secret);
  return headers;
}

std::string provider_key_name(std::string_view provider_id) { return providers::normalised_name(provider_id); }

}  // namespace

bool is_retry_reply_header(std::string_view name) {
  // Equal length plus a matching prefix amounts to equality, so "retry-after-ms" does not match
  // through "retry-after" but through its own entry.
  for (const auto listed : RETRY_REPLY_HEADERS)
    if (name.size() == listed.size() && starts_with_folded(name, listed)) return true;
  for (const auto prefix : RATE_LIMIT_REPLY_PREFIXES)
    if (starts_with_folded(name, prefix)) return true;
  return false;
}

void copy_retry_reply_headers(const common::net::Headers& from, common::net::Headers& to) {
  // add, unlike the set used for request headers, keeps each value of a repeated name.
  for (const auto& [name, value] : from)
    if (is_retry_reply_header(name)) to.add(name, value);
}

StoredKeyReader credential_store_reader() {
  return [](const std::string& provider) { return core::credentials::get_api_key(provider); };
}

common::net::Task<common::net::Headers> _provider_forward_headers(const common::net::Request& request,
                                                                  const common::net::OriginPolicy& policy,
                                                                  std::string provider_id, std::string protocol,
                                                                  StoredKeyReader read_key) {
  auto origin = request.headers.get("origin");
  // A request without an Origin header passes; otherwise the policy judges the origin together
  // with the Host value, empty when absent.
  const bool allowed = !origin || policy.allows(*origin, request.headers.get("host").value_or(""));
  common::net::Headers headers = copy_allow_listed(request.headers);
  std::vector<Credential> tokens;
  // When the origin is refused the credentials are not examined, and any placeholder stays in the
  // returned headers.
  if (!allowed || !only_placeholders(headers, tokens)) co_return headers;
  const std::string provider = provider_key_name(provider_id);
  std::optional<std::string> secret;
  // The reader may block, so it runs off the event loop. The captured references stay valid
  // because the coroutine's locals live on while it is suspended here.
  co_await common::net::offload([&] { secret = stored_key(read_key, provider); });
  if (!secret) co_return headers;
  co_return with_stored_key(std::move(headers), tokens, protocol, *secret);
}

}  // namespace proxy::upstream
