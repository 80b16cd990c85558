// Certified answers rest on a row in doubt only where the doubt is about an
// aspect the answer does not need: the day and existence of a purchase
// whose amount was a range, the latest day of a thing told twice on one
// day; never the total, the count or the position the doubt is about.
// Other people's spending is theirs; two amounts of one sentence each with
// a row of its own do not contradict each other. Each case goes through the
// answer program's session ingest and is asked through
// POST /memory/certified-answer of a real core, one project per case.
//
// Built into the program with the CTest label "real_core".
#include <gtest/gtest.h>

#include "certified_real_core.hpp"

namespace {

using namespace certified_real_core;

Said paid(std::string text, std::string thing, std::string value, std::string day = "", std::string verb = "paid") {
  return Said{std::move(text), std::move(verb), std::move(thing), std::move(value), std::move(day), "purchase"};
}

std::vector<testsupport::SpanSession> all_sessions() {
  return {
      session("d1", "2024-05-06", {paid("On May 2 I paid $20 to $25 for flowers.", "flowers", "$20", "May 2")}),
      session("d2", "2024-05-06",
              {paid("My sister bought a lamp for $30.", "lamp", "$30", "", "bought"),
               paid("On May 3 I paid $20 for a lamp.", "lamp", "$20", "May 3")}),
      session("d3", "2024-05-06",
              {Said{"My dad went to the dentist.", "went", "dentist", "", "", "appointment"}}),
      session("d4", "2024-05-06", {paid("I split the $48 cab two ways.", "cab", "$48", "", "split")}),
      session("d5", "2024-05-06",
              {paid("I paid $45 for coffee and $25 for the table.", "coffee", "$45"),
               paid("I paid $45 for coffee and $25 for the table.", "table", "$25")}),
      session("d6", "2024-05-06", {paid("On May 2 I paid $20 zorblat for the vase.", "vase", "$20", "May 2")}),
      session("d7", "2024-05-06",
              {paid("I paid $40 for the phone case.", "phone case", "$40"),
               paid("I paid $5 for the phone case.", "phone case", "$5")}),
      session("d8", "2024-05-06", {paid("On May 2 I paid $30 for paint.", "paint", "$30", "May 2")}),
      session("d8", "2024-05-20", {paid("On May 2 I paid $30 for paint again.", "paint", "$30", "May 2")}),
      // Money back for a thing bought before, in several wordings.
      session("r1", "2024-05-06", {paid("On May 1 I paid $50 for a kettle.", "kettle", "$50", "May 1")}),
      session("r1", "2024-05-12", {paid("I got a $20 refund for the kettle.", "kettle", "$20", "", "got")}),
      session("r2", "2024-05-06", {paid("On May 1 I paid $50 for a kettle.", "kettle", "$50", "May 1")}),
      session("r2", "2024-05-12", {paid("The store refunded me $15 for the kettle.", "kettle", "$15", "", "refunded")}),
      session("r3", "2024-05-06", {paid("On May 1 I paid $50 for a kettle.", "kettle", "$50", "May 1")}),
      session("r3", "2024-05-12",
              {paid("I took the kettle back and they gave me $50 back.", "kettle", "$50", "", "gave")}),
      // More back than the spending told: the purchase it nets is untold.
      session("r4", "2024-05-06", {paid("On May 1 I paid $10 for a mug.", "mug", "$10", "May 1")}),
      session("r4", "2024-05-12", {paid("They refunded $25 for the mug.", "mug", "$25", "", "refunded")}),
      // Money back in words no reading knows, or only hoped for.
      session("r5", "2024-05-06", {paid("On May 1 I paid $50 for a kettle.", "kettle", "$50", "May 1")}),
      session("r5", "2024-05-12", {paid("I zorbly got a $20 refund for the kettle.", "kettle", "$20", "", "got")}),
      session("r6", "2024-05-06", {paid("On May 1 I paid $50 for a kettle.", "kettle", "$50", "May 1")}),
      session("r6", "2024-05-12", {Said{"I might get a $20 refund for the kettle.", "get", "kettle", "$20", "",
                                        "purchase", ""}}),
      // She or he paying or going is another's doing; he charging the user is not.
      session("p1", "2024-05-06",
              {paid("She paid $40 for groceries.", "groceries", "$40"),
               paid("On May 2 I paid $15 for groceries.", "groceries", "$15", "May 2")}),
      session("p2", "2024-05-06",
              {Said{"He went to the dentist.", "went", "dentist", "", "", "appointment"},
               Said{"On May 2 I went to the dentist.", "went", "dentist", "", "May 2", "appointment"}}),
      session("p3", "2024-05-06",
              {paid("He charged me $40 for the repair.", "repair", "$40", "", "charged"),
               paid("On May 2 I paid $15 for the repair.", "repair", "$15", "May 2")}),
      // A purchase told again in its session beside other things' amounts.
      session("c1", "2024-03-15",
              {paid("On March 12 I paid $120 for museum tickets.", "museum tickets", "$120", "March 12"),
               paid("Like I mentioned, on March 12 I spent $120 on museum tickets.", "museum tickets", "$120",
                    "March 12", "spent"),
               paid("On 3/2 I paid $15 for a phone case.", "phone case", "$15", "3/2"),
               paid("I paid $36 for the hotel room.", "hotel room", "$36")}),
      // One amount on two days told apart, in two sessions.
      session("c2", "2024-01-22", {paid("On January 12 I paid $8 for the car wash.", "car wash", "$8", "January 12")}),
      session("c2", "2024-01-30", {paid("On 1/25 I paid $120 for the car wash.", "car wash", "$120", "1/25")}),
      session("c2", "2024-02-18",
              {paid("On February 5 I paid $120 for the car wash.", "car wash", "$120", "February 5")}),
      session("g1", "2024-05-06",
              {paid("On May 2 I spent somewhere between $20 and $30 on groceries.", "groceries", "$20", "May 2",
                    "spent")}),
  };
}

class CertifiedDoubt : public CoreSuite {
 protected:
  static void SetUpTestSuite() { start(all_sessions); }
  static void TearDownTestSuite() { stop(); }
};

TEST_F(CertifiedDoubt, ARangeLeavesTheDayAndTheCountRead) {
  run({
          {"d1", R"({"op":"WHEN","entity":"flowers"})", "2024-05-02"},
          {"d1", R"({"op":"EXISTS","entity":"flowers"})", "yes"},
          {"d1", R"({"op":"COUNT","entity":"flowers"})", "1"},
          {"d1", R"({"op":"SUM","entity":"flowers"})", ""},
          {"d1", R"({"op":"AVG","entity":"flowers"})", ""},
          {"d1", R"({"op":"ORDINAL","entity":"flowers","k":1})", "2024-05-02"},
      },
      ask);
}

TEST_F(CertifiedDoubt, AnotherPersonsSpendingIsNeverTheUsers) {
  run({
          {"d2", R"({"op":"SUM","entity":"lamp"})", "$20"},
          {"d2", R"({"op":"COUNT","entity":"lamp"})", "1"},
          {"d2", R"({"op":"WHEN","entity":"lamp"})", "2024-05-03"},
          {"d3", R"({"op":"EXISTS","entity":"dentist"})", ""},
          {"d3", R"({"op":"WHEN","entity":"dentist"})", ""},
          {"d3", R"({"op":"COUNT","entity":"dentist"})", ""},
      },
      ask);
}

TEST_F(CertifiedDoubt, APositionIsAnsweredWithTheAmountTheWordsGive) {
  run({{"d4", R"({"op":"ORDINAL","entity":"cab","k":1})", "$24"}}, ask);
}

TEST_F(CertifiedDoubt, TwoAmountsOfOneSentenceEachReadByARowAgree) {
  run({
          {"d5", R"({"op":"SUM","entity":"table"})", "$25"},
          {"d5", R"({"op":"SUM","entity":"coffee"})", "$45"},
      },
      ask);
}

TEST_F(CertifiedDoubt, AWordNoReaderKnowsBesideTheValueLeavesEverythingInDoubt) {
  for (const char* plan : {R"({"op":"WHEN","entity":"vase"})", R"({"op":"EXISTS","entity":"vase"})",
                           R"({"op":"COUNT","entity":"vase"})", R"({"op":"SUM","entity":"vase"})"})
    run({{"d6", plan, ""}}, ask);
}

TEST_F(CertifiedDoubt, TwoRowsThatMayBeOneEventKeepTheirDayButNoCountOrTotal) {
  run({
          {"d7", R"({"op":"COUNT","entity":"phone case"})", ""},
          {"d7", R"({"op":"SUM","entity":"phone case"})", ""},
          {"d7", R"({"op":"WHEN","entity":"phone case"})", "2024-05-06"},
          {"d7", R"({"op":"EXISTS","entity":"phone case"})", "yes"},
          {"d8", R"({"op":"COUNT","entity":"paint"})", ""},
          {"d8", R"({"op":"SUM","entity":"paint"})", ""},
          {"d8", R"({"op":"ORDINAL","entity":"paint","k":2})", ""},
          {"d8", R"({"op":"WHEN","entity":"paint"})", "2024-05-02"},
      },
      ask);
}

TEST_F(CertifiedDoubt, MoneyBackNetsTheTotalAndNothingElse) {
  run({
          {"r1", R"({"op":"SUM","entity":"kettle"})", "$30"},
          {"r1", R"({"op":"COUNT","entity":"kettle"})", "1"},
          {"r1", R"({"op":"WHEN","entity":"kettle"})", "2024-05-01"},
          {"r1", R"({"op":"ORDINAL","entity":"kettle","k":-1})", "$50"},
          {"r1", R"({"op":"EXISTS","entity":"kettle"})", "yes"},
          // A window holds the purchase alone, or the money back alone.
          {"r1", R"({"op":"SUM","entity":"kettle","t0":"2024-05-01","t1":"2024-05-05"})", "$50"},
          {"r1", R"({"op":"SUM","entity":"kettle","t0":"2024-05-10","t1":"2024-05-14"})", ""},
          // An average or a difference says not how money back bears.
          {"r1", R"({"op":"AVG","entity":"kettle"})", ""},
          {"r2", R"({"op":"SUM","entity":"kettle"})", "$35"},
          {"r3", R"({"op":"SUM","entity":"kettle"})", "$0"},
          {"r3", R"({"op":"COUNT","entity":"kettle"})", "1"},
          {"r4", R"({"op":"SUM","entity":"mug"})", ""},
          {"r4", R"({"op":"COUNT","entity":"mug"})", "1"},
          // Unread or only hoped for, it leaves the total in doubt.
          {"r5", R"({"op":"SUM","entity":"kettle"})", ""},
          {"r5", R"({"op":"COUNT","entity":"kettle"})", ""},
          {"r6", R"({"op":"SUM","entity":"kettle"})", "$50", true},
      },
      ask);
}

TEST_F(CertifiedDoubt, APronounThatPaidOrWentIsAnotherPerson) {
  run({
          {"p1", R"({"op":"SUM","entity":"groceries"})", "$15"},
          {"p1", R"({"op":"COUNT","entity":"groceries"})", "1"},
          {"p2", R"({"op":"COUNT","entity":"dentist"})", "1"},
          {"p2", R"({"op":"WHEN","entity":"dentist"})", "2024-05-02"},
          // Charged by him, the user paid: no total leaves it out.
          {"p3", R"({"op":"SUM","entity":"repair"})", ""},
          {"p3", R"({"op":"COUNT","entity":"repair"})", ""},
      },
      ask);
}

TEST_F(CertifiedDoubt, ARangeSomewhereBetweenTwoAmountsStillSaysWhen) {
  run({
          {"g1", R"({"op":"WHEN","entity":"groceries"})", "2024-05-02"},
          {"g1", R"({"op":"COUNT","entity":"groceries"})", "1"},
          {"g1", R"({"op":"SUM","entity":"groceries"})", ""},
      },
      ask);
}

TEST_F(CertifiedDoubt, OnlyAThingToldTwiceIsCountedOnceInATotal) {
  run({
          {"c1", R"({"op":"SUM","entity":"hotel room"})", "$36"},
          {"c1", R"({"op":"SUM","entity":"phone case"})", "$15"},
          {"c1", R"({"op":"SUM","entity":"museum tickets"})", "$120"},
          {"c1", R"({"op":"COUNT","entity":"museum tickets"})", "1"},
          {"c2", R"({"op":"SUM","entity":"car wash"})", "$248"},
          {"c2", R"({"op":"SUM","entity":"car wash","t0":"2024-01-20","t1":"2024-02-10"})", "$240"},
      },
      ask);
}

}  // namespace
