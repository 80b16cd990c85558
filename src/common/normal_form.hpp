// The comparison form of free text that questions, identifiers and cue
// phrases share: compatibility normalisation, full case folding and one
// blank for every white-space run. Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace common {

/// " ".join(text.split()): every white-space run (str.isspace) becomes one
/// blank and the ends are trimmed.
std::string collapse_whitespace(std::string_view text);

/// NFKC, then full case folding, then collapse_whitespace. Always valid
/// UTF-8: ill-formed input comes back with U+FFFD (see nfkc).
std::string normal_form(std::string_view text);

}  // namespace common
