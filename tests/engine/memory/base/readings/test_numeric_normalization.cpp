/*
 * Checks how spelled-out numbers and currency marks are read from text. Small builders turn an
 * input into a JSON call, and the phrase and currency tables send these calls through the engine
 * probe and compare the answers. The overflow test and the test of the word tables call the
 * library directly instead, the latter also building a regex around the exported pattern.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "common/regex.hpp"
#include "support/engine_probe_table.hpp"
#include "engine/memory/base/readings/numeric_normalization.hpp"

namespace {

using Json = nlohmann::ordered_json;
using testsupport::ProbeCase;
namespace ex = engine::memory::readings;

// Text is Json in these builders so that a row can send null as well as a string.
Json parse(Json text) { return Json{{"fn", "parse_number_words"}, {"text", std::move(text)}}; }
// Rows override the limit of eight words with 0 or -2 to check that a limit below one finds
// nothing.
Json find(Json text, int max_words = 8) {
  return Json{{"fn", "find_number_words"}, {"text", std::move(text)}, {"max_words", max_words}};
}
Json iter(Json text, int max_words = 8) {
  return Json{{"fn", "iter_number_words"}, {"text", std::move(text)}, {"max_words", max_words}};
}
Json currency(Json text) { return Json{{"fn", "canonical_currency"}, {"text", std::move(text)}}; }
Json span(double v, int s, int e) { return Json::array({v, s, e}); }

TEST(NumericNormalization, ParseNumberWords) {
  std::vector<ProbeCase> cases;
  // Only queues a row; the whole table goes to the probe in one call at the end of the test.
  auto add = [&](Json text, Json value) { cases.push_back({parse(std::move(text)), std::move(value)}); };
  add("twenty five", 25.0);
  add("twenty-five", 25.0);
  add("Twenty-Five", 25.0);
  add("one hundred", 100.0);
  add("a hundred", 100.0);
  add("hundred", 100.0);
  add("a hundred and twenty", 120.0);
  add("two thousand and six", 2006.0);
  // Each large scale closes its own group: 2 x 1,000,000 plus 300 x 1,000.
  add("two million three hundred thousand", 2300000.0);
  add("a dozen", 12.0);
  add("two dozen", 24.0);
  add("dozen", 12.0);
  add("a thousand", 1000.0);
  add("an hundred", 100.0);
  add("once", 1.0);
  add("twice", 2.0);
  add("thrice", 3.0);
  // The parser needs the whole text to be one number, so the leftover "a day" gives null even
  // though "twice" alone is 2.
  add("twice a day", nullptr);
  add("once more", nullptr);
  add("zero", 0.0);
  // "and" and the articles carry no value and can't stand at the edge of a number, except for an
  // article right before a scale word such as "a hundred".
  for (const char* none : {"", "and", "a", "an", "a cat", "five and", "and five", "hundred and", "one and a half",
                           "twenty dollars"})
    add(none, nullptr);
  add(nullptr, nullptr);
  // Small and tens words add up whatever their order; each scale word adds on its own.
  add("five twenty", 25.0);
  add("one two three", 6.0);
  add("twenty twenty", 40.0);
  add("nineteen ninety", 109.0);
  add("nineteen hundred", 1900.0);
  // A scale word without a count stands for one of itself, so this is 1,000 + 1,000,000 and not a
  // product.
  add("thousand million", 1001000.0);
  // Characters other than letters only separate words.
  add("twenty, five", 25.0);
  // The digit is dropped as a separator, which leaves a bare "hundred": 100, not 500.
  add("5 hundred", 100.0);
  add("3 dozen", 12.0);
  // Eight words at most in a span, and still exact: 10^20 is beyond 64 bits.
  add("hundred hundred hundred hundred hundred hundred hundred million", 1e20);
  // A letter whose case partner is ASCII joins its neighbours into one word.
  add("six\u017f", nullptr);
  // U+212A is the Kelvin sign, which folds to k, so the text reads as the single unknown word
  // "kone".
  add("\u212aone", nullptr);
  testsupport::expect_probe_table(cases);
}

TEST(NumericNormalization, LongPhrasesGoOnAsDoublesAndOverflowToNoValue) {
  std::string phrase = "one";
  for (int i = 0; i < 30; ++i) phrase += " hundred";  // 10^60: past 128 bits, well within a double
  const auto value = ex::parse_number_words(phrase);
  ASSERT_TRUE(value.has_value());
  // Dividing by 1e60 first makes the tolerance relative; an absolute one would mean nothing at
  // this size.
  EXPECT_NEAR(*value / 1e60, 1.0, 1e-12);
  // The phrase keeps its first 30 scale words, so 230 in all give 100^230.
  for (int i = 0; i < 200; ++i) phrase += " hundred";  // 10^460: beyond a double
  EXPECT_FALSE(ex::parse_number_words(phrase).has_value());
}

// A span stops at eight words, so one to eight sum to 36, and the iterator then resumes at "nine"
// for 9 + 10 = 19. Trailing connectives stay outside a span: "five and a half" ends after "five".
TEST(NumericNormalization, FindAndIterNumberWords) {
  testsupport::expect_probe_table({
      {find("I paid twenty-five dollars"), span(25.0, 7, 18)},
      {find("about a hundred and ten people"), span(110.0, 6, 23)},
      {find("a cat and one dog"), span(1.0, 10, 13)},
      {find("one two three four five six seven eight nine ten"), span(36.0, 0, 39)},
      {iter("one two three four five six seven eight nine ten"), Json::array({span(36.0, 0, 39), span(19.0, 40, 48)})},
      {find("twenty, five"), span(25.0, 0, 12)},
      {find("one 2 three"), span(4.0, 0, 11)},
      {find("twice two"), span(2.0, 0, 5)},
      {iter("twice two"), Json::array({span(2.0, 0, 5), span(2.0, 6, 9)})},
      {iter("five and a half"), Json::array({span(5.0, 0, 4)})},
      {iter("three cats and two dogs"), Json::array({span(3.0, 0, 5), span(2.0, 15, 18)})},
      {find("no numbers here"), nullptr},
      {iter("no numbers here"), Json::array()},
      {find("three cats", 0), nullptr},
      {iter("three cats", 0), Json::array()},
      {iter("three cats", -2), Json::array()},
      {find(nullptr), nullptr},
      // Offsets count code points: the accented letters and the emoji are one each.
      {iter("caf\u00e9 \U0001F600 two \u00e9t\u00e9 three"), Json::array({span(2.0, 7, 10), span(3.0, 15, 20)})},
      {iter("seven-teen"), Json::array({span(7.0, 0, 5)})},
  });
}

TEST(NumericNormalization, CanonicalCurrency) {
  std::vector<ProbeCase> cases;
  // "pounds" alone gives no currency, but with "paid" or "cost" in the text it is read as GBP,
  // even in the row about flour.
  auto add = [&](Json text, Json code) { cases.push_back({currency(std::move(text)), std::move(code)}); };
  add("$5", "$");
  add("5 EUR", "EUR");
  add("\u20ac5 and $3", "$");  // table order, not position
  add("ten euros", "EUR");
  add("5 Dollars", "$");
  // A currency code has to be a word of its own; glued to a digit it doesn't count.
  add("usd5", nullptr);
  add("buckets", nullptr);
  add("sterling silver", "GBP");
  add("\u00a5500", "JPY");
  add("20 pounds", nullptr);
  add("I paid 20 pounds", "GBP");
  add("5 pounds of flour cost 3", "GBP");
  add("pounded", nullptr);
  add("", nullptr);
  add(nullptr, nullptr);
  testsupport::expect_probe_table(cases);
}

TEST(NumericNormalization, TablesAndPattern) {
  // Longer words come first because a regex alternation takes the first branch that fits: with
  // "seven" ahead of "seventeen", a pattern without a closing boundary would stop too early.
  EXPECT_EQ(ex::_NUMBER_WORD_ALT(),
            "seventeen|thirteen|fourteen|eighteen|nineteen|thousand|fifteen|sixteen|seventy|hundred|million|eleven|"
            "twelve|twenty|thirty|eighty|ninety|thrice|three|seven|eight|forty|fifty|sixty|twice|dozen|zero|four|five|"
            "nine|once|one|two|six|ten");
  // Equal to the number of words in the alternation above, so a word added to one must appear in
  // the other.
  EXPECT_EQ(ex::NUMBER_WORD_VALUES.size(), 35u);
  EXPECT_EQ(ex::number_word_value("million"), 1000000);
  EXPECT_EQ(ex::number_word_value("and"), std::nullopt);
  // EXPECT_EQ compares doubles exactly, so the factors must be the nearest doubles to 1/1440 here
  // and 1/24 for the hour.
  EXPECT_EQ(ex::days_per_duration_unit("minute"), 0.0006944444444444445);
  EXPECT_EQ(ex::days_per_duration_unit("hour"), 0.041666666666666664);
  EXPECT_EQ(ex::days_per_duration_unit("month"), 30.44);
  EXPECT_EQ(ex::days_per_duration_unit("fortnight"), std::nullopt);

  // Embedded in a caller's own pattern with its own boundaries and flag.
  const common::Regex re("\\b(" + ex::NUMBER_WORD_PATTERN() + ")\\b", common::Regex::Options{.caseless = true});
  struct Case {
    const char* text;
    const char* match;
  } cases[] = {
      {"I ran Twenty-Five miles", "Twenty-Five"},
      {"a hundred and ten people", "a hundred and ten"},
      {"seventeen", "seventeen"},
      {"one\x1ftwo", "one\x1ftwo"},  // the scripting world's white space joins words
      {"one two three four five six seven eight nine", "one two three four five six seven eight"},
  };
  for (const auto& c : cases) {
    const auto m = re.search(c.text);
    ASSERT_TRUE(m) << c.text;
    EXPECT_EQ(m->str(1), c.match) << c.text;
  }
}

}  // namespace
