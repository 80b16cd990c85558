#include "engine/memory/answer/state_rung3/rung3_text.hpp"

#include <algorithm>

#include "common/hashing.hpp"
#include "common/json_text.hpp"
#include "common/normal_form.hpp"
#include "common/pytext.hpp"

namespace engine::memory::state_rung3 {

namespace {

// The scripting world's \w, its \s and its \b, spelled out: PCRE2's own
// classes differ at the edges (combining marks, U+001C..U+001F).
const std::string W = R"([\p{L}\p{N}_])";
const std::string B = "(?:(?<=" + W + ")(?!" + W + ")|(?<!" + W + ")(?=" + W + "))";
const std::string S = std::string(common::PY_SPACE);

common::Regex caseless(const std::string& pattern) { return common::Regex(pattern, {.caseless = true}); }

struct Patterns {
  common::Regex current = caseless(B + "(?:current(?:ly)?|latest|most recent|right now|now)" + B);
  common::Regex as_of = caseless(B + "(?:as of|on)" + S + R"(+(\d{4}-\d{2}-\d{2}(?:[T ][0-9:.+-]+Z?)?))" + B);
  common::Regex history = caseless(
      B + "(?:history|historical|over time|all (?:the )?(?:values|changes|states)|each change|every change)" + B);
  common::Regex aggregation = caseless(
      B + "(?:how many (?:times|changes|values|states)|how often|count (?:the )?(?:changes|values|states))" + B);
  common::Regex question = caseless("^" + S + "*(?:what|which|where|when|how|list|show|give|tell|trace|walk)" + B);
  common::Regex delete_cue = caseless(B +
                                      "(?:no longer|not anymore|remove|delete|forget|cancel|clear|retract|do not|"
                                      "don't|stop (?:using|remembering|tracking))" +
                                      B);
  common::Regex chronological = caseless(B + "(?:in" + S + "+)?chronological(?:ly)?(?:" + S + "+order)?" + B + "|" +
                                         B + "(?:in what order|what order|order in which)" + B);
};

const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

// Compiled at load, so that no call pays for it.
[[maybe_unused]] const Patterns& loaded = patterns();

bool ascii_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }

// The phrase form of ASCII text in one pass: every character but a letter
// or a digit separates words (ASCII has no other word characters, and "_"
// separates too), as does each camel-case position.
std::string ascii_key_phrase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool separated = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alnum = ascii_lower_or_digit(c) || ascii_upper(c);
    if (!alnum || (i > 0 && ascii_upper(c) && ascii_lower_or_digit(text[i - 1]))) separated = true;
    if (!alnum) continue;
    if (separated && !out.empty()) out += ' ';
    separated = false;
    out += ascii_upper(c) ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

}  // namespace

std::string _text_form(const Json& value) {
  if (!common::is_set(value)) return {};
  if (value.is_string()) return value.get<std::string>();
  return common::py_repr(value);
}

std::string _normalise(std::string_view value) { return common::normal_form(value); }
std::string _normalise_value(const Json& value) { return common::normal_form(_text_form(value)); }

std::string _key_phrase(std::string_view value) {
  if (std::all_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return ascii_key_phrase(value);
  }
  const std::string text = common::nfkc(value);
  // One pass: a blank at each ASCII camel-case position (bytes of a UTF-8
  // sequence are never ASCII letters, so the byte test is exact), then "_",
  // "-" and every character that is neither a word character nor white
  // space become one blank each.
  std::string spaced;
  spaced.reserve(text.size() + 8);
  std::size_t i = 0, len = 0;
  while (i < text.size()) {
    if (i > 0 && ascii_upper(text[i]) && ascii_lower_or_digit(text[i - 1])) spaced += ' ';
    const char32_t cp = common::decode_at(text, i, len);
    if (cp == U'_' || cp == U'-' || (!_is_word(cp) && !common::is_space_cp(cp))) {
      spaced += ' ';
    } else {
      spaced.append(text, i, len);
    }
    i += len;
  }
  return common::collapse_whitespace(common::casefold(spaced));
}

std::string _required(std::string_view value, std::string_view name) {
  std::string text(common::strip(value));
  if (text.empty()) throw Rung3StateError(std::string(name) + " is required");
  return text;
}

std::string _required_value(const Json& value, std::string_view name) { return _required(_text_form(value), name); }

std::string _canonical(const Json& value) { return common::dumps(value, common::json_style::canonical); }

std::string _sha(std::string_view text) { return common::sha256_hex(text); }

bool _scalar(const Json& value) { return value.is_string() || value.is_number() || value.is_boolean(); }

bool _is_word(char32_t cp) { return common::is_word_cp(cp); }

const common::Regex& _CURRENT() { return patterns().current; }
const common::Regex& _AS_OF() { return patterns().as_of; }
const common::Regex& _HISTORY() { return patterns().history; }
const common::Regex& _AGGREGATION() { return patterns().aggregation; }
const common::Regex& _QUESTION() { return patterns().question; }
const common::Regex& _DELETE_CUE() { return patterns().delete_cue; }
const common::Regex& _CHRONOLOGICAL() { return patterns().chronological; }

}  // namespace engine::memory::state_rung3
