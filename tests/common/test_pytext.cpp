/*
 * Checks the text helpers of common in two ways: against expected results held in the golden file,
 * and against fixed cases or plain reference code written here. A golden test walks one named
 * section, runs a helper on each entry and compares the result with the stored field. Where a
 * parse may be refused, a null in that field means the helper must return no value. Doubles are
 * compared through to_bits rather than by numeric equality. The random tests use fixed seeds, so a
 * failing round comes back on the next run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <random>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "golden_file.hpp"

using nlohmann::json;

// NFKC: width forms, ligatures, circled and Roman numerals, composition and
// the spaces that become U+0020; ill-formed UTF-8 comes back repaired.
TEST(PyText, NfkcMatchesOracle) {
  for (const auto& c : commontest::golden()["nfkc"]) {
    const std::string text = c["text"];
    // The trace shows the input as py_repr text, so invisible or combining characters can be told
    // apart in a failure message.
    SCOPED_TRACE(common::py_repr(text));
    EXPECT_EQ(common::nfkc(text), c["nfkc"].get<std::string>());
  }
  // FF can never start a sequence and C3 lacks its continuation byte, so each becomes its own
  // U+FFFD; the full-width a after them must still fold.
  EXPECT_EQ(common::nfkc("a\xff\xc3\uff41"), "a\ufffd\ufffda");
}

namespace {
std::vector<std::string> strings(const json& arr) { return arr.get<std::vector<std::string>>(); }
}  // namespace

TEST(PyText, ReprOfTextsMatchesOracle) {
  for (const auto& c : commontest::golden()["repr_text"]) {
    EXPECT_EQ(common::py_repr(c["text"].get<std::string>()), c["expect"].get<std::string>());
  }
}

TEST(PyText, ReprOfValuesMatchesOracle) {
  for (const auto& c : commontest::golden()["repr_value"]) {
    const auto v = common::parse_json(c["doc"].get<std::string>());
    EXPECT_EQ(common::py_repr(v), c["expect"].get<std::string>()) << c["doc"];
  }
}

TEST(PyText, ParseIntMatchesOracle) {
  for (const auto& c : commontest::golden()["parse_int"]) {
    const std::string text = c["text"];
    const auto got = common::parse_int(text);
    if (c["expect"].is_null()) {
      EXPECT_FALSE(got.has_value()) << text;
    } else {
      // ASSERT rather than EXPECT, because the next line dereferences got; a refusal here ends the
      // whole test, not just this entry.
      ASSERT_TRUE(got.has_value()) << text;
      // The expected number is stored as text, so the parsed value is turned into decimal text for
      // the comparison.
      EXPECT_EQ(std::to_string(*got), c["expect"].get<std::string>()) << text;
    }
  }
}

// Plain digit strings take a short way; it must read what strtoll reads, up
// to the longest it takes (and a 19-digit text takes the long way).
TEST(PyText, ParseIntReadsPlainDigitsAsStrtollDoes) {
  std::mt19937 rng(11);
  for (int round = 0; round < 2000; ++round) {
    std::string digits;
    const int length = 1 + static_cast<int>(rng() % 19);
    for (int k = 0; k < length; ++k) digits += static_cast<char>('0' + rng() % 10);
    // A 19-digit number can pass 9223372036854775807; a leading 1 keeps it below
    // 2000000000000000000.
    if (length == 19) digits[0] = '1';  // within the 64-bit range
    const auto got = common::parse_int(digits);
    ASSERT_TRUE(got.has_value()) << digits;
    // Random digits may start with zeros. The explicit base 10 makes strtoll read 012 as 12 and
    // not as octal.
    EXPECT_EQ(*got, std::strtoll(digits.c_str(), nullptr, 10)) << digits;
  }
  EXPECT_EQ(common::parse_int("999999999999999999"), 999999999999999999);
  // Twenty nines do not fit in 64 bits: the result must be no value, not a clamped number.
  EXPECT_FALSE(common::parse_int("99999999999999999999").has_value());
}

TEST(PyText, IntTextHasNoRangeLimit) {
  // The result is canonical decimal text: outer spaces, a plus sign and leading zeros go, and zero
  // loses its minus. An underscore is accepted only singly between digits, so 1_000 gives 1000
  // while 1__0 and _1 are refused.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"12", "12"},
      {"  +007 ", "7"},
      {"-0", "0"},
      {"-000", "0"},
      {"1_000", "1000"},
      {"-99999999999999999999999", "-99999999999999999999999"},
      {"\u0661\u0662", "12"},  // Arabic-Indic digits
      {"2.5", std::nullopt},
      {"two", std::nullopt},
      {"", std::nullopt},
      {"1__0", std::nullopt},
      {"_1", std::nullopt},
      {"+", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(common::int_text(text), want) << text;
}

TEST(PyText, ParseFloatMatchesOracle) {
  for (const auto& c : commontest::golden()["parse_float"]) {
    const std::string text = c["text"];
    const auto got = common::parse_float(text);
    if (c["expect"].is_null()) {
      EXPECT_FALSE(got.has_value()) << text;
    } else if (c["expect"] == "nan") {
      ASSERT_TRUE(got.has_value()) << text;
      // NaN never equals itself and has many bit patterns, so it is tested by kind and not by its
      // bits.
      EXPECT_TRUE(std::isnan(*got)) << text;
    } else {
      ASSERT_TRUE(got.has_value()) << text;
      EXPECT_EQ(commontest::to_bits(*got), c["expect"].get<std::string>()) << text;
    }
  }
}

TEST(PyText, WhitespaceMatchesOracle) {
  for (const auto& c : commontest::golden()["whitespace"]) {
    const std::string text = c["text"];
    SCOPED_TRACE(common::py_repr(text));
    EXPECT_EQ(common::strip(text), c["strip"].get<std::string>());
    EXPECT_EQ(common::lstrip(text), c["lstrip"].get<std::string>());
    EXPECT_EQ(common::rstrip(text), c["rstrip"].get<std::string>());
    EXPECT_EQ(common::split_whitespace(text), strings(c["split"]));
    EXPECT_EQ(common::isspace(text), c["isspace"].get<bool>());
  }
}

TEST(PyText, CaseMappingMatchesOracle) {
  for (const auto& c : commontest::golden()["case"]) {
    const std::string text = c["text"];
    SCOPED_TRACE(common::py_repr(text));
    EXPECT_EQ(common::lower(text), c["lower"].get<std::string>());
    EXPECT_EQ(common::upper(text), c["upper"].get<std::string>());
    EXPECT_EQ(common::casefold(text), c["casefold"].get<std::string>());
  }
}

namespace {
// "first-last,..." hex ranges of the golden file.
std::vector<std::pair<char32_t, char32_t>> cp_ranges(const std::string& text) {
  // Traced on "30-39,5f-5f": the first round finds the dash at 2 and the comma at 5, stores 0x30
  // to 0x39 and moves to 6. The second finds no comma, takes the end of the text instead, and
  // stores 0x5f to 0x5f. An entry needs its dash even for a single code point.
  std::vector<std::pair<char32_t, char32_t>> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t dash = text.find('-', pos), comma = text.find(',', pos);
    if (comma == std::string::npos) comma = text.size();
    out.emplace_back(static_cast<char32_t>(std::stoul(text.substr(pos, dash - pos), nullptr, 16)),
                     static_cast<char32_t>(std::stoul(text.substr(dash + 1, comma - dash - 1), nullptr, 16)));
    pos = comma + 1;
  }
  return out;
}
// Binary search, so the ranges must be sorted by first value and must not overlap. upper_bound
// gives the first range that starts after cp, which leaves the one before it as the only
// candidate. With 30-39 and 5f-5f, 0x41 lands on the second range, steps back to the first and
// fails because it exceeds 0x39. The test against begin() covers a cp below the first range and an
// empty list, where std::prev would be invalid.
bool in_ranges(const std::vector<std::pair<char32_t, char32_t>>& ranges, char32_t cp) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), cp,
                             [](char32_t c, const auto& r) { return c < r.first; });
  return it != ranges.begin() && cp <= std::prev(it)->second;
}
}  // namespace

// Every code point the oracle's Unicode tables assign, combining marks,
// superscripts, fractions and letter-numbers included.
TEST(PyText, WordCharactersMatchOracleOnEveryAssignedCodePoint) {
  const auto& g = commontest::golden()["word_chars"];
  const auto word = cp_ranges(g["word"]), unassigned = cp_ranges(g["unassigned"]);
  int mismatches = 0;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Code points the oracle lists as unassigned are left out, so a library with newer Unicode
    // tables does not fail here.
    if (in_ranges(unassigned, cp)) continue;
    // The counter goes up only on a mismatch, and only the first ten are printed. Later ones still
    // count towards the total checked after the loop.
    if (common::is_word_cp(cp) != in_ranges(word, cp) && ++mismatches <= 10) {
      ADD_FAILURE() << std::hex << "U+" << static_cast<unsigned>(cp);
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// lower() of every single code point the oracle assigns, and of the same
// code points inside a longer text (the one-to-one path and ICU's must agree).
TEST(PyText, LowerMatchesOracleOnEveryAssignedCodePoint) {
  const auto& g = commontest::golden()["word_chars"];
  const auto unassigned = cp_ranges(g["unassigned"]);
  // Source code point to its lower-case sequence. An entry such as "130:69.307" becomes key 0x130
  // with the two code points 0x69 and 0x307.
  std::map<char32_t, std::u32string> mapped;
  const std::string text = g["lower"];
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t colon = text.find(':', pos), comma = text.find(',', pos);
    if (comma == std::string::npos) comma = text.size();
    std::u32string to;
    for (std::size_t p = colon + 1; p < comma;) {
      std::size_t dot = text.find('.', p);
      // The search for a dot runs over the rest of the text and may hit one in a later entry, so
      // it is held to this entry's comma.
      if (dot == std::string::npos || dot > comma) dot = comma;
      to += static_cast<char32_t>(std::stoul(text.substr(p, dot - p), nullptr, 16));
      p = dot + 1;
    }
    mapped[static_cast<char32_t>(std::stoul(text.substr(pos, colon - pos), nullptr, 16))] = to;
    pos = comma + 1;
  }
  int mismatches = 0;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Surrogates are skipped as well, since they have no valid UTF-8 form to pass to lower().
    if (in_ranges(unassigned, cp) || (cp >= 0xD800 && cp <= 0xDFFF)) continue;
    const auto it = mapped.find(cp);
    // A code point without an entry in the map is expected to lower to itself.
    const std::string expect = common::from_u32(it == mapped.end() ? std::u32string(1, cp) : it->second);
    const std::string one = common::from_u32(std::u32string(1, cp));
    if (common::lower(one) != expect && ++mismatches <= 10) ADD_FAILURE() << std::hex << "U+" << static_cast<unsigned>(cp);
    // The b after the code point matters for capital sigma: at the end of a word Unicode lowers it
    // to the final form, which would differ from the result for the single character. Both checks
    // share the counter, so one code point can count twice.
    if (common::lower("A" + one + "b") != "a" + expect + "b" && ++mismatches <= 10) {
      ADD_FAILURE() << "in text: " << std::hex << "U+" << static_cast<unsigned>(cp);
    }
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(common::lower("A\xff\xC3"), "a\xff\xC3");  // invalid bytes pass through
}

TEST(PyText, AsciiLowerAgreesWithLowerOnAsciiAndLeavesOtherBytes) {
  for (const auto& c : commontest::golden()["case"]) {
    const std::string text = c["text"];
    // The stored value is the full Unicode lowering, which ascii_lower matches only on pure ASCII.
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would pass
    // as ASCII.
    if (!std::all_of(text.begin(), text.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; })) continue;
    EXPECT_EQ(common::ascii_lower(text), c["lower"].get<std::string>()) << common::py_repr(text);
  }
  EXPECT_EQ(common::ascii_lower("Content-TYPE: [::1]:8080"), "content-type: [::1]:8080");
  EXPECT_EQ(common::ascii_lower("\u00c0\u0130Z\xff"), "\u00c0\u0130z\xff");  // non-ASCII bytes pass as they are
}

// ASCII text takes a path of its own (no Unicode tables): every ASCII
// character must map there as the tables map it inside a text that is not
// ASCII ("\u00c9" forces the tables: lower and casefold give "\u00e9").
TEST(PyText, AsciiTextMapsAsTheUnicodeTablesDo) {
  // other is what the added U+00C9 itself becomes under map, so the expected text can be joined
  // from two parts.
  struct Case {
    const char* name;
    std::string (*map)(std::string_view);
    const char* other;
  };
  for (const Case& c : {Case{"lower", common::lower, "\u00e9"}, Case{"upper", common::upper, "\u00c9"},
                        Case{"casefold", common::casefold, "\u00e9"}}) {
    std::string all;
    // Starts at 0, so the text holds a NUL; it is built as a std::string to keep its length, and
    // no step may treat it as a C string.
    for (int b = 0; b < 0x80; ++b) all += static_cast<char>(b);
    // On the left the added letter sends the whole text through the tables; on the right the ASCII
    // part is mapped alone. The next line puts the letter first, so its position must not matter.
    EXPECT_EQ(c.map(all + "\u00c9"), c.map(all) + c.other) << c.name;
    EXPECT_EQ(c.map("\u00c9" + all), c.other + c.map(all)) << c.name;
  }
}

TEST(PyText, SplitlinesMatchesOracle) {
  for (const auto& c : commontest::golden()["splitlines"]) {
    const std::string text = c["text"];
    SCOPED_TRACE(common::py_repr(text));
    EXPECT_EQ(common::splitlines(text), strings(c["plain"]));
    EXPECT_EQ(common::splitlines(text, true), strings(c["keepends"]));
  }
}

TEST(PyText, RoundMatchesOracle) {
  for (const auto& c : commontest::golden()["round"]) {
    const double x = commontest::from_bits(c["x"]);
    const int n = c["n"];
    EXPECT_EQ(commontest::to_bits(common::py_round(x, n)), c["expect"].get<std::string>())
        << common::float_repr(x) << " " << n;
  }
  // Ties go to the even neighbour: 2.5 falls to 2 but 3.5 rises to 4.
  EXPECT_EQ(common::py_round_int(2.5), 2);
  EXPECT_EQ(common::py_round_int(3.5), 4);
  EXPECT_EQ(common::py_round_int(-2.5), -2);
}

TEST(PyText, FloorDivisionOfNegatives) {
  // These run at compile time, so both functions must stay constexpr and a wrong result stops the
  // build. The quotient rounds down, where C++ division cuts towards zero: -7 / 2 is -3.5, giving
  // -4 and not -3. The remainder fits that quotient and takes the divisor's sign: -7 = 2 * -4 + 1,
  // and 7 = -2 * -4 - 1.
  static_assert(common::floor_div(-7, 2) == -4);
  static_assert(common::floor_div(7, -2) == -4);
  static_assert(common::floor_div(-8, 2) == -4);
  static_assert(common::floor_mod(-7, 2) == 1);
  static_assert(common::floor_mod(7, -2) == -1);
  static_assert(common::floor_div(7, 2) == 3);
}

TEST(PyText, Truthiness) {
  const char* unset[] = {"null", "false", "0", "0.0", "-0.0", "\"\"", "[]", "{}"};
  // Near misses of the unset list: a string counts by its length, so a space or "0" is set, and a
  // container counts by having elements, even if these are zero or null.
  const char* set[] = {"true", "1", "-1", "0.5", "\" \"", "\"0\"", "[0]", "{\"a\":null}", "NaN"};
  for (const char* d : unset) {
    EXPECT_FALSE(common::is_set(common::parse_json(d))) << d;
    EXPECT_FALSE(common::is_set(common::parse_json_sorted(d))) << d;
  }
  for (const char* d : set) EXPECT_TRUE(common::is_set(common::parse_json(d))) << d;
}

TEST(PyText, CodePointCountsAndCutsNeverSplitSequences) {
  // Byte offsets: a at 0, U+00E9 at 1, U+4E2D at 3, U+1F600 at 6, b at 10, 11 bytes in all. The
  // cp_ calls below take code points, utf8_safe_prefix takes bytes.
  const std::string s = "a\u00e9\u4e2d\U0001F600b";  // 1+2+3+4+1 bytes
  EXPECT_EQ(common::cp_len(s), 5u);
  EXPECT_EQ(common::cp_head(s, 3), "a\u00e9\u4e2d");
  EXPECT_EQ(common::cp_head(s, 99), s);
  EXPECT_EQ(common::cp_head(s, 0), "");
  EXPECT_EQ(common::cp_slice(s, 2, 2), "\u4e2d\U0001F600");
  EXPECT_EQ(common::cp_slice(s, 4), "b");
  // A start past the end gives an empty text.
  EXPECT_EQ(common::cp_slice(s, 9), "");
  EXPECT_EQ(common::cp_tail(s, 2), "\U0001F600b");
  EXPECT_EQ(common::cp_tail(s, 0), "");
  struct Cut {
    // A byte limit, not a character count. With 5 the cut would fall inside U+4E2D, which fills
    // bytes 3 to 5, so it moves back to 3 bytes.
    std::size_t max;
    const char* expect;
  } cuts[] = {{0, ""}, {1, "a"}, {2, "a"}, {3, "a\u00e9"}, {5, "a\u00e9"}, {6, "a\u00e9\u4e2d"},
              {9, "a\u00e9\u4e2d"}, {10, "a\u00e9\u4e2d\U0001F600"}, {100, "a\u00e9\u4e2d\U0001F600b"}};
  for (const auto& c : cuts) EXPECT_EQ(common::utf8_safe_prefix(s, c.max), c.expect) << c.max;
}

// The cut reads ASCII runs in blocks; it must cut where decoding character
// by character from the start would, invalid bytes included.
TEST(PyText, SafePrefixAgreesWithDecodingFromTheStartOnRandomTexts) {
  auto plain_cut = [](std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t i = 0, len = 0;
    while (i < text.size()) {
      common::decode_at(text, i, len);
      if (i + len > max_bytes) break;
      i += len;
    }
    return text.substr(0, i);
  };
  // Besides whole characters there are stray and cut-off bytes. Neighbouring pieces can also join
  // into a valid sequence, as \xc3 followed by \x80 does.
  const std::string pieces[] = {"a", "Z", " ", "\u00e9", "\u4e2d", "\U0001F600", "\xff", "\xc3", "\xe4\xb8", "\x80"};
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    // A run of 0 to 39 letters shifts where the first non-ASCII byte falls relative to the blocks.
    const int ascii_head = static_cast<int>(rng() % 40);
    for (int k = 0; k < ascii_head; ++k) text += static_cast<char>('a' + rng() % 26);
    const int count = static_cast<int>(rng() % 12);
    for (int k = 0; k < count; ++k) text += pieces[rng() % std::size(pieces)];
    // Tries each limit from 0 to one past the size, so cuts inside sequences, the exact fit and a
    // limit with room to spare are covered.
    for (std::size_t max = 0; max <= text.size() + 1; ++max)
      ASSERT_EQ(common::utf8_safe_prefix(text, max), plain_cut(text, max)) << common::py_repr(text) << " " << max;
  }
}

// The count skips ASCII runs in blocks; it must count what decoding
// character by character counts, invalid bytes included.
TEST(PyText, CodePointCountAgreesWithDecodingOneByOneOnRandomTexts) {
  auto plain_count = [](std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0, len = 0; i < text.size(); i += len, ++n) common::decode_at(text, i, len);
    return n;
  };
  const std::string pieces[] = {"a", " ", "\u00e9", "\u4e2d", "\U0001F600", "\xff", "\xc3", "\xe4\xb8", "\x80",
                                "\xf0\x9f\x98"};
  std::mt19937 rng(11);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int count = static_cast<int>(rng() % 10);
    for (int k = 0; k < count; ++k) {
      // An ASCII run of 0 to 19 letters goes before each piece, so skipping has to stop and start
      // again at varying offsets within one text.
      const int ascii = static_cast<int>(rng() % 20);
      for (int a = 0; a < ascii; ++a) text += static_cast<char>('a' + rng() % 26);
      text += pieces[rng() % std::size(pieces)];
    }
    ASSERT_EQ(common::cp_len(text), plain_count(text)) << common::py_repr(text);
  }
}

TEST(PyText, InvalidBytesCountAsOneCodePointAndSurvive) {
  const std::string s = "a\xff\xc3 b";  // two stray bytes
  EXPECT_FALSE(common::valid_utf8(s));
  EXPECT_EQ(common::cp_len(s), 5u);
  EXPECT_EQ(common::cp_head(s, 2), "a\xff");
  EXPECT_EQ(common::strip(std::string(" \xff ")), "\xff");
  // The last A9 is a stray byte after a complete U+00E9. Trimming from the right must remove the
  // space and stop there.
  EXPECT_EQ(common::rstrip(std::string("x\xc3\xa9\xa9 ")), "x\xc3\xa9\xa9");
  EXPECT_TRUE(common::valid_utf8("caf\u00e9 \U0001F600"));
  EXPECT_FALSE(common::valid_utf8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(common::valid_utf8("\xc0\xaf"));      // overlong
}

TEST(PyText, StripChars) {
  // The second argument is a set of code points, not a prefix: x, x and U+00E9 go from the left in
  // any mix until a stops it, and likewise from the right.
  EXPECT_EQ(common::strip_chars("xx\u00e9abc\u00e9x", "x\u00e9"), "abc");
  EXPECT_EQ(common::strip_chars("/path/", "/"), "path");
}

TEST(PyText, DigitClasses) {
  // isdigit accepts more than isdecimal: superscript two passes the first and fails the second. An
  // empty text fails isdigit, and so does one with a single other character.
  EXPECT_TRUE(common::isdigit("\u00b2"));     // superscript two
  EXPECT_FALSE(common::isdecimal("\u00b2"));
  EXPECT_TRUE(common::isdecimal("\u0663\u0664"));
  EXPECT_FALSE(common::isdigit(""));
  EXPECT_FALSE(common::isdigit("1a"));
}

TEST(PyText, ReplaceAllIsOnePassLeftToRight) {
  struct Case {
    const char* text;
    const char* old;
    const char* replacement;
    const char* expected;
  };
  // Replaced text is not searched again. In the first case the replacement contains the search
  // text, so a rescan would never finish; "aaa" turns its first two letters into a, keeps the
  // third, and the resulting "aa" stays. An empty search text leaves the input unchanged.
  for (const Case& c : std::vector<Case>{{"a{x}b{x}", "{x}", "[{x}]", "a[{x}]b[{x}]"},
                                         {"aaaa", "aa", "b", "bb"},
                                         {"aaa", "aa", "a", "aa"},
                                         {"abc", "", "-", "abc"},
                                         {"", "x", "y", ""},
                                         {"x", "x", "", ""}}) {
    EXPECT_EQ(common::replace_all(c.text, c.old, c.replacement), c.expected) << c.text << " / " << c.old;
  }
}

namespace {

// An existing entity is escaped again, so the function must run just once on a text. The
// ampersands it writes itself must not be escaped: < gives &lt; and not &amp;lt;. The apostrophe
// and non-ASCII text pass through unchanged.
TEST(PyText, HtmlEscapeWritesTheFourMarkupCharactersAsEntities) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"a<b>&\"c\"", "a&lt;b&gt;&amp;&quot;c&quot;"},
      {"&amp;", "&amp;amp;"},
      {"it's café", "it's café"},
      {"http://127.0.0.1:8000/dashboard#/tools&k=x", "http://127.0.0.1:8000/dashboard#/tools&amp;k=x"},
  };
  for (const auto& [text, escaped] : cases) EXPECT_EQ(common::html_escape(text), escaped) << text;
}

}  // namespace
