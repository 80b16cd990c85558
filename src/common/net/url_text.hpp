// Values placed into URLs and form bodies: percent-encoding of everything
// but the unreserved characters, and the raw decoding. (Decoding into text
// is in http.hpp.) Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common::net {

/// Percent-encodes every byte except the unreserved ones (A-Z, a-z, 0-9,
/// "-", ".", "_", "~"), for a value placed into a path segment or a query.
std::string percent_encode(std::string_view text);

/// Appends `text` percent-encoded as above to `out`; with `blank_as_plus` a
/// blank becomes "+" (form and query values).
void append_percent_encoded(std::string& out, std::string_view text, bool blank_as_plus);

/// The bytes `text` stands for: each "%XX" decoded, everything else (a "%"
/// without two hex digits, "+") as written. They need not form UTF-8.
std::string percent_decode_bytes(std::string_view text);

/// An application/x-www-form-urlencoded body: each name and value
/// percent-encoded with blanks as "+", pairs joined by "&".
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace common::net
