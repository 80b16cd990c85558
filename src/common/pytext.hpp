// Text and value rules that stored data, hashes and messages depend on:
// quoting of values in messages, "is this set", strict number parsing,
// Unicode-aware whitespace and case, and counting in code points.
//
// All functions take and return UTF-8. They are pure and thread-safe. Invalid
// UTF-8 is never split further: a byte that does not start a valid sequence
// counts as one code point (U+FFFD for classification) and is copied through
// unchanged.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// --- UTF-8 ------------------------------------------------------------------

/// Length of the valid UTF-8 sequence at s[i] (i < n), or minus the length
/// of its maximal invalid subpart there (the unit a replacing decoder turns
/// into one U+FFFD). Inline: tokenizers call it per character.
inline int utf8_step(const unsigned char* s, std::size_t n, std::size_t i) {
  const unsigned char b = s[i];
  if (b < 0x80) return 1;
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) need = 1;
  else if (b == 0xE0) need = 2, lo = 0xA0;
  else if (b >= 0xE1 && b <= 0xEC) need = 2;
  else if (b == 0xED) need = 2, hi = 0x9F;
  else if (b >= 0xEE && b <= 0xEF) need = 2;
  else if (b == 0xF0) need = 3, lo = 0x90;
  else if (b >= 0xF1 && b <= 0xF3) need = 3;
  else if (b == 0xF4) need = 3, hi = 0x8F;
  else return -1;
  std::size_t j = i + 1;
  for (int k = 0; k < need; ++k, ++j) {
    if (j >= n) return -static_cast<int>(j - i);
    const unsigned char c = s[j];
    const bool ok = k == 0 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    if (!ok) return -static_cast<int>(j - i);
  }
  return need + 1;
}

/// True when `text` is well-formed UTF-8 (no surrogates, no overlongs).
bool valid_utf8(std::string_view text);

/// Decodes the code point at byte `pos`; sets `len` to its byte length. An
/// invalid byte decodes as U+FFFD with length 1.
char32_t decode_at(std::string_view text, std::size_t pos, std::size_t& len);

/// The text with every byte that does not start a valid sequence removed,
/// as bytes.decode("utf-8", "ignore") gives it.
std::string drop_invalid_utf8(std::string_view text);

/// `text` as HTML text or a double-quoted attribute value: "&", "<", ">"
/// and '"' written as entities, everything else as it stands.
std::string html_escape(std::string_view text);

/// bytes.decode("utf-8", "replace"): one U+FFFD for each maximal invalid
/// subpart (a truncated sequence is one unit, a stray byte another).
std::string decode_utf8_replace(std::string_view bytes);

/// Appends the UTF-8 form of `cp` to `out`.
void append_utf8(std::string& out, char32_t cp);

/// The text's code points (invalid bytes as U+FFFD).
std::u32string to_u32(std::string_view text);
std::string from_u32(std::u32string_view text);

/// Number of code points.
std::size_t cp_len(std::string_view text);

/// The first `n` code points (the whole text when shorter); never splits a
/// UTF-8 sequence.
std::string_view cp_head(std::string_view text, std::size_t n);

/// The code points [start, start + count) (clamped), like text[start:start+count].
std::string_view cp_slice(std::string_view text, std::size_t start,
                          std::size_t count = static_cast<std::size_t>(-1));

/// The last `n` code points, like text[-n:] (whole text when shorter; empty for n == 0).
std::string_view cp_tail(std::string_view text, std::size_t n);

/// Code-point offsets of the byte positions of one text, for turning the
/// byte offsets of a regex match into the character offsets that are stored
/// and compared (and back). Built in one pass; `cp` is a binary search,
/// `byte` a lookup. Views nothing: the text may go after construction.
class CpIndex {
 public:
  explicit CpIndex(std::string_view text);
  /// Number of code points that start before byte `byte` (clamped).
  std::int64_t cp(std::size_t byte) const;
  /// Byte at which code point `cp` starts; the text's size for cp >= size().
  std::size_t byte(std::int64_t cp) const;
  /// Number of code points.
  std::int64_t size() const { return static_cast<std::int64_t>(starts_.size()) - 1; }

 private:
  std::vector<std::size_t> starts_;  // byte start of each code point, then the text's size
};

/// The longest prefix of at most `max_bytes` bytes that does not end inside a
/// UTF-8 sequence.
std::string_view utf8_safe_prefix(std::string_view text, std::size_t max_bytes);

// --- Character classes (the scripting world's str methods) -------------------

/// Whitespace as str.isspace sees it: Unicode White_Space plus the
/// separators U+001C..U+001F (table-driven, exact).
bool is_space_cp(char32_t cp);
/// Decimal digit (general category Nd), as str.isdecimal / regex \d.
bool is_decimal_cp(char32_t cp);
/// Digit as str.isdigit (numeric type Decimal or Digit, e.g. superscripts).
bool is_digit_cp(char32_t cp);
/// Word character as the scripting world's \w sees it: str.isalnum() (a
/// letter of category L*, or any numeric type: digits, superscripts,
/// fractions, Roman numerals) or "_". Combining marks are not word characters.
bool is_word_cp(char32_t cp);

/// str.isspace(): non-empty and whitespace only.
bool isspace(std::string_view text);
/// str.isdigit() / str.isdecimal(): non-empty and all such characters.
bool isdigit(std::string_view text);
bool isdecimal(std::string_view text);
/// str.isalpha(): non-empty and letters only (general category L*).
bool isalpha(std::string_view text);

/// str.strip() / lstrip() / rstrip() without arguments (Unicode whitespace).
std::string_view strip(std::string_view text);
std::string_view lstrip(std::string_view text);
std::string_view rstrip(std::string_view text);
/// strip(chars): removes the given code points from both ends.
std::string_view strip_chars(std::string_view text, std::string_view chars);

/// str.split() without arguments: runs of Unicode whitespace separate, no
/// empty items.
std::vector<std::string> split_whitespace(std::string_view text);

/// str.lower() / str.upper() / str.casefold(): full Unicode mappings of the
/// root locale (ICU), including the final-sigma rule of lower().
std::string lower(std::string_view text);
std::string upper(std::string_view text);
std::string casefold(std::string_view text);
/// Simple (one-to-one) case folding of one code point: the comparison a
/// case-insensitive pattern makes letter by letter ('S', 's' and U+017F
/// all fold to 's').
char32_t simple_fold(char32_t cp);

/// unicodedata.normalize("NFKC", text) (ICU). Ill-formed UTF-8 comes back
/// with U+FFFD in place of each bad sequence, so the result is always valid.
std::string nfkc(std::string_view text);

/// Lowers A-Z and leaves every other byte as it is. Only for text that is
/// ASCII by construction (header names, URL schemes, host names, fixed
/// keywords), where it decides exactly as lower() would.
std::string ascii_lower(std::string_view text);

/// True when every byte of `text` is below 0x80.
bool all_ascii(std::string_view text);

/// Lines as a text file read with universal newlines sees them: LF, CR and
/// CR LF end a line, the ends are dropped, and a final line end adds no empty
/// line. The views point into `text`.
std::vector<std::string_view> universal_lines(std::string_view text);

/// The text as a file read with universal newlines gives it: every CR LF and
/// lone CR becomes LF.
std::string universal_newlines(std::string_view text);

/// str.splitlines(): breaks at LF, CR, CR LF, VT, FF, U+001C..U+001E, U+0085,
/// U+2028, U+2029. Use only where such text is meant; JSON Lines and wire
/// protocols break at LF only.
std::vector<std::string> splitlines(std::string_view text, bool keepends = false);

// --- Values -------------------------------------------------------------------

/// The scripting world's truthiness: false for null, false, 0, 0.0, "", [],
/// {}; true otherwise.
bool is_set(const nlohmann::json& value);
bool is_set(const nlohmann::ordered_json& value);

/// str.replace: every non-overlapping occurrence of `old`, left to right, in
/// one pass (inserted text is not searched again). An empty `old` leaves the
/// text unchanged.
std::string replace_all(std::string_view text, std::string_view old, std::string_view replacement);

/// repr() of a text: single quotes unless the text holds ' and no ",
/// escapes \\ \n \r \t, other non-printable characters as \xNN, \uNNNN or
/// \UNNNNNNNN; printable non-ASCII characters as themselves.
std::string py_repr(std::string_view text);
inline std::string py_repr(const std::string& text) { return py_repr(std::string_view(text)); }
inline std::string py_repr(const char* text) { return py_repr(std::string_view(text)); }
/// repr() of a JSON value as the decoded object would show: None, True,
/// False, 1, 1.5, 'x', [1, 'a'], {'k': None}; nan/inf as nan, inf, -inf.
std::string py_repr(const nlohmann::json& value);
std::string py_repr(const nlohmann::ordered_json& value);

/// int(text): optional surrounding whitespace, optional sign, decimal
/// digits (any Unicode decimal digit) with single underscores between digits.
/// nullopt for anything else ("4.2", "", "1e3", "0x10") and for values outside
/// the int64 range.
std::optional<std::int64_t> parse_int(std::string_view text);
/// int(text) without a range limit, as the decimal text str() writes for
/// it: "-" for a negative value, no leading zeros ("  +007 " gives "7",
/// "-0" gives "0", "1_000" gives "1000"); nullopt where parse_int fails for
/// the form of the text.
std::optional<std::string> int_text(std::string_view text);

/// float(text): optional surrounding whitespace, decimal forms ("1", "1.",
/// ".5", "1e-3", underscores between digits), "inf"/"infinity"/"nan" in any
/// case with an optional sign. nullopt for anything else. Overflow gives
/// +/-inf as the scripting world does.
std::optional<double> parse_float(std::string_view text);

/// round(x, ndigits): correctly rounded, ties to even on the exact binary value.
double py_round(double x, int ndigits);
/// round(x) to an integer: ties to even.
std::int64_t py_round_int(double x);

/// Floor division and modulo for negative operands (a // b, a % b). b != 0.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
  const std::int64_t r = a % b;
  return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r;
}

}  // namespace common
