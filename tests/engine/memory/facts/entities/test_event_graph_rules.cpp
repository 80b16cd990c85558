/*
 * Pins the rules that turn text into tokens, measure the gap between dates, and decide whether two
 * mentions may be compared and how the pair is labelled. Each table is run twice, by direct call
 * and as one batch through the engine probe, and both must give the listed result. The two pair
 * rules must also give the same answer with their arguments swapped, in the tables and over a long
 * run of random keys. The helper `key` builds those keys from just the fields a case needs.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/timefmt.hpp"
#include "engine_probe/event_graph_json.hpp"
#include "support/engine_probe.hpp"
#include "engine/memory/facts/entities/event_graph.hpp"

namespace {

namespace eg = engine::memory::entities;
using eg::BlockKey;
using Set = std::set<std::string>;
using Json = nlohmann::ordered_json;

// A table's cases once more through the engine probe, in one run: what
// another process gets from the same rule.
void expect_through_probe(const std::vector<Json>& calls, const std::vector<Json>& expected) {
  const auto got = testsupport::run_engine_probe(calls);
  // The loop below indexes both vectors by the number of replies, so unequal lengths must end the
  // helper first.
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]) << calls[i];
}

// Absent text travels as JSON null and stays distinct from an empty string, as it is in the direct
// call.
Json opt_json(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

TEST(EventGraphText, NormAndTokens) {
  EXPECT_EQ(eg::_norm(std::nullopt), "");
  EXPECT_EQ(eg::_norm(" \t\n "), "");
  // Tabs, line breaks and the no-break space all count as blanks: each run becomes one space, and
  // the ends are trimmed.
  EXPECT_EQ(eg::_norm("  Bought\tTHE\nModel\u00a0Kit "), "bought the model kit");
  // Hyphen, point, apostrophe and underscore vanish and join what stands around them, while a
  // slash or a space separates. Stop words are looked up after the joining, so "the_best" becomes
  // "thebest" and its "the" is kept.
  const struct {
    std::optional<std::string> in;
    Set out;
  } cases[] = {
      {std::nullopt, {}},
      {"", {}},
      {"it's a b c", {}},                        // "its" is a stop word; one-letter words drop
      {"$5", {}},                                // the sign separates; one digit is too short
      {"$40", {"40"}},
      {"paid $40.50", {"paid", "4050"}},         // a point joins, it does not separate
      {"red/blue e-mail", {"red", "blue", "email"}},
      {"Kit kit KIT", {"kit"}},
      {"x² Café ñu", {"x²", "café", "ñu"}},      // Unicode letters and digits, lengths in code points
      {"the_best", {"thebest"}},
  };
  std::vector<Json> calls, expected;
  for (const auto& c : cases) {
    EXPECT_EQ(eg::_tokens(c.in), c.out) << c.in.value_or("<none>");
    calls.push_back({{"fn", "event_graph._tokens"}, {"text", opt_json(c.in)}});
    // A std::set iterates in sorted order, so the probe must list its tokens sorted too.
    expected.push_back(Json(std::vector<std::string>(c.out.begin(), c.out.end())));
  }
  expect_through_probe(calls, expected);
  // A word added to or taken from the stop list changes the tokens and with them which mentions
  // share one, so the size is pinned here.
  EXPECT_EQ(eg::_STOP().size(), 38u);
}

TEST(EventGraphText, NowIsWholeSecondsUtc) {
  // The fraction .75 would round up to the next second; the expected time shows that it is cut
  // off.
  common::FixedClock clock(common::from_unix_seconds(1709251200.75));
  EXPECT_EQ(eg::_now_iso(clock), "2024-03-01T00:00:00Z");
}

TEST(EventGraphRules, DaysApart) {
  // 1000000 is the answer when either side does not give a real calendar date: absent, too short,
  // month 13, 29 February in 2023, or year 0. It is larger than the day limits of the label rules,
  // so unreadable dates count there as far apart. 28 February to 1 March 2024 is 2 days because of
  // the leap day.
  const struct {
    std::optional<std::string> a, b;
    std::int64_t gap;
  } cases[] = {
      {"2024-03-01", "2024-03-02", 1},
      {"2024-03-01", "2024-03-08", 7},
      {"2024-03-01T10:00:00Z", "2024-03-01", 0},
      {"2024-02-28", "2024-03-01", 2},
      {"2023-12-31", "2024-01-01", 1},
      {" 2024-03-01", "2024-03-01", 1000000},  // positions shift: month reads "-0"
      {std::nullopt, "2024-03-01", 1000000},
      {"2024-03", "2024-03-01", 1000000},
      {"2024-13-01", "2024-03-01", 1000000},
      {"2023-02-29", "2023-03-01", 1000000},
      {"0000-01-01", "2024-03-01", 1000000},
      {"2024/03/01", "2024-03-01", 0},        // separators are not read
      {"yesterday", "2024-03-01", 1000000},
  };
  std::vector<Json> calls, expected;
  for (const auto& c : cases) {
    EXPECT_EQ(eg::_days_apart(c.a, c.b), c.gap) << c.a.value_or("-") << " " << c.b.value_or("-");
    // The gap has no sign, so swapping the dates must not change it.
    EXPECT_EQ(eg::_days_apart(c.b, c.a), c.gap);
    calls.push_back({{"fn", "event_graph._days_apart"}, {"a", opt_json(c.a)}, {"b", opt_json(c.b)}});
    expected.push_back(c.gap);
  }
  expect_through_probe(calls, expected);
}

BlockKey key(Set tokens, std::optional<std::string> type, std::optional<double> value, std::optional<std::string> unit,
             std::optional<std::string> day, std::optional<std::string> entity = std::nullopt,
             std::optional<std::string> quote = std::nullopt) {
  // Fields that the helper does not take, such as predicate and session, keep their BlockKey
  // defaults, so they are the same on both sides of a pair.
  BlockKey k;
  k.tokens = std::move(tokens);
  k.event_type = std::move(type);
  k.value_num = value;
  k.unit = std::move(unit);
  k.t_valid = std::move(day);
  k.entity = std::move(entity);
  k.quote = std::move(quote);
  return k;
}

TEST(EventGraphRules, BlockCompatibleTestsInOrder) {
  // The first cases show that a refusal comes before a match: the shared token "kit" does not help
  // when types or units differ. Two exceptions are pinned. Quotes that are equal after normalising
  // lift the type check, and the unit "count" against "EUR" is not a mismatch.
  const struct {
    // Equal values match when both have the same unit: 40 and 40 in "$" give value_match, but
    // without units they give no_block. Days are compared as their first ten characters and not as
    // parsed dates, so "last week at noon" and "last week at dusk" agree on "last week ".
    BlockKey a, b;
    bool ok;
    // Shared tokens are listed sorted and cut to four: a to e are shared in one case, and the
    // reason names a,b,c,d.
    std::string reason;
  } cases[] = {
      {key({"kit"}, "purchase", {}, {}, {}), key({"kit"}, "payment", {}, {}, {}), false, "type_mismatch"},
      {key({"kit"}, "purchase", {}, {}, {}, {}, "I Bought it"), key({"kit"}, "payment", {}, {}, {}, {}, "i bought  it"),
       true, "shared_token:kit"},
      {key({"kit"}, {}, 5, "$", {}), key({"kit"}, {}, 5, "EUR", {}), false, "unit_mismatch"},
      {key({"kit"}, {}, 5, "count", {}), key({"kit"}, {}, 5, "EUR", {}), true, "shared_token:kit"},
      {key({"e", "d", "c", "b", "a"}, {}, {}, {}, {}), key({"a", "b", "c", "d", "e", "f"}, {}, {}, {}, {}), true,
       "shared_token:a,b,c,d"},
      {key({}, {}, 40, "$", {}), key({}, {}, 40.0, "$", {}), true, "value_match"},
      {key({}, {}, 40, {}, {}), key({}, {}, 40, {}, {}), false, "no_block"},
      {key({}, {}, {}, {}, "2024-03-01T09:00"), key({}, {}, {}, {}, "2024-03-01"), true, "same_day"},
      {key({}, {}, {}, {}, "last week at noon"), key({}, {}, {}, {}, "last week at dusk"), true, "same_day"},
      {key({}, {}, {}, {}, {}, "Model  Kit"), key({}, {}, {}, {}, {}, "model kit"), true, "entity_exact"},
      {key({"a"}, {}, {}, {}, {}), key({"b"}, {}, {}, {}, {}), false, "no_block"},
  };
  std::vector<Json> calls, expected;
  for (const auto& c : cases) {
    EXPECT_EQ(eg::block_compatible(c.a, c.b), std::make_pair(c.ok, c.reason)) << c.reason;
    EXPECT_EQ(eg::block_compatible(c.b, c.a), std::make_pair(c.ok, c.reason)) << c.reason;
    // Both orders go to the probe as well, so each case adds two calls and two equal expected
    // replies.
    for (const auto* pair : {&c.a, &c.b}) {
      const auto& other = pair == &c.a ? c.b : c.a;
      calls.push_back({{"fn", "block_compatible"}, {"a", engine_probe::block_key_json(*pair)},
                       {"b", engine_probe::block_key_json(other)}});
      expected.push_back(Json::array({c.ok, c.reason}));
    }
  }
  expect_through_probe(calls, expected);
}

TEST(EventGraphRules, LabelRulesWithTheirReasons) {
  using L = std::tuple<std::string, double, std::string>;
  // The first matching rule decides. Differing units, values or entities win even over identical
  // quotes, while identical quotes win over differing types: "Same Q" as purchase and as payment
  // is the same event at 0.99, unless the entities are "kit" and "car".
  const struct {
    // With equal entity, value and unit, the day decides: the same day gives same at 0.95, both
    // undated gives 0.9 (an empty day counts as undated), one day apart stays insufficient, and
    // two days apart is a repeated purchase. "soon" and "later" cannot be read as dates, so their
    // gap is 1000000 and they land in that last group.
    BlockKey a, b;
    // Without a value the limit is wider: 8 days apart is different, 7 is still insufficient. If
    // just one side has a day, the pair stays open at 0.45. Shared tokens alone never reach "same"
    // in this table: "red kit" and "blue kit" with four tokens in common give 0.4, and the reason
    // lists three of them.
    L want;
  } cases[] = {
      {key({}, "purchase", {}, {}, {}), key({}, "payment", {}, {}, {}), L{"different", 0.95, "type_mismatch"}},
      {key({}, {}, 5, "$", {}, {}, "q"), key({}, {}, 5, "EUR", {}, {}, "q"), L{"different", 0.9, "unit_mismatch"}},
      {key({}, {}, 5, "$", {}, {}, "q"), key({}, {}, 6, "$", {}, {}, "q"), L{"different", 0.9, "value_diff"}},
      {key({}, {}, {}, {}, {}, "kit"), key({}, {}, {}, {}, {}, "car"), L{"different", 0.85, "entity_mismatch"}},
      {key({}, "purchase", {}, {}, {}, "kit", "Same Q"), key({}, "payment", {}, {}, {}, "car", "same q"),
       L{"different", 0.85, "entity_mismatch"}},
      {key({}, "purchase", {}, {}, {}, {}, "Same Q"), key({}, "payment", {}, {}, {}, {}, "same q"),
       L{"same", 0.99, "identical_quote"}},
      {key({}, "p", 40, "$", "2024-03-01", "kit", "a"), key({}, "p", 40, "$", "2024-03-01T08", "kit", "b"),
       L{"same", 0.95, "entity_value_day"}},
      {key({}, "p", 40, "$", {}, "kit", "a"), key({}, "p", 40, "$", "", "kit", "b"),
       L{"same", 0.9, "entity_value_undated"}},
      {key({}, "p", {}, {}, "2024-03-01", "kit", "a"), key({}, "p", {}, {}, "2024-03-01", "kit", "b"),
       L{"same", 0.85, "entity_day_novalue"}},
      {key({}, "p", 40, "$", "2024-03-01", "kit", "a"), key({}, "p", 40, "$", "2024-03-02", "kit", "b"),
       L{"insufficient", 0.3, "no_high_precision_link"}},
      {key({}, "p", 40, "$", "2024-03-01", "kit", "a"), key({}, "p", 40, "$", "2024-03-03", "kit", "b"),
       L{"different", 0.95, "repeatable_purchase"}},
      {key({}, "p", 40, "$", "soon", "kit", "a"), key({}, "p", 40, "$", "later", "kit", "b"),
       L{"different", 0.95, "repeatable_purchase"}},
      {key({}, "p", {}, {}, "2024-03-01", "kit", "a"), key({}, "p", {}, {}, "2024-03-09", "kit", "b"),
       L{"different", 0.8, "distant_days"}},
      {key({}, "p", {}, {}, "2024-03-01", "kit", "a"), key({}, "p", {}, {}, "2024-03-08", "kit", "b"),
       L{"insufficient", 0.3, "no_high_precision_link"}},
      {key({"d", "c", "b", "a"}, {}, {}, {}, {}, "red kit", "a"), key({"a", "b", "c", "d"}, {}, {}, {}, {}, "blue kit", "b"),
       L{"insufficient", 0.4, "token_only:a,b,c"}},
      {key({}, "p", {}, {}, "2024-03-01", "kit", "a"), key({}, "p", {}, {}, {}, "kit", "b"),
       L{"insufficient", 0.45, "entity_undated_ambiguous"}},
      {key({}, "p", 40, "$", {}, "kit", "a"), key({}, "p", {}, {}, {}, "kit", "b"),
       L{"insufficient", 0.45, "entity_undated_ambiguous"}},
      {key({}, {}, {}, {}, {}), key({}, {}, {}, {}, {}), L{"insufficient", 0.3, "no_high_precision_link"}},
  };
  std::vector<Json> calls, expected;
  for (const auto& c : cases) {
    // The tuples compare their doubles exactly, so a confidence must be the very number listed;
    // the same holds for the replies that come back as JSON.
    EXPECT_EQ(eg::rule_label_pair(c.a, c.b), c.want) << std::get<2>(c.want);
    EXPECT_EQ(eg::rule_label_pair(c.b, c.a), c.want) << std::get<2>(c.want);
    for (const auto* pair : {&c.a, &c.b}) {
      const auto& other = pair == &c.a ? c.b : c.a;
      calls.push_back({{"fn", "rule_label_pair"}, {"a", engine_probe::block_key_json(*pair)},
                       {"b", engine_probe::block_key_json(other)}});
      expected.push_back(Json::array({std::get<0>(c.want), std::get<1>(c.want), std::get<2>(c.want)}));
    }
  }
  expect_through_probe(calls, expected);
}

TEST(EventGraphRules, BothRulesAreSymmetricOverRandomPairs) {
  // The fixed seed makes a run repeat its pairs, so a failure can be reproduced with the same
  // build.
  std::mt19937 rng(66);
  // One small pool serves type, unit, day, entity and quote, so equal, empty and nearly equal
  // values meet often. "kit" and "Kit " are the same once normalised, and "2024-03-01T10" falls on
  // the same day as "2024-03-01".
  const std::vector<std::optional<std::string>> texts = {std::nullopt, "", "a", "b", "count", "$", "2024-03-01",
                                                         "2024-03-02", "2024-03-09", "2024-03-01T10", "kit", "Kit "};
  const std::vector<std::optional<double>> values = {std::nullopt, 0.0, 40.0, 41.0};
  const std::vector<std::string> words = {"kit", "model", "car", "40"};
  auto pick = [&](const auto& v) { return v[rng() % v.size()]; };
  auto random_key = [&] {
    Set tokens;
    // Each word is taken about one time in three, so about 16 of 81 keys have no token at all and
    // the rules that do not need a shared token get their turn.
    for (const auto& w : words)
      if (rng() % 3 == 0) tokens.insert(w);
    // C++ leaves the order of evaluating these arguments open, so the same seed may yield other
    // keys under another toolchain.
    return key(tokens, pick(texts), pick(values), pick(texts), pick(texts), pick(texts), pick(texts));
  };
  for (int i = 0; i < 10000; ++i) {
    const BlockKey a = random_key(), b = random_key();
    // A broken rule would fail for many of the 10000 pairs; ASSERT ends the test at the first.
    ASSERT_EQ(eg::block_compatible(a, b), eg::block_compatible(b, a));
    ASSERT_EQ(eg::rule_label_pair(a, b), eg::rule_label_pair(b, a));
  }
}

}  // namespace
