// Small HTTP helpers shared by the pricing sources and the Ollama probe; all
// transport goes through common/net (TLS peer and host-name verification
// stay on).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/net/http.hpp"

namespace core::pricing {

/// `base` without its trailing slashes, followed by `path_and_query`.
std::string join_base_url(std::string_view base, std::string_view path_and_query);

/// The value of environment variable `name` when set (even to empty text),
/// else `fallback`.
std::string env_or(const char* name, std::string_view fallback);

/// A blocking GET (via common::net::fetch_blocking) that follows up to
/// `max_redirects` redirects (301, 302, 303, 307, 308 with a Location), the
/// way the blocking clients of the scripting world do. The body is capped at
/// `body_limit` (with `cut_at_limit`, a longer body is cut there instead of
/// failing). Throws common::net::HttpClientError on transport failures
/// and on a redirect chain that is too long or has no usable Location.
common::net::ClientResponse get_following_redirects(common::net::ClientRequest request,
                                                    std::size_t body_limit, int max_redirects = 10,
                                                    bool cut_at_limit = false);

/// Resolves a Location header against the address it came from (absolute,
/// scheme-relative, absolute-path and relative-path forms).
std::string resolve_location(std::string_view from_url, std::string_view location);

}  // namespace core::pricing
