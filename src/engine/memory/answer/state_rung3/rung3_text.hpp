// What the structured-state adapters share: their version constants and
// limits, their two error kinds, the cue patterns read from questions and
// turns, and the text forms that compare identifiers (`_normalise`), turn a
// name or a cue into a word sequence (`_key_phrase`) and seal records
// (`_canonical`, `_sha`).
//
// Patterns use the scripting world's classes explicitly: a word character
// is a letter, a digit or "_" (no combining marks), white space is its
// white space, a word boundary is written as look-arounds over those, and
// caseless matching folds every letter with its other-case forms (so "ſ"
// matches "s" and the Kelvin sign matches "k"). They are compiled once, at
// load, and shared read-only.
//
// Everything here is pure and safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "common/regex.hpp"
#include "engine/errors.hpp"

namespace engine::memory::state_rung3 {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view RUNG3_EXTRACTOR_SCHEMA = "rung3-state-extractor/v4";
inline constexpr std::string_view STATE_WITNESS_VERSION = "authoritative-state-witness/v1";
inline constexpr std::size_t MAX_RAW_DIALOGUE_BYTES = 131072;
inline constexpr std::size_t MAX_EXTRACTED_EVENTS = 256;

/// A raw producer declaration or a structured-state route failed
/// validation; the message names the broken rule.
class Rung3StateError : public ValueError {
 public:
  using ValueError::ValueError;
};
/// A structured-state adapter was used while its switch was off (raised by
/// the callers that gate the adapters, never by this module).
class Rung3StateDisabled : public Rung3StateError {
 public:
  using Rung3StateError::Rung3StateError;
};

/// The text a declared value stands for: "" for null and for every value
/// that counts as false (false, 0, "", [], {}); a text as it is; any other
/// value as the scripting world's str() writes it.
std::string _text_form(const Json& value);

/// Comparison form of an identifier: NFKC, full case folding, white-space
/// runs to one blank, trimmed. Underscores, hyphens and punctuation stay.
std::string _normalise(std::string_view value);
/// `_normalise` of a declared value's text form.
std::string _normalise_value(const Json& value);

/// Word-sequence form of a name or cue: NFKC, a blank between an ASCII
/// lowercase letter or digit and an ASCII capital, "_", "-" and every other
/// character that is neither a word character nor white space to a blank,
/// case folding, white-space runs to one blank, trimmed
/// ("my-favorite_color!" -> "my favorite color").
std::string _key_phrase(std::string_view value);

/// The trimmed text; Rung3StateError "<name> is required" when nothing is
/// left.
std::string _required(std::string_view value, std::string_view name);
/// `_required` of a declared value's text form.
std::string _required_value(const Json& value, std::string_view name);

/// Canonical JSON (sorted keys, "," and ":", non-ASCII kept). Throws
/// common::JsonEncodeError for NaN, infinities and text that is not UTF-8.
std::string _canonical(const Json& value);

/// Lowercase hex SHA-256 of the text's bytes.
std::string _sha(std::string_view text);

/// True for a text, an integer, a floating-point number or a boolean.
bool _scalar(const Json& value);

// Cue patterns, all caseless. Group 1 of _AS_OF is the instant text.
const common::Regex& _CURRENT();
const common::Regex& _AS_OF();
const common::Regex& _HISTORY();
const common::Regex& _AGGREGATION();
const common::Regex& _QUESTION();
const common::Regex& _DELETE_CUE();
/// Route grammar of ordering ("in chronological order", "in what order"),
/// taken out of a question before its key phrases are matched.
const common::Regex& _CHRONOLOGICAL();

/// True when `cp` is a word character of the patterns above.
bool _is_word(char32_t cp);

}  // namespace engine::memory::state_rung3
