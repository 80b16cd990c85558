// Certified answers rest only on statements read whole: prices each and
// counts, prices only heard, near misses, other currencies, routines in
// common words, measure words, totals in another unit of time, one amount
// twice in a sentence, levels, days in ordinal words, corrections in other
// words, ranges and amounts in words. Each case goes through the answer
// program's session ingest (the model copies the spans given here; an empty
// status is one the model left out) and is asked through
// POST /memory/certified-answer of a real core, one project per case.
//
// Built into the program with the CTest label "real_core".
#include <gtest/gtest.h>

#include "certified_real_core.hpp"

namespace {

using namespace certified_real_core;

Said paid(std::string text, std::string thing, std::string value, std::string day = "", std::string verb = "paid",
          std::string status = "realized") {
  return Said{std::move(text), std::move(verb), std::move(thing), std::move(value), std::move(day), "purchase",
              std::move(status)};
}

Said habit(std::string text, std::string verb, std::string thing, std::string rate = "") {
  return Said{std::move(text), std::move(verb), std::move(thing), std::move(rate), "", "activity"};
}

// A session where the assistant states an amount between the user's lines.
testsupport::SpanSession with_echo(const std::string& project, const std::string& echo,
                                   const std::vector<std::string>& after) {
  const Said first = paid("On May 1 I paid $20 for paint.", "paint", "$20", "May 1");
  testsupport::SpanSession s = session(project, "2024-05-06", {first});
  s.transcript += "\nassistant: " + echo;
  for (const auto& line : after) {
    s.transcript += "\nuser: " + line;
    if (line.rfind("On May 2", 0) == 0)
      s.mentions.push_back(mention(Said{line, "went", "gym", "", "May 2", "appointment"}));
  }
  return s;
}

std::vector<testsupport::SpanSession> all_sessions() {
  return {
      // An amount only the assistant said, taken up by the user or not.
      with_echo("e1", "So you paid $45 for paint.", {"On May 2 I went to the gym."}),
      with_echo("e2", "So you paid $45 for paint.", {}),
      with_echo("e3", "So you paid $45 for paint?", {"Yes."}),
      with_echo("e4", "So you paid $45 for paint.", {"Right, and on May 2 I went to the gym."}),
      // Prices each, with and without the count.
      session("u1a", "2024-05-06", {paid("On May 2 I paid $6 a pop for two plants.", "plants", "$6", "May 2")}),
      session("u1b", "2024-05-06", {paid("I bought 5 tickets at $12.", "tickets", "$12", "", "bought")}),
      session("u1c", "2024-05-06", {paid("I paid $4 a bag for mulch.", "mulch", "$4")}),
      session("u1d", "2024-05-06", {paid("I bought notebooks at $3 per notebook.", "notebooks", "$3", "", "bought")}),
      session("u1e", "2024-05-06", {paid("We paid $15 a head for the dinner.", "dinner", "$15")}),
      // Prices heard, quoted or listed, whatever the model calls them.
      session("u2a", "2024-05-06",
              {Said{"The couch costs $200.", "costs", "couch", "$200", "", "statement", "realized"}}),
      session("u2b", "2024-05-06", {paid("The couch costs $200.", "couch", "$200", "", "costs")}),
      session("u2c", "2024-05-06",
              {paid("The mechanic quoted me $150 for the brake job.", "brake job", "$150", "", "quoted")}),
      // Near misses and suppositions, the status left out.
      session("u3a", "2024-05-06", {paid("I came close to buying the couch for $500.", "couch", "$500", "", "buying", "")}),
      session("u3b", "2024-05-06", {paid("I nearly bought the couch for $500.", "couch", "$500", "", "bought", "")}),
      session("u3c", "2024-05-06", {paid("I'd have paid $500 for the couch.", "couch", "$500", "", "paid", "")}),
      session("u3d", "2024-05-06", {paid("Like I'd ever pay $500 for the couch.", "couch", "$500", "", "pay", "")}),
      session("u3e", "2024-05-06",
              {paid("When I buy the couch for $500, I'll send a photo.", "couch", "$500", "", "buy", "")}),
      // Other currencies beside dollars.
      session("u4a", "2024-05-06",
              {paid("I paid C$40 for a scarf.", "scarf", "$40"), paid("I paid $10 for a scarf.", "scarf", "$10")}),
      session("u4b", "2024-05-06",
              {paid("I paid AU$40 for a scarf.", "scarf", "AU$40"), paid("I paid $10 for a scarf.", "scarf", "$10")}),
      session("u4c", "2024-05-06",
              {paid("I paid 40 CAD for a scarf.", "scarf", "40"), paid("I paid $10 for a scarf.", "scarf", "$10")}),
      session("u4d", "2024-05-06",
              {paid("I paid 40 Canadian dollars for a scarf.", "scarf", "40 Canadian dollars"),
               paid("I paid $10 for a scarf.", "scarf", "$10")}),
      session("u4e", "2024-05-06", {paid("I paid 2000 pounds for a car.", "car", "2000 pounds")}),
      session("u4f", "2024-05-06",
              {paid("I paid HK$40 for a scarf.", "scarf", "$40"), paid("I paid $10 for a scarf.", "scarf", "$10")}),
      session("u4g", "2024-05-06",
              {paid("On May 1 I paid C$40 for a hat.", "hat", "$40", "May 1"),
               paid("On May 3 I paid 10 Canadian dollars for a hat.", "hat", "10", "May 3")}),
      // Routines in words no reader reads, and rates misread.
      session("u5a", "2024-06-05", {habit("These days I go swimming every other week.", "go", "swimming")}),
      session("u5b", "2024-06-05", {habit("I do yoga biweekly.", "do", "yoga")}),
      session("u5c", "2024-06-05", {habit("I go to the pool on weekdays.", "go", "pool")}),
      session("u5d", "2024-06-05", {habit("I swim most days.", "swim", "swim")}),
      session("u5e", "2024-06-05", {habit("I go climbing twice weekly.", "go", "climbing", "twice weekly")}),
      session("u5g", "2024-06-05", {habit("Most weeks I go to the pool 5 times per week.", "go", "pool", "5 times per week"),
                                    habit("These days I go to the pool 5 times per week.", "go", "pool",
                                          "5 times per week")}),
      session("u5f", "2024-06-05",
              {habit("I go running 4 or 5 times a week.", "go", "running", "4 or 5 times a week")}),
      // Measure words.
      session("u6a", "2024-05-06",
              {paid("I bought four bags of groceries at $6 each.", "groceries", "$6", "", "bought")}),
      session("u6b", "2024-05-06", {paid("I bought 3 bags of soil.", "soil", "3", "", "bought")}),
      session("u6c", "2024-05-06", {paid("I bought two gallons of gas for $8.", "gas", "$8", "", "bought")}),
      session("u6d", "2024-05-06",
              {paid("I bought three bags of soil at $4 a bag.", "soil", "$4", "", "bought")}),
      session("u6e", "2024-05-06",
              {paid("I bought three bags of soil at $4 a pound.", "soil", "$4", "", "bought")}),
      // One activity told in minutes and in hours.
      session("u7", "2024-05-06",
              {Said{"I spent 20 minutes reading on May 1.", "spent", "reading", "20 minutes", "May 1", "activity"},
               Said{"I spent 1.5 hours reading on May 3.", "spent", "reading", "1.5 hours", "May 3", "activity"}}),
      // One amount, two days, one sentence.
      session("u8", "2024-12-20",
              {paid("I paid $20 for books on December 11 and again on December 17.", "books", "$20", "December 11"),
               paid("I paid $20 for books on December 11 and again on December 17.", "books", "$20",
                    "December 17")}),
      session("u8b", "2024-12-20",
              {paid("I paid $20 for books on December 11 and on December 17.", "books", "$20", "December 11"),
               paid("I paid $20 for books on December 11 and on December 17.", "books", "$20", "December 17")}),
      // One amount, two days, one sentence, one row copied for it.
      session("u8e", "2024-12-20",
              {paid("I paid $20 for books on December 11 and again on December 17.", "books", "$20", "December 11")}),
      // How many times, told in one sentence copied as one row.
      session("u8f", "2024-06-12",
              {Said{"I went to the library twice this week.", "went", "library", "", "this week", "appointment"}}),
      session("u8g", "2024-06-12",
              {Said{"I went to the dentist on June 3 and again on June 6.", "went", "dentist", "", "June 3",
                    "appointment"},
               Said{"I went to the dentist on May 20.", "went", "dentist", "", "May 20", "appointment"}}),
      session("u8h", "2024-06-12",
              {Said{"I went to the museum a couple of times this week.", "went", "museum", "", "this week",
                    "appointment"}}),
      // Three days named, two of them copied.
      session("u8j", "2024-06-12",
              {Said{"On June 3, June 5 and June 6 I went to the pool.", "went", "pool", "", "June 3", "appointment"},
               Said{"On June 3, June 5 and June 6 I went to the pool.", "went", "pool", "", "June 5", "appointment"}}),
      // A visit told apart on a day of the week that held two.
      session("u8i", "2024-06-12",
              {Said{"I went to the bakery twice this week.", "went", "bakery", "", "this week", "appointment"},
               Said{"I went to the bakery on June 11.", "went", "bakery", "", "June 11", "appointment"}}),
      // Parts of a sentence, each with its own row.
      session("u8c", "2024-05-06",
              {paid("I paid $40 and then another $30 for the lamp.", "lamp", "$40"),
               paid("I paid $40 and then another $30 for the lamp.", "lamp", "$30")}),
      session("u8d", "2024-05-06",
              {paid("I paid $40 for the lamp and $30 for the shade.", "lamp", "$40"),
               paid("I paid $40 for the lamp and $30 for the shade.", "shade", "$30")}),
      // A level.
      session("u9", "2024-05-06",
              {Said{"I have 5 plants now.", "have", "plants", "5", "", "possession", "realized"}}),
      // A level told again with another verb.
      session("u9b", "2024-05-06",
              {Said{"I have 5 scooters at the moment.", "have", "scooters", "5", "", "possession", "realized"}}),
      session("u9b", "2024-06-06",
              {Said{"I own 4 scooters now.", "own", "scooters", "4", "", "possession", "realized"}}),
      // One level told twice in other words.
      session("u9d", "2024-03-06",
              {Said{"My rent went to $1100 on March 4.", "went", "rent", "$1100", "March 4", "statement", "realized"}}),
      session("u9d", "2024-05-06",
              {Said{"My rent rose to $1200 on May 1.", "rose", "rent", "$1200", "May 1", "statement", "realized"}}),
      session("u9c", "2024-03-06",
              {Said{"Right now I have 1 cameras.", "have", "cameras", "1", "", "possession", "realized"}}),
      session("u9c", "2024-03-12",
              {Said{"I own 1 cameras now.", "own", "cameras", "1", "", "possession", "realized"}}),
      // Days in ordinal words.
      session("u10", "2024-10-10",
              {Said{"On October second I went to the gym.", "went", "gym", "", "October second", "activity"},
               Said{"On the fourth of October I went to the gym.", "went", "gym", "", "the fourth of October",
                    "activity"}}),
      // The model copies the month alone.
      session("u10b", "2024-10-10",
              {Said{"On October second I went to the gym.", "went", "gym", "", "October", "activity"},
               Said{"On the fourth of October I went to the gym.", "went", "gym", "", "October", "activity"}}),
      // A correction in other words.
      session("u11", "2024-06-05", {paid("On June 3 I paid $30 for bike repair.", "bike repair", "$30", "June 3")}),
      session("u11", "2024-06-12",
              {paid("On the 11th I paid $20 for bike repair.", "bike repair", "$20", "On the 11th"),
               paid("I mistyped: the bike repair cost $45.", "bike repair", "$45", "", "cost")}),
      // Ranges and amounts in words.
      session("u12a", "2024-05-06", {paid("I paid $20 to $25 for flowers.", "flowers", "$20 to $25")}),
      session("u12b", "2024-05-06",
              {paid("I paid twelve dollars and fifty cents for lunch.", "lunch", "twelve dollars and fifty cents")}),
      session("u12c", "2024-05-06", {paid("I paid two thousand dollars for a bike.", "bike", "two thousand dollars")}),
      // Rows in doubt about one aspect of them.
      session("u13a", "2024-05-06",
              {paid("On May 2 I paid between $20 and $25 for a lamp.", "lamp", "$20", "May 2")}),
      session("u13b", "2024-05-06", {paid("On May 3 I paid about $30 for paint.", "paint", "$30", "May 3")}),
      session("u13c", "2024-05-06", {paid("On May 3 I nearly paid $30 for a rug.", "rug", "$30", "May 3", "paid", "")}),
      session("u13d", "2024-05-06",
              {paid("On May 1 I paid $20 for concert tickets.", "concert tickets", "$20", "May 1"),
               paid("My sister paid $50 for concert tickets.", "concert tickets", "$50")}),
      session("u13e", "2024-05-06", {paid("I returned the kettle and got $30 back.", "kettle", "$30", "", "returned")}),
      session("u13f", "2024-05-06", {paid("On May 2 I paid $30 net for a vase.", "vase", "$30", "May 2")}),
      session("u13g", "2024-05-06",
              {Said{"On May 2 I put in 20 to 30 minutes of gardening.", "put in", "gardening", "20", "May 2", "activity"},
               Said{"On May 4 I did gardening for an hour and a half.", "did", "gardening", "an hour and a half", "May 4",
                    "activity"}}),
  };
}

class CertifiedReadWhole : public CoreSuite {
 protected:
  static void SetUpTestSuite() { start(all_sessions); }
  static void TearDownTestSuite() { stop(); }
};

TEST_F(CertifiedReadWhole, APriceEachIsNoTotalUnlessTheCountIsRead) {
  run({
          {"u1a", R"({"op":"SUM","entity":"plants"})", "$12", true},
          {"u1b", R"({"op":"SUM","entity":"tickets"})", "$60", true},
          {"u1c", R"({"op":"SUM","entity":"mulch"})", ""},
          {"u1d", R"({"op":"SUM","entity":"notebooks"})", ""},
          {"u1e", R"({"op":"SUM","entity":"dinner"})", ""},
      },
      ask);
}

TEST_F(CertifiedReadWhole, APriceHeardOrQuotedIsNoPurchase) {
  run({
          {"u2a", R"({"op":"SUM","entity":"couch"})", ""},
          {"u2a", R"({"op":"COUNT","entity":"couch"})", ""},
          {"u2b", R"({"op":"SUM","entity":"couch"})", ""},
          {"u2b", R"({"op":"COUNT","entity":"couch"})", ""},
          {"u2c", R"({"op":"WHEN","entity":"brake job"})", ""},
          {"u2c", R"({"op":"SUM","entity":"brake job"})", ""},
      },
      ask);
}

TEST_F(CertifiedReadWhole, ANearMissOrASuppositionIsNoFact) {
  for (const char* project : {"u3a", "u3b", "u3c", "u3d", "u3e"})
    run({
            {project, R"({"op":"SUM","entity":"couch"})", ""},
            {project, R"({"op":"COUNT","entity":"couch"})", ""},
            {project, R"({"op":"EXISTS","entity":"couch"})", ""},
        },
        ask);
}

TEST_F(CertifiedReadWhole, OtherCurrenciesAreNeverDollars) {
  for (const char* project : {"u4a", "u4b", "u4c", "u4d", "u4f"})
    run({
            {project, R"({"op":"SUM","entity":"scarf"})", ""},
            {project, R"({"op":"AVG","entity":"scarf"})", ""},
        },
        ask);
  run({{"u4e", R"({"op":"SUM","entity":"car"})", ""}}, ask);
  // Read whole in their own unit, they still say what happened and when.
  run({
          {"u4a", R"({"op":"COUNT","entity":"scarf"})", "2", true},
          {"u4g", R"({"op":"WHEN","entity":"hat"})", "2024-05-03"},
          {"u4g", R"({"op":"COUNT","entity":"hat"})", "2"},
          {"u4g", R"({"op":"SUM","entity":"hat"})", "50 CAD", true},
          {"u4g", R"({"op":"SUM","entity":"hat","unit":"$"})", ""},
          // Never the amount as copied («$40» of «C$40»).
          {"u4g", R"({"op":"ORDINAL","entity":"hat","k":1})", "40 CAD"},
      },
      ask);
}

TEST_F(CertifiedReadWhole, RoutinesAreNoVisitsAndTheirRatesAreReadWhole) {
  run({
          {"u5a", R"({"op":"WHEN","entity":"swimming"})", ""},
          {"u5a", R"({"op":"FREQ","entity":"swimming"})", "0.5 times per week", true},
          {"u5b", R"({"op":"WHEN","entity":"yoga"})", ""},
          {"u5b", R"({"op":"FREQ","entity":"yoga"})", ""},
          {"u5c", R"({"op":"WHEN","entity":"pool"})", ""},
          {"u5c", R"({"op":"FREQ","entity":"pool"})", "5 times per week", true},
          {"u5d", R"({"op":"FREQ","entity":"swim"})", ""},
          {"u5e", R"({"op":"FREQ","entity":"climbing"})", "2 times per week", true},
          {"u5f", R"({"op":"FREQ","entity":"running"})", ""},
          {"u5g", R"({"op":"FREQ","entity":"pool"})", "5 times per week", true},
      },
      ask);
}

TEST_F(CertifiedReadWhole, AMeasureWordIsNeitherTheThingNorItsCount) {
  run({
          {"u6a", R"({"op":"SUM","entity":"groceries"})", "$24"},
          {"u6d", R"({"op":"SUM","entity":"soil"})", "$12"},
          {"u6e", R"({"op":"SUM","entity":"soil"})", ""},
          {"u6b", R"({"op":"SUM","entity":"soil"})", ""},
          {"u6c", R"({"op":"SUM","entity":"gas"})", "$8", true},
      },
      ask);
}

TEST_F(CertifiedReadWhole, ATotalInOneUnitOfTimeTakesEveryUnit) {
  run({
          {"u7", R"({"op":"SUM","entity":"reading","unit":"minutes"})", "110 minutes", true},
          {"u7", R"({"op":"SUM","entity":"reading","unit":"hours"})", "1.83 hours", true},
      },
      ask);
}

TEST_F(CertifiedReadWhole, OneAmountOnTwoDaysIsTwoEvents) {
  run({
          {"u8", R"({"op":"SUM","entity":"books"})", "$40"},
          {"u8", R"({"op":"COUNT","entity":"books"})", "2"},
          {"u8b", R"({"op":"SUM","entity":"books"})", "$40"},
          {"u8b", R"({"op":"COUNT","entity":"books"})", "2"},
          {"u8c", R"({"op":"SUM","entity":"lamp"})", "$70", true},
          {"u8d", R"({"op":"SUM","entity":"lamp"})", "$40", true},
          {"u8d", R"({"op":"SUM","entity":"shade"})", "$30", true},
      },
      ask);
}

TEST_F(CertifiedReadWhole, OneRowToldForSeveralOccurrencesCountsThemAll) {
  run({
          // Each day named is an occurrence of its own, copied or not.
          {"u8e", R"({"op":"COUNT","entity":"books"})", "2"},
          {"u8e", R"({"op":"SUM","entity":"books"})", "$40"},
          {"u8e", R"({"op":"AVG","entity":"books"})", "$20"},
          {"u8e", R"({"op":"WHEN","entity":"books"})", "2024-12-17"},
          {"u8e", R"({"op":"ORDINAL","entity":"books","k":1})", "$20", true},
          // «Twice this week» counts two; which days, or a position among
          // them, it does not tell.
          {"u8f", R"({"op":"COUNT","entity":"library"})", "2"},
          {"u8f", R"({"op":"ORDINAL","entity":"library","k":1})", ""},
          {"u8f", R"({"op":"WHEN","entity":"library"})", ""},
          {"u8g", R"({"op":"COUNT","entity":"dentist"})", "3"},
          {"u8g", R"({"op":"EXISTS","entity":"dentist","t0":"2024-06-01","t1":"2024-06-08"})", "yes"},
          {"u8j", R"({"op":"COUNT","entity":"pool"})", "3"},
          {"u8j", R"({"op":"WHEN","entity":"pool"})", "2024-06-06"},
          // «A couple of times» says no number.
          {"u8h", R"({"op":"COUNT","entity":"museum"})", ""},
          // The visit of June 11 may be one of this week's two.
          {"u8i", R"({"op":"COUNT","entity":"bakery"})", ""},
      },
      ask);
}

TEST_F(CertifiedReadWhole, AnAmountOnlyTheAssistantSaidIsNoneOfTheUsers) {
  for (const char* project : {"e1", "e2"})
    run({
            {project, R"({"op":"SUM","entity":"paint"})", "$20"},
            {project, R"({"op":"COUNT","entity":"paint"})", "1"},
            {project, R"({"op":"WHEN","entity":"paint"})", "2024-05-01"},
        },
        ask);
  // The user's next words may take the assistant's amount up.
  for (const char* project : {"e3", "e4"})
    run({
            {project, R"({"op":"SUM","entity":"paint"})", ""},
            {project, R"({"op":"COUNT","entity":"paint"})", ""},
        },
        ask);
}

TEST_F(CertifiedReadWhole, ALevelIsNoAmountSpent) {
  run({
          {"u9", R"({"op":"SUM","entity":"plants"})", ""},
          {"u9", R"({"op":"AVG","entity":"plants"})", ""},
          // How many are held is the latest count told, not the number of
          // statements.
          {"u9", R"({"op":"COUNT","entity":"plants"})", "5"},
          {"u9b", R"({"op":"COUNT","entity":"scooters"})", "4", true},
          // Two statements of one level are no two things.
          {"u9c", R"({"op":"COUNT","entity":"cameras"})", "1", true},
          // A value as of a day, in dollars.
          {"u9d", R"({"op":"ASOF","entity":"rent","asof":"2024-04-20"})", "$1100"},
          {"u9d", R"({"op":"ASOF","entity":"rent","asof":"2024-05-20"})", "$1200"},
      },
      ask);
}

TEST_F(CertifiedReadWhole, DaysInOrdinalWordsAreDays) {
  run({
          {"u10", R"({"op":"COUNT","entity":"gym"})", "2", true},
          {"u10", R"({"op":"WHEN","entity":"gym"})", "2024-10-04", true},
          {"u10", R"({"op":"ORDINAL","entity":"gym","k":1})", "2024-10-02", true},
          {"u10b", R"({"op":"COUNT","entity":"gym"})", "2", true},
          {"u10b", R"({"op":"WHEN","entity":"gym"})", "2024-10-04", true},
          {"u10b", R"({"op":"ORDINAL","entity":"gym","k":1})", "2024-10-02", true},
      },
      ask);
}

TEST_F(CertifiedReadWhole, ACorrectionInOtherWordsIsNoOtherEvent) {
  run({
          {"u11", R"({"op":"COUNT","entity":"bike repair"})", "2", true},
          {"u11", R"({"op":"SUM","entity":"bike repair"})", "$75", true},
      },
      ask);
}

TEST_F(CertifiedReadWhole, RangesAndAmountsInWordsAreReadWholeOrNotAtAll) {
  run({
          {"u12a", R"({"op":"SUM","entity":"flowers"})", ""},
          {"u12b", R"({"op":"SUM","entity":"lunch"})", "$12.50", true},
          {"u12c", R"({"op":"SUM","entity":"bike"})", "$2000", true},
      },
      ask);
}

TEST_F(CertifiedReadWhole, ARowInDoubtAboutItsAmountStillSaysWhetherAndWhen) {
  run({
          // A range or a hedge: the day and the purchase are read whole.
          {"u13a", R"({"op":"WHEN","entity":"lamp"})", "2024-05-02"},
          {"u13a", R"({"op":"EXISTS","entity":"lamp"})", "yes"},
          {"u13a", R"({"op":"EXISTS","entity":"lamp","t0":"2024-05-01","t1":"2024-05-04"})", "yes"},
          {"u13a", R"({"op":"SUM","entity":"lamp"})", ""},
          {"u13a", R"({"op":"AVG","entity":"lamp"})", ""},
          {"u13b", R"({"op":"WHEN","entity":"paint"})", "2024-05-03"},
          {"u13b", R"({"op":"SUM","entity":"paint"})", ""},
          // Whether it happened is in doubt: nothing rests on it.
          {"u13c", R"({"op":"WHEN","entity":"rug"})", ""},
          {"u13c", R"({"op":"EXISTS","entity":"rug"})", ""},
          // Someone else's spending is never the user's.
          {"u13d", R"({"op":"SUM","entity":"concert tickets"})", "$20", true},
          {"u13d", R"({"op":"COUNT","entity":"concert tickets"})", "1", true},
          {"u13d", R"({"op":"WHEN","entity":"concert tickets"})", "2024-05-01", true},
          // Money back says the kettle was had, and no amount spent on it.
          {"u13e", R"({"op":"EXISTS","entity":"kettle"})", "yes"},
          {"u13e", R"({"op":"SUM","entity":"kettle"})", ""},
          // How long, as a range: the day is read whole; an hour and a half is
          // its minutes.
          {"u13g", R"({"op":"WHEN","entity":"gardening","t0":"2024-05-01","t1":"2024-05-03"})", "2024-05-02"},
          {"u13g", R"({"op":"WHEN","entity":"gardening"})", "2024-05-04"},
          {"u13g", R"({"op":"SUM","entity":"gardening","unit":"minutes"})", ""},
          // A word beside the value no reading knows leaves everything in doubt.
          {"u13f", R"({"op":"WHEN","entity":"vase"})", ""},
          {"u13f", R"({"op":"EXISTS","entity":"vase"})", ""},
      },
      ask);
}

}  // namespace
