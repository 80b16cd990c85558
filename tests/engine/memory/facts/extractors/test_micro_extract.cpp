/*
 * Checks how numbers written in user text are found, read and placed. The table tests describe
 * calls as JSON, naming the function in "fn", and pair each with the answer it must give; the rest
 * call the reading functions or the probe directly. An anchor is a triple of value, raw surface
 * and sentence, and a mention adds offsets that count code points, not bytes. The random test ties
 * these together by cutting the text at the offsets and expecting the raw surface back. The last
 * test feeds bytes that are not valid UTF-8 through the same functions.
 */
#include <gtest/gtest.h>

#include <random>

#include "common/pytext.hpp"
#include "support/engine_probe_table.hpp"
#include "engine/memory/facts/extractors/information_density.hpp"
#include "engine/memory/facts/extractors/micro_extract.hpp"
#include "engine/memory/base/readings/numeric_normalization.hpp"

namespace {

using Json = nlohmann::ordered_json;
using testsupport::ProbeCase;
namespace ex = engine::memory::extractors;
namespace readings = engine::memory::readings;

Json anchors(Json text) { return Json{{"fn", "enumerate_anchors"}, {"user_text", std::move(text)}}; }
// The raw surface keeps currency, percent sign and a trailing comma as written, while v holds the
// parsed number: "$ 1,200.50" goes with 1200.5.
Json triple(double v, const char* raw, const char* sentence) { return Json::array({v, raw, sentence}); }

TEST(NumberAnchors, EdgeCases) {
  std::vector<ProbeCase> cases = {
      {anchors(nullptr), Json::array()},
      {anchors(""), Json::array()},
      {anchors(" \n\t "), Json::array()},
      {anchors("10:30"), Json::array({triple(10, "10", "10:30"), triple(30, "30", "10:30")})},
      {anchors("#1"), Json::array({triple(1, "1", "#1")})},
      {anchors(".5"), Json::array({triple(5, "5", ".5")})},
      {anchors("$ 1,200.50"), Json::array({triple(1200.5, "$ 1,200.50", "$ 1,200.50")})},
      {anchors("US$5"), Json::array({triple(5, "$5", "US$5")})},
      {anchors("\u20ac30"), Json::array({triple(30, "\u20ac30", "\u20ac30")})},
      {anchors("-5%"), Json::array({triple(-5, "-5%", "-5%")})},
      {anchors("50 %"), Json::array({triple(50, "50 %", "50 %")})},
      {anchors("I have 12, and"), Json::array({triple(12, "12,", "I have 12, and")})},
      {anchors("Dr. Smith paid 5."), Json::array({triple(5, "5", "Smith paid 5.")})},
      {anchors("Really?! 5 more"), Json::array({triple(5, "5", "5 more")})},
      {anchors("a 5\nb 6"), Json::array({triple(5, "5", "a 5"), triple(6, "6", "b 6")})},
      {anchors("twelve (12) invoices"),
       Json::array({triple(12, "twelve", "twelve (12) invoices"), triple(12, "12", "twelve (12) invoices")})},
      // Values round half to even on the exact double.
      {anchors("0.125 2.675 0.135"), Json::array({triple(0.12, "0.125", "0.125 2.675 0.135"),
                                                  triple(2.67, "2.675", "0.125 2.675 0.135"),
                                                  triple(0.14, "0.135", "0.125 2.675 0.135")})},
      // Digits of other scripts read as their ASCII twins.
      {anchors("\u0661\u0662 cats"), Json::array({triple(12, "\u0661\u0662", "\u0661\u0662 cats")})},
  };
  // Digits joined to letters, an underscore or a hyphenated run give no anchor at all, whereas the
  // colon in "10:30" above splits it into two.
  for (const char* none : {"3pm", "10km", "x_5", "1e5", "2024-05-01", "COVID-19", "5-10"})
    cases.push_back({anchors(none), Json::array()});
  testsupport::expect_probe_table(cases);
}

TEST(NumberAnchors, MentionsCarryOffsetsIntoTheText) {
  const auto results = testsupport::run_engine_probe(
      {Json{{"fn", "enumerate_anchor_mentions"}, {"user_text", "It cost $3.50. Then 4 more."}},
       Json{{"fn", "enumerate_anchor_mentions"}, {"user_text", "archive contains 12 invoices"}},
       Json{{"fn", "enumerate_anchor_mentions"}, {"user_text", "\U0001F600 I paid 5 and then 5"}}});
  // The price begins at code point 8, after "It cost ", and ends at 13, before the full stop: ends
  // are exclusive.
  const Json& two = results[0];
  ASSERT_EQ(two.size(), 2u) << two;
  EXPECT_EQ(two[0]["raw"], "$3.50");
  EXPECT_EQ(two[0]["sentence"], "It cost $3.50.");
  EXPECT_EQ(two[0]["anchor_start"], 8);
  EXPECT_EQ(two[0]["anchor_end"], 13);
  EXPECT_EQ(two[1]["raw"], "4");
  EXPECT_EQ(two[1]["sentence"], "Then 4 more.");
  EXPECT_EQ(two[1]["sentence_start"], 15);  // its T, not the space before it
  EXPECT_EQ(two[1]["anchor_start"], 20);
  // A local offset is the text offset less the sentence start: 20 - 15 = 5.
  EXPECT_EQ(two[1]["local_start"], 5);
  EXPECT_EQ(results[1][0]["highlighted_sentence"], "archive contains <<TARGET>>12<</TARGET>> invoices");
  // The same number twice: two records told apart by their offsets only.
  const Json& same = results[2];
  ASSERT_EQ(same.size(), 2u) << same;
  EXPECT_EQ(same[0]["anchor_start"], 9);  // the emoji is one code point
  // Byte offsets would be 12 and 23 here, since the emoji takes four bytes in UTF-8.
  EXPECT_EQ(same[1]["anchor_start"], 20);
  const auto mentions = readings::enumerate_anchor_mentions("\U0001F600 I paid 5 and then 5");
  ASSERT_EQ(mentions.size(), 2u);
  EXPECT_EQ(mentions[0], mentions[0]);
  EXPECT_NE(mentions[0], mentions[1]);
  EXPECT_EQ(readings::enumerate_anchors("\U0001F600 I paid 5 and then 5").size(), mentions.size());
}

// The first numeral wins, as 5 does in "about 5 or 6"; number words count where there is no
// numeral, and null or a text without a number gives null.
TEST(NumberAnchors, NumReadsNumeralsThenNumberPhrases) {
  testsupport::expect_probe_table({
      {Json{{"fn", "_num"}, {"s", "$1,200.50"}}, 1200.5},
      {Json{{"fn", "_num"}, {"s", "-3%"}}, -3.0},
      {Json{{"fn", "_num"}, {"s", "about 5 or 6"}}, 5.0},
      {Json{{"fn", "_num"}, {"s", "twenty-five"}}, 25.0},
      {Json{{"fn", "_num"}, {"s", "none"}}, nullptr},
      {Json{{"fn", "_num"}, {"s", nullptr}}, nullptr},
      {Json{{"fn", "_num"}, {"s", "\u0967\u0968.\u0969"}}, 12.3},
  });
}

// Random text from an alphabet of awkward characters: for every anchor the
// text between its offsets and the sentence between its local offsets are
// both its raw surface, and every number-word span parses back to its value.
TEST(NumberAnchors, RandomUnicodeKeepsOffsetsExact) {
  // Pieces such as "twenty-", "one " and "teen" can join into number words across picks. Others
  // are wide in UTF-8, change length when lowered (U+0130) or act as odd white space, which is
  // where byte and code point counts drift apart.
  const std::vector<std::string> alphabet = {
      "0", "1", "5", "9", ",", ".", "-", "%", "$", "\u20ac", "\u00a3", "\u00a5", " ", " ", "\n", "\t", "!", "?", "a",
      "x", "_", "\u0130", "\u00a0", "\x1c", "\x1f", "\u0661", "\u0669", "\U0001F600", "\U00010348", "\u017f",
      "one ", "twenty-", "hundred ", "and ", "a ", "dozen", "twice ", "seven", "teen", "\u2028"};
  std::mt19937 rng(62);
  // The distribution includes both ends, hence size() - 1; a bound of size() would index past the
  // alphabet.
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> length(0, 40);
  std::size_t seen = 0;
  for (int round = 0; round < 1500; ++round) {
    std::string text;
    for (int i = length(rng); i > 0; --i) text += alphabet[pick(rng)];
    for (const auto& m : readings::enumerate_anchor_mentions(text)) {
      ++seen;
      ASSERT_EQ(common::cp_slice(text, m.anchor_start, m.anchor_end - m.anchor_start), m.raw) << text;
      ASSERT_EQ(common::cp_slice(m.sentence, m.local_start(), m.local_end() - m.local_start()), m.raw) << text;
      ASSERT_EQ(common::cp_slice(text, m.sentence_start, common::cp_len(m.sentence)), m.sentence) << text;
    }
    for (const auto& s : readings::iter_number_words(text)) {
      const auto value = readings::parse_number_words(common::cp_slice(text, s.start, s.end - s.start));
      ASSERT_TRUE(value.has_value()) << text;
      ASSERT_EQ(*value, s.value) << text;
    }
  }
  // Guards against a run that passes because almost nothing was found: without mentions the inner
  // loop asserts nothing.
  EXPECT_GT(seen, 1000u);
}

// Text handed in from C++ may hold bytes that are not UTF-8: they are read
// as absent, never as a failure.
TEST(NumberAnchors, BytesThatAreNotUtf8AreSkipped) {
  // 0xff never occurs in UTF-8, 0xc3 lacks its second byte and 0xe2 0x82 lacks its third.
  const std::string broken = "I paid \xff$5 and \xc3 twenty \xe2\x82 dollars.";
  const auto mentions = readings::enumerate_anchor_mentions(broken);
  ASSERT_EQ(mentions.size(), 2u);
  EXPECT_EQ(mentions[0].raw, "$5");
  EXPECT_EQ(mentions[1].raw, "twenty");
  EXPECT_EQ(readings::canonical_currency(broken), "$");
  EXPECT_EQ(ex::information_density(broken).score, 3);
  // Two literals, because "\xff7" would be read as one hex escape that takes in the 7.
  EXPECT_EQ(readings::_num("\xff" "7"), 7.0);
}

}  // namespace
