// Path patterns of a route table (the proxy's and the core API's): literal
// segments, "{name}" for exactly one segment and "{name:path}" for the whole
// rest of the path.
#pragma once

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

/// First value of `name` in `params`.
std::optional<std::string> find_param(const PathParams& params, std::string_view name);

}  // namespace common::net
