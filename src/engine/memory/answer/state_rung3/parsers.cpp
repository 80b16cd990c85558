#include "engine/memory/answer/state_rung3/parsers.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "engine/memory/base/readings/numeric_normalization.hpp"
#include "engine/memory/base/readings/relative_dates.hpp"
#include "engine/memory/answer/state_rung3/routing.hpp"

namespace engine::memory::state_rung3 {

namespace {

constexpr std::string_view kPlaceholder = "{value}";

const std::set<std::string, std::less<>> kTrueWords = {"true", "yes", "on", "enabled", "enable", "active"};
const std::set<std::string, std::less<>> kFalseWords = {"false", "no", "off", "disabled", "disable", "inactive"};

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal floating-point literal in ASCII only: optional sign, digits
// with an optional fraction (or a fraction alone), an optional exponent; or
// the words for infinity and not-a-number in any letter case. No "_"
// groups and no other-script digits.
std::optional<double> decimal_literal(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const std::string word = common::ascii_lower(text.substr(i));
  const bool negative = !text.empty() && text[0] == '-';
  if (word == "inf" || word == "infinity") return negative ? -HUGE_VAL : HUGE_VAL;
  if (word == "nan") return std::nan("");
  std::size_t digits = 0;
  while (i < text.size() && ascii_digit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && ascii_digit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < text.size() && ascii_digit(text[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  // The text is a checked literal: strtod reads all of it (overflow gives
  // an infinity, refused below as not finite).
  return std::strtod(std::string(text).c_str(), nullptr);
}

// A whole number as an integer: exact 64-bit when it fits, else the exact
// decimal digits of the double as a big integer.
Json whole_number(double value) {
  if (value >= -9223372036854775808.0 && value < 9223372036854775808.0) {
    return Json(static_cast<std::int64_t>(value));
  }
  char digits[400];
  std::snprintf(digits, sizeof digits, "%.0f", value);
  return common::make_big_integer(digits);
}

Json number_value(std::string_view surface) {
  const std::string text(common::strip(common::replace_all(surface, ",", "")));
  std::optional<double> value = decimal_literal(text);
  if (!value) value = readings::parse_number_words(text);
  if (!value) throw Rung3StateError("source_value is not a deterministic number");
  if (!std::isfinite(*value)) throw Rung3StateError("source_value number must be finite");
  if (std::trunc(*value) == *value) return whole_number(*value);
  return Json(*value);
}

Json boolean_value(std::string_view surface) {
  const std::string word = _normalise(surface);
  if (kTrueWords.contains(word)) return Json(true);
  if (kFalseWords.contains(word)) return Json(false);
  throw Rung3StateError("source_value is not a deterministic boolean");
}

Json date_value(std::string_view surface, std::string_view valid_from) {
  // An anchor that is not a calendar date raises ValueError, which passes.
  const auto date = readings::resolve_write_anchor(surface, valid_from);
  if (!date) throw Rung3StateError("source_value is not a deterministically resolvable date");
  return Json(*date);
}

// The expected phrase of one template: the non-empty phrase forms of its
// prefix, the value phrase and its suffix, joined by one blank.
std::string template_phrase(const std::string& text, const std::string& value_phrase) {
  const std::size_t at = text.find(kPlaceholder);
  if (at == std::string::npos || text.find(kPlaceholder, at + kPlaceholder.size()) != std::string::npos) {
    throw ValueError("a promotion template must contain {value} exactly once");
  }
  std::string phrase;
  for (const std::string& part : {_key_phrase(std::string_view(text).substr(0, at)), value_phrase,
                                  _key_phrase(std::string_view(text).substr(at + kPlaceholder.size()))}) {
    if (part.empty()) continue;
    if (!phrase.empty()) phrase += ' ';
    phrase += part;
  }
  return phrase;
}

// The canonical value of the one lexicon entry whose surface form matches;
// null when none or several do.
const Json* lexicon_match(const std::string& surface, const StateKeySpec& key_spec) {
  const std::string wanted = _normalise(surface);
  const Json* match = nullptr;
  std::size_t matches = 0;
  for (const Json& entry : key_spec.promotion_lexicon) {
    if (_normalise_value(entry.at(0)) != wanted) continue;
    match = &entry.at(1);
    ++matches;
  }
  return matches == 1 ? match : nullptr;
}

bool conforms(const Json& value, std::string_view value_type) {
  if (value_type == "scalar") return true;
  if (value_type == "string") return value.is_string();
  if (value_type == "number") return value.is_number() || common::is_big_integer(value);
  if (value_type == "boolean") return value.is_boolean();
  return false;
}

// Marks a derived value that its key's type does not accept.
const char* const kNonconforming = "value does not conform to producer type";

// The attestation of one evidence by one key: sets `value` and returns
// null, or returns the refusal met before a value was derived (or
// kNonconforming, `value` set). The normalizers' own refusals are raised,
// being rare: most keys of a schema refuse most evidence at the cue.
const char* attestation(const state_index::StateSurfaceEvidence& evidence, const StateKeySpec& key_spec, Json& value) {
  const std::string& parser = key_spec.promotion_parser;
  if (parser == "none") return "no producer parser authorizes promotion";
  if (evidence.operation == "delete") return "raw deletion requires a producer-specific deletion parser";
  const std::string surface(common::strip(_text_form(evidence.surface_value)));
  if (surface.empty()) return "surface_value is required";
  const bool cue = parser == "cue-template-v1" || parser == "cue-lexicon-v1";
  if (cue && !_template_attests(evidence.source_quote, surface, key_spec.promotion_templates)) {
    return "surface evidence does not match a producer cue template";
  }
  if (parser == "cue-template-v1") {
    value = _source_derived_value(surface, key_spec.normalizer, evidence.valid_from);
  } else if (parser == "cue-lexicon-v1" || parser == "exact-lexicon-v1") {
    const Json* match = lexicon_match(surface, key_spec);
    if (match == nullptr) return "surface evidence is absent from the producer lexicon";
    value = *match;
  } else {
    return "unsupported producer promotion parser";
  }
  return conforms(value, key_spec.value_type) ? nullptr : kNonconforming;
}

}  // namespace

bool _template_attests(std::string_view source_quote, std::string_view surface_value,
                       const std::vector<std::string>& templates) {
  const std::string value_phrase = _key_phrase(surface_value);
  if (value_phrase.empty()) return false;
  const std::string quote_phrase = _key_phrase(source_quote);
  for (const auto& text : templates) {
    if (_phrase_form_present(quote_phrase, template_phrase(text, value_phrase))) return true;
  }
  return false;
}

Json _source_derived_value(std::string_view source_value, std::string_view normalizer, std::string_view valid_from) {
  if (normalizer == "verbatim-v1") return Json(std::string(source_value));
  if (normalizer == "casefold-v1") return Json(_normalise(source_value));
  if (normalizer == "number-v1") return number_value(source_value);
  if (normalizer == "boolean-v1") return boolean_value(source_value);
  if (normalizer == "iso-date-v1") return date_value(source_value, valid_from);
  throw Rung3StateError("unsupported producer normalizer");
}

void _validate_value_type(const Json& value, std::string_view value_type) {
  if (!conforms(value, value_type)) {
    throw Rung3StateError("value does not conform to producer type " + std::string(value_type));
  }
}

Json _promoted_value(const state_index::StateSurfaceEvidence& evidence, const StateKeySpec& key_spec) {
  Json value;
  if (const char* refusal = attestation(evidence, key_spec, value)) {
    if (refusal == kNonconforming) _validate_value_type(value, key_spec.value_type);
    throw Rung3StateError(refusal);
  }
  return value;
}

std::optional<Json> _attested_value(const state_index::StateSurfaceEvidence& evidence, const StateKeySpec& key_spec) {
  Json value;
  try {
    if (attestation(evidence, key_spec, value) != nullptr) return std::nullopt;
  } catch (const Rung3StateError&) {
    return std::nullopt;
  }
  return value;
}

}  // namespace engine::memory::state_rung3
