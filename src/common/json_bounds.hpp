// Bounded decoding of JSON text from outside: a document past its bounds is
// refused while it is read, so that a refused body is never built whole (a
// list of two million one-letter strings costs about 50 bytes of nodes per
// five bytes of text). Defined with the readers in common/json_text.cpp;
// the rules are `parse_json`'s otherwise.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/json_text.hpp"

namespace common {

/// Raised by `parse_json_bounded` for a document past its bounds.
class JsonLimitError : public JsonDecodeError {
 public:
  using JsonDecodeError::JsonDecodeError;
};

struct JsonBounds {
  /// When not 0: most values and keys the document may hold, counted at any
  /// depth (each costs a node, however few bytes of text it came from).
  std::size_t max_values = 0;
  /// When not 0: longest string or key, in bytes once decoded.
  std::size_t max_string_bytes = 0;
};

/// `parse_json` within `bounds`: throws JsonLimitError past them (with the
/// bound in its message), JsonDecodeError as `parse_json` does otherwise.
nlohmann::ordered_json parse_json_bounded(std::string_view text, const JsonBounds& bounds);

}  // namespace common
