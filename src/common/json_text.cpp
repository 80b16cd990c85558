#include "common/json_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace common {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
  out += "\\u";
  out += kHex[(unit >> 12) & 0xF];
  out += kHex[(unit >> 8) & 0xF];
  out += kHex[(unit >> 4) & 0xF];
  out += kHex[unit & 0xF];
}

// Decodes one UTF-8 sequence at text[i]; returns its length (0 when invalid).
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

#if defined(__x86_64__)
// The bytes of `v` that are not plain, as in the 16-byte steps below (a
// signed comparison: bytes from 0x80 up are negative, below the space).
template <bool kDelPlain>
__attribute__((target("avx2"))) inline __m256i not_plain_avx2(__m256i v) {
  __m256i excluded =
      _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')), _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\')));
  if constexpr (!kDelPlain) excluded = _mm256_or_si256(excluded, _mm256_cmpeq_epi8(v, _mm256_set1_epi8(0x7F)));
  return _mm256_or_si256(excluded, _mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), v));
}

// The bytes of a long run 64 at a time, where the processor has AVX2: the
// length of the plain run within the whole 64-byte steps of `text`.
template <bool kDelPlain>
__attribute__((target("avx2"))) std::size_t ascii_run_avx2(const char* text, std::size_t size) {
  std::size_t i = 0;
  for (; i + 64 <= size; i += 64) {
    const __m256i a = not_plain_avx2<kDelPlain>(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + i)));
    const __m256i b = not_plain_avx2<kDelPlain>(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + i + 32)));
    const __m256i either = _mm256_or_si256(a, b);
    if (!_mm256_testz_si256(either, either)) {
      const std::uint64_t mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(a)) |
                                 (std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(b))} << 32);
      return i + static_cast<std::size_t>(__builtin_ctzll(mask));
    }
  }
  return i;
}

bool has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

// Length of the run of bytes at the start of `text` that are printable
// ASCII other than '"' and '\\' (DEL included when `kDelPlain`): what both
// the writer and the reader copy as it is. 64 bytes at a time through long
// texts where the processor has AVX2, sixteen at a time where it has SSE2,
// one at a time elsewhere.
template <bool kDelPlain>
std::size_t ascii_run(const char* text, std::size_t size) {
  auto plain = [](unsigned char c) {
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && (kDelPlain || c != 0x7F);
  };
  std::size_t i = 0;
#if defined(__x86_64__)
  // Short runs (most keys and values) are not worth the call.
  constexpr std::size_t kWideFrom = 256;
  if (size >= kWideFrom && has_avx2()) {
    i = ascii_run_avx2<kDelPlain>(text, size);
    if (i + 64 <= size) return i;  // stopped at a byte that is not plain
  }
#endif
#if defined(__SSE2__)
  const __m128i below_space = _mm_set1_epi8(0x1F);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i del = _mm_set1_epi8(0x7F);
  for (; i + 16 <= size; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
    // A signed comparison: bytes from 0x80 up are negative, so this holds
    // exactly for 0x20..0x7F.
    const __m128i printable = _mm_cmpgt_epi8(v, below_space);
    __m128i excluded = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
    if constexpr (!kDelPlain) excluded = _mm_or_si128(excluded, _mm_cmpeq_epi8(v, del));
    const auto good = static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(excluded, printable)));
    if (good != 0xFFFFu) return i + static_cast<std::size_t>(__builtin_ctz(~good));
  }
#endif
  while (i < size && plain(static_cast<unsigned char>(text[i]))) ++i;
  return i;
}

template <class Json>
class Writer {
 public:
  Writer(const JsonStyle& style, std::string& out, const WrittenJsonString* known = nullptr,
         std::vector<std::size_t>* known_places = nullptr)
      : style_(style),
        out_(out),
        known_(known && known->ensure_ascii == style.ensure_ascii ? known : nullptr),
        known_places_(known_places) {}

  void write(const Json& v, int depth) {
    switch (v.type()) {
      case nlohmann::json::value_t::null:
      case nlohmann::json::value_t::discarded:
        out_ += "null";
        break;
      case nlohmann::json::value_t::boolean:
        out_ += v.template get<bool>() ? "true" : "false";
        break;
      case nlohmann::json::value_t::number_integer:
        append_int(v.template get<std::int64_t>());
        break;
      case nlohmann::json::value_t::number_unsigned:
        append_int(v.template get<std::uint64_t>());
        break;
      case nlohmann::json::value_t::number_float:
        append_float(v.template get<double>());
        break;
      case nlohmann::json::value_t::string: {
        const std::string& text = v.template get_ref<const std::string&>();
        if (known_ && text.size() == known_->text.size() && text == known_->text) {
          if (known_places_)
            known_places_->push_back(out_.size());
          else
            out_ += known_->written;
        } else
          append_json_string(out_, text, style_.ensure_ascii);
        break;
      }
      case nlohmann::json::value_t::array:
        write_array(v, depth);
        break;
      case nlohmann::json::value_t::object:
        write_object(v, depth);
        break;
      case nlohmann::json::value_t::binary: {
        const auto& bin = v.get_binary();
        if (bin.has_subtype() && bin.subtype() == kPackedArraySubtype) {
          write_packed(std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size()), depth);
          break;
        }
        if (!bin.has_subtype() || bin.subtype() != kBigIntegerSubtype) {
          throw JsonEncodeError("Object of type bytes is not JSON serializable");
        }
        out_.append(bin.begin(), bin.end());
        break;
      }
    }
  }

 private:
  template <class Int>
  void append_int(Int n) {
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, res.ptr);
  }

  void append_float(double d) {
    if (std::isnan(d) || std::isinf(d)) {
      if (!style_.allow_nan) {
        throw JsonEncodeError("Out of range float values are not JSON compliant");
      }
      out_ += std::isnan(d) ? "NaN" : (d > 0 ? "Infinity" : "-Infinity");
      return;
    }
    out_ += float_repr(d);
  }

  // Between items: the item separator, then the line break and indentation
  // when indenting.
  void newline(int depth) {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(style_.indent) * static_cast<std::size_t>(depth), ' ');
  }
  void item_separator(int depth) {
    if (style_.indent >= 0) {
      out_ += ',';
      newline(depth);
    } else {
      out_ += style_.compact ? "," : ", ";
    }
  }
  const char* key_separator() const { return style_.compact ? ":" : ": "; }

  void write_array(const Json& v, int depth) {
    if (v.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    if (style_.indent >= 0) newline(depth + 1);
    bool first = true;
    for (const auto& item : v) {
      if (!first) item_separator(depth + 1);
      first = false;
      write(item, depth + 1);
    }
    if (style_.indent >= 0) newline(depth);
    out_ += ']';
  }

  // The elements' compact text joined by ",": no element holds a comma
  // (there are no strings among them), so each comma is an item separator.
  void write_packed(std::string_view items, int depth) {
    if (items.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    if (style_.indent >= 0) newline(depth + 1);
    if (style_.compact && style_.indent < 0) {
      out_ += items;
    } else {
      for (std::size_t start = 0;;) {
        const std::size_t comma = items.find(',', start);
        out_ += items.substr(start, comma - start);
        if (comma == std::string_view::npos) break;
        item_separator(depth + 1);
        start = comma + 1;
      }
    }
    if (style_.indent >= 0) newline(depth);
    out_ += ']';
  }

  void write_object(const Json& v, int depth) {
    if (v.empty()) {
      out_ += "{}";
      return;
    }
    out_ += '{';
    if (style_.indent >= 0) newline(depth + 1);
    bool first = true;
    auto member = [&](const std::string& key, const Json& value) {
      if (!first) item_separator(depth + 1);
      first = false;
      append_json_string(out_, key, style_.ensure_ascii);
      out_ += key_separator();
      write(value, depth + 1);
    };
    if (style_.sort_keys && !std::is_same_v<Json, nlohmann::json>) {
      // UTF-8 byte order is code-point order, so plain string comparison works.
      std::vector<std::pair<const std::string*, const Json*>> items;
      items.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(&it.key(), &it.value());
      std::sort(items.begin(), items.end(),
                [](const auto& a, const auto& b) { return *a.first < *b.first; });
      for (const auto& [k, val] : items) member(*k, *val);
    } else {
      for (auto it = v.begin(); it != v.end(); ++it) member(it.key(), it.value());
    }
    if (style_.indent >= 0) newline(depth);
    out_ += '}';
  }

  const JsonStyle& style_;
  std::string& out_;
  const WrittenJsonString* known_;
  std::vector<std::size_t>* known_places_;
};

}  // namespace

void append_json_string(std::string& out, std::string_view text, bool ensure_ascii) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    if (const std::size_t run = ascii_run<false>(text.data() + i, text.size() - i); run != 0) {
      // Copy the run of plain characters in one go.
      out.append(text.data() + i, run);
      i += run;
      if (i == text.size()) break;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      default: break;
    }
    if (c < 0x20) {
      append_u_escape(out, c);
      ++i;
      continue;
    }
    if (c == 0x7F) {
      if (ensure_ascii) append_u_escape(out, c); else out += static_cast<char>(c);
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = decode_utf8(text, i, cp);
    if (len == 0) {
      throw JsonEncodeError("string is not valid UTF-8 at byte " + std::to_string(i));
    }
    if (!ensure_ascii) {
      out.append(text.data() + i, len);
    } else if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      append_u_escape(out, 0xD800 + static_cast<unsigned>(v >> 10));
      append_u_escape(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
    } else {
      append_u_escape(out, static_cast<unsigned>(cp));
    }
    i += len;
  }
  out += '"';
}

std::size_t json_verbatim_run(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    i += ascii_run<false>(text.data() + i, text.size() - i);
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c != 0x7F) break;  // '"', '\\' or a control character
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = decode_utf8(text, i, cp);
    if (len == 0) break;
    i += len;
  }
  return i;
}

std::size_t append_json_escape(std::string& out, std::string_view text, std::size_t at) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (c < 0x80) {
    switch (c) {
      case '"': out += "\\\""; return 1;
      case '\\': out += "\\\\"; return 1;
      case '\b': out += "\\b"; return 1;
      case '\f': out += "\\f"; return 1;
      case '\n': out += "\\n"; return 1;
      case '\r': out += "\\r"; return 1;
      case '\t': out += "\\t"; return 1;
      default: break;
    }
    if (c < 0x20) append_u_escape(out, c);
    else out += static_cast<char>(c);
    return 1;
  }
  char32_t cp = 0;
  const std::size_t len = decode_utf8(text, at, cp);
  if (len == 0) throw JsonEncodeError("string is not valid UTF-8 at byte " + std::to_string(at));
  out.append(text.data() + at, len);
  return len;
}

std::string float_repr(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Shortest round-trip digits in scientific form: "-d.ddde±XX".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const bool negative = !sci.empty() && sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  const auto epos = sci.find('e');
  std::string digits;
  digits += sci[0];
  if (epos > 1) digits.append(sci.substr(2, epos - 2));  // skip "d."
  int exp10 = 0;
  std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                  exp10);
  // decpt: position of the decimal point relative to the digit string.
  const int decpt = exp10 + 1;
  const int ndigits = static_cast<int>(digits.size());
  std::string out;
  if (negative) out += '-';
  if (decpt > 16 || decpt <= -4) {
    out += digits[0];
    if (ndigits > 1) {
      out += '.';
      out.append(digits, 1);
    }
    const int e = decpt - 1;
    out += 'e';
    out += e < 0 ? '-' : '+';
    const int mag = e < 0 ? -e : e;
    if (mag < 10) out += '0';
    out += std::to_string(mag);
  } else if (decpt <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-decpt), '0');
    out += digits;
  } else if (decpt >= ndigits) {
    out += digits;
    out.append(static_cast<std::size_t>(decpt - ndigits), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(decpt));
    out += '.';
    out.append(digits, static_cast<std::size_t>(decpt));
  }
  return out;
}

std::string dumps(const nlohmann::json& value, const JsonStyle& style) {
  std::string out;
  Writer<nlohmann::json>(style, out).write(value, 0);
  return out;
}

std::string dumps(const nlohmann::ordered_json& value, const JsonStyle& style) {
  std::string out;
  Writer<nlohmann::ordered_json>(style, out).write(value, 0);
  return out;
}

std::string dumps(const nlohmann::ordered_json& value, const JsonStyle& style, std::size_t expected_bytes) {
  std::string out;
  out.reserve(expected_bytes);
  Writer<nlohmann::ordered_json>(style, out).write(value, 0);
  return out;
}

std::string dumps(const nlohmann::ordered_json& value, const JsonStyle& style, std::size_t expected_bytes,
                  const WrittenJsonString& known) {
  std::string out;
  out.reserve(expected_bytes);
  Writer<nlohmann::ordered_json>(style, out, &known).write(value, 0);
  return out;
}

std::string dumps_leaving_known(const nlohmann::ordered_json& value, const JsonStyle& style,
                                std::size_t expected_bytes, const WrittenJsonString& known,
                                std::vector<std::size_t>& places) {
  std::string out;
  out.reserve(expected_bytes);
  Writer<nlohmann::ordered_json>(style, out, &known, &places).write(value, 0);
  return out;
}

// ---------------------------------------------------------------------------
// Parsing.
//
// nlohmann's own parser lacks the NaN / Infinity tokens and exact integers
// beyond 64 bits. A pre-scan over the tokens outside strings finds both; only
// a document that holds such tokens is rewritten (each token replaced by a
// sentinel string that is turned back into a double or a big integer while
// the value is built).
//
// Order-keeping objects are built by our own builder (OrderedBuilder), never
// by nlohmann's: its object finds a key by a linear search, so a document of
// n keys would cost n * n / 2 comparisons (100,000 keys: half a minute).

namespace {

// A token outside strings that nlohmann cannot read as we need it.
struct NonFinite {
  std::size_t pos;
  std::size_t len;
  double value;
  bool big_integer = false;  // the token's text is an integer beyond 64 bits
  std::string digits;         // its text, for big integers
};

bool integer_fits(std::string_view lit) {
  const bool neg = !lit.empty() && lit[0] == '-';
  std::string_view digits = neg ? lit.substr(1) : lit;
  if (digits.size() < 19) return true;
  if (neg) {
    std::int64_t v;
    auto r = std::from_chars(lit.data(), lit.data() + lit.size(), v);
    return r.ec == std::errc{};
  }
  std::uint64_t v;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  return r.ec == std::errc{};
}

// Walks the text outside string literals. Returns the non-finite tokens;
// throws JsonDecodeError when arrays and objects nest deeper than allowed.
std::vector<NonFinite> prescan(std::string_view text, const JsonParseOptions& options) {
  std::vector<NonFinite> found;
  std::size_t depth = 0;
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto starts = [&](std::size_t at, std::string_view word) {
    return text.substr(at, word.size()) == word;
  };
  while (i < n) {
    const char c = text[i];
    if (c == '"') {
      ++i;
      while (i < n && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      ++i;
    } else if (c == '[' || c == '{') {
      if (++depth > options.max_depth) {
        throw JsonDecodeError("JSON nested deeper than " + std::to_string(options.max_depth) + " levels");
      }
      ++i;
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
      ++i;
    } else if (c == 'N' && starts(i, "NaN")) {
      found.push_back({i, 3, std::numeric_limits<double>::quiet_NaN(), false, {}});
      i += 3;
    } else if (c == 'I' && starts(i, "Infinity")) {
      found.push_back({i, 8, std::numeric_limits<double>::infinity(), false, {}});
      i += 8;
    } else if (c == '-' && starts(i, "-Infinity")) {
      found.push_back({i, 9, -std::numeric_limits<double>::infinity(), false, {}});
      i += 9;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t j = i + 1;
      bool integral = true;
      while (j < n) {
        const char d = text[j];
        if (d >= '0' && d <= '9') {
          ++j;
        } else if (d == '.' || d == 'e' || d == 'E' || d == '+' || d == '-') {
          integral = false;
          ++j;
        } else {
          break;
        }
      }
      if (integral && j > i + 1 + (c == '-') && !integer_fits(text.substr(i, j - i))) {
        found.push_back({i, j - i, 0.0, true, std::string(text.substr(i, j - i))});
      }
      i = j;
    } else {
      ++i;
    }
  }
  return found;
}

template <class Json>
void restore_non_finite(Json& v, const std::string& marker, const std::vector<NonFinite>& tokens) {
  if (v.is_string()) {
    const auto& s = v.template get_ref<const std::string&>();
    if (s.size() > marker.size() && s.compare(0, marker.size(), marker) == 0) {
      const std::size_t idx = std::stoul(s.substr(marker.size()));
      const NonFinite& tok = tokens.at(idx);
      if (tok.big_integer) {
        v = Json::binary(typename Json::binary_t::container_type(tok.digits.begin(), tok.digits.end()),
                         kBigIntegerSubtype);
      } else {
        v = tok.value;
      }
    }
  } else if (v.is_structured()) {
    for (auto& child : v) restore_non_finite(child, marker, tokens);
  }
}

// True when a float of `v` overflowed to infinity while parsing.
template <class Json>
bool holds_non_finite(const Json& v) {
  if (v.is_number_float()) return !std::isfinite(v.template get<double>());
  if (v.is_structured()) {
    for (const auto& child : v)
      if (holds_non_finite(child)) return true;
  }
  return false;
}

// The array a packed array's text stands for.
nlohmann::ordered_json packed_elements(const std::vector<std::uint8_t>& items) {
  std::string text;
  text.reserve(items.size() + 2);
  text += '[';
  text.append(items.begin(), items.end());
  text += ']';
  return parse_json(text);
}

// Where each key of an object under construction sits among its members, so
// that a repeated key is found in constant time. Open addressing over the
// members' positions; a slot holds a 32-bit hash and the position + 1 (0:
// free). Small objects are searched directly and get no table.
class KeyIndex {
 public:
  using Members = std::vector<std::pair<std::string, nlohmann::ordered_json>>;
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // The position of `key` in `members`, or npos after noting that it will be
  // appended at members.size() (which the caller then does).
  std::size_t find_or_add(const Members& members, std::string_view key) {
    if (slots_.empty()) {
      if (members.size() < kDirectSearch) {
        for (std::size_t i = 0; i < members.size(); ++i)
          if (members[i].first == key) return i;
        return npos;
      }
      rebuild(members, 64);
    }
    if ((members.size() + 1) * 2 > slots_.size()) rebuild(members, slots_.size() * 2);
    const std::uint32_t h = hash(key);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.position == 0) {
        if (members.size() >= std::numeric_limits<std::uint32_t>::max())
          throw JsonDecodeError("object with too many members");
        s = Slot{h, static_cast<std::uint32_t>(members.size() + 1)};
        return npos;
      }
      if (s.hash == h && members[s.position - 1].first == key) return s.position - 1;
    }
  }

 private:
  static constexpr std::size_t kDirectSearch = 8;
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t position = 0;
  };

  static std::uint32_t hash(std::string_view key) {
    const std::size_t h = std::hash<std::string_view>{}(key);
    return static_cast<std::uint32_t>(h ^ (h >> 32));
  }

  void rebuild(const Members& members, std::size_t size) {
    while (members.size() * 2 >= size) size *= 2;
    slots_.assign(size, Slot{});
    const std::size_t mask = size - 1;
    for (std::size_t p = 0; p < members.size(); ++p) {
      const std::uint32_t h = hash(members[p].first);
      std::size_t i = h & mask;
      while (slots_[i].position != 0) i = (i + 1) & mask;
      slots_[i] = Slot{h, static_cast<std::uint32_t>(p + 1)};
    }
  }

  std::vector<Slot> slots_;

 public:
  /// Forgets every key (the room stays, for the next object).
  void clear() { slots_.clear(); }
  /// Slots the index holds room for.
  std::size_t room() const { return slots_.capacity(); }
};

// Builds the order-keeping value from the reader's events. A repeated key
// keeps its first position and takes the last value. An object's members are
// gathered in a vector of their own and moved into the object when it
// closes: the object's own vector holds constant keys, which it copies
// (values and all) each time it grows.
//
// On request it packs long arrays of scalars on the way: an array holds its
// first elements as values; once `pack_from` scalars are in, they move into
// the packed text, and later scalars are appended there. Anything else
// arriving in a packing array (a string, an array, an object, a non-finite
// number) unpacks it again.
class OrderedBuilder {
 public:
  using Json = nlohmann::ordered_json;
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  OrderedBuilder(Json& root, const JsonParseOptions& options, const JsonBounds& bounds, std::string marker,
                 const std::vector<NonFinite>& tokens)
      : root_(root), pack_from_(options.pack_arrays_from), allow_non_finite_(options.allow_non_finite),
        max_values_(bounds.max_values), max_string_bytes_(bounds.max_string_bytes), marker_(std::move(marker)),
        tokens_(tokens), frames_(std::move(spare_frames())) {}
  ~OrderedBuilder() { keep_frames(std::move(frames_)); }
  OrderedBuilder(const OrderedBuilder&) = delete;
  OrderedBuilder& operator=(const OrderedBuilder&) = delete;

  bool null() { return counted() && scalar(Json(nullptr)); }
  bool boolean(bool b) { return counted() && scalar(Json(b)); }
  bool number_integer(number_integer_t n) { return counted() && scalar(Json(n)); }
  bool number_unsigned(number_unsigned_t n) { return counted() && scalar(Json(n)); }
  bool number_float(number_float_t d, const string_t&) {
    counted();
    if (std::isfinite(d)) return scalar(Json(d));
    out_of_range_ = out_of_range_ || !allow_non_finite_;
    return other(Json(d));
  }
  bool string(string_t& s) {
    counted();
    if (!marker_.empty() && s.size() > marker_.size() && s.compare(0, marker_.size(), marker_) == 0) {
      const NonFinite& tok = tokens_.at(std::stoul(s.substr(marker_.size())));
      if (tok.big_integer) return scalar(make_big_integer(tok.digits));
      return other(Json(tok.value));
    }
    check_length(s);
    return other(Json(std::move(s)));
  }
  bool binary(binary_t& b) { return other(Json(std::move(b))); }
  bool start_object(std::size_t) {
    counted();
    open(place(Json(Json::value_t::object)), false);
    return true;
  }
  bool key(string_t& k) {
    counted();
    check_length(k);
    Frame& frame = top();
    const std::size_t at = frame.index.find_or_add(frame.members, k);
    if (at != KeyIndex::npos) {
      slot_ = &frame.members[at].second;
    } else {
      frame.members.emplace_back(std::move(k), nullptr);
      slot_ = &frame.members.back().second;
    }
    return true;
  }
  bool end_object() {
    Frame& frame = top();
    auto& object = frame.value->get_ref<Json::object_t&>();
    object.reserve(frame.members.size());
    for (auto& [k, v] : frame.members) object.emplace_back(std::move(k), std::move(v));
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    counted();
    open(place(Json(Json::value_t::array)), true);
    return true;
  }
  bool end_array() {
    Frame& frame = top();
    if (frame.packing) *frame.value = Json::binary(std::move(frame.text), kPackedArraySubtype);
    --depth_;
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    throw ex;
  }

  /// A float beyond a double's range was read while such numbers are refused.
  bool out_of_range() const { return out_of_range_; }

 private:
  struct Frame {
    Json* value = nullptr;
    bool is_array = false;
    bool scalars_only = true;
    bool packing = false;
    std::vector<std::uint8_t> text;  // the packed elements, while packing
    KeyIndex::Members members;       // an object's members until it closes
    KeyIndex index;
  };

  // The frames of the open containers, innermost last. A frame closed stays
  // in `frames_` for the next container at its depth, which then gathers its
  // members in the room the last one's took: siblings (the messages of a
  // conversation) cost no allocations of their own for it.
  Frame& top() { return frames_[depth_ - 1]; }

  // The frames of the thread's last document, for the next one: a request
  // body, the provider's answer and the core's answers each read a few
  // small containers, whose member lists would otherwise be allocated anew
  // for every document. A reader started while another one reads on the
  // same thread finds none and makes its own.
  static std::vector<Frame>& spare_frames() {
    thread_local std::vector<Frame> spare;
    return spare;
  }
  // Keeps what an ordinary document took: a few frames of a few dozen
  // members each. What a large one took goes back to the allocator.
  static void keep_frames(std::vector<Frame>&& frames) noexcept {
    constexpr std::size_t kKeptFrames = 8;
    constexpr std::size_t kKeptMembers = 32;
    constexpr std::size_t kKeptSlots = 128;
    constexpr std::size_t kKeptText = 1024;
    if (frames.size() > kKeptFrames) {
      frames.resize(kKeptFrames);
      frames.shrink_to_fit();
    }
    for (Frame& frame : frames) {
      if (frame.members.capacity() > kKeptMembers || frame.index.room() > kKeptSlots ||
          frame.text.capacity() > kKeptText) {
        frame = Frame{};
        continue;
      }
      frame.value = nullptr;
      frame.text.clear();
      frame.members.clear();
      frame.index.clear();
    }
    std::vector<Frame>& spare = spare_frames();
    if (frames.capacity() > spare.capacity()) spare = std::move(frames);
  }

  void open(Json* value, bool is_array) {
    if (depth_ == frames_.size()) frames_.emplace_back();
    Frame& frame = frames_[depth_++];
    frame.value = value;
    frame.is_array = is_array;
    frame.scalars_only = true;
    frame.packing = false;
    frame.text.clear();
    frame.members.clear();
    frame.index.clear();
  }

  // Every value and key counts: each costs a node of its own, whatever the
  // few bytes of text it came from.
  bool counted() {
    if (max_values_ != 0 && ++values_ > max_values_)
      throw JsonLimitError("JSON document holds more than " + std::to_string(max_values_) + " values and keys");
    return true;
  }
  void check_length(const string_t& s) const {
    if (max_string_bytes_ != 0 && s.size() > max_string_bytes_)
      throw JsonLimitError("JSON document holds a string of more than " + std::to_string(max_string_bytes_) +
                           " bytes");
  }

  // The element's compact text, as `dumps` writes it.
  static void append_text(std::vector<std::uint8_t>& text, const Json& v) {
    if (!text.empty()) text.push_back(',');
    char buf[32];
    std::string_view item;
    std::string owned;
    switch (v.type()) {
      case Json::value_t::number_integer:
        item = std::string_view(buf, std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>()).ptr - buf);
        break;
      case Json::value_t::number_unsigned:
        item = std::string_view(buf, std::to_chars(buf, buf + sizeof buf, v.get<std::uint64_t>()).ptr - buf);
        break;
      case Json::value_t::boolean:
        item = v.get<bool>() ? "true" : "false";
        break;
      case Json::value_t::null:
        item = "null";
        break;
      default:
        owned = dumps(v);
        item = owned;
        break;
    }
    text.insert(text.end(), item.begin(), item.end());
  }

  bool scalar(Json v) {
    if (depth_ == 0 || !top().is_array || !top().scalars_only || pack_from_ == 0) {
      place(std::move(v));
      return true;
    }
    Frame& frame = top();
    if (frame.packing) {
      append_text(frame.text, v);
      return true;
    }
    frame.value->push_back(std::move(v));
    if (frame.value->size() >= pack_from_) {
      for (const auto& item : *frame.value) append_text(frame.text, item);
      *frame.value = Json::array();
      frame.packing = true;
    }
    return true;
  }

  bool other(Json v) {
    place(std::move(v));
    return true;
  }

  // Puts `v` where the reader is: the root, the next element of the open
  // array or the value of the last key. Returns where it went.
  Json* place(Json v) {
    if (depth_ == 0) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& frame = top();
    if (!frame.is_array) {
      *slot_ = std::move(v);
      return slot_;
    }
    frame.scalars_only = false;
    if (frame.packing) {
      *frame.value = packed_elements(frame.text);
      std::vector<std::uint8_t>().swap(frame.text);
      frame.packing = false;
    }
    frame.value->push_back(std::move(v));
    return &frame.value->back();
  }

  Json& root_;
  std::size_t pack_from_;
  bool allow_non_finite_;
  std::size_t max_values_;
  std::size_t max_string_bytes_;
  std::size_t values_ = 0;
  std::string marker_;
  const std::vector<NonFinite>& tokens_;
  std::vector<Frame> frames_;  // taken from spare_frames(), given back when done
  std::size_t depth_ = 0;  // frames in use
  Json* slot_ = nullptr;
  bool out_of_range_ = false;
};

// Replaces each token by a string "\\u0001<marker><index>" in `rewritten`
// and returns the marker as the decoded string starts ("\x01<marker>"). A
// raw control character cannot occur in a valid document, and the random
// marker makes an escaped look-alike in the client's own text practically
// impossible.
std::string mark_tokens(std::string_view text, const std::vector<NonFinite>& tokens, std::string& rewritten) {
  std::random_device rd;
  const std::string body = "qs-nonfinite-" + std::to_string(rd()) + std::to_string(rd()) + "-";
  rewritten.reserve(text.size() + tokens.size() * 40);
  std::size_t last = 0;
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    rewritten.append(text.substr(last, tokens[k].pos - last));
    rewritten += "\"\\u0001" + body + std::to_string(k) + "\"";
    last = tokens[k].pos + tokens[k].len;
  }
  rewritten.append(text.substr(last));
  return "\x01" + body;
}

// `parse_general` for the order-keeping type.
nlohmann::ordered_json parse_ordered(std::string_view text, const std::vector<NonFinite>& tokens,
                                     const JsonParseOptions& options, const JsonBounds& bounds) {
  using Json = nlohmann::ordered_json;
  Json root;
  std::string marker;
  std::string rewritten;
  if (!tokens.empty()) {
    marker = mark_tokens(text, tokens, rewritten);
    text = rewritten;
  }
  OrderedBuilder builder(root, options, bounds, marker, tokens);
  Json::sax_parse(text.begin(), text.end(), &builder);
  if (builder.out_of_range()) throw JsonDecodeError("number out of range");
  return root;
}

// ---------------------------------------------------------------------------
// The single-pass reader.
//
// Most documents are plain RFC 8259 text: no NaN / Infinity tokens, integers
// within 64 bits, well-formed UTF-8. For those, one pass over the text feeds
// the same builders the general path uses (OrderedBuilder, or nlohmann's DOM
// builder for the sorted type), with strings copied in runs instead of one
// character at a time. On anything else the reader gives up, leaving no value behind, and
// the general path reads the text again: every refusal and its message come
// from there.

// The SAX consumers here only ever take these events.
template <class Sax>
class FastReader {
 public:
  using string_t = std::string;

  FastReader(std::string_view text, std::size_t max_depth, Sax& sax)
      : p_(text.data()), end_(text.data() + text.size()), max_depth_(max_depth), sax_(sax) {}

  // True when the whole text was one plain document, fed to the builder.
  bool read() {
    std::string open;  // '[' or '{' per open container
    skip_ws();
    for (;;) {
      // A value starts here.
      if (p_ == end_) return false;
      switch (*p_) {
        case '{':
          if (open.size() + 1 > max_depth_) return false;
          ++p_;
          sax_.start_object(static_cast<std::size_t>(-1));
          skip_ws();
          if (p_ != end_ && *p_ == '}') {
            ++p_;
            sax_.end_object();
            break;
          }
          if (!member_key()) return false;
          open += '{';
          continue;
        case '[':
          if (open.size() + 1 > max_depth_) return false;
          ++p_;
          sax_.start_array(static_cast<std::size_t>(-1));
          skip_ws();
          if (p_ != end_ && *p_ == ']') {
            ++p_;
            sax_.end_array();
            break;
          }
          open += '[';
          continue;
        case '"':
          ++p_;
          if (!string()) return false;
          sax_.string(buf_);
          break;
        case 't':
          if (!word("true")) return false;
          sax_.boolean(true);
          break;
        case 'f':
          if (!word("false")) return false;
          sax_.boolean(false);
          break;
        case 'n':
          if (!word("null")) return false;
          sax_.null();
          break;
        default:
          if (!number()) return false;
          break;
      }
      // A value ended: close containers until one takes another item.
      for (;;) {
        skip_ws();
        if (open.empty()) return p_ == end_;
        if (p_ == end_) return false;
        const char c = *p_++;
        if (c == ',') {
          skip_ws();
          if (open.back() == '{' && !member_key()) return false;
          break;
        }
        if (c != (open.back() == '{' ? '}' : ']')) return false;
        if (open.back() == '{') {
          sax_.end_object();
        } else {
          sax_.end_array();
        }
        open.pop_back();
      }
    }
  }

 private:
  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0) return false;
    p_ += w.size();
    return true;
  }

  // `"key"` and `:` of an object member, then the blanks before its value.
  bool member_key() {
    if (p_ == end_ || *p_ != '"') return false;
    ++p_;
    if (!string()) return false;
    sax_.key(buf_);
    skip_ws();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    skip_ws();
    return true;
  }

  // The string after its opening quote, into buf_; p_ ends past the closing
  // quote.
  bool string() {
    buf_.clear();
    const char* const start = p_;
    for (;;) {
      const char* run = p_;
      p_ += ascii_run<true>(p_, static_cast<std::size_t>(end_ - p_));
      if (run == start && p_ != end_ && *p_ != '"') {
        // An escape or a multi-byte character: the string is longer than its
        // first run. Its text is at least as long as what it decodes to, so
        // the string is made in one block rather than grown into ever
        // larger ones.
        buf_.reserve(raw_string_bytes(start));
      }
      buf_.append(run, p_);
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        char32_t cp;
        const std::size_t len =
            decode_utf8(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), 0, cp);
        if (len == 0) return false;
        buf_.append(p_, len);
        p_ += len;
        continue;
      }
      if (!escape()) return false;
    }
  }

  // The bytes from `from` to the string's closing quote (or the text's end):
  // a quote closes it after an even number of backslashes.
  std::size_t raw_string_bytes(const char* from) const {
    const char* at = from;
    for (;;) {
      const void* quote = std::memchr(at, '"', static_cast<std::size_t>(end_ - at));
      if (!quote) return static_cast<std::size_t>(end_ - from);
      const char* q = static_cast<const char*>(quote);
      const char* run = q;
      while (run > from && run[-1] == '\\') --run;
      if ((q - run) % 2 == 0) return static_cast<std::size_t>(q - from);
      at = q + 1;
    }
  }

  bool hex4(unsigned& unit) {
    if (end_ - p_ < 4) return false;
    unit = 0;
    for (int k = 0; k < 4; ++k) {
      const char h = *p_++;
      unit <<= 4;
      if (h >= '0' && h <= '9') {
        unit |= static_cast<unsigned>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        unit |= static_cast<unsigned>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        unit |= static_cast<unsigned>(h - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  // The escape at p_ (a backslash).
  bool escape() {
    ++p_;
    if (p_ == end_) return false;
    const char e = *p_++;
    switch (e) {
      case '"': buf_ += '"'; return true;
      case '\\': buf_ += '\\'; return true;
      case '/': buf_ += '/'; return true;
      case 'b': buf_ += '\b'; return true;
      case 'f': buf_ += '\f'; return true;
      case 'n': buf_ += '\n'; return true;
      case 'r': buf_ += '\r'; return true;
      case 't': buf_ += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    unsigned unit;
    if (!hex4(unit)) return false;
    char32_t cp = unit;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      unsigned low;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    if (cp < 0x80) {
      buf_ += static_cast<char>(cp);
    } else if (cp < 0x800) {
      buf_ += static_cast<char>(0xC0 | (cp >> 6));
      buf_ += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      buf_ += static_cast<char>(0xE0 | (cp >> 12));
      buf_ += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      buf_ += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      buf_ += static_cast<char>(0xF0 | (cp >> 18));
      buf_ += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      buf_ += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      buf_ += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return true;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)? typed as nlohmann types it:
  // unsigned without a sign, signed with one, a double with a fraction or an
  // exponent. An integer beyond 64 bits or a double out of range gives up.
  bool number() {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !digit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    bool integral = true;
    if (p_ != end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    if (integral) {
      if (negative) {
        std::int64_t v;
        const auto r = std::from_chars(start, p_, v);
        if (r.ec != std::errc{} || r.ptr != p_) return false;
        sax_.number_integer(v);
      } else {
        std::uint64_t v;
        const auto r = std::from_chars(start, p_, v);
        if (r.ec != std::errc{} || r.ptr != p_) return false;
        sax_.number_unsigned(v);
      }
      return true;
    }
    double d;
    const auto r = std::from_chars(start, p_, d);
    if (r.ec != std::errc{} || r.ptr != p_ || !std::isfinite(d)) return false;
    sax_.number_float(d, empty_);
    return true;
  }

  const char* p_;
  const char* end_;
  std::size_t max_depth_;
  Sax& sax_;
  std::string buf_;
  const std::string empty_;
};

// The value of a plain document read in one pass, or nothing when the text
// needs the general path.
template <class Json>
std::optional<Json> read_plain(std::string_view text, const JsonParseOptions& options, const JsonBounds& bounds = {}) {
  Json root;
  bool ok;
  if constexpr (std::is_same_v<Json, nlohmann::ordered_json>) {
    static const std::vector<NonFinite> no_tokens;
    OrderedBuilder builder(root, options, bounds, std::string(), no_tokens);
    ok = FastReader<OrderedBuilder>(text, options.max_depth, builder).read() && !builder.out_of_range();
    if (!ok) return std::nullopt;
    return root;
  }
  nlohmann::detail::json_sax_dom_parser<Json> builder(root, true);
  ok = FastReader<nlohmann::detail::json_sax_dom_parser<Json>>(text, options.max_depth, builder).read();
  if (!ok) return std::nullopt;
  return root;
}

// The general path: a pre-scan for the tokens nlohmann cannot read, then its
// own reader.
template <class Json>
Json parse_general(std::string_view text, const JsonParseOptions& options = {}, const JsonBounds& bounds = {}) {
  std::vector<NonFinite> tokens = prescan(text, options);
  try {
    if (!options.allow_non_finite) {
      for (const auto& tok : tokens)
        if (!tok.big_integer) throw JsonDecodeError("non-finite number token at byte " + std::to_string(tok.pos));
    }
    if constexpr (std::is_same_v<Json, nlohmann::ordered_json>) {
      return parse_ordered(text, tokens, options, bounds);
    } else {
      if (tokens.empty()) {
        Json v = Json::parse(text.begin(), text.end());
        if (!options.allow_non_finite && holds_non_finite(v)) throw JsonDecodeError("number out of range");
        return v;
      }
      std::string rewritten;
      const std::string marker = mark_tokens(text, tokens, rewritten);
      Json v = Json::parse(rewritten);
      if (!options.allow_non_finite && holds_non_finite(v)) throw JsonDecodeError("number out of range");
      restore_non_finite(v, marker, tokens);
      return v;
    }
  } catch (const nlohmann::json::exception& e) {
    throw JsonDecodeError(e.what());
  }
}

// Passes the reader's events on to `inner`, but those of the values of the
// root object's members whose keys are not wanted: those are read (and so
// checked) and dropped.
class MemberFilter {
 public:
  using string_t = std::string;

  MemberFilter(OrderedBuilder& inner, std::span<const std::string_view> keys) : inner_(inner), keys_(keys) {}

  bool null() { return skipping() ? scalar_skipped() : inner_.null(); }
  bool boolean(bool b) { return skipping() ? scalar_skipped() : inner_.boolean(b); }
  bool number_integer(std::int64_t n) { return skipping() ? scalar_skipped() : inner_.number_integer(n); }
  bool number_unsigned(std::uint64_t n) { return skipping() ? scalar_skipped() : inner_.number_unsigned(n); }
  bool number_float(double d, const string_t& text) {
    return skipping() ? scalar_skipped() : inner_.number_float(d, text);
  }
  bool string(string_t& s) { return skipping() ? scalar_skipped() : inner_.string(s); }
  bool start_object(std::size_t n) {
    if (depth_ == 0) root_object_ = true;
    return opened() || inner_.start_object(n);
  }
  bool start_array(std::size_t n) { return opened() || inner_.start_array(n); }
  bool end_object() { return closed() || inner_.end_object(); }
  bool end_array() { return closed() || inner_.end_array(); }
  bool key(string_t& k) {
    if (skipping()) return true;
    if (root_object_ && depth_ == 1 && std::find(keys_.begin(), keys_.end(), k) == keys_.end()) {
      skip_from_ = depth_;  // the member's value, at this depth
      return true;
    }
    return inner_.key(k);
  }

 private:
  static constexpr std::size_t kNotSkipping = static_cast<std::size_t>(-1);
  bool skipping() const { return skip_from_ != kNotSkipping; }
  // A dropped scalar ends its member's value when it is that value.
  bool scalar_skipped() {
    if (depth_ == skip_from_) skip_from_ = kNotSkipping;
    return true;
  }
  // True when the opening belongs to a dropped value.
  bool opened() {
    ++depth_;
    return skipping();
  }
  bool closed() {
    --depth_;
    if (!skipping()) return false;
    if (depth_ == skip_from_) skip_from_ = kNotSkipping;
    return true;
  }

  OrderedBuilder& inner_;
  std::span<const std::string_view> keys_;
  std::size_t depth_ = 0;
  std::size_t skip_from_ = kNotSkipping;
  bool root_object_ = false;
};

template <class Json>
Json parse_impl(std::string_view text, const JsonParseOptions& options = {}, const JsonBounds& bounds = {}) {
  if (auto value = read_plain<Json>(text, options, bounds)) return std::move(*value);
  return parse_general<Json>(text, options, bounds);
}

JsonParseOptions bounded(const JsonParseOptions& options) {
  JsonParseOptions out = options;
  if (out.max_depth > kMaxJsonDepth) out.max_depth = kMaxJsonDepth;
  return out;
}

}  // namespace

namespace json_readers {
std::optional<nlohmann::ordered_json> read_plain(std::string_view text, const JsonParseOptions& options) {
  return common::read_plain<nlohmann::ordered_json>(text, bounded(options));
}
std::optional<nlohmann::json> read_plain_sorted(std::string_view text) {
  return common::read_plain<nlohmann::json>(text, JsonParseOptions{});
}
nlohmann::ordered_json read_general(std::string_view text, const JsonParseOptions& options) {
  return parse_general<nlohmann::ordered_json>(text, bounded(options));
}
nlohmann::json read_general_sorted(std::string_view text) { return parse_general<nlohmann::json>(text); }
}  // namespace json_readers

namespace {
template <class Json>
bool is_big_integer_impl(const Json& v) {
  return v.is_binary() && v.get_binary().has_subtype() &&
         v.get_binary().subtype() == kBigIntegerSubtype;
}
}  // namespace

bool is_big_integer(const nlohmann::json& value) { return is_big_integer_impl(value); }
bool is_big_integer(const nlohmann::ordered_json& value) { return is_big_integer_impl(value); }

std::string big_integer_text(const nlohmann::json& value) {
  if (!is_big_integer(value)) return {};
  return std::string(value.get_binary().begin(), value.get_binary().end());
}

std::string big_integer_text(const nlohmann::ordered_json& value) {
  if (!is_big_integer(value)) return {};
  return std::string(value.get_binary().begin(), value.get_binary().end());
}

nlohmann::ordered_json make_big_integer(std::string_view digits) {
  return nlohmann::ordered_json::binary(
      nlohmann::ordered_json::binary_t::container_type(digits.begin(), digits.end()),
      kBigIntegerSubtype);
}

const nlohmann::ordered_json* json_member(const nlohmann::ordered_json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  for (const auto& member : *object.get_ptr<const nlohmann::ordered_json::object_t*>()) {
    const std::string& name = member.first;
    if (name.size() == key.size() && std::memcmp(name.data(), key.data(), key.size()) == 0) return &member.second;
  }
  return nullptr;
}

bool is_packed_array(const nlohmann::ordered_json& value) {
  return value.is_binary() && value.get_binary().has_subtype() &&
         value.get_binary().subtype() == kPackedArraySubtype;
}

void unpack_arrays(nlohmann::ordered_json& value) {
  if (is_packed_array(value)) {
    value = packed_elements(value.get_binary());
  } else if (value.is_structured()) {
    for (auto& child : value) unpack_arrays(child);
  }
}

nlohmann::ordered_json parse_json(std::string_view text) {
  return parse_impl<nlohmann::ordered_json>(text);
}

nlohmann::json parse_json_sorted(std::string_view text) {
  return parse_impl<nlohmann::json>(text);
}

nlohmann::ordered_json parse_json_members(std::string_view text, std::initializer_list<std::string_view> keys) {
  using Json = nlohmann::ordered_json;
  const std::span<const std::string_view> wanted(keys.begin(), keys.size());
  {
    Json root;
    static const std::vector<NonFinite> no_tokens;
    const JsonParseOptions options;
    OrderedBuilder builder(root, options, JsonBounds{}, std::string(), no_tokens);
    MemberFilter filter(builder, wanted);
    if (FastReader<MemberFilter>(text, options.max_depth, filter).read() && !builder.out_of_range()) return root;
  }
  // What the single pass cannot read is read whole, then cut the same way.
  Json root = parse_impl<Json>(text);
  if (!root.is_object()) return root;
  Json kept = Json::object();
  for (auto it = root.begin(); it != root.end(); ++it)
    if (std::find(wanted.begin(), wanted.end(), it.key()) != wanted.end()) kept[it.key()] = std::move(it.value());
  return kept;
}

nlohmann::ordered_json parse_json(std::string_view text, const JsonParseOptions& options) {
  return parse_impl<nlohmann::ordered_json>(text, bounded(options));
}

nlohmann::ordered_json parse_json_bounded(std::string_view text, const JsonBounds& bounds) {
  return parse_impl<nlohmann::ordered_json>(text, JsonParseOptions{}, bounds);
}

}  // namespace common
