// Certified answers that were wrong, each reproduced through the answer
// program's session ingest (the model copies every span) and asked through
// POST /memory/certified-answer of a real core: recovered and widened rows,
// windows dropped by a fallback, substring matches of stems, WHEN answering
// the value, DURATION adding one unit only, history lost to supersession,
// undated state rows, EXISTS without rows, FREQ and ISO-dated statements.
// Each case lives in a project of its own in one core.
//
// Built into the program with the CTest label "real_core".
#include <gtest/gtest.h>

#include "certified_real_core.hpp"

namespace {

using namespace certified_real_core;

std::vector<testsupport::SpanSession> read_side_sessions();

// Every case's sessions, one project per case.
std::vector<testsupport::SpanSession> all_sessions() {
  std::vector<testsupport::SpanSession> out = read_side_sessions();
  const std::vector<testsupport::SpanSession> first = {
      // 1a: two March purchases, asked for February.
      session("c1a", "2024-03-10", {{"Last Monday I paid $40 for gas.", "paid", "gas", "$40", "Last Monday"},
                                    {"Yesterday I paid $12.50 for gas.", "paid", "gas", "$12.50", "Yesterday"}}),
      // 1b: gardening hours and train tickets only.
      session("c1b", "2024-03-10", {{"I spent 3 hours on gardening.", "spent", "gardening", "3 hours", "",
                                     "activity"},
                                    {"I paid $25 for train tickets.", "paid", "train tickets", "$25"}}),
      // 1c: a coffee table, a car wash; no coffee, no car.
      session("c1c", "2024-03-10", {{"I bought a coffee table for $150.", "bought", "coffee table", "$150"},
                                    {"I paid $20 for a car wash.", "paid", "car wash", "$20"}}),
      // 1d: books only planned.
      session("c1d", "2024-03-10", {{"I spent $5 on coffee.", "spent", "coffee", "$5"},
                                    {"I plan to buy books for $80.", "buy", "books", "$80", "", "purchase",
                                     "planned"}}),
      session("c1f", "2024-03-10", {{"I paid $40 for concert tickets on March 2.", "paid", "concert tickets", "$40",
                                     "March 2"},
                                    {"I paid $25 for train tickets on February 10.", "paid", "train tickets", "$25",
                                     "February 10"}}),
      // 1e, 2: gas bought on 8 and 9 March.
      session("c1e", "2024-03-10", {{"I paid $40 for gas on March 8.", "paid", "gas", "$40", "March 8"}}),
      session("c2", "2024-03-10", {{"Yesterday I paid $40 for gas.", "paid", "gas", "$40", "Yesterday"},
                                   {"I have 3 bikes now.", "have", "bikes", "3", "", "possession"}}),
      // 3: guitar in two units.
      session("c3", "2024-03-10", {{"I spent 2 hours on guitar.", "spent", "guitar", "2 hours", "", "activity"}}),
      session("c3", "2024-03-12", {{"I did 30 minutes of guitar.", "did", "guitar", "30 minutes", "", "activity"}}),
      // 4: two weigh-ins.
      session("c4", "2024-03-02", {{"My weight was 80 kg on March 1.", "was", "weight", "80 kg", "March 1",
                                    "measurement"}}),
      session("c4", "2024-03-20", {{"My weight was 78 kg on March 19.", "was", "weight", "78 kg", "March 19",
                                    "measurement"}}),
      // 5: undated rows in newer sessions.
      session("c5", "2024-02-10", {{"My rent became $900 on February 1.", "rent", "rent", "$900", "February 1",
                                    "statement"}}),
      session("c5", "2024-03-06", {{"I added 2 comics on March 5.", "added", "comics", "2", "March 5", "other"}}),
      session("c5", "2024-03-10", {{"My rent is $950 right now.", "rent", "rent", "$950", "", "statement"}}),
      session("c5", "2024-03-16", {{"I own 4 comics on March 15.", "own", "comics", "4", "March 15", "possession"}}),
      session("c5", "2024-03-21", {{"I added 1 comics to my collection.", "added", "comics", "1", "", "other"}}),
      session("c5", "2024-03-02", {{"My weight was 80 kg on March 1.", "was", "weight", "80 kg", "March 1",
                                    "measurement"}}),
      session("c5", "2024-03-22", {{"My weight is 78 kg.", "is", "weight", "78 kg", "", "measurement"}}),
      // A purchase told again in a later session.
      session("c8", "2024-03-20", {{"I spent $5 on paint on March 18.", "spent", "paint", "$5", "March 18"}}),
      session("c8", "2024-03-27", {{"I spent $150 on paint.", "spent", "paint", "$150"}}),
      session("c8", "2024-04-22", {{"As I said, I paid $5 for paint on March 18.", "paid", "paint", "$5",
                                    "March 18"}}),
      // Coffee and a coffee table, the entity registry free to fold them.
      session("c9", "2024-03-05", {{"I spent $5 on coffee.", "spent", "coffee", "$5"}}),
      session("c9", "2024-03-12", {{"I bought a coffee table for $150.", "bought", "coffee table", "$150"}}),
      session("c10", "2024-03-01", {{"I bought a coffee table for $150.", "bought", "coffee table", "$150"}}),
      session("c10", "2024-03-05", {{"I spent $5 on coffee.", "spent", "coffee", "$5"}}),
      session("c10", "2024-03-20", {{"I spent $8 on coffee.", "spent", "coffee", "$8"}}),
      // 6: a plan only; a visit that did happen.
      session("c6", "2024-03-10", {{"I plan to buy books for $80.", "buy", "books", "$80", "", "purchase", "planned"},
                                   {"I went to the dentist on March 4.", "went", "dentist", "", "March 4",
                                    "appointment"}}),
      // 7: a routine; a visit dated in ISO form.
      session("c7", "2024-03-10", {{"I go to the gym 3 times a week.", "go", "gym", "3 times a week", "", "activity"},
                                   {"I went to the museum on 2024-02-15.", "went", "museum", "", "2024-02-15",
                                    "appointment"}}),
  };
  out.insert(out.begin(), first.begin(), first.end());
  return out;
}

class CertifiedCases : public CoreSuite {
 protected:
  static void SetUpTestSuite() { start(all_sessions); }
  static void TearDownTestSuite() { stop(); }
};

TEST_F(CertifiedCases, RecoveredWidenedOrWindowDroppedRowsAreNeverCertified) {
  run({
          // (a) nothing was bought in February.
          {"c1a", R"({"op":"SUM","entity":"gas","t0":"2024-02-01","t1":"2024-02-29"})", ""},
          {"c1a", R"({"op":"AVG","entity":"gas","t0":"2024-02-01","t1":"2024-02-29"})", ""},
          {"c1a", R"({"op":"SUM","entity":"gas","t0":"2024-03-01","t1":"2024-03-31"})", "$52.5"},
          // (b) "ga" of gardening is no gas; train tickets are no museum tickets.
          {"c1b", R"({"op":"SUM","entity":"gas"})", ""},
          {"c1b", R"({"op":"SUM","entity":"museum tickets"})", ""},
          // An average over rows recovered from another item's sentence.
          {"c1f", R"({"op":"AVG","entity":"concert tickets","t0":"2024-02-01","t1":"2024-02-29"})", ""},
          // (c) a coffee table is no coffee, a car wash no car.
          {"c1c", R"({"op":"SUM","entity":"coffee"})", ""},
          {"c1c", R"({"op":"WHEN","entity":"car"})", ""},
          // A row the registry keeps under another name was not said of
          // what the plan names.
          {"c9", R"({"op":"SUM","entity":"coffee"})", "$5", true},
          {"c9", R"({"op":"SUM","entity":"coffee table"})", "$150", true},
          {"c9", R"({"op":"COUNT","entity":"coffee"})", "1", true},
          // A position counts the folded rows too, cited or not.
          {"c10", R"({"op":"ORDINAL","entity":"coffee","k":2})", "$8", true},
          {"c10", R"({"op":"ORDINAL","entity":"coffee","k":1})", "$5", true},
          // (d) the books were only planned.
          {"c1d", R"({"op":"DIFF","entity":"coffee","entity_b":"books"})", ""},
          // (e) bought on 8 March, asked for February.
          {"c1e", R"({"op":"WHEN","entity":"gas","t0":"2024-02-01","t1":"2024-02-29"})", ""},
      },
      ask);
}

TEST_F(CertifiedCases, WhenAnswersTheDayOfTheRow) {
  run({
          {"c2", R"({"op":"WHEN","entity":"gas"})", "2024-03-09"},
          {"c1e", R"({"op":"WHEN","entity":"gas"})", "2024-03-08"},
          {"c1e", R"({"op":"WHEN","entity":"gas","t0":"2024-03-01","t1":"2024-03-31"})", "2024-03-08"},
          {"c1e", R"({"op":"AGO","entity":"gas","qdate":"2024-03-18"})", "10 days"},
      },
      ask);
  // A state row has no event day worth a certificate: never its value.
  const json bikes = ask("c2", json::parse(R"({"op":"WHEN","entity":"bikes"})"));
  EXPECT_NE(bikes["answer"], "3") << bikes;
}

TEST_F(CertifiedCases, DurationAddsEveryUnitOfTimeAndNeedsBothSides) {
  run({
          {"c3", R"({"op":"DURATION","entity":"guitar","unit":"hours"})", "2.5 hours"},
          {"c3", R"({"op":"DURATION","entity":"guitar","unit":"minutes"})", "150 minutes"},
          {"c3", R"({"op":"DURATION","entity":"guitar","entity_b":"dog food"})", ""},
      },
      ask);
}

TEST_F(CertifiedCases, HistoryPlansReadReplacedValues) {
  run({
          {"c4", R"({"op":"ORDINAL","entity":"weight","k":1})", "80 kg"},
          {"c4", R"({"op":"ORDINAL","entity":"weight","k":-1})", "78 kg"},
          {"c4", R"({"op":"COUNT","entity":"weight"})", "2"},
          {"c4", R"({"op":"ASOF","entity":"weight","asof":"2024-03-10"})", "80 kg"},
          {"c4", R"({"op":"ASOF","entity":"weight","asof":"2024-03-25"})", "78 kg"},
      },
      ask);
}

TEST_F(CertifiedCases, ATotalACountAndAPositionTakeARetoldAmountOnce) {
  run({
          {"c8", R"({"op":"SUM","entity":"paint"})", "$155"},
          {"c8", R"({"op":"COUNT","entity":"paint"})", "2"},
          {"c8", R"({"op":"ORDINAL","entity":"paint","k":2})", "$150"},
          {"c8", R"({"op":"ORDINAL","entity":"paint","k":3})", ""},
      },
      ask);
}

TEST_F(CertifiedCases, UndatedStateRowsTakeTheirSessionsDay) {
  run({
          {"c5", R"({"op":"BALANCE","entity":"rent"})", "$950"},
          {"c5", R"({"op":"BALANCE","entity":"comics"})", "5"},
          {"c5", R"({"op":"ROLLUP","entity":"comics","t0":"2024-03-01","t1":"2024-03-10"})", "2"},
          {"c5", R"({"op":"ASOF","entity":"weight","asof":"2024-03-25"})", "78 kg"},
      },
      ask);
}

TEST_F(CertifiedCases, ExistsWithoutRowsAbstainsWithATypedRefusal) {
  const json books = ask("c6", json::parse(R"({"op":"EXISTS","entity":"books"})"));
  EXPECT_EQ(books["status"], "abstained") << books;
  EXPECT_EQ(books["zone"], "C") << books;
  EXPECT_EQ(books["reason"].get<std::string>().find("error"), std::string::npos) << books;
  run({{"c6", R"({"op":"EXISTS","entity":"dentist"})", "yes"},
       {"c6", R"({"op":"EXISTS","entity":"dentist","t0":"2024-03-01","t1":"2024-03-31"})", "yes"}},
      ask);
}

TEST_F(CertifiedCases, RoutinesAndIsoDatedStatementsCertify) {
  run({
          {"c7", R"({"op":"FREQ","entity":"gym"})", "3 times per week"},
          {"c7", R"({"op":"WHEN","entity":"museum"})", "2024-02-15"},
      },
      ask);
}

// Routines, stretches, plans and retellings, one project per case (the
// numbers are the issue's items).
std::vector<testsupport::SpanSession> read_side_sessions() {
  const auto habit = [](std::string text, std::string subject, std::string rate) {
    return Said{std::move(text), "go", std::move(subject), std::move(rate), "", "activity"};
  };
  const auto visit = [](std::string text, std::string place, std::string day) {
    return Said{std::move(text), "went", std::move(place), "", std::move(day), "appointment"};
  };
  return {
      // 1: routines beside real visits.
      session("r1", "2024-02-20", {visit("I went to the gym on February 10.", "gym", "February 10"),
                                   visit("I went to the library on February 15.", "library", "February 15")}),
      session("r1", "2024-02-26", {habit("These days I go swimming three times a week.", "swimming",
                                         "three times a week"),
                                   habit("These days I go to the gym three times a week.", "gym",
                                         "three times a week"),
                                   visit("I went to the gym on February 22.", "gym", "February 22")}),
      // 2: a stretch-dated end.
      session("r2", "2024-01-13", {{"On January 3rd I paid $35 for shoe polish.", "paid", "shoe polish", "$35",
                                    "January 3rd"}}),
      session("r2", "2024-02-12", {{"Earlier this month I spent $35 on shoes.", "spent", "shoes", "$35",
                                    "Earlier this month"}}),
      // 3: planned, hypothetical and negated ends.
      session("r3", "2024-05-06",
              {{"Next week I plan to spend $30 on lunch.", "spend", "lunch", "$30", "Next week", "purchase",
                "planned"},
               {"If I get the job I would buy a bike for $200.", "buy", "bike", "$200", "", "purchase", "hypothetical"},
               {"I did not go to the museum on May 1.", "go", "museum", "", "May 1", "appointment", "negated"},
               visit("On May 3 I went to the library.", "library", "May 3"),
               {"On May 2 I paid $5 for coffee.", "paid", "coffee", "$5", "May 2"}}),
      // 4: one sentence said on two days.
      session("r4", "2024-03-04", {{"Today I paid $5 for coffee.", "paid", "coffee", "$5", "Today"}}),
      session("r4", "2024-03-05", {{"Today I paid $5 for coffee.", "paid", "coffee", "$5", "Today"},
                                   visit("I went to the bakery.", "bakery", "")}),
      // 5: «Again,» three weeks later.
      session("r5", "2024-04-22", {{"The parking on April 20 cost me $60.", "cost", "parking", "$60", "April 20"}}),
      session("r5", "2024-05-14", {{"Again, on April 20th I spent $60 on parking.", "spent", "parking", "$60",
                                    "April 20th"}}),
      // 5: «again» at the end, the same day and amount in another session.
      session("r5b", "2024-04-22", {{"On April 20 I paid $60 for parking.", "paid", "parking", "$60", "April 20"}}),
      session("r5b", "2024-05-14", {{"On April 20 I paid $60 for parking again.", "paid", "parking", "$60",
                                     "April 20"}}),
      session("r5c", "2024-01-16", {{"I spent $40 on books.", "spent", "books", "$40"},
                                    {"Just before midnight I paid $40 for books.", "paid", "books", "$40",
                                     "Just before midnight"}}),
      session("r5c", "2024-02-03", {{"On January 15 I paid $40 for books again.", "paid", "books", "$40",
                                     "January 15"}}),
      // A correction of an amount whose words left it in doubt.
      session("r8", "2024-03-10", {{"We split the $96 cab.", "split", "cab", "$96"}}),
      session("r8", "2024-03-27", {{"Correction: the cab on March 10 actually cost $99.99.", "cost", "cab", "$99.99",
                                    "March 10"}}),
      // 6: told again in one session, with a stretch.
      session("r6", "2024-02-04", {{"The parking ticket on January 25 cost me $30.", "cost", "parking ticket", "$30",
                                    "January 25"},
                                   {"I went to the bakery.", "went", "bakery", "", "", "appointment"},
                                   {"As I mentioned, the parking ticket last week cost me $30.", "cost",
                                    "parking ticket", "$30", "last week"}}),
      // 7: a routine's latest word.
      session("r7", "2024-05-10", {{"These days I take piano lessons three times a week.", "take", "piano lessons",
                                    "three times a week", "", "activity"}}),
      session("r7", "2024-06-05", {{"These days I take piano lessons two times a week.", "take", "piano lessons",
                                    "two times a week", "", "activity"},
                                   {"These days I take piano lessons three times a week.", "take", "piano lessons",
                                    "three times a week", "", "activity"}}),
      // 7: the latest word said with another verb.
      session("r7b", "2024-03-11", {{"I usually practise yoga two times a week.", "practise", "yoga",
                                     "two times a week", "", "activity"}}),
      session("r7b", "2024-03-22", {{"These days I do yoga 3 times a week.", "do", "yoga", "3 times a week", "",
                                     "activity"}}),
  };
}

TEST_F(CertifiedCases, RoutinesHaveNoDayAndOnlyFrequencyReadsThem) {
  run({
          {"r1", R"({"op":"WHEN","entity":"swimming"})", ""},
          {"r1", R"({"op":"AGO","entity":"swimming","qdate":"2024-03-10"})", ""},
          {"r1", R"({"op":"ORDINAL","entity":"swimming","k":1})", ""},
          {"r1", R"({"op":"DURATION","entity":"library","entity_b":"swimming"})", ""},
          {"r1", R"({"op":"DURATION","entity":"swimming","entity_b":"library"})", ""},
          {"r1", R"({"op":"EXISTS","entity":"swimming","t0":"2024-02-01","t1":"2024-02-29"})", ""},
          {"r1", R"({"op":"FREQ","entity":"swimming"})", "3 times per week"},
          // The gym's routine is none of its visits.
          {"r1", R"({"op":"ORDINAL","entity":"gym","k":1})", "2024-02-10", true},
          {"r1", R"({"op":"ORDINAL","entity":"gym","k":2})", "2024-02-22", true},
          {"r1", R"({"op":"ORDINAL","entity":"gym","k":3})", ""},
          {"r1", R"({"op":"WHEN","entity":"gym"})", "2024-02-22", true},
          {"r1", R"({"op":"COUNT","entity":"gym"})", "2", true},
      },
      ask);
}

TEST_F(CertifiedCases, DurationNeedsTwoExactDaysThatHappened) {
  run({
          // 2: the shoes were bought on one of 1-12 February.
          {"r2", R"({"op":"DURATION","entity":"shoe polish","entity_b":"shoes"})", ""},
          {"r2", R"({"op":"DURATION","entity":"shoes","entity_b":"shoe polish"})", ""},
          // 3: a plan, a hypothesis and a negation took place on no day.
          {"r3", R"({"op":"DURATION","entity":"library","entity_b":"lunch"})", ""},
          {"r3", R"({"op":"DURATION","entity":"library","entity_b":"bike"})", ""},
          {"r3", R"({"op":"DURATION","entity":"library","entity_b":"museum"})", ""},
          {"r3", R"({"op":"DURATION","entity":"library","entity_b":"coffee"})", "1 days", true},
          {"r3", R"({"op":"WHEN","entity":"lunch"})", ""},
          {"r3", R"({"op":"AGO","entity":"lunch","qdate":"2024-05-20"})", ""},
          {"r3", R"({"op":"ORDINAL","entity":"lunch","k":1})", ""},
          {"r3", R"({"op":"WHEN","entity":"museum"})", ""},
          {"r3", R"({"op":"DIFF","entity":"coffee","entity_b":"lunch"})", ""},
          {"r3", R"({"op":"DIFF","entity":"coffee","entity_b":"bike"})", ""},
      },
      ask);
}

TEST_F(CertifiedCases, RetoldAndRepeatedFactsCountAsTheyAdd) {
  run({
          // 4: two days, two purchases.
          {"r4", R"({"op":"SUM","entity":"coffee"})", "$10", true},
          {"r4", R"({"op":"COUNT","entity":"coffee"})", "2", true},
          {"r4", R"({"op":"AVG","entity":"coffee"})", "$5", true},
          // 5: «Again,» opens a retelling.
          {"r5", R"({"op":"SUM","entity":"parking"})", "$60", true},
          {"r5", R"({"op":"COUNT","entity":"parking"})", "1", true},
          // «again» after the same day and amount told before: one more or
          // the same told again.
          {"r5b", R"({"op":"SUM","entity":"parking"})", ""},
          {"r5b", R"({"op":"COUNT","entity":"parking"})", ""},
          {"r5c", R"({"op":"COUNT","entity":"books"})", ""},
          {"r8", R"({"op":"SUM","entity":"cab"})", ""},
          // 6: «As I mentioned» in the same session.
          {"r6", R"({"op":"COUNT","entity":"parking ticket"})", "1", true},
          {"r6", R"({"op":"SUM","entity":"parking ticket"})", "$30", true},
          // 7: the last word of the routine.
          {"r7", R"({"op":"FREQ","entity":"piano lessons"})", "3 times per week", true},
          {"r7b", R"({"op":"FREQ","entity":"yoga"})", "3 times per week", true},
      },
      ask);
  // 4: whatever a total takes, the count takes the same.
  const json sum = ask("r4", json::parse(R"({"op":"SUM","entity":"coffee"})"));
  const json count = ask("r4", json::parse(R"({"op":"COUNT","entity":"coffee"})"));
  if (sum["status"] == "certified" && count["status"] == "certified") {
    EXPECT_EQ(sum["support_ids"].size(), std::stoul(count["answer"].get<std::string>())) << sum << count;
  }
}

}  // namespace
