// The single-pass reader behind parse_json against the general reader: on
// every document it accepts it must give the same value (types included) and
// the same written bytes; every other text must reach the general reader, so
// parse_json refuses it with the general reader's own message.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_text.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace readers = common::json_readers;

// Same type at every node (nlohmann's == counts 0u equal to 0 and -0.0 equal
// to 0.0), same value and same text in two styles (floats by their text:
// NaN is no equal of itself).
template <class J>
::testing::AssertionResult same(const J& a, const J& b) {
  if (a.type() != b.type()) return ::testing::AssertionFailure() << a.type_name() << " vs " << b.type_name();
  if (a.is_structured()) {
    if (a.size() != b.size()) return ::testing::AssertionFailure() << "sizes differ";
    auto ia = a.begin();
    auto ib = b.begin();
    for (; ia != a.end(); ++ia, ++ib) {
      if (a.is_object() && ia.key() != ib.key()) return ::testing::AssertionFailure() << "keys differ";
      auto r = same(*ia, *ib);
      if (!r) return r;
    }
    return ::testing::AssertionSuccess();
  }
  if (!a.is_number_float() && !(a == b)) return ::testing::AssertionFailure() << "values differ";
  for (const auto& style : {common::json_style::compact, common::json_style::indent2_sorted}) {
    if (common::dumps(a, style) != common::dumps(b, style)) return ::testing::AssertionFailure() << "texts differ";
  }
  return ::testing::AssertionSuccess();
}

// What the general reader makes of `text`: its value or its message.
struct Outcome {
  std::optional<Json> value;
  std::string error;
};
Outcome general(std::string_view text, const common::JsonParseOptions& options) {
  try {
    return {readers::read_general(text, options), {}};
  } catch (const common::JsonDecodeError& e) {
    return {std::nullopt, e.what()};
  }
}

bool rewritten_by_general(const std::string& text) {
  static const std::regex tokens("NaN|Infinity|[0-9]{19}");
  return std::regex_search(text, tokens);
}
std::string without_columns(const std::string& message) {
  static const std::regex column("column [0-9]+");
  return std::regex_replace(message, column, "column ?");
}

// Checks the two readers on `text` under `options`; returns whether the
// single-pass reader took it.
bool check(const std::string& text, const common::JsonParseOptions& options) {
  const Outcome slow = general(text, options);
  const std::optional<Json> fast = readers::read_plain(text, options);
  if (fast) {
    EXPECT_TRUE(slow.value.has_value()) << "plain reader accepted what the general one refuses: " << text;
    if (slow.value) {
      EXPECT_TRUE(same(*fast, *slow.value)) << text;
    }
  }
  // parse_json itself, whichever reader served it.
  try {
    const Json got = common::parse_json(text, options);
    EXPECT_TRUE(slow.value.has_value()) << text;
    if (slow.value) {
      EXPECT_TRUE(same(got, *slow.value)) << text;
    }
  } catch (const common::JsonDecodeError& e) {
    EXPECT_FALSE(slow.value.has_value()) << text;
    // On a text holding NaN or a long integer the general reader names
    // positions in its rewritten text, whose length varies from call to
    // call: there the columns are left out of the comparison.
    if (rewritten_by_general(text)) {
      EXPECT_EQ(without_columns(e.what()), without_columns(slow.error)) << text;
    } else {
      EXPECT_EQ(e.what(), slow.error) << text;
    }
  }
  return fast.has_value();
}

const std::vector<common::JsonParseOptions>& option_sets() {
  static const std::vector<common::JsonParseOptions> sets = {
      {}, common::json_parse::strict, {.pack_arrays_from = 2}, {.max_depth = 3}};
  return sets;
}

TEST(JsonReaders, EdgeCasesTakenOrLeftToTheGeneralReader) {
  struct Case {
    std::string text;
    bool plain;  // the single-pass reader takes it (default options)
  };
  const std::vector<Case> cases = {
      {"0", true}, {"-0", true}, {"-0.0", true}, {"0.0e0", true}, {"1E+2", true}, {"1e-2", true},
      {"9223372036854775807", true}, {"-9223372036854775808", true}, {"18446744073709551615", true},
      {"-9223372036854775809", false}, {"18446744073709551616", false}, {"123456789012345678901234567890", false},
      {"1.7976931348623157e308", true}, {"1.8e308", false}, {"-1e400", false}, {"4.9e-324", true},
      {"2.4703282292062328e-324", true}, {"0.1", true}, {"123456789012345678901234567890.5", true},
      {"NaN", false}, {"Infinity", false}, {"-Infinity", false}, {"[NaN]", false}, {"nan", false},
      {R"("a\"\\\/\b\f\n\r\t")", true}, {R"("\u00e9\u00E9\u20ac\ud83d\ude00\u0000")", true},
      {R"("\ud800")", false}, {R"("\udc00")", false}, {R"("\ud800\u0041")", false}, {R"("\ud800x")", false},
      {R"("\x")", false}, {R"("\u12")", false}, {R"("\u12g4")", false},
      {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F\"", true}, {"\"\xC0\x80\"", false}, {"\"\xED\xA0\x80\"", false},
      {"\"\xF4\x90\x80\x80\"", false}, {"\"\xE2\x82\"", false}, {"\"\x80\"", false}, {"\"\x01\"", false},
      {"\"abc", false}, {"\xEF\xBB\xBF{}", false}, {" \t\r\n[ 1 , 2 ]\n", true}, {"\f1", false}, {"1 2", false},
      {"{} x", false}, {"", false}, {"   ", false}, {"[1,]", false}, {R"({"a":1,})", false}, {"01", false},
      {"1.", false}, {".5", false}, {"1e", false}, {"-", false}, {"+1", false}, {"tru", false}, {"nulll", false},
      {"[", false}, {"{\"a\"}", false}, {"{\"a\" 1}", false}, {"{1:2}", false}, {"[1 2]", false}, {"]", false},
      {R"({"b":1,"a":2,"b":3})", true}, {R"({"a":{"x":1},"a":[1,2]})", true},
      {std::string(1000, '[') + std::string(1000, ']'), true}, {std::string(1001, '[') + std::string(1001, ']'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check(c.text, {}), c.plain) << c.text;
    for (const auto& options : option_sets()) check(c.text, options);
    const std::optional<nlohmann::json> sorted = readers::read_plain_sorted(c.text);
    if (sorted) {
      EXPECT_TRUE(same(*sorted, readers::read_general_sorted(c.text))) << c.text;
    }
  }
}

// Random documents written with every liberty the grammar allows.
class DocumentMaker {
 public:
  explicit DocumentMaker(std::uint32_t seed) : rng_(seed) {}

  std::string document() {
    std::string out;
    blanks(out);
    value(out, 0);
    blanks(out);
    return out;
  }

 private:
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  void blanks(std::string& out) {
    static const char* kBlanks[] = {"", "", "", " ", "\n", "\t", "\r\n  ", " \t "};
    out += kBlanks[pick(8)];
  }

  void number(std::string& out) {
    static const char* kNumbers[] = {
        "0", "-0", "1", "-1", "0.0", "-0.0", "9223372036854775807", "-9223372036854775808",
        "9223372036854775808", "18446744073709551615", "4294967296", "1e0", "1E+2", "1e-2", "2.5E-3",
        "1.7976931348623157e308", "-1.7976931348623157e308", "2.2250738585072014e-308", "4.9e-324",
        "5e-324", "1e-320", "0.1", "0.30000000000000004", "123456.789e3", "1e15", "1e16", "1.0e+16",
        "100000000000000000000.0", "0.000001", "3.141592653589793238462643383279"};
    if (pick(3) == 0) {
      // A random integer of random width or a random float text.
      std::uniform_int_distribution<std::uint64_t> any;
      std::uint64_t v = any(rng_) >> pick(64);
      if (pick(2) == 0) out += '-';
      out += std::to_string(v);
      if (pick(3) == 0) out += "." + std::to_string(any(rng_) % 100000);
      if (pick(3) == 0) out += (pick(2) ? "e" : "E") + std::string(pick(2) ? "-" : "+") + std::to_string(pick(330));
      return;
    }
    out += kNumbers[pick(sizeof kNumbers / sizeof *kNumbers)];
  }

  void string(std::string& out) {
    static const char* kPieces[] = {
        "a", "hello world ", "text long enough to span several eight-byte words ", "\\\"", "\\\\", "\\/",
        "\\b", "\\f", "\\n", "\\r", "\\t", "\\u0000", "\\u001f", "\\u00e9", "\\u00C9", "\\u20AC", "\\uffff",
        "\\ud83d\\ude00", "\\uD834\\uDD1E", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF",
        "\x7F", "'", "/", "<>&", "\\u0022"};
    out += '"';
    for (std::size_t k = pick(6); k > 0; --k) out += kPieces[pick(sizeof kPieces / sizeof *kPieces)];
    out += '"';
  }

  void value(std::string& out, int depth) {
    const std::size_t kind = depth > 6 ? 2 + pick(4) : pick(6);
    switch (kind) {
      case 0: {
        out += '[';
        blanks(out);
        const std::size_t n = pick(4) == 0 ? pick(20) : pick(4);
        for (std::size_t k = 0; k < n; ++k) {
          if (k) out += ',';
          blanks(out);
          value(out, depth + 1);
          blanks(out);
        }
        out += ']';
        break;
      }
      case 1: {
        out += '{';
        blanks(out);
        static const char* kKeys[] = {"\"a\"", "\"b\"", "\"\"", "\"\\u0061\"", "\"k\xC3\xA9y\"", "\"z\""};
        const std::size_t n = pick(5);
        for (std::size_t k = 0; k < n; ++k) {
          if (k) out += ',';
          blanks(out);
          if (pick(4) == 0) {
            string(out);
          } else {
            out += kKeys[pick(6)];  // repeats are common
          }
          blanks(out);
          out += ':';
          blanks(out);
          value(out, depth + 1);
          blanks(out);
        }
        out += '}';
        break;
      }
      case 2:
        string(out);
        break;
      case 3:
        number(out);
        break;
      case 4:
        out += pick(2) ? "true" : "false";
        break;
      default:
        out += "null";
        break;
    }
  }

  std::mt19937 rng_;
};

// Damage that a sender's text may carry: each leaves a document the plain
// reader must not take, or one it reads exactly as the general reader does.
std::string mutated(std::string text, std::mt19937& rng) {
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  static const char* kInserts[] = {"NaN", "-Infinity", "Infinity", "99999999999999999999", "-99999999999999999999",
                                   "1e999", "\\ud800", "\xC0", "\xFF", "\x01", "\xEF\xBB\xBF", ",", "]", "}",
                                   "\"", "\\", "[", "{", ":", "\f", "0", "-", "."};
  switch (pick(4)) {
    case 0:
      text.resize(pick(text.size() + 1));
      break;
    case 1:
      if (!text.empty()) text[pick(text.size())] = static_cast<char>(pick(256));
      break;
    case 2:
      if (!text.empty()) text.erase(pick(text.size()), 1);
      break;
    default:
      text.insert(pick(text.size() + 1), kInserts[pick(sizeof kInserts / sizeof *kInserts)]);
      break;
  }
  return text;
}

TEST(JsonReaders, RandomDocumentsReadAlikeAndDamagedOnesFailAlike) {
  DocumentMaker maker(20261217);
  std::mt19937 rng(48);
  for (int round = 0; round < 3000; ++round) {
    const std::string doc = maker.document();
    const auto& options = option_sets()[static_cast<std::size_t>(round) % option_sets().size()];
    const bool taken = check(doc, options);
    // A generated document is plain unless it holds a long integer, a large
    // exponent or nests past a small limit.
    static const std::regex large_exponent("[eE][+-]?3[0-9][0-9]");
    if (options.max_depth >= 64 && !taken) {
      EXPECT_TRUE(rewritten_by_general(doc) || std::regex_search(doc, large_exponent)) << doc;
    }
    const std::optional<nlohmann::json> sorted = readers::read_plain_sorted(doc);
    if (sorted) {
      EXPECT_TRUE(same(*sorted, readers::read_general_sorted(doc))) << doc;
    }
    for (int k = 0; k < 4; ++k) check(mutated(doc, rng), options);
  }
}

}  // namespace
