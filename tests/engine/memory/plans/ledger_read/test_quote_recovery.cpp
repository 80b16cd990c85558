// The three quote-recovery reads on a seeded ledger, through the engine
// probe: the listed cases (driving hours, bike expenses, bedtimes), and the
// mends (only realized rows; a topic-less SUM phrase recovers nothing;
// calendar-day windows).
#include <gtest/gtest.h>

#include "support/engine_probe.hpp"
#include "engine/memory/facts/fact_ledger/ledger_fixture.hpp"

namespace {

using Json = nlohmann::ordered_json;
using fact_ledger_test::Fact;
using fact_ledger_test::LedgerTest;

class QuoteRecovery : public LedgerTest {
 protected:
  std::vector<Json> run(const std::vector<Json>& calls) { return testsupport::run_engine_probe(calls, {"--db", path()}); }
  static std::vector<std::int64_t> ids(const Json& rows) {
    std::vector<std::int64_t> out;
    if (!rows.is_array()) ADD_FAILURE() << rows;
    for (const auto& r : rows) out.push_back(r[0].get<std::int64_t>());
    return out;
  }
  using Ids = std::vector<std::int64_t>;
};

Json sum(Json entity, Json hint = nullptr, Json project = "default") {
  return {{"fn", "_sum_recover_rows"}, {"entity", std::move(entity)}, {"unit_hint", std::move(hint)},
          {"project_id", std::move(project)}};
}

TEST_F(QuoteRecovery, Sum) {
  const auto drove = fact({.event_type = "travel", .entity = "i", .value_text = "five hours", .t_valid = "2024-02-01",
                           .quote = "I drove for five hours"});
  const auto bike_hours = fact({.event_type = "activity", .entity = "bike ride", .value_num = 2, .unit = "hours",
                                .value_text = "2 hours", .quote = "rode my bike 2 hours"});
  const auto bike_money = fact({.event_type = "purchase", .entity = "bike", .value_num = 120, .unit = "$",
                                .value_text = "$120", .quote = "new bike lock for $120"});
  const auto bike_hours_paid = fact({.event_type = "payment", .entity = "bike rental", .value_num = 30,
                                     .unit = "hours", .value_text = "30 dollars for 3 hours", .quote = "paid it"});
  fact({.event_type = "purchase", .entity = "bike", .value_text = "several", .quote = "bike"});
  fact({.event_type = "activity", .aspect = "habitual", .entity = "bike", .value_num = 3, .unit = "count",
        .quote = "I bike 3 times a week"});
  fact({.event_type = "payment", .event_status = "negated", .entity = "i", .value_num = 60, .unit = "$",
        .value_text = "$60", .quote = "I did not pay $60 for gas"});
  const auto gas = fact({.event_type = "payment", .entity = "gas", .value_num = 40, .unit = "$", .value_text = "$40",
                         .quote = "filled up the gas for $40"});
  const auto gas_again = fact({.event_type = "payment", .entity = "gas", .value_num = 40, .unit = "$",
                               .value_text = "$40", .quote = "filled up the gas for $40"});
  const auto scarf = fact({.event_type = "purchase", .entity = "scarf", .value_num = 15, .unit = "$",
                           .value_text = "$15", .quote = "a wool scarf"});
  const auto other = fact({.session = "s-other", .event_type = "travel", .entity = "i", .value_text = "three hours",
        .quote = "drove three hours", .project = "other"});
  db().commit();

  const auto out = run({
      sum("driving"),
      sum("bike expenses"),
      sum("bike", "miles"),
      sum("gas"),
      sum("car"),
      sum("what I spent"),
      sum(""),
      sum("driving", nullptr, nullptr),
  });
  // The pronoun row: "driving" is not in its text, but hint and unit are
  // hours and it speaks of driving. So does every hours row that speaks of
  // hours.
  EXPECT_EQ(ids(out[0]), (Ids{drove, bike_hours, bike_hours_paid}));
  EXPECT_EQ(out[0][0], Json::array({drove, nullptr, nullptr, "five hours", "2024-02-01", "i"}));
  // "$" hint: the hours row passes only when its value text names dollars.
  EXPECT_EQ(ids(out[1]), (Ids{bike_money, bike_hours_paid}));
  // Any other hint excludes no unit; a row without a number never comes.
  EXPECT_EQ(ids(out[2]), (Ids{bike_hours, bike_money, bike_hours_paid}));
  // The negated $60 is not summed; duplicates of one quote are both kept.
  EXPECT_EQ(ids(out[3]), (Ids{gas, gas_again}));
  // A stem matches whole words only: a scarf is no car.
  EXPECT_EQ(ids(out[4]), Ids{});
  (void)scarf;
  // No topic, nothing recovered.
  EXPECT_EQ(ids(out[5]), Ids{});
  EXPECT_EQ(ids(out[6]), Ids{});
  // Every project when none is given.
  EXPECT_EQ(ids(out[7]), (Ids{drove, bike_hours, bike_hours_paid, other}));
}

Json count(Json entity, Json t0 = nullptr, Json t1 = nullptr, Json project = "default") {
  return {{"fn", "_count_recover_from_quotes"}, {"entity", std::move(entity)}, {"t0", std::move(t0)},
          {"t1", std::move(t1)}, {"project_id", std::move(project)}};
}

TEST_F(QuoteRecovery, Count) {
  session("s-feb", "default", "2024-02-10T08:00:00Z");
  session("s-mar", "default", "2024-03-01T23:00:00Z");
  const std::string long_quote = "Went to bed late again because the neighbours kept the music going until two";
  const auto late = fact({.session = "s-mar", .event_type = "activity", .entity = "i", .quote = long_quote});
  fact({.session = "s-mar", .event_type = "activity", .entity = "i", .quote = long_quote + " or three"});
  fact({.event_type = "purchase", .entity = "i", .quote = "bought a bedroom lamp"});
  const auto feb = fact({.session = "s-feb", .event_type = "activity", .entity = "", .quote = "off to BED early"});
  const auto yoga = fact({.event_type = "activity", .entity = "yoga class", .t_valid = "2024-03-01",
                          .quote = "Yoga class, then   bed"});
  fact({.event_type = "activity", .event_status = "negated", .entity = "i", .quote = "I did not go to bed"});
  const auto meeting = fact({.event_type = "appointment", .entity = "i", .quote = "a meeting at noon"});
  const auto meetings = fact({.event_type = "appointment", .entity = "work", .quote = "two meetings today"});
  const auto last_night = fact({.event_type = "activity", .entity = "i", .t_valid = "2024-03-31T20:00:00Z",
                                .quote = "in bed by eight"});
  const auto april = fact({.event_type = "activity", .entity = "i", .t_valid = "2024-04-01", .quote = "bed at nine"});
  fact({.event_type = "payment", .event_status = "negated", .entity = "i", .value_num = 60, .unit = "$",
        .value_text = "$60", .quote = "I did not pay $60 for gas"});
  const auto gas = fact({.event_type = "payment", .entity = "gas", .quote = "paid for gas twice"});
  db().commit();

  const auto out = run({
      count("go to bed"),
      count("go to bed", "2024-03-01T00:00:00Z", "2024-03-31"),
      count("meetings"),
      count("go"),
      count("gas"),
  });
  EXPECT_EQ(ids(out[0]), (Ids{late, feb, yoga, last_night, april}));
  // A pronoun subject carries its normalised quote (60 code points); an
  // empty entity counts as a pronoun; a named one is kept.
  EXPECT_EQ(out[0][0][5], "went to bed late again because the neighbours kept the music");
  EXPECT_EQ(out[0][0][4], "2024-03-01");
  EXPECT_EQ(out[0][1][5], "off to bed early");
  EXPECT_EQ(out[0][2][5], "yoga class");
  // The window compares days: the session of 2024-03-01T23:00 and the row
  // dated 2024-03-01 are inside a window from 2024-03-01T00:00:00Z.
  // The window's end keeps a row of its last day written with a time.
  EXPECT_EQ(ids(out[1]), (Ids{late, yoga, last_night}));
  EXPECT_EQ(ids(out[2]), (Ids{meeting, meetings}));
  EXPECT_EQ(ids(out[3]), Ids{});
  // The negated payment is not counted.
  EXPECT_EQ(ids(out[4]), (Ids{gas}));
}

Json when(Json entity, Json project = "default") {
  return {{"fn", "_when_recover_rows"}, {"entity", std::move(entity)}, {"entity_set", Json::array({"ignored"})},
          {"project_id", std::move(project)}};
}

TEST_F(QuoteRecovery, When) {
  const auto bed = fact({.event_type = "activity", .entity = "i", .value_text = "2 AM",
                         .quote = "didn't get to bed until 2 AM"});
  const auto clock = fact({.event_type = "activity", .entity = "i", .value_text = "11:30",
                           .quote = "finally slept at 11:30"});
  fact({.event_type = "activity", .entity = "i", .value_text = "at 7", .quote = "up at 7"});
  const auto habitual = fact({.event_type = "activity", .aspect = "habitual", .entity = "i",
                              .value_text = "10pm", .quote = "I usually crash at 10pm"});
  fact({.event_type = "activity", .event_status = "negated", .entity = "i", .value_text = "midnight",
        .quote = "I did not go to bed at midnight"});
  const auto boss = fact({.event_type = "appointment", .entity = "i", .quote = "met the bosun"});
  fact({.event_type = "payment", .event_status = "negated", .entity = "i", .value_num = 60, .unit = "$",
        .value_text = "$60", .t_valid = "2024-03-02", .quote = "I did not pay $60 for gas"});
  const auto gas = fact({.event_type = "payment", .entity = "gas", .t_valid = "2024-03-09", .quote = "filled up"});
  const auto other = fact({.session = "s-o", .event_type = "activity", .entity = "bed", .quote = "bed", .project = "other"});
  db().commit();

  const auto out = run({when("go to bed"), when("boss"), when("when did I go"), when("what time"), when("bed", nullptr),
                        when("when did I pay for gas")});
  EXPECT_EQ(ids(out[0]), (Ids{bed, clock, habitual}));
  // Whole words only: "bo" (of "boss") is no stem of "bosun".
  EXPECT_EQ(ids(out[1]), Ids{});
  (void)boss;
  EXPECT_EQ(ids(out[2]), Ids{});
  EXPECT_EQ(ids(out[3]), Ids{});
  EXPECT_EQ(ids(out[4]), (Ids{bed, clock, habitual, other}));
  // The negated payment is never dated.
  EXPECT_EQ(ids(out[5]), (Ids{gas}));
}

}  // namespace
