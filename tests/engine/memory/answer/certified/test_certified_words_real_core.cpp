// Certified answers rest only on what a statement's words say: date phrases
// the model left unresolved, the session's time of day, times of day that
// are no amounts, more occurrences than rows, ordinals, shares, other
// payers, magnitudes, ranges, refunds and the statement's mood. Each case
// goes through the answer program's session ingest (the model copies the
// spans given here, leaving out what a model commonly leaves out) and is
// asked through POST /memory/certified-answer of a real core, one project
// per case.
//
// Built into the program with the CTest label "real_core".
#include <gtest/gtest.h>

#include "certified_real_core.hpp"

namespace {

using namespace certified_real_core;

std::vector<testsupport::SpanSession> all_sessions() {
  return {
      // 8: date words the model could not resolve.
      session("w8a", "2024-06-12", {{"Remember the 9th? I paid $12.99 for gas then.", "paid", "gas", "$12.99"}}),
      session("w8b", "2024-06-12", {{"I paid $12 for parking that day.", "paid", "parking", "$12", "that day"}},
              {"Remember when I went to the museum?"}),
      session("w8c", "2024-06-12", {{"Last night I went to the gym.", "went", "gym", "", "Last night", "activity"}}),
      session("w8d", "2024-06-12", {{"Just before midnight I paid $15 for a cab.", "paid", "cab", "$15"}}),
      session("w8e", "2024-05-14T00:35:00Z",
              {{"Earlier this evening I paid $8 for museum tickets.", "paid", "museum tickets", "$8",
                "Earlier this evening"}}),
      // 9: a time of day copied as the value.
      session("w9", "2024-06-12",
              {{"Last night I did yoga from 11pm to 1am.", "did", "yoga", "11pm", "Last night", "activity"}}),
      // 10: two occurrences, one row.
      session("w10a", "2024-08-20",
              {{"I went to the gym on Aug 13 and again on Aug 16.", "went", "gym", "", "Aug 13", "activity"}}),
      session("w10b", "2024-08-20",
              {{"I went to the gym twice this week.", "went", "gym", "", "this week", "activity"}}),
      // 11: the ordinal says an earlier visit happened.
      session("w11", "2024-06-12",
              {{"Today I went to the dentist for the second time this year.", "went", "dentist", "", "Today",
                "appointment"}}),
      // 12: shares and prices each.
      session("w12", "2024-06-12",
              {{"We split the $90 dinner three ways.", "split", "dinner", "$90"},
               {"I paid $4 each for two movie tickets.", "paid", "movie tickets", "$4"},
               {"I paid $12 for two coffees.", "paid", "coffees", "$12"},
               {"I split a $30 cab with a friend.", "split", "cab", "$30"}}),
      // 13: another payer.
      session("w13", "2024-06-12",
              {{"My dad bought movie tickets for $20.", "bought", "movie tickets", "$20"},
               {"I paid $15 for movie tickets.", "paid", "movie tickets", "$15"}}),
      session("w13b", "2024-06-12", {{"My dad bought movie tickets for $20.", "bought", "movie tickets", "$20"}}),
      // 14: magnitudes, whole in the span or cut from it.
      session("w14", "2024-06-12",
              {{"I paid $4.5K for a used car.", "paid", "used car", "$4.5K"},
               {"I spent 1.2k dollars on a laptop.", "spent", "laptop", "1.2k"},
               {"I paid $1.5 million for a house.", "paid", "house", "$1.5"},
               {"I paid 99 cents for gum.", "paid", "gum", "99 cents"}}),
      // 15: ranges.
      session("w15", "2024-06-12",
              {{"I paid $40-50 for a haircut.", "paid", "haircut", "$40"},
               {"I paid 20 to 25 dollars for flowers.", "paid", "flowers", "20"}}),
      // 16: refunds.
      session("w16", "2024-06-01", {{"I bought dog food for $40.", "bought", "dog food", "$40"}}),
      session("w16", "2024-06-12", {{"I got a $40 refund for the dog food.", "got", "dog food", "$40"}}),
      session("w16b", "2024-06-12", {{"I got a $40 refund for the dog food.", "got", "dog food", "$40"}}),
      session("w16c", "2024-06-12", {{"My roommate got a $40 refund for the dog food.", "got", "dog food", "$40"}}),
      // 17: the mood of the statement, the model's status left empty.
      session("w17", "2024-06-12",
              {{"Should I spend $40 on a new lamp?", "spend", "lamp", "$40", "", "purchase", ""},
               {"I might buy a kettle for $30.", "buy", "kettle", "$30", "", "purchase", ""},
               {"I didn't go to the gym again.", "go", "gym", "", "", "activity", ""}}),
  };
}

class CertifiedWords : public CoreSuite {
 protected:
  static void SetUpTestSuite() { start(all_sessions); }
  static void TearDownTestSuite() { stop(); }
};

TEST_F(CertifiedWords, AnUnreadDatePhraseLeavesTheDayUntold) {
  run({
          {"w8a", R"({"op":"WHEN","entity":"gas"})", ""},
          {"w8a", R"({"op":"AGO","entity":"gas","qdate":"2024-06-20"})", ""},
          {"w8a", R"({"op":"ORDINAL","entity":"gas","k":1})", ""},
          {"w8a", R"({"op":"SUM","entity":"gas","t0":"2024-06-01","t1":"2024-06-30"})", ""},
          {"w8a", R"({"op":"SUM","entity":"gas"})", "$12.99", true},
          {"w8b", R"({"op":"WHEN","entity":"parking"})", ""},
          {"w8b", R"({"op":"COUNT","entity":"parking","t0":"2024-06-10","t1":"2024-06-30"})", ""},
          // Midnight has not come at ten in the morning: the night before.
          {"w8d", R"({"op":"WHEN","entity":"cab"})", "2024-06-11"},
          {"w8d", R"({"op":"SUM","entity":"cab"})", "$15", true},
      },
      ask);
}

TEST_F(CertifiedWords, EveningsAndNightsReadTheSessionsClock) {
  run({
          {"w8c", R"({"op":"WHEN","entity":"gym"})", "2024-06-11"},
          {"w8e", R"({"op":"WHEN","entity":"museum tickets"})", "2024-05-13"},
          // Its amount in doubt, the row may keep its day uncertified too.
          {"w9", R"({"op":"WHEN","entity":"yoga"})", "2024-06-11", true},
      },
      ask);
}

TEST_F(CertifiedWords, ATimeOfDayIsNoAmount) {
  run({
          {"w9", R"({"op":"AVG","entity":"yoga"})", ""},
          {"w9", R"({"op":"SUM","entity":"yoga"})", ""},
      },
      ask);
}

TEST_F(CertifiedWords, MoreOccurrencesOrAnOrdinalThanRowsAbstain) {
  run({
          {"w10a", R"({"op":"COUNT","entity":"gym"})", "2", true},
          {"w10b", R"({"op":"COUNT","entity":"gym"})", "2", true},
          {"w11", R"({"op":"COUNT","entity":"dentist"})", ""},
          {"w11", R"({"op":"COUNT","entity":"dentist","t0":"2024-01-01","t1":"2024-12-31"})", ""},
          {"w11", R"({"op":"ORDINAL","entity":"dentist","k":1})", ""},
      },
      ask);
}

TEST_F(CertifiedWords, SharesAndOtherPayersAreNotTheUsersWhole) {
  run({
          {"w12", R"({"op":"SUM","entity":"dinner"})", "$30", true},
          {"w12", R"({"op":"SUM","entity":"movie tickets"})", "$8", true},
          {"w12", R"({"op":"SUM","entity":"coffees"})", "$12"},
          {"w12", R"({"op":"SUM","entity":"cab"})", "$15", true},
          {"w13", R"({"op":"SUM","entity":"movie tickets"})", "$15", true},
          {"w13b", R"({"op":"SUM","entity":"movie tickets"})", ""},
          {"w13b", R"({"op":"COUNT","entity":"movie tickets"})", ""},
      },
      ask);
}

TEST_F(CertifiedWords, MagnitudesAndRangesAreRead) {
  run({
          {"w14", R"({"op":"SUM","entity":"used car"})", "$4500"},
          {"w14", R"({"op":"SUM","entity":"laptop"})", "$1200"},
          {"w14", R"({"op":"SUM","entity":"house"})", "$1500000"},
          {"w14", R"({"op":"SUM","entity":"gum"})", "$0.99"},
          {"w15", R"({"op":"SUM","entity":"haircut"})", ""},
          {"w15", R"({"op":"SUM","entity":"flowers"})", ""},
          {"w15", R"({"op":"AVG","entity":"flowers"})", ""},
      },
      ask);
}

TEST_F(CertifiedWords, ARefundIsNeverSpending) {
  run({
          // Money back nets what was spent on the thing.
          {"w16", R"({"op":"SUM","entity":"dog food"})", "$0"},
          {"w16", R"({"op":"COUNT","entity":"dog food"})", "1"},
          {"w16b", R"({"op":"SUM","entity":"dog food"})", ""},
          {"w16b", R"({"op":"COUNT","entity":"dog food"})", ""},
          {"w16b", R"({"op":"WHEN","entity":"dog food"})", ""},
          // Money came back for it, so it was had; on which day the refund
          // does not say.
          {"w16b", R"({"op":"EXISTS","entity":"dog food"})", "yes"},
          {"w16b", R"({"op":"EXISTS","entity":"dog food","t0":"2024-06-01","t1":"2024-06-30"})", ""},
          {"w16c", R"({"op":"EXISTS","entity":"dog food"})", ""},
      },
      ask);
}

TEST_F(CertifiedWords, AQuestionAWishOrANegationIsNoFact) {
  run({
          {"w17", R"({"op":"SUM","entity":"lamp"})", ""},
          {"w17", R"({"op":"EXISTS","entity":"lamp"})", ""},
          {"w17", R"({"op":"SUM","entity":"kettle"})", ""},
          {"w17", R"({"op":"COUNT","entity":"gym"})", ""},
          {"w17", R"({"op":"EXISTS","entity":"gym"})", ""},
      },
      ask);
}

}  // namespace
