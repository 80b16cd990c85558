/*
 * Gives UTF-8 strings the behaviour of Python's str: code point slicing, stripping, splitting,
 * case mapping, repr, number parsing and rounding. Nearly everything that walks text does so
 * through decode_at, whose length tells the caller how far to advance, also over ill-formed bytes.
 * Pure ASCII mostly takes a short path, while other text goes to ICU for case, normalisation and
 * character properties. The number parsers reduce their input to plain ASCII digits and then use
 * the C library. Functions returning string_view point into their argument, which must outlive the
 * result.
 */
#include "common/pytext.hpp"

#include "common/json_text.hpp"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <memory>
#include <stdexcept>

namespace common {

// --- UTF-8 ------------------------------------------------------------------

char32_t decode_at(std::string_view text, std::size_t pos, std::size_t& len) {
  // `pos` must be less than text.size(), since the first byte is read unchecked.
  const auto b0 = static_cast<unsigned char>(text[pos]);
  // An ill-formed sequence consumes one byte, so decoding resumes at the very next one and a loop
  // always advances. A result of U+FFFD with length 1 therefore means an error, while a U+FFFD
  // really present in the text has length 3.
  len = 1;
  if (b0 < 0x80) return b0;
  std::size_t n;
  char32_t cp, min;
  // C0 and C1 could only begin overlong forms of ASCII, so two-byte leads start at C2. For "é" (C3
  // A9) the lead gives 3, and 3 << 6 | 0x29 is E9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0xFFFD;
  }
  if (pos + n > text.size()) return 0xFFFD;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(text[pos + k]);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (b & 0x3F);
  }
  // `min` rejects overlong forms: E0 80 80 would decode to 0, below 0x800. Surrogates and values
  // above 10FFFF are no characters either.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  len = n;
  return cp;
}

namespace {
// Length of the run of ASCII bytes at the start of `text`, eight at a time.
std::size_t ascii_prefix_length(std::string_view text) {
  // The top bit of each of eight bytes; it is clear in ASCII, so one AND tests the whole word.
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    // A copy rather than a pointer cast, as the text need not be aligned for 64-bit reads.
    std::memcpy(&word, text.data() + i, 8);
    // The byte loop below then finds the exact end within this word, and also handles a tail
    // shorter than eight bytes.
    if (word & kHighBits) break;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i;
}
}  // namespace

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      i += ascii_prefix_length(text.substr(i));
      continue;
    }
    std::size_t len;
    const char32_t cp = decode_at(text, i, len);
    // The length tells an error from a correctly encoded U+FFFD, which is valid text.
    if (cp == 0xFFFD && len == 1) return false;
    i += len;
  }
  return true;
}

// Each input character is looked at once, so the "&" of an inserted entity is not escaped again.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string drop_invalid_utf8(std::string_view text) {
  if (valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len;
    const char32_t cp = decode_at(text, i, len);
    // Only the offending byte goes: C3 28 loses C3 and keeps "(".
    if (!(cp == 0xFFFD && len == 1)) out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

std::string decode_utf8_replace(std::string_view bytes) {
  if (valid_utf8(bytes)) return std::string(bytes);
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::string out;
  out.reserve(n + 16);
  std::size_t i = 0;
  while (i < n) {
    // A positive step is the length of a valid sequence, a negative one the number of bad bytes
    // that a single U+FFFD replaces. A step of 0 would never advance, so the loop relies on not
    // getting one.
    const int step = utf8_step(s, n, i);
    if (step > 0) {
      out.append(bytes.data() + i, static_cast<std::size_t>(step));
      i += static_cast<std::size_t>(step);
    } else {
      out.append("\xEF\xBF\xBD");
      i += static_cast<std::size_t>(-step);
    }
  }
  return out;
}

// The size of `cp` alone picks the form. U+20AC takes three bytes: 20AC >> 12 is 2, giving E2,
// then 82 and AC. Values from decode_at are never surrogates and never exceed 10FFFF.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::u32string to_u32(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  // The body sets `len` before the loop header adds it. Each ill-formed byte becomes one U+FFFD,
  // so from_u32 does not bring such bytes back.
  for (std::size_t i = 0, len = 0; i < text.size(); i += len) out += decode_at(text, i, len);
  return out;
}

std::string from_u32(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) append_utf8(out, cp);
  return out;
}

std::size_t cp_len(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0, len = 0; i < text.size(); i += len, ++n) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      // A run of ASCII bytes is as many code points as bytes.
      const std::size_t run = ascii_prefix_length(text.substr(i));
      // The loop header adds the remaining one. For "abcé" the run is 3: n becomes 2, then 3, and
      // "é" makes it 4.
      n += run - 1;
      len = run;
      continue;
    }
    decode_at(text, i, len);
  }
  return n;
}

namespace {
// Byte offset of code point `n` (text.size() when the text is shorter).
std::size_t cp_offset(std::string_view text, std::size_t n) {
  // Walks from the start, so the cost grows with `n`; CpIndex serves repeated lookups in one text.
  std::size_t i = 0, len = 0;
  for (std::size_t k = 0; k < n && i < text.size(); ++k, i += len) decode_at(text, i, len);
  return i;
}
}  // namespace

std::string_view cp_head(std::string_view text, std::size_t n) {
  return text.substr(0, cp_offset(text, n));
}

std::string_view cp_slice(std::string_view text, std::size_t start, std::size_t count) {
  const std::size_t from = cp_offset(text, start);
  std::string_view rest = text.substr(from);
  // The second offset is counted within `rest`, so a start or count past the end merely yields a
  // shorter or empty view.
  return rest.substr(0, cp_offset(rest, count));
}

std::string_view cp_tail(std::string_view text, std::size_t n) {
  const std::size_t total = cp_len(text);
  // The comparison comes first because total - n is unsigned and would wrap for a larger `n`.
  return n >= total ? text : text.substr(cp_offset(text, total - n));
}


// Cuts at the last character boundary within `max_bytes`: "aé" limited to 2 bytes gives "a",
// because "é" would end at byte 3.
std::string_view utf8_safe_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // Every ASCII byte is a whole character: decoding starts at the first byte
  // that is not one.
  std::size_t i = ascii_prefix_length(text.substr(0, max_bytes)), len = 0;
  if (i == max_bytes) return text.substr(0, i);
  while (i < text.size()) {
    // Decodes from the full text, not the cut one, so a character straddling the limit is seen at
    // its true length and left out whole.
    decode_at(text, i, len);
    if (i + len > max_bytes) break;
    i += len;
  }
  return text.substr(0, i);
}

// --- Character classes --------------------------------------------------------

bool is_space_cp(char32_t c) {
  // Besides tab to carriage return and the blank, the separators 1C to 1F count as white space, as
  // in str.isspace.
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_decimal_cp(char32_t cp) { return u_charType(static_cast<UChar32>(cp)) == U_DECIMAL_DIGIT_NUMBER; }

// Wider than is_decimal_cp: superscript two (U+00B2) is a digit here but not a decimal digit.
bool is_digit_cp(char32_t cp) {
  const auto t = u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_NUMERIC_TYPE);
  return t == U_NT_DECIMAL || t == U_NT_DIGIT;
}

// Letters, the underscore and anything with a numeric value, such as "½"; combining marks on their
// own do not count.
bool is_word_cp(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '_';
  }
  const UChar32 c = static_cast<UChar32>(cp);
  if ((U_GET_GC_MASK(c) & U_GC_L_MASK) != 0) return true;
  return u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

namespace {
// False for empty text, as Python's is... methods are. An ill-formed byte reaches `pred` as
// U+FFFD, which is neither space, digit nor letter, so it makes the callers below answer false.
template <class Pred>
bool all_of_cps(std::string_view text, Pred pred) {
  if (text.empty()) return false;
  for (std::size_t i = 0, len = 0; i < text.size(); i += len) {
    if (!pred(decode_at(text, i, len))) return false;
  }
  return true;
}
}  // namespace

bool isspace(std::string_view text) { return all_of_cps(text, is_space_cp); }
bool isdigit(std::string_view text) { return all_of_cps(text, is_digit_cp); }
bool isdecimal(std::string_view text) { return all_of_cps(text, is_decimal_cp); }
bool isalpha(std::string_view text) {
  return all_of_cps(text, [](char32_t cp) { return u_isalpha(static_cast<UChar32>(cp)) != 0; });
}

namespace {
// Trims matching code points from the chosen ends without copying. The left end goes first; when
// everything matches, begin meets end and the right loop does not run.
template <class Pred>
std::string_view strip_if(std::string_view text, bool left, bool right, Pred pred) {
  std::size_t begin = 0, end = text.size();
  if (left) {
    std::size_t len;
    while (begin < end && pred(decode_at(text, begin, len))) begin += len;
  }
  if (right) {
    while (end > begin) {
      // Step back to the start of the last code point.
      std::size_t start = end - 1;
      // Goes back over continuation bytes to a possible lead, at most four bytes in all, and never
      // past what the left side has kept.
      while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
             end - start < 4) {
        --start;
      }
      std::size_t len;
      const char32_t cp = decode_at(text, start, len);
      // For a blank followed by a stray 85, stepping back lands on the blank, which decodes to one
      // byte and does not reach `end`. The stray byte is then judged by itself as U+FFFD, and the
      // strip stops there.
      if (start + len != end) {
        // Not a clean sequence ending here: only the last byte is a unit.
        start = end - 1;
        if (!pred(decode_at(text, start, len))) break;
      } else if (!pred(cp)) {
        break;
      }
      end = start;
    }
  }
  return text.substr(begin, end - begin);
}
}  // namespace

std::string_view strip(std::string_view text) { return strip_if(text, true, true, is_space_cp); }
std::string_view lstrip(std::string_view text) { return strip_if(text, true, false, is_space_cp); }
std::string_view rstrip(std::string_view text) { return strip_if(text, false, true, is_space_cp); }

// `chars` is a set of code points, not a prefix or suffix: their order and repetition do not
// matter.
std::string_view strip_chars(std::string_view text, std::string_view chars) {
  const std::u32string set = to_u32(chars);
  return strip_if(text, true, true,
                  [&](char32_t cp) { return set.find(cp) != std::u32string::npos; });
}

std::vector<std::string> split_whitespace(std::string_view text) {
  std::vector<std::string> out;
  // `start` is the offset of the word being read, or npos between words; this is what keeps
  // leading, trailing and repeated blanks from producing empty words.
  std::size_t i = 0, len = 0, start = std::string_view::npos;
  while (i < text.size()) {
    const char32_t cp = decode_at(text, i, len);
    if (is_space_cp(cp)) {
      if (start != std::string_view::npos) out.emplace_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  // A word that runs to the end of the text has no blank after it to close it.
  if (start != std::string_view::npos) out.emplace_back(text.substr(start));
  return out;
}

namespace {
using CaseFn = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

// Opened once, on first use, and shared by all case mappings. If opening throws, the static stays
// uninitialised and the next call tries again.
const UCaseMap* root_case_map() {
  static const UCaseMap* map = [] {
    UErrorCode err = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", U_FOLD_CASE_DEFAULT, &err);
    if (U_FAILURE(err)) throw std::runtime_error("ICU case map unavailable");
    return m;
  }();
  return map;
}

std::string case_map(std::string_view text, CaseFn fn) {
  if (text.empty()) return {};
  // Mapping can lengthen the text, so the first guess leaves half as much again plus a few bytes
  // for short input.
  std::string out(text.size() + text.size() / 2 + 8, '\0');
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = fn(root_case_map(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                 static_cast<int32_t>(text.size()), &err);
  // On overflow ICU still returns the full length needed, so a second call with exactly that size
  // is enough. The error must be reset first, because ICU functions do nothing when handed a
  // failure code.
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(n), '\0');
    err = U_ZERO_ERROR;
    n = fn(root_case_map(), out.data(), static_cast<int32_t>(out.size()), text.data(),
           static_cast<int32_t>(text.size()), &err);
  }
  if (U_FAILURE(err)) throw std::runtime_error(std::string("ICU case mapping failed: ") + u_errorName(err));
  // The buffer was larger than the result; without this, the text would end in zero bytes.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Gives the folding call the CaseFn shape, so that case_map can run it like the other mappings.
int32_t fold(const UCaseMap* m, char* d, int32_t cap, const char* s, int32_t len, UErrorCode* e) {
  return ucasemap_utf8FoldCase(m, d, cap, s, len, e);
}
}  // namespace

bool all_ascii(std::string_view text) { return ascii_prefix_length(text) == text.size(); }

// ASCII text (names, ids, keywords: most of what is lowered) maps A-Z alone
// in the root locale, and folds as it lowers: no need for the Unicode tables.
std::string lower(std::string_view text) {
  return all_ascii(text) ? ascii_lower(text) : case_map(text, ucasemap_utf8ToLower);
}
std::string upper(std::string_view text) {
  // The full mapping may change the number of characters: "ß" becomes "SS".
  if (!all_ascii(text)) return case_map(text, ucasemap_utf8ToUpper);
  std::string out(text);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}
std::string casefold(std::string_view text) { return all_ascii(text) ? ascii_lower(text) : case_map(text, fold); }

// Maps one code point to exactly one, so positions are kept: "ß" stays as it is here, while
// casefold turns it into "ss".
char32_t simple_fold(char32_t cp) {
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(cp), U_FOLD_CASE_DEFAULT));
}

// Replaces compatibility characters by their plain forms, for example the ligature "ﬁ" by "fi".
// ASCII is already in this form and is returned as is; other text goes through UTF-16 and back.
// The normalizer belongs to ICU and must not be deleted.
std::string nfkc(std::string_view text) {
  if (all_ascii(text)) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* norm = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("ICU NFKC unavailable: ") + u_errorName(status));
  const icu::UnicodeString in =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  const icu::UnicodeString out = norm->normalize(in, status);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("ICU NFKC failed: ") + u_errorName(status));
  std::string result;
  out.toUTF8String(result);
  return result;
}

// Bytes of multi-byte characters lie outside A-Z, so UTF-8 text stays intact and only its ASCII
// letters change.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string universal_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      // Skips the second half of a CR LF pair, which would otherwise give two newlines:
      // "a\r\nb\rc" becomes "a\nb\nc".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Splits at LF, CR and CR LF only, unlike splitlines, and returns views without their line ends.
std::vector<std::string_view> universal_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.push_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  // A final line end opens no further line: "a\n" gives one line, "a\n\nb" gives three with an
  // empty one in the middle, and empty text gives none.
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Breaks at the wider set of str.splitlines, including form feed, 1C to 1E and the Unicode
// separators.
std::vector<std::string> splitlines(std::string_view text, bool keepends) {
  std::vector<std::string> out;
  std::size_t start = 0, i = 0, len = 0;
  while (i < text.size()) {
    const char32_t cp = decode_at(text, i, len);
    const bool brk = cp == '\n' || cp == '\r' || cp == 0x0B || cp == 0x0C || cp == 0x1C ||
                     cp == 0x1D || cp == 0x1E || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
    if (!brk) {
      i += len;
      continue;
    }
    std::size_t next = i + len;
    if (cp == '\r' && next < text.size() && text[next] == '\n') ++next;
    // For "a\r\nb", i is 1 and next is 3, so the first line is "a\r\n" with `keepends` and "a"
    // without.
    out.emplace_back(text.substr(start, (keepends ? next : i) - start));
    start = i = next;
  }
  if (start < text.size()) out.emplace_back(text.substr(start));
  return out;
}

// --- Values -------------------------------------------------------------------

namespace {
// Python's truth test for a JSON value: null, false, zero and empty strings, arrays or objects are
// not set. A template, so that both the sorted and the ordered json type share it.
template <class Json>
bool is_set_impl(const Json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return false;
    case nlohmann::json::value_t::boolean:
      return v.template get<bool>();
    case nlohmann::json::value_t::number_integer:
      return v.template get<std::int64_t>() != 0;
    case nlohmann::json::value_t::number_unsigned:
      return v.template get<std::uint64_t>() != 0;
    case nlohmann::json::value_t::number_float:
      return v.template get<double>() != 0.0;  // NaN is truthy, as there
    case nlohmann::json::value_t::string:
      // The text itself must be asked, since json's own empty() is false for every string, even
      // one without characters.
      return !v.template get_ref<const std::string&>().empty();
    default:
      return !v.empty();
  }
}

// Decides which characters py_repr shows as they are. The blank is the only space that qualifies;
// a no-break space (U+00A0) is escaped so that it can be seen.
bool printable(char32_t cp) {
  if (cp == ' ') return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

// Writes a value as Python would print it, recursing into containers: {"a":[1,true]} becomes {'a':
// [1, True]}. It appends to one string, so nested values need no temporary containers of text.
template <class Json>
void repr_value(std::string& out, const Json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "None";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "True" : "False";
      return;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      out += float_repr(v.template get<double>());
      return;
    case nlohmann::json::value_t::string:
      out += py_repr(v.template get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        repr_value(out, item);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      // Keys come in the container's own order: sorted for json, as inserted for ordered_json.
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        out += py_repr(it.key());
        out += ": ";
        repr_value(out, it.value());
      }
      out += '}';
      return;
    }
    case nlohmann::json::value_t::binary:
      // Integers recognised by is_big_integer are carried in binary values and print as plain
      // digits.
      out += is_big_integer(v) ? big_integer_text(v) : std::string("b''");
      return;
  }
}
}  // namespace

bool is_set(const nlohmann::json& value) { return is_set_impl(value); }
bool is_set(const nlohmann::ordered_json& value) { return is_set_impl(value); }

std::string replace_all(std::string_view text, std::string_view old, std::string_view replacement) {
  // An empty pattern is found at every position without moving `from`, so the loop would never
  // end.
  if (old.empty()) return std::string(text);
  std::string out;
  std::size_t from = 0;
  // The search resumes after the match in the source, so inserted text is not searched again:
  // replacing "aa" by "b" in "aaa" gives "ba".
  for (std::size_t at; (at = text.find(old, from)) != std::string_view::npos; from = at + old.size())
    out.append(text.substr(from, at - from)).append(replacement);
  return out.append(text.substr(from));
}

std::string py_repr(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // Double quotes are used only when they save escaping: it's becomes "it's", but text holding
  // both kinds gets single quotes and a backslash before each inner single quote.
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  // Printable ASCII without the quote or a backslash is shown as it is.
  if (std::all_of(text.begin(), text.end(),
                  [quote](char c) { return c >= 0x20 && c < 0x7F && c != quote && c != '\\'; })) {
    out.append(text);
    out += quote;
    return out;
  }
  // The longest escape, a backslash, "U" and eight digits, takes 11 bytes with its terminator.
  char buf[12];
  for (std::size_t i = 0, len = 0; i < text.size(); i += len) {
    const char32_t cp = decode_at(text, i, len);
    if (cp == static_cast<char32_t>(quote) || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp < 0x7F && cp >= 0x20) {
      out += static_cast<char>(cp);
    } else if (len == 1 && cp == 0xFFFD) {
      // An undecodable byte: shown as the surrogate escape the scripting
      // world uses for such bytes.
      std::snprintf(buf, sizeof buf, "\\udc%02x", static_cast<unsigned char>(text[i]));
      out += buf;
    } else if (printable(cp)) {
      // Copies the source bytes, which are already the right UTF-8 for this character.
      out.append(text.substr(i, len));
    } else if (cp <= 0xFF) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
      out += buf;
    } else if (cp <= 0xFFFF) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      out += buf;
    } else {
      std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
      out += buf;
    }
  }
  out += quote;
  return out;
}

std::string py_repr(const nlohmann::json& value) {
  std::string out;
  repr_value(out, value);
  return out;
}

std::string py_repr(const nlohmann::ordered_json& value) {
  std::string out;
  repr_value(out, value);
  return out;
}

namespace {

// Appends the ASCII digit for a Unicode decimal digit; false for others.
bool push_digit(std::string& out, char32_t cp) {
  if (cp >= '0' && cp <= '9') {
    out += static_cast<char>(cp);
    return true;
  }
  if (cp < 0x80 || !is_decimal_cp(cp)) return false;
  // Digits of other scripts are turned into ASCII for the C parsers: the Arabic-Indic three
  // (U+0663) becomes "3".
  out += static_cast<char>('0' + u_charDigitValue(static_cast<UChar32>(cp)));
  return true;
}

// Reads digits with single underscores between them starting at cps[i];
// returns false when none were read or an underscore is misplaced.
bool read_digit_part(const std::u32string& cps, std::size_t& i, std::string& out) {
  std::size_t start = i;
  bool prev_digit = false;
  while (i < cps.size()) {
    if (cps[i] == '_') {
      // An underscore needs a digit on both sides: "1_000" reads as 1000, while "_1", "1_" and
      // "1__0" fail. On failure `i` stays on the underscore.
      if (!prev_digit || i + 1 >= cps.size() || !is_decimal_cp(cps[i + 1])) return false;
      prev_digit = false;
      ++i;
      continue;
    }
    // Stopping at another character is no error; `i` is left there for the caller to judge.
    if (!push_digit(out, cps[i])) break;
    prev_digit = true;
    ++i;
  }
  return i > start;
}

// Parsing with this locale takes "." as the decimal point whatever locale the process has set.
locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", nullptr);
  return loc;
}

}  // namespace

std::optional<std::int64_t> parse_int(std::string_view text) {
  // The usual text, a few ASCII digits (such as a Content-Length), is read
  // directly: eighteen digits cannot overflow.
  if (!text.empty() && text.size() <= 18 &&
      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::int64_t value = 0;
    for (const char c : text) value = value * 10 + (c - '0');
    return value;
  }
  // The slower path accepts what Python's int() does: surrounding blanks, a sign, underscores and
  // digits of other scripts. " +1_000 " gives 1000.
  const std::u32string cps = to_u32(strip(text));
  std::size_t i = 0;
  std::string ascii;
  if (i < cps.size() && (cps[i] == '+' || cps[i] == '-')) {
    if (cps[i] == '-') ascii += '-';
    ++i;
  }
  // Anything left after the digits makes the whole text invalid, so "12a" is refused rather than
  // read as 12.
  if (!read_digit_part(cps, i, ascii) || i != cps.size()) return std::nullopt;
  // strtoll sets errno on overflow but never clears it, so an older ERANGE would be mistaken for
  // one of this call.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(ascii.c_str(), &end, 10);
  if (errno == ERANGE || *end != '\0') return std::nullopt;
  return static_cast<std::int64_t>(v);
}

// Brings an integer of any length into canonical text, for values that parse_int cannot hold.
// "-007" gives "-7".
std::optional<std::string> int_text(std::string_view text) {
  const std::u32string cps = to_u32(strip(text));
  std::size_t i = 0;
  bool negative = false;
  if (i < cps.size() && (cps[i] == '+' || cps[i] == '-')) negative = cps[i++] == '-';
  std::string digits;
  if (!read_digit_part(cps, i, digits) || i != cps.size()) return std::nullopt;
  const auto first = digits.find_first_not_of('0');
  // Only zeros: the sign is dropped as well, so "-0" gives "0".
  if (first == std::string::npos) return "0";
  return (negative ? "-" : "") + digits.substr(first);
}

std::optional<double> parse_float(std::string_view text) {
  const std::u32string cps = to_u32(strip(text));
  std::size_t i = 0;
  std::string ascii;
  if (i < cps.size() && (cps[i] == '+' || cps[i] == '-')) {
    if (cps[i] == '-') ascii += '-';
    ++i;
  }
  // Named values.
  std::string word;
  for (std::size_t k = i; k < cps.size() && cps[k] < 0x80; ++k) {
    word += static_cast<char>(std::tolower(static_cast<int>(cps[k])));
  }
  // Equal sizes mean that everything after the sign was ASCII; only then can the whole remainder
  // be a named value.
  if (word.size() == cps.size() - i) {
    const bool neg = !ascii.empty();
    if (word == "inf" || word == "infinity") {
      return neg ? -HUGE_VAL : HUGE_VAL;
    }
    if (word == "nan") return neg ? -std::nan("") : std::nan("");
  }
  // False here may just mean that no digits stand before the point, as in ".5". A misplaced
  // underscore is also false, but leaves `i` on it, and the checks below then refuse the text.
  bool int_part = read_digit_part(cps, i, ascii);
  bool frac_part = false;
  if (i < cps.size() && cps[i] == '.') {
    ascii += '.';
    ++i;
    // Nothing needs to follow the point, so "1." and "1.e5" are accepted; whatever does follow
    // must start with digits or an exponent.
    if (i < cps.size() && cps[i] != 'e' && cps[i] != 'E') {
      frac_part = read_digit_part(cps, i, ascii);
      if (!frac_part) return std::nullopt;
    }
  }
  // Refuses a lone "." and text such as ".e5", which have no digits in front of the exponent.
  if (!int_part && !frac_part) return std::nullopt;
  if (i < cps.size() && (cps[i] == 'e' || cps[i] == 'E')) {
    ascii += 'e';
    ++i;
    if (i < cps.size() && (cps[i] == '+' || cps[i] == '-')) ascii += static_cast<char>(cps[i++]);
    // An exponent mark without digits, as in "1e" or "1e+", is an error.
    if (!read_digit_part(cps, i, ascii)) return std::nullopt;
  }
  if (i != cps.size()) return std::nullopt;
  char* end = nullptr;
  const double v = strtod_l(ascii.c_str(), &end, c_locale());
  if (*end != '\0') return std::nullopt;
  return v;  // overflow gives +/-HUGE_VAL (inf), underflow 0, as there
}

double py_round(double x, int ndigits) {
  // Infinities, NaN and both zeros have nothing to round and come back unchanged.
  if (!std::isfinite(x) || x == 0.0) return x;
  if (ndigits > 323) return x;
  // Every double is below half of 10^309, so rounding there leaves zero, with the sign of `x`
  // kept.
  if (ndigits < -308) return std::copysign(0.0, x);
  // A whole number has no digits after the point to round (the text road
  // below would give it back unchanged); whole values are what most callers
  // round, many times per row.
  if (ndigits >= 0 && std::trunc(x) == x) return x;
  if (ndigits >= 0) {
    // printf rounds the exact binary value, ties to even.
    char buf[512];
    // A non-whole double is below 2^52 and has at most 16 whole digits; with sign, point and 323
    // decimals it fits the buffer. 2.675 at two digits gives 2.67, because its binary value lies
    // slightly below the tie.
    std::snprintf(buf, sizeof buf, "%.*f", ndigits, x);
    return strtod_l(buf, nullptr, c_locale());
  }
  // Negative ndigits: round the exact decimal expansion at 10^-ndigits.
  char buf[1200];
  // The decimals suffice for the smallest double. With a very long whole part the output is cut at
  // the buffer's end, but a double of 1 or more has at most 52 decimals, so only zeros are lost.
  std::snprintf(buf, sizeof buf, "%.1100f", std::fabs(x));
  std::string s(buf);
  const std::size_t dot = s.find('.');
  std::string ip = s.substr(0, dot);
  const std::string frac = s.substr(dot + 1);
  const std::size_t keep_from_end = static_cast<std::size_t>(-ndigits);
  if (ip.size() < keep_from_end) {
    // |x| < 10^(-ndigits - 1) * 10: result is 0 or 10^-ndigits.
    ip.insert(0, keep_from_end - ip.size() + 1, '0');
  }
  // Splits the digits at the rounding place. For 1250 and -2, `head` is "12" and `tail` is "50"
  // followed by the decimals.
  const std::size_t cut = ip.size() - keep_from_end;
  std::string head = ip.substr(0, cut);
  const std::string tail = ip.substr(cut) + frac;
  bool round_up = false;
  if (tail[0] > '5') {
    round_up = true;
  } else if (tail[0] == '5') {
    // An exact tie goes to the even neighbour: 1250 gives 1200 and 1350 gives 1400, while any
    // non-zero digit after the 5 rounds up.
    const bool rest_zero = tail.find_first_not_of('0', 1) == std::string::npos;
    round_up = !rest_zero || ((head.empty() ? 0 : head.back() - '0') % 2 == 1);
  }
  // When the number has just as many whole digits as are rounded away, no head is left: 60 at -2
  // starts from "0" and is rounded up to 100.
  if (head.empty()) head.push_back('0');
  if (round_up) {
    // Carries through trailing nines: for 996 at -1 the head "99" becomes "00", gets a 1 in front
    // and, with the zero appended below, gives 1000.
    int k = static_cast<int>(head.size()) - 1;
    while (k >= 0 && head[static_cast<std::size_t>(k)] == '9') head[static_cast<std::size_t>(k--)] = '0';
    if (k < 0) head.insert(0, 1, '1'); else ++head[static_cast<std::size_t>(k)];
  }
  head.append(keep_from_end, '0');
  const double r = strtod_l(head.c_str(), nullptr, c_locale());
  // The digits were taken from the absolute value, so the sign is put back here.
  return std::copysign(r, x);
}

// In the default rounding mode ties go to even: 2.5 gives 2 and 3.5 gives 4. `x` must be finite
// and its rounded value within the 64-bit range, or the conversion is undefined.
std::int64_t py_round_int(double x) { return static_cast<std::int64_t>(std::nearbyint(x)); }

// Records the byte offset of every code point in rising order, then the text size as an end mark.
// Only offsets are kept, so the text need not outlive the index. "aéb" gives 0, 1, 3, 4.
CpIndex::CpIndex(std::string_view text) {
  starts_.reserve(text.size() + 1);
  std::size_t pos = 0;
  while (pos < text.size()) {
    starts_.push_back(pos);
    std::size_t len = 1;
    decode_at(text, pos, len);
    pos += len;
  }
  starts_.push_back(text.size());
}

std::int64_t CpIndex::cp(std::size_t byte) const {
  // Code points that start strictly before `byte`.
  const auto it = std::lower_bound(starts_.begin(), starts_.end() - 1, byte);
  // The search leaves out the end mark, so an offset past the end gives the number of code points.
  // An offset inside a character counts as the next one: in "aéb", byte 2 gives 2, the same as
  // byte 3.
  return static_cast<std::int64_t>(it - starts_.begin());
}

// The way back from cp(), clamped at both ends: negative positions give 0, and those past the end
// give the text size.
std::size_t CpIndex::byte(std::int64_t cp) const {
  if (cp <= 0) return 0;
  if (cp >= size()) return starts_.back();
  return starts_[static_cast<std::size_t>(cp)];
}

}  // namespace common
