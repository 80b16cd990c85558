// The pattern extractor: which sentences give which rows (the rule table's
// surface forms and its known quirks), the row's keys and bindings, the
// entity cleaning, the inventory, and the linear sentence scan against the
// sentence pattern itself.
#include <gtest/gtest.h>

#include <random>

#include "common/regex.hpp"
#include "engine/memory/facts/extractors/flash_extract.hpp"

namespace {

namespace ex = engine::memory::extractors;

// One expected row. Cases fill it by position and leave off trailing fields, which then take their
// defaults, so the order of the fields matters.
struct Expected {
  std::string rule, entity, value;
  std::string quote;  // empty: the whole text
  std::string status = "realized";
  std::string predicate;  // empty: not checked
};

TEST(FlashExtract, SentencesTable) {
  struct Case {
    const char* text;
    std::vector<Expected> rows;
  };
  // Sentences end at a closing mark, so "$49.99" is cut after "$49." and "Mr." is split from
  // "Smith and I". The last sentence may lack a mark, even before one final line feed, but in
  // "$50\nok" text follows the break and no row results. A repeated sentence yields one row,
  // letter case ignored. Questions and "will" or "would" forms give none, while negated and
  // hypothetical purchases are kept under that status.
  const std::vector<Case> cases = {
      {"I bought a used bike for $250.", {{"purchase_for_amount", "used bike", "$250", "", "realized", "bought"}}},
      {"I did not buy the car for $5000.", {{"purchase_for_amount", "car", "$5000", "", "negated", "did not buy"}}},
      {"If I bought a lamp for $40, I would be happy.",
       {{"purchase_for_amount", "lamp", "$40", "", "hypothetical", "bought"}}},
      {"I will buy a lamp for $40.", {}},
      {"I would buy a boat for $90,000.", {}},
      {"I swim three times a week.", {{"recurring_frequency", "swim", "three times a week", "", "realized", "repeat"}}},
      {"It took me 3 hours to assemble the desk.", {{"duration_to_action", "assemble the desk", "3 hours", "", "realized", "took"}}},
      {"The flight lasted nine hours.", {{"entity_duration", "flight", "nine hours", "", "realized", "lasted"}}},
      {"What did I buy for $5?", {}},
      {"I bought a couch for $300. I bought a couch for $300.",
       {{"purchase_for_amount", "couch", "$300", "I bought a couch for $300."}}},
      {"I bought a couch for $300. i bought a COUCH for $300.",
       {{"purchase_for_amount", "couch", "$300", "I bought a couch for $300."}}},
      {"Our rent was \u20ac1,200 per month.",
       {{"entity_cost_amount", "rent", "\u20ac1,200", "", "realized", "was"},
        {"attribute_scalar", "rent", "\u20ac1,200", "", "realized", "was"}}},
      {"I have a dog.", {{"possess_count", "dog", "a", "", "realized", "have"}}},
      {"My dog is a beagle.", {{"attribute_scalar", "dog", "a", "", "realized", "is"}}},
      {"I bought a car for 5000.", {}},
      {"I bought 3 apples for $2.", {}},
      {"I paid $20 for lunch and $30 for dinner.",
       {{"payment_for_entity", "lunch and $30 for dinner", "$20", "", "realized", "paid"}}},
      {"I bought a lamp for $40 and a rug for $90.", {{"purchase_for_amount", "lamp", "$40"}}},
      {"My score hit 95%.", {{"attribute_scalar", "score", "95", "", "realized", "hit"}}},
      {"I bought shoes for $49.99 yesterday.", {{"purchase_for_amount", "shoes", "$49", "I bought shoes for $49."}}},
      {"Mr. Smith and I bought a boat for $500.",
       {{"purchase_for_amount", "boat", "$500", "Smith and I bought a boat for $500."}}},
      {"I bought a TV for $300!!! It was great.", {{"purchase_for_amount", "TV", "$300", "I bought a TV for $300!!!"}}},
      {"I bought shoes for $50\nok", {}},
      {"I bought shoes for $50", {{"purchase_for_amount", "shoes", "$50"}}},
      {"I bought shoes for $50\n", {{"purchase_for_amount", "shoes", "$50", "I bought shoes for $50"}}},
      {"i BOUGHT a lamp FOR $40.", {{"purchase_for_amount", "lamp", "$40", "", "realized", "BOUGHT"}}},
      {"We spent 40 dollars on pizza.", {{"payment_for_entity", "pizza", "40 dollars", "", "realized", "spent"}}},
      {"", {}},
      {"no rule here at all.", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto rows = ex::extract_flash_rows(std::string(c.text));
    // Has to stop the test on a mismatch, since the loop below indexes c.rows by positions in
    // rows.
    ASSERT_EQ(rows.size(), c.rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto& want = c.rows[i];
      EXPECT_EQ(rows[i].flash_rule, want.rule);
      EXPECT_EQ(rows[i].entity, want.entity);
      EXPECT_EQ(rows[i].value, want.value);
      EXPECT_EQ(rows[i].quote, want.quote.empty() ? std::string(c.text) : want.quote);
      EXPECT_EQ(rows[i].status, want.status);
      if (!want.predicate.empty()) {
        EXPECT_EQ(rows[i].predicate, want.predicate);
      }
    }
  }
}

TEST(FlashExtract, RowKeysAndBindings) {
  const auto rows = ex::extract_flash_rows(std::string("I bought a used bike for $250."));
  ASSERT_EQ(rows.size(), 1u);
  const auto row = ex::flash_row_json(rows[0]);
  // Spans are half-open offsets into the quote. The entity span [9, 20] covers "a used bike" with
  // its article, while the entity field holds the cleaned "used bike"; the value "$250" runs from
  // 25 to 29.
  const nlohmann::ordered_json want = nlohmann::ordered_json::parse(
      R"({"event_type": "purchase", "status": "realized", "aspect": "episodic", "entity": "used bike",
          "predicate": "bought", "value": "$250", "date": null, "date_phrase": null,
          "quote": "I bought a used bike for $250.", "_flash_rule": "purchase_for_amount",
          "_binding": {"entity": [9, 20], "value": [25, 29], "trigger": [2, 8]}})");
  // ordered_json keeps insertion order, so comparing the dumps also fixes the order of the keys.
  EXPECT_EQ(row.dump(), want.dump());

  // No trigger group: the rule's own predicate and no trigger binding.
  const auto freq = ex::flash_row_json(ex::extract_flash_rows(std::string("We run 3 times a week."))[0]);
  EXPECT_EQ(freq["aspect"], "habitual");
  EXPECT_EQ(freq["event_type"], "activity");
  EXPECT_TRUE(freq["_binding"]["trigger"].is_null());
  // The value starts after the 7 characters of "We run ", and "3 times a week" is 14 long, which
  // ends it at 21.
  EXPECT_EQ(freq["_binding"]["value"].dump(), "[7,21]");

  // Offsets count code points of the quote, not bytes.
  const auto euro = ex::extract_flash_rows(std::string("Caf\u00e9 note. I bought a caf\u00e9 table for \u20ac80."));
  ASSERT_EQ(euro.size(), 1u);
  EXPECT_EQ(euro[0].quote, "I bought a caf\u00e9 table for \u20ac80.");
  // Counted from the start of the quote, not of the text. In bytes, the two-byte é would push this
  // end to 22, and the value would run from 27 to 32.
  EXPECT_EQ(euro[0].entity_span, (ex::FlashSpan{9, 21}));
  EXPECT_EQ(euro[0].value_span, (ex::FlashSpan{26, 29}));
}

TEST(FlashExtract, EntityCleaning) {
  // One leading article goes, in any letter case, and only if a word follows it: "the THE  car"
  // keeps its second one and "the" alone stays. Runs of white space become one blank, the trailing
  // ".-" is dropped, and 130 letters are cut to 120.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"the THE  car", "THE car"},
      {"  a\tred\n\nbike.-", "red bike"},
      {"An apple", "apple"},
      {"other thing", "other thing"},
      {"the", "the"},
      {std::string(130, 'x'), std::string(120, 'x')},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(ex::_clean_entity(raw), want) << raw;
}

TEST(FlashExtract, InventoryInTableOrder) {
  const auto inv = ex::rule_inventory();
  // Each list holds the event type and the aspect, then the names of the bound parts. A vector of
  // pairs, unlike a map, lets the comparison check the order of the rules too.
  const std::vector<std::pair<std::string, std::vector<std::string>>> want = {
      {"purchase_for_amount", {"purchase", "episodic", "entity", "value"}},
      {"payment_for_entity", {"payment", "episodic", "entity", "value"}},
      {"entity_cost_amount", {"payment", "episodic", "entity", "value"}},
      {"duration_to_action", {"activity", "episodic", "entity", "value"}},
      {"entity_duration", {"activity", "episodic", "entity", "value"}},
      {"possess_count", {"possession", "static", "entity", "value"}},
      {"attribute_scalar", {"measurement", "static", "entity", "value"}},
      {"recurring_frequency", {"activity", "habitual", "entity", "value"}},
  };
  EXPECT_EQ(inv, want);
}

// The scan stands in for the sentence pattern: over random texts of
// letters, closing marks, line feeds and spaces both give the same spans.
TEST(FlashExtract, SentenceScanEqualsThePattern) {
  const common::Regex pattern(R"([^.!?\n]+(?:[.!?]+|$))");
  // The fixed seed gives the same 3000 texts on each run. Taking remainders avoids the standard
  // distributions, whose results may differ between library implementations.
  std::mt19937 rng(7);
  // The line feed is listed twice, making it two of the eight picks, so breaks inside a text and
  // at its very end, where $ also matches, come up often.
  const std::string alphabet = "ab .!?\n\n";
  for (int n = 0; n < 3000; ++n) {
    std::string text;
    const int len = static_cast<int>(rng() % 24);
    for (int i = 0; i < len; ++i) text.push_back(alphabet[rng() % alphabet.size()]);
    std::vector<std::pair<std::size_t, std::size_t>> want;
    for (const auto& m : pattern.find_all(text)) want.emplace_back(m.start(), m.end());
    ASSERT_EQ(ex::_sentences(text), want) << text;
  }
}

TEST(FlashExtract, LongUnterminatedLinesStayLinear) {
  // On a long line with no closing mark the pattern would read to the line feed, fail, and retry
  // one letter further on: about 20 billion steps for 200000 letters. The scan must pass the line
  // once and still find the sentence after it.
  std::string text(200000, 'a');
  text += "\nI bought a lamp for $40.";
  const auto rows = ex::extract_flash_rows(text);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].entity, "lamp");
}

TEST(FlashExtract, InvalidUtf8IsNoError) {
  // The byte 0xff never occurs in valid UTF-8; it must neither throw nor hide the row. An absent
  // text counts as one without rows.
  EXPECT_EQ(ex::extract_flash_rows(std::string("I bought a lamp for $40\xff.")).size(), 1u);
  EXPECT_TRUE(ex::extract_flash_rows(std::nullopt).empty());
}

}  // namespace
