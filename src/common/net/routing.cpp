/*
 * Compiles a route pattern into a list of segments once, then walks that list against a request
 * path to collect its parameters. The constructor and match both cut their text at "/", so pattern
 * and path advance one segment at a time. The path is cut before it is decoded, so "%2F" stays
 * inside its segment instead of starting a new one.
 */
#include "common/net/routing.hpp"

#include <stdexcept>

#include "common/net/http.hpp"
#include "common/net/url_text.hpp"
#include "common/pytext.hpp"

namespace common::net {
namespace {

// The text a raw path segment (or rest of the path) stands for; nullopt when
// its bytes are not UTF-8. Every id of these servers is text, so such a path
// names nothing and matches no route (a JSON 404 from either server).
std::optional<std::string> decoded(std::string_view raw) {
  std::string bytes = percent_decode_bytes(raw);
  if (!common::valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

}  // namespace

RoutePattern::RoutePattern(std::string pattern) : text_(std::move(pattern)) {
  if (text_.empty() || text_.front() != '/') throw std::invalid_argument("route pattern must start with '/': " + text_);
  std::string_view rest = std::string_view(text_).substr(1);
  // "/a/{id}" gives literal "a" and param "id". "/a/" gives "a" and an empty literal, so a
  // trailing slash counts.
  while (true) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    // Tested when a further part turns up, so even a lone "/" after "{name:path}" is refused.
    if (!segments_.empty() && segments_.back().kind == Segment::Kind::rest)
      throw std::invalid_argument("'{name:path}' must end the pattern: " + text_);
    if (part.size() >= 2 && part.front() == '{' && part.back() == '}') {
      std::string_view inner = part.substr(1, part.size() - 2);
      auto colon = inner.find(':');
      if (colon == std::string_view::npos) {
        segments_.push_back({Segment::Kind::param, std::string(inner)});
      } else if (inner.substr(colon + 1) == "path") {
        segments_.push_back({Segment::Kind::rest, std::string(inner.substr(0, colon))});
      } else {
        throw std::invalid_argument("unknown path converter in " + text_);
      }
    } else {
      segments_.push_back({Segment::Kind::literal, std::string(part)});
    }
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
}

std::optional<PathParams> RoutePattern::match(std::string_view raw_path) const {
  if (raw_path.empty() || raw_path.front() != '/') return std::nullopt;
  std::string_view rest = raw_path.substr(1);
  PathParams params;
  for (std::size_t i = 0; i < segments_.size(); ++i) {
    const auto& seg = segments_[i];
    // The value may be empty here: "/f/{p:path}" matches "/f/" with an empty p, but not "/f",
    // which fails at the literal for want of a slash.
    if (seg.kind == Segment::Kind::rest) {
      auto value = decoded(rest);
      if (!value) return std::nullopt;
      params.emplace_back(seg.text, std::move(*value));
      return params;
    }
    auto slash = rest.find('/');
    bool last_pattern_segment = i + 1 == segments_.size();
    // Pattern and path must run out together: "/a/{id}" rejects "/a" at its first segment and
    // "/a/1/2" at its second.
    if (last_pattern_segment != (slash == std::string_view::npos)) return std::nullopt;
    auto value = decoded(rest.substr(0, slash));
    if (!value) return std::nullopt;
    if (seg.kind == Segment::Kind::literal) {
      if (*value != seg.text) return std::nullopt;
    } else {
      if (value->empty()) return std::nullopt;
      params.emplace_back(seg.text, std::move(*value));
    }
    if (slash != std::string_view::npos) rest = rest.substr(slash + 1);
  }
  return params;
}

std::optional<std::string> find_param(const PathParams& params, std::string_view name) {
  for (const auto& [n, v] : params)
    if (n == name) return v;
  return std::nullopt;
}

}  // namespace common::net
