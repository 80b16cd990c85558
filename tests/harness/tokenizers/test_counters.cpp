// The token counters and the factory that chooses one per model.
#include <gtest/gtest.h>

#include "harness/tokenizers/anthropic_counter.hpp"
#include "harness/tokenizers/estimate_counter.hpp"
#include "harness/tokenizers/tiktoken_counter.hpp"
#include "support/log_capture.hpp"

namespace tk = harness::tokenizers;

namespace {

// The lookup finds no file for any encoding name, which forces the path taken when tables are
// missing.
tk::EncodingRegistry missing_tables() {
  return tk::EncodingRegistry([](std::string_view) { return std::optional<std::filesystem::path>{}; });
}

}  // namespace

// The name is matched from its first character, case-sensitively and untrimmed. Names beginning
// with o1, o3 or o4 get o200k_base; the rest, among them "openai/o3", "O3", " o3" and the empty
// name, get cl100k_base.
TEST(CounterFactory, ModelNameChoosesTheEncoding) {
  const struct {
    const char* model;
    const char* encoding;
  } cases[] = {
      {"o1", "o200k_base"},          {"o3", "o200k_base"},           {"o4-mini", "o200k_base"},
      {"o1-preview", "o200k_base"},  {"gpt-4o", "cl100k_base"},      {"", "cl100k_base"},
      {"openai/o3", "cl100k_base"},  {"O3", "cl100k_base"},          {" o3", "cl100k_base"},
      {"gpt-4", "cl100k_base"},      {"o2", "cl100k_base"},
  };
  for (const auto& c : cases) {
    auto counter = tk::make_counter_for_model(c.model);
    auto* exact = dynamic_cast<tk::TiktokenCounter*>(counter.get());
    // Has to stop the test, because the pointer is used two lines below.
    ASSERT_NE(exact, nullptr) << c.model;
    EXPECT_FALSE(counter->estimated());
    EXPECT_EQ(exact->encoding().name(), c.encoding) << c.model;
  }
}

// The factory never fails for want of tables: it hands out an estimating counter and logs one
// warning for each call, naming the model and the encoding it wanted.
TEST(CounterFactory, MissingTablesGiveAnEstimateAndAWarningPerCall) {
  testsupport::LogCapture log("harness.tokenizers.tiktoken_counter", "%l|%v");
  auto registry = missing_tables();
  auto first = tk::make_counter_for_model("o3-mini", registry);
  auto second = tk::make_counter_for_model("gpt-4o\nforged", registry);
  EXPECT_TRUE(first->estimated());
  EXPECT_NE(dynamic_cast<tk::FallbackCounter*>(second.get()), nullptr);
  first->add("abcdefg");
  // Seven characters divided by 3.5.
  EXPECT_EQ(first->total(), 2);
  const std::string text = log.text();
  EXPECT_NE(text.find("warning|tiktoken unavailable for model='o3-mini' encoding='o200k_base' \u2014 using "
                      "heuristic counter\n"),
            std::string::npos)
      << text;
  // The model name comes from a request: its line break is escaped.
  EXPECT_NE(text.find("model='gpt-4o\\nforged' encoding='cl100k_base'"), std::string::npos) << text;
  // Built directly, the exact counter throws; the fallback is the factory's doing.
  EXPECT_THROW(tk::TiktokenCounter("cl100k_base", registry), tk::TokenizerError);
}

// The quotient is rounded down: 13 / 3.5 is 3.71 and counts as 3, while 14 gives exactly 4. All
// three estimating counters must agree on every row.
TEST(EstimatingCounters, CharactersDividedByThreeAndAHalf) {
  const struct {
    std::size_t chars;
    std::int64_t tokens;
  } table[] = {{0, 0}, {3, 0}, {4, 1}, {6, 1}, {7, 2}, {10, 2}, {11, 3}, {13, 3}, {14, 4}, {35, 10}, {1000000, 285714}};
  for (const auto& row : table) {
    const std::string text(row.chars, 'x');
    // New counters for each row, since add() accumulates.
    tk::EstimateCounter est;
    tk::AnthropicCounter anth;
    tk::FallbackCounter fb;
    for (tk::TokenCounter* c : {static_cast<tk::TokenCounter*>(&est), static_cast<tk::TokenCounter*>(&anth),
                                static_cast<tk::TokenCounter*>(&fb)}) {
      c->add(text);
      EXPECT_EQ(c->total(), row.tokens) << row.chars;
      EXPECT_TRUE(c->estimated());
    }
    EXPECT_EQ(est.count(text), row.tokens);
  }
}

// "abc" and "defg" are 3 + 4 = 7 characters, which makes 2. Rounding each piece down by itself
// would give 0 + 1 = 1 and lose tokens on a stream of short pieces.
TEST(EstimatingCounters, TheSumIsDividedNotEachPiece) {
  std::vector<std::unique_ptr<tk::TokenCounter>> counters;
  counters.push_back(std::make_unique<tk::EstimateCounter>());
  counters.push_back(tk::make_anthropic_counter());
  counters.push_back(std::make_unique<tk::FallbackCounter>());
  for (auto& counter : counters) {
    counter->add("abc");
    counter->add("defg");
    EXPECT_EQ(counter->total(), 2);
    EXPECT_EQ(counter->total(), 2);  // reading changes nothing
    counter->add("");
    EXPECT_EQ(counter->total(), 2);
    counter->reset();
    EXPECT_EQ(counter->total(), 0);
    counter->add("\U0001F600\U0001F600\U0001F600\U0001F600");  // four code points outside the BMP
    // Four code points give 1. Counting their 16 bytes would give 4, and their 8 UTF-16 units 2.
    EXPECT_EQ(counter->total(), 1);
  }
  tk::EstimateCounter est;
  est.add("0123456789");
  EXPECT_EQ(est.count(""), 0);
  EXPECT_EQ(est.count("abcdefg"), 2);
  EXPECT_EQ(est.total(), 2);  // count() leaves the running total alone
}

// The total is the sum of the counts of the separate pieces, so how a text is cut up can change
// it.
TEST(ExactCounter, SumsPiecesEncodedOneByOne) {
  tk::TiktokenCounter counter("cl100k_base");
  const auto& enc = counter.encoding();
  // Includes an empty piece, blanks, non-ASCII text and the spelling of special tokens; each must
  // add exactly what the encoding's own count() says.
  const std::vector<std::string> pieces = {"Hello", " world", "! It's", "", "   ", "\xE4\xBD\xA0\xE5\xA5\xBD",
                                           "<|endoftext|>", "x<|fim_prefix|>y"};
  std::int64_t expected = 0;
  for (const auto& p : pieces) {
    counter.add(p);
    expected += static_cast<std::int64_t>(enc.count(p));
    EXPECT_EQ(counter.total(), expected);
  }
  EXPECT_FALSE(counter.estimated());
  // Pieces are not joined: "Hello" + " world" counts as the two pieces do.
  tk::TiktokenCounter whole("cl100k_base");
  whole.add("ab");
  whole.add("cd");
  // "ab" and "cd" are one token each, whereas "abcd" in one piece, counted below, is a single
  // token.
  EXPECT_EQ(whole.total(), 2);
  whole.reset();
  EXPECT_EQ(whole.total(), 0);
  whole.add("abcd");
  EXPECT_EQ(whole.total(), 1);
  // Compares addresses, not contents: two counters of the same encoding refer to one object.
  EXPECT_EQ(&whole.encoding(), &enc);  // one shared encoding per process
}
