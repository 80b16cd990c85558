// Path patterns of a route table (the proxy's and the core API's): literal
// segments, "{name}" for exactly one segment and "{name:path}" for the whole
// rest of the path.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common::net {

/// Values taken from a matched path, percent-decoded, in pattern order.
using PathParams = std::vector<std::pair<std::string, std::string>>;

class RoutePattern {
 public:
  /// Throws std::invalid_argument for a malformed pattern (a "{name:path}"
  /// that is not last, an unknown converter).
  explicit RoutePattern(std::string pattern);

  /// The values when the raw (not yet decoded) path matches. Literal
  /// segments compare with the decoded segment; a "{name}" value never holds
  /// an undecoded "/" and is never empty. A path whose segment (or rest)
  /// decodes to bytes that are not UTF-8 ("%FF") matches no pattern.
  std::optional<PathParams> match(std::string_view raw_path) const;
  const std::string& text() const { return text_; }

 private:
  struct Segment {
    enum class Kind { literal, param, rest } kind;
    std::string text;  // literal text or parameter name
  };
  std::string text_;
  std::vector<Segment> segments_;
};

/// What a route table answers for one request (see `match_route`).
struct RouteMatch {
  /// The index of the route that serves it; nullopt when none does.
  std::optional<std::size_t> index;
  PathParams params;
  /// Without a route: the methods of the routes whose pattern matched,
  /// each once, in table order, joined by ", " (the 405's "allow"); empty
  /// when no pattern matched (a 404).
  std::string allowed;
};

/// The first of the table's `count` routes whose pattern, `pattern_of(i)`,
/// matches the raw path and whose method, `method_of(i)`, is `method`. Both
/// servers' route tables answer through this one loop.
template <class MethodOf, class PatternOf>
RouteMatch match_route(std::size_t count, std::string_view method, std::string_view raw_path, MethodOf&& method_of,
                       PatternOf&& pattern_of) {
  RouteMatch out;
  for (std::size_t i = 0; i < count; ++i) {
    auto found = static_cast<const RoutePattern&>(pattern_of(i)).match(raw_path);
    if (!found) continue;
    const std::string& candidate = method_of(i);
    if (candidate == method) {
      out.index = i;
      out.params = std::move(*found);
      out.allowed.clear();
      return out;
    }
    if (out.allowed.find(candidate) == std::string::npos) out.allowed += (out.allowed.empty() ? "" : ", ") + candidate;
  }
  return out;
}

/// First value of `name` in `params`.
std::optional<std::string> find_param(const PathParams& params, std::string_view name);

}  // namespace common::net
