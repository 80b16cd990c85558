// Certified answers about days, positions and levels rest on statements
// read whole: an ordinal of visits with its place word, «the 7th time»
// that names no day, a recall question that asks nothing of its verb, a
// level told with «I've» or beside a day whose number holds or is the
// count's, times of day copied as the value, a difference of totals of rows
// on untold days, the first and last of rows that may be one event or
// two, the time between two things of one day, a routine's rate beside
// occurrences. Each case goes through the answer program's session ingest
// and is asked through POST /memory/certified-answer of a real core, one
// project per case.
//
// Built into the program with the CTest label "real_core".
#include <gtest/gtest.h>

#include "certified_real_core.hpp"

namespace {

using namespace certified_real_core;

Said went(std::string text, std::string place, std::string day = "", std::string verb = "went") {
  return Said{std::move(text), std::move(verb), std::move(place), "", std::move(day), "appointment"};
}

Said level(std::string text, std::string verb, std::string thing, std::string n, std::string day = "") {
  return Said{std::move(text), std::move(verb), std::move(thing), std::move(n), std::move(day), "possession"};
}

Said paid(std::string text, std::string thing, std::string value, std::string day = "") {
  return Said{std::move(text), "paid", std::move(thing), std::move(value), std::move(day)};
}

std::vector<testsupport::SpanSession> all_sessions() {
  return {
      // Ordinals of visits.
      session("o1", "2024-03-08", {went("I went to the vet on March 6.", "vet", "March 6")}),
      session("o1", "2024-03-15", {went("Today I went to the vet, my second trip there this year.", "vet", "Today")}),
      session("o2", "2024-03-15", {went("Today I went to the dentist for the 7th time this year.", "dentist", "Today")}),
      // A day in ordinal words whose letters hold the verb's.
      session("w1", "2024-04-20", {went("On March twenty-first I went to the dentist.", "dentist", "March twenty-first")}),
      // A month cut short before the rest of the sentence.
      session("w2", "2024-02-28",
              {paid("On the tenth of Feb. I paid $45 for a coffee table.", "coffee table", "$45", "the tenth of Feb.")}),
      // Recalled with no day.
      session("r1", "2024-05-23T00:35:00Z",
              {paid("Remember the 16th? I paid $75 for train tickets then.", "train tickets", "$75")}),
      session("r2", "2024-05-23", {went("Remember when I went to the library?", "library")}),
      session("r3", "2024-05-23", {went("Remember when I didn't go to the library?", "library", "", "go")}),
      // Levels.
      session("l1", "2024-04-08", {level("I own 6 coins altogether on March 26.", "own", "coins", "6", "March 26")}),
      session("l2", "2024-04-12", {level("I now own 3 coins on April 1.", "own", "coins", "3", "April 1")}),
      session("l2", "2024-04-19",
              {level("I've got 8 coins in total on 2024-04-11.", "got", "coins", "8", "2024-04-11")}),
      session("l3", "2024-02-24",
              {level("I have 5 stamps in my collection on January 25.", "have", "stamps", "5", "January 25")}),
      // Two amounts of one thing on one day: one purchase corrected or two.
      session("p1", "2024-04-03",
              {paid("I paid $20 for coffee on March 21.", "coffee", "$20", "March 21"),
               paid("I paid $120 for coffee on March 21.", "coffee", "$120", "March 21")}),
      session("p2", "2024-02-25", {paid("I paid $15 for tickets on February 22.", "tickets", "$15", "February 22")}),
      session("p2", "2024-02-28",
              {paid("I paid $45 for tickets.", "tickets", "$45"), paid("I paid $99 for tickets.", "tickets", "$99")}),
      // Times not told on days not told: the first may be any day before.
      session("p3", "2024-06-01", {went("I went to the gym on June 1.", "gym", "June 1")}),
      session("p3", "2024-06-12", {went("I went to the gym twice.", "gym")}),
      // Two things of one day.
      session("b1", "2024-05-01",
              {paid("I paid $30 for groceries.", "groceries", "$30"), paid("I paid $45 for a lamp.", "lamp", "$45")}),
      // Times of day copied as the value.
      session("t1", "2024-04-20T21:00:00Z",
              {Said{"I did piano from 6 p.m. to 8 p.m.", "did", "piano", "6 p.m.", "", "activity"}}),
      session("t2", "2024-04-20", {Said{"I did chess from 11pm to 1am.", "did", "chess", "11pm", "", "activity"}}),
      // Bare times: this morning's or last evening's at ten, today's either
      // way late in the evening, the evening's where a night is named.
      session("t3", "2024-04-20", {Said{"I did yoga from 7:30 to 9:00.", "did", "yoga", "7:30", "", "activity"}}),
      session("t4", "2024-04-20T21:30:00Z",
              {Said{"I did karate from 7:30 to 9:00.", "did", "karate", "7:30", "", "activity"}}),
      session("t5", "2024-04-20",
              {Said{"Last night I did darts from 7:30 to 9:00.", "did", "darts", "7:30", "Last night", "activity"}}),
      session("l4", "2024-02-18",
              {level("I've got 5 coins in total on February 5.", "got", "coins", "5", "February 5"),
               Said{"I added 3 coins on February 11.", "added", "coins", "3", "February 11", "other"}}),
      // A routine beside an occurrence told by its times of day.
      session("f1", "2024-03-09T21:00:00Z",
              {Said{"These days I do gardening three times a week.", "do", "gardening", "three times a week", "",
                    "activity"},
               Said{"I did gardening from 6 p.m. to 8 p.m.", "did", "gardening", "6 p.m.", "", "activity"}}),
      // Beside an occurrence in words no reader reads, which may be the
      // routine told again.
      session("f2", "2024-03-09",
              {Said{"These days I do gardening three times a week.", "do", "gardening", "three times a week", "",
                    "activity"},
               Said{"I do gardening qxzzy days.", "do", "gardening", "", "", "activity"}}),
      // Totals on days the words do not tell.
      session("d1", "2024-02-03",
              {paid("On the 17th I paid $12.5 for a phone case.", "phone case", "$12.5", "On the 17th"),
               paid("On the 27th I paid $120 for groceries.", "groceries", "$120", "On the 27th")}),
  };
}

class CertifiedDaysAndLevels : public CoreSuite {
 protected:
  static void SetUpTestSuite() { start(all_sessions); }
  static void TearDownTestSuite() { stop(); }
};

TEST_F(CertifiedDaysAndLevels, AnOrdinalOfVisitsSaysTheVisitHappenedAndNoCount) {
  run({
          {"o1", R"({"op":"WHEN","entity":"vet"})", "2024-03-15"},
          {"o1", R"({"op":"EXISTS","entity":"vet","t0":"2024-03-10","t1":"2024-03-20"})", "yes"},
          {"o1", R"({"op":"COUNT","entity":"vet"})", "2", true},
          // «the 7th time» is the seventh visit of the year, not the 7th.
          {"o2", R"({"op":"WHEN","entity":"dentist"})", "2024-03-15"},
          {"o2", R"({"op":"EXISTS","entity":"dentist","t0":"2024-03-01","t1":"2024-03-10"})", ""},
          {"o2", R"({"op":"COUNT","entity":"dentist"})", ""},
          {"o2", R"({"op":"ORDINAL","entity":"dentist","k":1})", ""},
      },
      ask);
}

TEST_F(CertifiedDaysAndLevels, ADayInOrdinalWordsLeavesTheRestOfTheSentenceRead) {
  run({
          {"w1", R"({"op":"WHEN","entity":"dentist"})", "2024-03-21"},
          {"w1", R"({"op":"COUNT","entity":"dentist"})", "1"},
          {"w2", R"({"op":"WHEN","entity":"coffee table"})", "2024-02-10"},
          {"w2", R"({"op":"COUNT","entity":"coffee table"})", "1"},
          {"w2", R"({"op":"SUM","entity":"coffee table"})", "$45"},
      },
      ask);
}

TEST_F(CertifiedDaysAndLevels, ARecallQuestionTellsWhatHappenedOnAnUntoldDay) {
  run({
          {"r1", R"({"op":"SUM","entity":"train tickets"})", "$75"},
          {"r1", R"({"op":"EXISTS","entity":"train tickets"})", "yes"},
          {"r1", R"({"op":"WHEN","entity":"train tickets"})", ""},
          {"r2", R"({"op":"EXISTS","entity":"library"})", "yes"},
          {"r2", R"({"op":"WHEN","entity":"library"})", ""},
          {"r3", R"({"op":"EXISTS","entity":"library"})", ""},
      },
      ask);
}

TEST_F(CertifiedDaysAndLevels, ALevelToldWithItsDayIsTheBalance) {
  run({
          {"l1", R"({"op":"BALANCE","entity":"coins"})", "6"},
          {"l2", R"({"op":"BALANCE","entity":"coins"})", "8"},
          {"l3", R"({"op":"BALANCE","entity":"stamps"})", "5"},
          {"l3", R"({"op":"SUM","entity":"stamps"})", ""},
          // The count told beside a day of the same number, and a change.
          {"l4", R"({"op":"BALANCE","entity":"coins"})", "8"},
      },
      ask);
}

TEST_F(CertifiedDaysAndLevels, TheFirstAndLastStandHoweverRowsOfOneDayAreFolded) {
  run({
          {"p1", R"({"op":"ORDINAL","entity":"coffee","k":1})", "2024-03-21"},
          {"p1", R"({"op":"ORDINAL","entity":"coffee","k":-1})", "2024-03-21"},
          // One purchase or two: the second is that day or none.
          {"p1", R"({"op":"ORDINAL","entity":"coffee","k":2})", ""},
          {"p1", R"({"op":"COUNT","entity":"coffee"})", ""},
          {"p2", R"({"op":"ORDINAL","entity":"tickets","k":1})", "$15"},
          {"p2", R"({"op":"ORDINAL","entity":"tickets","k":-1})", "2024-02-28"},
          {"p2", R"({"op":"ORDINAL","entity":"tickets","k":2})", ""},
          {"p3", R"({"op":"ORDINAL","entity":"gym","k":1})", ""},
          {"p3", R"({"op":"ORDINAL","entity":"gym","k":2})", ""},
      },
      ask);
}

TEST_F(CertifiedDaysAndLevels, NoTimeLiesBetweenTwoThingsOfOneDay) {
  run({
          {"b1", R"({"op":"DURATION","entity":"groceries","entity_b":"lamp"})", "0 days"},
          {"b1", R"({"op":"DURATION","entity":"groceries","entity_b":"lamp","unit":"weeks"})", "0 weeks"},
      },
      ask);
}

TEST_F(CertifiedDaysAndLevels, TimesOfDayAreNoAmountAndGiveTheDayWhenBothFallWithinIt) {
  run({
          {"t1", R"({"op":"WHEN","entity":"piano"})", "2024-04-20"},
          {"t1", R"({"op":"SUM","entity":"piano","unit":"minutes"})", ""},
          {"t1", R"({"op":"DURATION","entity":"piano"})", ""},
          // From 11pm to 1am runs over two days.
          {"t2", R"({"op":"WHEN","entity":"chess"})", ""},
          {"t2", R"({"op":"EXISTS","entity":"chess"})", "yes"},
          {"t3", R"({"op":"WHEN","entity":"yoga"})", ""},
          {"t3", R"({"op":"EXISTS","entity":"yoga"})", "yes"},
          {"t4", R"({"op":"WHEN","entity":"karate"})", "2024-04-20"},
          {"t4", R"({"op":"SUM","entity":"karate","unit":"minutes"})", ""},
          {"t5", R"({"op":"WHEN","entity":"darts"})", "2024-04-19"},
      },
      ask);
}

TEST_F(CertifiedDaysAndLevels, ARoutinesRateRestsOnNoOccurrenceReadWhole) {
  run({
          {"f1", R"({"op":"FREQ","entity":"gardening"})", "3 times per week"},
          {"f1", R"({"op":"WHEN","entity":"gardening"})", "2024-03-09"},
          {"f2", R"({"op":"FREQ","entity":"gardening"})", ""},
      },
      ask);
}

TEST_F(CertifiedDaysAndLevels, ADifferenceOfTotalsRestsOnNoDay) {
  run({
          {"d1", R"({"op":"DIFF","entity":"groceries","entity_b":"phone case"})", "$107.5"},
          {"d1", R"({"op":"WHEN","entity":"groceries"})", ""},
      },
      ask);
}

}  // namespace
