// Transcript, value and reply helpers of session ingest: the edge tables run
// through the engine probe; the two database look-ups over a small ledger.
#include <gtest/gtest.h>

#include "support/engine_probe_table.hpp"
#include "engine/memory/facts/fact_ingest/ingest_helpers.hpp"
#include "engine/memory/facts/fact_ledger/ledger_fixture.hpp"

namespace {

using Json = nlohmann::ordered_json;
using testsupport::ProbeCase;
namespace fi = engine::memory::fact_ingest;

// Builds a probe request with one argument, such as {"fn": "split_turns", "raw_text": ...}. The
// argument's key differs between functions ("raw_text", "text", "raw", "r"), so the caller names
// it; a request with a second argument, like "cap", is written out by hand.
Json call(const char* fn, const char* arg, Json value) { return Json{{"fn", fn}, {arg, std::move(value)}}; }

// A role label opens a turn only at the start of a line; it may be in any case and may have a
// space before the colon. Text ahead of the first label becomes an "unattributed" turn, a label
// with no text yields no turn, and an indented "user:" stays part of the turn it stands in.
TEST(IngestHelpers, SplitTurns) {
  // Json::array is spelled out because a plain brace list of pairs that start with a string would
  // become a JSON object, losing the order and the repeated "user" keys. The literals are split
  // after \x0b, \x1e and \x1f because a hex escape would otherwise swallow the "a" of "assistant"
  // as another digit.
  const std::vector<std::pair<Json, Json>> table = {
      {"user: I bought a bike\nassistant: Nice!\nuser: It cost $200",
       Json::array({{"user", "I bought a bike"}, {"assistant", "Nice!"}, {"user", "It cost $200"}})},
      {"just some notes\nmore notes", Json::array({{"unattributed", "just some notes\nmore notes"}})},
      {"preface\nUser: hi", Json::array({{"unattributed", "preface"}, {"user", "hi"}})},
      {"user: a\n\n\nassistant: b", Json::array({{"user", "a"}, {"assistant", "b"}})},
      {"user:\n\nassistant: b", Json::array({{"assistant", "b"}})},
      {"user: a\n  user: b", Json::array({{"user", "a\n  user: b"}})},
      {"ASSISTANT : ok", Json::array({{"assistant", "ok"}})},
      // Python's line boundaries: VT, FF, U+001C..U+001E, U+0085, U+2028,
      // U+2029 break; U+001F does not; CR LF breaks once.
      {"user: a\x0b" "assistant: b\x0c" "system: c", Json::array({{"user", "a"}, {"assistant", "b"}, {"system", "c"}})},
      {"user: a\x1e" "assistant: b\u2028user: c\u0085assistant: d",
       Json::array({{"user", "a"}, {"assistant", "b"}, {"user", "c"}, {"assistant", "d"}})},
      {"user: a\x1f" "assistant: b", Json::array({{"user", "a\x1f" "assistant: b"}})},
      {"user: a\r\n\r\nassistant: b", Json::array({{"user", "a"}, {"assistant", "b"}})},
      {nullptr, Json::array()},
      {"", Json::array()},
  };
  std::vector<ProbeCase> cases;
  for (const auto& [text, turns] : table) cases.push_back({call("split_turns", "raw_text", text), turns});
  testsupport::expect_probe_table(cases);
}

// The expected value is a [number, unit] pair; [null, null] means that no value was read, and a
// bare number gets the unit "count". A comma inside a number is dropped, so "1,250" is 1250 and
// "3,5" is 35. The letter m is a million only next to a currency sign: "$2m" is 2000000, but "5m"
// is 5. The string "0" is a value, while the JSON inputs 0, 0.0 and false are not.
TEST(IngestHelpers, NormalizeValue) {
  const std::vector<std::pair<Json, Json>> table = {
      {"$5", {5.0, "$"}},
      {"5 bucks", {5.0, "$"}},
      {"10.50 dollars", {10.5, "$"}},
      {"3 days", {3.0, "days"}},
      {"4", {4.0, "count"}},
      {"1,250 miles", {1250.0, "miles"}},
      {"83%", {83.0, "percent"}},
      {"83 %", {83.0, "percent"}},
      {"2.5 hrs.", {2.5, "hours"}},
      {"twenty five pages", {25.0, "pages"}},
      {"at 7:00 PM", {nullptr, nullptr}},
      // Times of day are no values; magnitudes and cents are read.
      {"11pm", {nullptr, nullptr}},
      {"at 11 p.m.", {nullptr, nullptr}},
      {"from 11pm to 1am", {nullptr, nullptr}},
      {"9 o'clock", {nullptr, nullptr}},
      {"$4.5K", {4500.0, "$"}},
      {"1.2k", {1200.0, "count"}},
      {"$1.5 million", {1500000.0, "$"}},
      {"$2m", {2000000.0, "$"}},
      {"2 billion dollars", {2e9, "$"}},
      {"99 cents", {0.99, "$"}},
      {"3 grand", {3000.0, "$"}},
      {"5m", {5.0, "count"}},
      {"5 km", {5.0, "km"}},
      {"5 kg", {5.0, "kg"}},
      {"on 2024-03-05", {nullptr, nullptr}},
      {"March 5", {nullptr, nullptr}},
      {"twice", {nullptr, nullptr}},
      {"", {nullptr, nullptr}},
      {nullptr, {nullptr, nullptr}},
      {"3,5", {35.0, "count"}},
      {"I ran 3 miles and paid $12", {3.0, "$"}},
      {"3 hours, $40", {3.0, "$"}},
      {"5 pounds", {5.0, "lbs"}},
      {"paid 5 pounds", {5.0, "GBP"}},
      {0, {nullptr, nullptr}},
      {0.0, {nullptr, nullptr}},
      {false, {nullptr, nullptr}},
      {"0", {0.0, "count"}},
      {12, {12.0, "count"}},
      {2.5, {2.5, "count"}},
  };
  std::vector<ProbeCase> cases;
  for (const auto& [text, value] : table) cases.push_back({call("normalize_value", "text", text), value});
  testsupport::expect_probe_table(cases);
}

// Day and week phrases are brought to a weekly rate: "twice a day" is 2 * 7 = 14, "every other
// day" is 7 / 2 = 3.5 and "every other week" is 0.5. Monthly phrases keep "per_month". Named
// weekdays count once, so "Mondays, monday and Friday" is 2. Null means that no frequency was
// found.
TEST(IngestHelpers, HabitualFrequencyAndCue) {
  const std::vector<std::pair<Json, Json>> freq = {
      {"3 times a week", {3.0, "per_week"}},  {"twice a day", {14.0, "per_week"}},
      {"once a month", {1.0, "per_month"}},   {"every other day", {3.5, "per_week"}},
      {"every morning", {7.0, "per_week"}},   {"on Tuesdays and Thursdays", {2.0, "per_week"}},
      {"Mondays, monday and Friday", {2.0, "per_week"}},
      {"every weekend", {1.0, "per_week"}},   {"monthly", {1.0, "per_month"}},
      {"every week", {1.0, "per_week"}},      {"sometimes", nullptr},
      {"twice weekly", {2.0, "per_week"}},    {"3 times monthly", {3.0, "per_month"}},
      {"twice daily", {14.0, "per_week"}},   {"every other week", {0.5, "per_week"}},
      {"on weekdays", {5.0, "per_week"}},    {"every weekday", {5.0, "per_week"}},
      {nullptr, nullptr},
  };
  // A single "on Monday" or "on a weekday" is one occasion; the plural or "every" makes it a
  // habit. "3 a week" without "times" is no cue either.
  const std::vector<std::pair<Json, bool>> cue = {
      {"I usually run", true},  {"every Monday", true}, {"on Mondays", true}, {"3 times per week", true},
      {"every other week", true}, {"on weekdays", true}, {"every weekday", true}, {"on a weekday", false},
      {"twice a day", true},    {"on Monday", false},   {"3 a week", false},  {nullptr, false},
  };
  std::vector<ProbeCase> cases;
  for (const auto& [text, value] : freq) cases.push_back({call("habitual_frequency", "text", text), value});
  for (const auto& [text, value] : cue) cases.push_back({call("is_habitual", "text", text), value});
  testsupport::expect_probe_table(cases);
}

// A think block has to go before the JSON is looked for, or its {"x": 1} would be taken as the
// reply. Input that yields no JSON object, a bare list included, gives an empty object instead of
// an error.
TEST(IngestHelpers, ParseLlmJsonConjunctionsAndRows) {
  const Json rows_obj = Json{{"rows", Json::array()}};
  // Ten pairs, two more than the default limit, so that the cut at eight shows.
  const std::string many = "apples and pears, figs and plums, kiwis and limes, dates and nuts, beans and peas, "
                           "oats and rice, corn and rye, eggs and milk, tea and coffee, salt and pepper";
  // The hint drops a leading article ("a peace lily" becomes 'peace lily') and makes no pair of
  // equal sides, as in "very, very". It ends in a line break when there are pairs and is empty
  // otherwise, so it can be put into a prompt as it is.
  std::vector<ProbeCase> cases = {
      {call("parse_llm_json", "raw", "<think>let me see {\"x\": 1}</think>\n```JSON\n{\"rows\": []}\n```"), rows_obj},
      {call("parse_llm_json", "raw", "Here you go: {\"rows\": []} hope it helps"), rows_obj},
      {call("parse_llm_json", "raw", "[1, 2]"), Json::object()},
      {call("parse_llm_json", "raw", "no braces at all"), Json::object()},
      {call("parse_llm_json", "raw", "{not json}"), Json::object()},
      {call("parse_llm_json", "raw", nullptr), Json::object()},
      {call("conjunction_hint", "text", "a peace lily and a succulent"),
       "DETECTED CONJUNCTIONS (each side needs its OWN row): ['peace lily' + 'succulent']\n"},
      {call("conjunction_hint", "text", "nothing joined here"), ""},
      {call("conjunction_hint", "text", "very, very"), ""},
      {call("conjunction_hint", "text", "tea as well as cake"),
       "DETECTED CONJUNCTIONS (each side needs its OWN row): ['tea' + 'cake']\n"},
      {Json{{"fn", "conjunction_hint"}, {"text", "apples and pears, figs and plums, kiwis and limes"}, {"cap", 2}},
       "DETECTED CONJUNCTIONS (each side needs its OWN row): ['apples' + 'pears'] ['figs' + 'plums']\n"},
  };
  // Eight pairs by default, however many conjunctions the text holds.
  const auto many_hint = testsupport::probe_call(call("conjunction_hint", "text", many));
  const std::string hint = many_hint.get<std::string>();
  std::size_t pairs = 0;
  // A pair is printed as ['left' + 'right'], so counting the opening [' counts the pairs.
  for (std::size_t p = hint.find("['"); p != std::string::npos; p = hint.find("['", p + 1)) ++pairs;
  EXPECT_EQ(pairs, 8u) << hint;

  const Json good = {{"entity", "bike"}, {"quote", "I bought a bike"}, {"event_type", "purchase"}, {"status", "realized"}};
  // Works on a copy, so a changed key never carries over into the next row.
  auto with = [&](const char* key, Json v) {
    Json r = good;
    r[key] = std::move(v);
    return r;
  };
  Json missing_quote = good;
  missing_quote.erase("quote");
  // The object rows that fail differ from the good one in a single key, which ties the refusal to
  // that key. Spaces alone count as an empty entity, a number or list is not accepted as text, and
  // a row must itself be an object.
  const std::vector<std::pair<Json, bool>> rows = {
      {good, true},
      {with("event_type", "purchased"), false},
      {with("status", "done"), false},
      {with("entity", "   "), false},
      {missing_quote, false},
      {with("entity", 5), false},
      {with("quote", Json::array({"x"})), false},
      {Json::array({good}), false},
      {"a row", false},
  };
  for (const auto& [r, ok] : rows) cases.push_back({call("_valid_row", "r", r), ok});
  testsupport::expect_probe_table(cases);
}

// These look-ups need a database connection, so they are called directly and not through the
// probe.
class IngestLookups : public fact_ledger_test::LedgerTest {};

// Runs of spaces compare as one, so "You  paid $40" is found in "You paid   $40". The assistant's
// turn comes first in the ids, so a search that simply took the first id would fail on the blank
// quote.
TEST_F(IngestLookups, LocateTurnPrefersUserTurns) {
  const auto a = turn("s1", 0, "assistant", "You paid   $40 for the TICKETS");
  const auto u = turn("s1", 1, "user", "yes, I paid $40 for the tickets.");
  const auto other = turn("s1", 2, "assistant", "Great.");
  const std::vector<std::int64_t> ids = {a, u, other};
  using R = std::pair<std::optional<std::int64_t>, std::optional<std::string>>;
  EXPECT_EQ(fi::_locate_turn(db(), "s1", "paid $40 for the tickets", ids), (R{u, "user"}));
  EXPECT_EQ(fi::_locate_turn(db(), "s1", "You  paid $40", ids), (R{a, "assistant"}));
  // A quote found in no turn gives neither an id nor a role.
  EXPECT_EQ(fi::_locate_turn(db(), "s1", "nowhere", ids), (R{std::nullopt, std::nullopt}));
  // A blank quote settles on the first user turn, or on the first id given when no user turn is
  // among them.
  EXPECT_EQ(fi::_locate_turn(db(), "s1", "   ", ids), (R{u, "user"}));
  EXPECT_EQ(fi::_locate_turn(db(), "s1", "   ", {a, other}), (R{a, "assistant"}));
}

// The name is trimmed and lower-cased before the look-up. If its project has no alias for it, the
// cleaned name itself comes back: " Car " gives "car" in the default project, though "p2" maps it
// to "sedan".
TEST_F(IngestLookups, CanonStaysInItsProject) {
  db().execute("INSERT INTO fl_entity_aliases(project_id, alias, canonical) VALUES ('default','my bike','road bike')");
  // "rex" goes in before "buddy", so an answer by order of insertion would differ from the
  // smallest one expected below.
  db().execute("INSERT INTO fl_entity_aliases(project_id, alias, canonical) VALUES ('default','pup','rex')");
  db().execute("INSERT INTO fl_entity_aliases(project_id, alias, canonical) VALUES ('default','pup','buddy')");
  db().execute("INSERT INTO fl_entity_aliases(project_id, alias, canonical) VALUES ('p2','car','sedan')");
  // Closes the transaction of the inserts, so that the last check can only see one opened by the
  // look-ups.
  db().commit();
  EXPECT_EQ(fi::_canon(db(), "  My Bike "), "road bike");
  EXPECT_EQ(fi::_canon(db(), "pup"), "buddy");  // several canonicals: the smallest
  EXPECT_EQ(fi::_canon(db(), " Car "), "car");
  EXPECT_EQ(fi::_canon(db(), "car", "p2"), "sedan");
  EXPECT_FALSE(db().in_transaction());
}

}  // namespace
