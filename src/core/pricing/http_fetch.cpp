/*
 * Builds request addresses and runs a blocking GET through a chain of redirects. The loop sends
 * the request, turns a redirect's Location into a full address against the one just fetched,
 * stores it in the same request and goes round again. Nothing is kept between calls.
 */
#include "core/pricing/http_fetch.hpp"

#include <cstdlib>

namespace core::pricing {

std::string join_base_url(std::string_view base, std::string_view path_and_query) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  url += path_and_query;
  return url;
}

std::string env_or(const char* name, std::string_view fallback) {
  if (const char* v = std::getenv(name)) return v;
  return std::string(fallback);
}

std::string resolve_location(std::string_view from_url, std::string_view location) {
  if (location.find("://") != std::string_view::npos) return std::string(location);
  const auto scheme_end = from_url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(location);
  // The cut at scheme_end + 1 keeps the colon, so "https:" is joined to a location that brings its
  // own "//".
  if (location.starts_with("//")) return std::string(from_url.substr(0, scheme_end + 1)) + std::string(location);
  const auto path_start = from_url.find('/', scheme_end + 3);
  const std::string_view origin = from_url.substr(0, path_start);
  if (location.starts_with('/')) return std::string(origin) + std::string(location);
  std::string_view path = path_start == std::string_view::npos ? "/" : from_url.substr(path_start);
  // The query goes first, so a slash inside it is not taken for a directory: path "/a/b?c=/d" with
  // location "z" ends in "/a/z".
  path = path.substr(0, path.find_first_of("?#"));
  return std::string(origin) + std::string(path.substr(0, path.rfind('/') + 1)) + std::string(location);
}

common::net::ClientResponse get_following_redirects(common::net::ClientRequest request,
                                                    std::size_t body_limit, int max_redirects, bool cut_at_limit) {
  for (int hop = 0;; ++hop) {
    common::net::BlockingFetchOptions options;
    options.body_limit = body_limit;
    options.cut_at_limit = true;
    auto response = cut_at_limit ? common::net::fetch_blocking(request, options)
                                 : common::net::fetch_blocking(request, body_limit);
    const int s = response.status;
    const bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
    if (!redirect) return response;
    auto location = response.headers.get("Location");
    // Without a target the redirect answer itself goes back to the caller, who sees its 3xx
    // status.
    if (!location || location->empty()) return response;
    // hop counts the redirects already followed: with a limit of 10, ten are followed and the
    // eleventh redirect answer throws.
    if (hop >= max_redirects)
      throw common::net::HttpClientError("HTTPError", "HTTP Error " + std::to_string(s) +
                                                          ": too many redirects");
    request.url = resolve_location(request.url, *location);
  }
}

}  // namespace core::pricing
