// The two readers behind `parse_json` (common/json_text.cpp), apart, for tests
// that compare them. `parse_json` tries the single-pass reader for plain
// documents first and hands every other text to the general reader, so the
// two must give the same value wherever the first one gives any.
#pragma once

#include <optional>
#include <string_view>

#include "common/json_text.hpp"

namespace common::json_readers {

/// The value of a plain document (RFC 8259, integers within 64 bits, floats
/// within a double's range, well-formed UTF-8, nesting within the limit), or
/// nothing for any other text.
std::optional<nlohmann::ordered_json> read_plain(std::string_view text, const JsonParseOptions& options);
std::optional<nlohmann::json> read_plain_sorted(std::string_view text);

/// The reader for every document; throws JsonDecodeError as `parse_json` does.
nlohmann::ordered_json read_general(std::string_view text, const JsonParseOptions& options);
nlohmann::json read_general_sorted(std::string_view text);

}  // namespace common::json_readers
