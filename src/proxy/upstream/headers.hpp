// The headers a model request carries upstream on the Chat Completions,
// Responses and Messages roads.
//
// Only six allow-listed headers travel (the two credential headers and four
// provider options); cookies, the client's host and transport headers and the
// proxy's own headers never do. A client that sends no credential, or only a
// local placeholder ("quillmere-keychain", "quillmere-local", "placeholder",
// "local"), gets the provider key stored in the credential store in the
// protocol's credential header instead; a real client credential always wins.
//
// The stored key is used only for requests that come from no web origin or
// from an allowed one, is written only into the outgoing header, and never
// reaches a log, an error or a reply.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/net/http.hpp"
#include "common/net/origin_policy.hpp"

namespace proxy::upstream {

/// The proxy's own reply headers: which provider served a request, and over
/// which protocol.
inline constexpr std::string_view ROUTE_HEADER = "X-Quillmere-Route";
inline constexpr std::string_view PROTOCOL_HEADER = "X-Quillmere-Protocol";

/// The forwarded header names (lower case).
inline constexpr std::array<std::string_view, 6> _UPSTREAM_REQUEST_HEADERS = {
    "authorization", "x-api-key", "anthropic-version", "anthropic-beta", "openai-organization", "openai-project"};

/// Credential values meaning "use the stored key" (compared case-folded).
inline constexpr std::array<std::string_view, 4> _LOCAL_KEY_PLACEHOLDERS = {"quillmere-keychain", "quillmere-local",
                                                                           "placeholder", "local"};

/// Reply headers that carry a provider's retry instructions and request id,
/// passed back to the client on every answer (429 and 529 refusals and
/// streams included) beside each road's own reply allow-list, so a client
/// waits as long as the provider asked. Lower case.
inline constexpr std::array<std::string_view, 4> RETRY_REPLY_HEADERS = {"retry-after", "retry-after-ms",
                                                                       "x-should-retry", "request-id"};
/// Name prefixes of the providers' rate-limit state headers, passed back the
/// same way (e.g. "anthropic-ratelimit-tokens-reset", "x-ratelimit-remaining-requests").
inline constexpr std::array<std::string_view, 2> RATE_LIMIT_REPLY_PREFIXES = {"anthropic-ratelimit-",
                                                                             "x-ratelimit-"};

/// Whether an upstream reply header (any ASCII letter case) is one of the
/// retry or rate-limit headers above.
bool is_retry_reply_header(std::string_view name);

/// Appends to `to` every retry or rate-limit header of `from`, in upstream
/// order under its upstream name (a repeated name keeps each of its values).
void copy_retry_reply_headers(const common::net::Headers& from, common::net::Headers& to);

/// Reads the stored key of a provider (resolved name, trimmed, lower case).
/// nullopt when none is stored. May block (credential store) and may throw:
/// any failure counts as no stored key.
using StoredKeyReader = std::function<std::optional<std::string>(const std::string& provider)>;

/// The credential store's reader (core::credentials::get_api_key). Blocks on
/// D-Bus: call it off the event loop.
StoredKeyReader credential_store_reader();

/// The upstream headers of a request the proxy is serving, the one function
/// every road that forwards a client's credential calls: lower-case names in
/// first-arrival order, a repeated header keeping its last value. `protocol`
/// picks the credential header that a stored key goes into: "x-api-key" (the
/// key alone) for "anthropic-messages", "authorization" ("Bearer " + key)
/// otherwise. A real client credential always wins. The stored key is read
/// (on the worker pool) only when the client sent no real credential and the
/// request carries no Origin or one that `policy` allows. Never throws; does
/// not change `request`. The caller sets content-type.
common::net::Task<common::net::Headers> _provider_forward_headers(const common::net::Request& request,
                                                                  const common::net::OriginPolicy& policy,
                                                                  std::string provider_id, std::string protocol,
                                                                  StoredKeyReader read_key = credential_store_reader());

}  // namespace proxy::upstream
