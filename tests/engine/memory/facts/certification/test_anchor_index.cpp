// The read-side anchor index: build rules for turn maps, dispositions (role,
// dates and clock times, the determiner "one"), unit shapes, raw context,
// canonical order and hash, coverage and the binding-field guard.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "support/engine_probe_table.hpp"
#include "engine/memory/facts/certification/anchor_index.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace cert = engine::memory::certification;

// Reduces each anchor to its surface and disposition, in the index's own order, so the expected
// lists also check that anchors follow the text.
std::vector<std::string> dispositions_of(const std::vector<cert::IndexedAnchor>& index) {
  std::vector<std::string> out;
  for (const auto& a : index) out.push_back(a.raw + "=" + a.disposition);
  return out;
}

// An index without rows is valid: its hash is a fixed value, and its coverage is defined as 1.0,
// where a plain ratio would divide zero by zero.
TEST(AnchorIndex, EmptyIndex) {
  const auto index = cert::build_anchor_index(Json::array());
  EXPECT_TRUE(index.empty());
  EXPECT_TRUE(cert::index_to_canonical_rows(index).empty());
  EXPECT_EQ(cert::index_hash(index), "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");
  EXPECT_EQ(cert::disposition_coverage(index), 1.0);
  EXPECT_NO_THROW(cert::assert_no_binding_fields(index));
}

// Each turn map lacks or misuses a different key. Four of the five have text with a number, so
// four anchors come out and the last turn leaves no trace.
TEST(AnchorIndex, TurnMapsTakeTheirDefaults) {
  const Json turns = Json::array({
      Json{{"content", "I paid 5"}},                                                   // no id, no role
      Json{{"turn_id", 17}, {"text", "it was 6"}},                                      // integer id; "text"
      Json{{"turn_id", 0}, {"id", "t9"}, {"content", "then 7"}},                       // 0 is absent
      Json{{"turn_id", "x"}, {"session_date", nullptr}, {"content", "later 8"}},        // a null date stays
      Json{{"turn_id", "y"}, {"role", "User"}},                                         // no text: no rows
  });
  const auto index = cert::build_anchor_index(turns, "s1", "2024-03-01");
  ASSERT_EQ(index.size(), 4u);
  // With neither turn_id nor id the anchor gets an empty turn id, not an error.
  EXPECT_EQ(index[0].turn_id, "");
  EXPECT_EQ(index[0].role, "user");
  EXPECT_EQ(index[0].session_date, "2024-03-01");
  EXPECT_EQ(index[1].turn_id, "17");
  EXPECT_EQ(index[2].turn_id, "t9");
  // A session_date key that is present but null means no date is known, so the default date passed
  // to the build must not replace it.
  EXPECT_EQ(index[3].session_date, std::nullopt);
  for (const auto& a : index) {
    EXPECT_EQ(a.session_id, "s1");
    EXPECT_EQ(a.disposition, "indexed");
  }
  // Fixes the names, order and number format of the written fields. The span is half-open, so "6"
  // at offset 7 gives [7,8], and the value is written as 6.0 although the text has an integer.
  EXPECT_EQ(index[1].to_dict().dump(),
            R"({"value":6.0,"unit_shape":null,"source_span":[7,8],"turn_id":"17","role":"user","session_date":"2024-03-01","raw_context":"it was 6","disposition":"indexed","raw":"6","session_id":"s1"})");
}

// The role is tested by itself first, then dates, then "one", which is a number or a pronoun
// depending on its neighbours. Each text is a single turn, so nothing from another turn can affect
// the outcome.
TEST(AnchorIndex, DispositionsByRoleDateAndDeterminer) {
  auto build = [](const char* role, const char* text) {
    return dispositions_of(cert::build_anchor_index(Json::array({Json{{"role", role}, {"content", text}}})));
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(build("assistant", "That is 12 dollars"), (V{"12=excluded-by-policy"}));
  EXPECT_EQ(build("system", "limit 3"), (V{"3=excluded-by-policy"}));
  EXPECT_EQ(build("HUMAN", "I have 3"), (V{"3=indexed"}));
  EXPECT_EQ(build("customer", "I have 3"), (V{"3=indexed"}));
  EXPECT_EQ(build("user", "we met at 10:30"), (V{"10=excluded-by-policy", "30=excluded-by-policy"}));
  EXPECT_EQ(build("user", "on 2024-03-15 I paid 4"), (V{"4=indexed"}));  // the date itself yields no anchor
  // The month has to come before the day: "March 5" is read as a date and excluded, while the 5 of
  // "5 March" stays an ordinary number.
  EXPECT_EQ(build("user", "on March 5 and 5 March"), (V{"5=excluded-by-policy", "5=indexed"}));
  EXPECT_EQ(build("user", "one of our vendors"), (V{"one=excluded-by-policy"}));
  EXPECT_EQ(build("user", "no one came"), (V{"one=excluded-by-policy"}));
  EXPECT_EQ(build("user", "every one of five"), (V{"one=excluded-by-policy", "five=indexed"}));
  EXPECT_EQ(build("user", "I like that one"), (V{"one=excluded-by-policy"}));
  EXPECT_EQ(build("user", "the one who left"), (V{"one=excluded-by-policy"}));
  EXPECT_EQ(build("user", "it cost one dollar"), (V{"one=indexed"}));
  // Here "one" is a count because a number follows "of". With "every" before it, as in the earlier
  // case, it is excluded even though "five" follows.
  EXPECT_EQ(build("user", "one of five"), (V{"one=indexed", "five=indexed"}));

  // Builds a call for the probe. The parameters are Json so that a null role can be passed, which
  // a string could not express.
  auto magnitude = [](Json text, Json raw, int start, int end, Json role = "user") {
    return Json{{"fn", "is_indexed_magnitude"}, {"text", std::move(text)}, {"raw", std::move(raw)}, {"start", start},
                {"end", end}, {"role", std::move(role)}};
  };
  testsupport::expect_probe_table({
      {magnitude("give me ones that work", "ones", 8, 12), false},
      {magnitude("no one came", "one", 3, 6), false},
      {magnitude("one dollar", "one", 0, 3), true},
      {magnitude("three of five valves", "three", 0, 5), true},
      {magnitude("I paid 5", "5", 7, 8, nullptr), true},  // no role counts as the user's
      {magnitude("I paid 5", "5", 7, 8, "Assistant"), false},
      {magnitude("I paid 5", "   ", 7, 8), false},
      {magnitude("I paid 5", "5", 8, 8), false},
      {magnitude("I paid 5", "5", -1, 8), false},
      {magnitude("I paid 5", "5", 7, 9), false},
      {magnitude("at 2024-03-15", "03", 8, 10), false},  // wholly inside a date
      {magnitude("x12:30", "12", 1, 3), true},           // no date match: \b wants a boundary
  });
  // A mention without a surface is unresolved; one of blanks is excluded.
  EXPECT_EQ(cert::_disposition("user", "I paid 5", cert::_synthetic_mention(5, "", 7, 8)), "unresolved");
  EXPECT_EQ(cert::_disposition("user", "I paid 5", cert::_synthetic_mention(5, " ", 7, 8)), "excluded-by-policy");
}

// The unit is read from the symbol before the number or the word after it, with punctuation around
// it ignored. Different spellings give one shape: "$5" and "5 dollars" both yield "$".
TEST(AnchorIndex, UnitShapeAndRawContext) {
  auto shape = [](const std::string& text) {
    const auto index = cert::build_anchor_index(Json::array({Json{{"content", text}}}));
    return index.empty() ? std::string("<none>") : index.front().unit_shape.value_or("null");
  };
  EXPECT_EQ(shape("$5 total"), "$");
  EXPECT_EQ(shape("\u20ac20 total"), "EUR");
  EXPECT_EQ(shape("12% off"), "percent");
  EXPECT_EQ(shape("12 percent off"), "percent");
  EXPECT_EQ(shape("it is 5 kg."), "kg");
  EXPECT_EQ(shape("it is (5 kg)"), "kg");
  EXPECT_EQ(shape("5 dollars"), "$");
  EXPECT_EQ(shape("5 g"), "g");
  // The word after the number is compared with the known units without looking at the sentence, so
  // the preposition "in" is taken as a unit.
  EXPECT_EQ(shape("5 in the box"), "in");
  EXPECT_EQ(shape("5 people"), "null");
  EXPECT_EQ(shape("5 x"), "null");

  const std::string long_text(300, 'a');
  // The window reaches 60 characters to each side and is cut at the ends of the text. The anchor
  // 10 to 12 gives 0 to 72, and the anchor 290 to 295 gives 230 to the end.
  EXPECT_EQ(cert::_raw_context(long_text, 10, 12), long_text.substr(0, 72));
  EXPECT_EQ(cert::_raw_context(long_text, 290, 295), long_text.substr(230));
  // With a window of 2 the span 4 to 5 widens to 2 to 7, which is five code points. Counted in
  // bytes, the cut could fall inside a two-byte letter.
  EXPECT_EQ(cert::_raw_context("\u00e9\u00e9\u00e9 5 \u00e9\u00e9", 4, 5, 2), "\u00e9 5 \u00e9");  // code points
}

// The hash must depend on the content alone, so rows are put in a canonical order before hashing.
// Two turns share the id 10, which means that the id by itself can't settle the order.
TEST(AnchorIndex, CanonicalOrderAndHashIgnoreInputOrder) {
  Json turns = Json::array({
      Json{{"turn_id", 9}, {"content", "I paid $40 for 3 tickets"}},
      Json{{"turn_id", 10}, {"content", "then 2 more, about 7 kg"}},
      Json{{"turn_id", 10}, {"role", "assistant"}, {"content", "total 5"}},  // same turn id, other span
      Json{{"turn_id", 11}, {"content", "no one paid NaN or 1e5"}},
  });
  const auto index = cert::build_anchor_index(turns, "s");
  const auto rows = cert::index_to_canonical_rows(index);
  ASSERT_FALSE(rows.empty());
  // As text "10" sorts before "9", so the first canonical row comes from the second turn of the
  // input.
  EXPECT_EQ(rows.front()["turn_id"], "10");  // turn ids compare as text
  const std::string hash = cert::index_hash(index);
  EXPECT_EQ(hash, cert::index_hash(cert::build_anchor_index(turns, "s")));
  // Shuffles a copy, because the original is still needed for the coverage and the NaN check. The
  // fixed seed makes a failure repeatable on the same library.
  auto shuffled = index;
  std::mt19937 rng(7);
  for (int i = 0; i < 5; ++i) {
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    EXPECT_EQ(cert::index_hash(shuffled), hash);
  }
  EXPECT_EQ(cert::disposition_coverage(index), 1.0);

  // A non-finite value is written as NaN, not refused.
  auto odd = index;
  // JSON has no NaN, so a strict writer could throw here or write null. The hash must still be
  // produced, and must differ from that of the finite value.
  odd.front().value = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(cert::index_hash(odd), hash);
}

// Both functions also accept plain JSON rows, where a field can be absent or foreign, which the
// typed anchors can't show.
TEST(AnchorIndex, CoverageAndBindingGuardOverRowForms) {
  const std::vector<Json> rows = {Json{{"disposition", "indexed"}}, Json{{"disposition", "bound"}},
                                  Json{{"disposition", "unresolved"}}, Json{{"raw", "5"}}};
  // Two of the four rows count, giving 2 / 4. The row without a disposition stays in the divisor.
  EXPECT_DOUBLE_EQ(cert::disposition_coverage(rows), 0.5);
  try {
    cert::assert_no_binding_fields(std::vector<Json>{Json{{"raw", "5"}},
                                                     Json{{"entity", "x"}, {"raw", "6"}, {"bearer", "y"}},
                                                     Json{{"binding", 1}}});
    // Without this a guard that never threw would let the test pass.
    FAIL() << "no error";
  } catch (const cert::AssertionError& e) {
    // The names are sorted, since "entity" was written before "bearer" in the row. The message
    // names the fields of the second row and not the "binding" of the third.
    EXPECT_STREQ(e.what(), "binding fields leaked into index: ['bearer', 'entity']");
  }
}

}  // namespace
