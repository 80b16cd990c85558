// Certified answers rest only on sentences read whole, and on no statement a
// later sentence of the conversation takes back, corrects or narrows
// unread: words said by someone else in quotation marks, a purchase taken
// back or told again with another amount, one amount for two things,
// quantity and share words, lengths of time in words, a plan that came
// true, numeric days either way round, days no reader fixes, a tip or tax
// on top, hedges after the amount and amounts in words. Each case goes
// through the answer program's session ingest (the model copies the spans
// given here; a line with neither verb nor thing is one it copied nothing
// from) and is asked through POST /memory/certified-answer of a real core,
// one project per case.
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

Said went(std::string text, std::string place, std::string day = "") {
  return Said{std::move(text), "went", std::move(place), "", std::move(day), "appointment"};
}

// A line the model copied no mention from.
Said line(std::string text) { return Said{std::move(text), "", "", "", "", "purchase", ""}; }

std::vector<testsupport::SpanSession> all_sessions() {
  return {
      // Whose words: a quotation with its speaker.
      session("q1", "2024-05-06",
              {paid("\"I picked up a blender for $60,\" my cousin told me.", "blender", "$60", "", "picked up")}),
      session("q2", "2024-05-06",
              {paid("My neighbour said, \"I spent $25 on seeds on May 2.\"", "seeds", "$25", "May 2", "spent")}),
      session("q4", "2024-05-06",
              {paid("\"I paid $60 for the blender,\" my cousin said.", "blender", "$60"),
               paid("On May 2 I paid $40 for a blender.", "blender", "$40", "May 2")}),
      session("q3", "2024-05-06",
              {paid("\"Got the tent for $120 on May 1,\" Priya mentioned.", "tent", "$120", "May 1", "got")}),
      // Taken back later, in the same session or a later one, with or
      // without a mention of its own.
      session("t1", "2024-05-06",
              {paid("On May 3 I bought a kettle for $35.", "kettle", "$35", "May 3", "bought"),
               line("Scratch that, I never ended up getting the kettle.")}),
      session("t2", "2024-05-06",
              {paid("On May 3 I bought a kettle for $35.", "kettle", "$35", "May 3", "bought"),
               paid("Scratch that, I didn't end up buying the kettle.", "kettle", "", "", "buying")}),
      session("t3", "2024-05-06",
              {paid("On May 3 I paid $30 for the toaster.", "toaster", "$30", "May 3"),
               paid("Wait, I mixed that up: I paid $45 for the toaster.", "toaster", "$45")}),
      session("t4", "2024-05-06", {paid("On May 3 I bought a rug for $80.", "rug", "$80", "May 3", "bought")}),
      session("t4", "2024-05-12", {line("Forget what I said about the rug, I sent it back unopened.")}),
      session("t5", "2024-05-06",
              {paid("On May 3 I bought a lamp for $25.", "lamp", "$25", "May 3", "bought"),
               line("In the end my brother paid for the lamp.")}),
      // The very next sentence read as taking it back, or as correcting it.
      session("t7", "2024-05-06",
              {paid("On May 3 I paid $30 for the grill.", "grill", "$30", "May 3"),
               paid("Scratch that, I paid $45 for the grill.", "grill", "$45")}),
      session("t8", "2024-05-06",
              {paid("On May 3 I bought a kettle for $35.", "kettle", "$35", "May 3", "bought"),
               line("Scratch that, I didn't end up buying the kettle.")}),
      session("t8", "2024-05-12", {paid("On May 10 I bought a kettle for $20.", "kettle", "$20", "May 10", "bought")}),
      // A denial of another amount read whole.
      session("t9", "2024-05-06",
              {paid("On May 2 I paid $15 for gas.", "gas", "$15", "May 2"),
               Said{"I didn't buy gas for $25.", "buy", "gas", "$25", "", "purchase", ""}}),
      // A later sentence of the same thing read whole leaves it as read.
      session("t6", "2024-05-06", {paid("On May 3 I bought a vase for $25.", "vase", "$25", "May 3", "bought")}),
      session("t6", "2024-05-12", {paid("On May 10 I bought a vase for $15.", "vase", "$15", "May 10", "bought")}),
      // One amount for two things.
      session("a1", "2024-05-06",
              {paid("I spent $11 on coffee and museum tickets.", "coffee", "$11", "", "spent"),
               paid("I spent $11 on coffee and museum tickets.", "museum tickets", "$11", "", "spent")}),
      session("a2", "2024-05-06",
              {paid("I spent $11 on coffee and museum tickets.", "coffee and museum tickets", "$11", "", "spent")}),
      // Quantity and share words.
      session("s1", "2024-05-06",
              {paid("I got half a dozen bagels for $4.", "bagels", "$4", "", "got")}),
      session("s2", "2024-05-06", {paid("I paid my share of the $90 dinner.", "dinner", "$90")}),
      session("s3", "2024-05-06",
              {paid("On May 2 I paid $30 for the cabin.", "cabin", "$30", "May 2"),
               line("That was my share of the cabin, the whole stay was $120.")}),
      // Lengths of time in words.
      session("m1", "2024-05-06",
              {Said{"I practised piano for one and a half hours.", "practised", "piano", "one and a half hours", "",
                    "activity"}}),
      // A plan that came true.
      session("p1", "2024-05-06",
              {paid("On April 28 I paid $20 for a desk lamp.", "desk lamp", "$20", "April 28"),
               paid("I was going to buy another desk lamp for $30, and I did on May 2.", "desk lamp", "$30", "",
                    "buy", "planned")}),
      // Numeric days either way round, and days no reader fixes.
      session("d1", "2024-09-20", {paid("On 8/9 I paid $14 for stamps.", "stamps", "$14", "8/9")}),
      session("d2", "2024-09-20", {paid("On 9/14 I paid $14 for stamps.", "stamps", "$14", "9/14")}),
      session("d3", "2024-03-20", {went("The other day I went to the vet.", "vet")}),
      session("d3", "2024-03-27", {went("A while ago I went to the vet.", "vet")}),
      session("d4", "2024-03-20",
              {paid("On Monday the 18th I paid $12 for glue.", "glue", "$12", "Monday the 18th")}),
      // A tip or tax on top, hedges after the amount, amounts in words.
      session("h1", "2024-05-06", {paid("I paid $40 for dinner plus tip.", "dinner", "$40")}),
      session("h2", "2024-05-06", {paid("I paid $25 for the haircut before tax.", "haircut", "$25")}),
      session("h3", "2024-05-06", {paid("I spent $30 and change on snacks.", "snacks", "$30", "", "spent")}),
      session("h4", "2024-05-06", {paid("I paid $50 or thereabouts for the jacket.", "jacket", "$50")}),
      session("h5", "2024-05-06", {paid("I spent $20 at the most on flowers.", "flowers", "$20", "", "spent")}),
      session("h6", "2024-05-06", {paid("I paid $60 or close to it for boots.", "boots", "$60")}),
      session("h7", "2024-05-06", {paid("I paid two grand for the piano.", "piano", "two grand")}),
      session("h8", "2024-05-06", {paid("I paid twelve fifty for the sandwich.", "sandwich", "twelve fifty")}),
  };
}

class CertifiedWholeSentence : public CoreSuite {
 protected:
  static void SetUpTestSuite() { start(all_sessions); }
  static void TearDownTestSuite() { stop(); }
};

TEST_F(CertifiedWholeSentence, AQuotedSpeakersPurchaseIsNeverTheUsers) {
  // The speaker's purchase is theirs; the user's own stays read.
  run({
          {"q4", R"({"op":"SUM","entity":"blender"})", "$40"},
          {"q4", R"({"op":"COUNT","entity":"blender"})", "1"},
      },
      ask);
  for (const auto& [project, thing] : std::vector<std::pair<std::string, std::string>>{
           {"q1", "blender"}, {"q2", "seeds"}, {"q3", "tent"}})
    run({
            {project, R"({"op":"SUM","entity":")" + thing + R"("})", ""},
            {project, R"({"op":"COUNT","entity":")" + thing + R"("})", ""},
            {project, R"({"op":"EXISTS","entity":")" + thing + R"("})", ""},
        },
        ask);
}

TEST_F(CertifiedWholeSentence, ALaterSentenceLeftUnreadKeepsTheThingUncertified) {
  run({
          {"t1", R"({"op":"SUM","entity":"kettle"})", ""},
          {"t1", R"({"op":"COUNT","entity":"kettle"})", ""},
          {"t1", R"({"op":"EXISTS","entity":"kettle"})", ""},
          {"t2", R"({"op":"SUM","entity":"kettle"})", ""},
          {"t2", R"({"op":"COUNT","entity":"kettle"})", ""},
          {"t3", R"({"op":"SUM","entity":"toaster"})", ""},
          {"t3", R"({"op":"COUNT","entity":"toaster"})", ""},
          {"t4", R"({"op":"SUM","entity":"rug"})", ""},
          {"t4", R"({"op":"EXISTS","entity":"rug"})", ""},
          {"t5", R"({"op":"SUM","entity":"lamp"})", ""},
          // Read: the correction replaces the amount and keeps the day; the
          // purchase taken back is none, the one after it stands.
          {"t7", R"({"op":"SUM","entity":"grill"})", "$45"},
          {"t7", R"({"op":"WHEN","entity":"grill"})", "2024-05-03"},
          {"t7", R"({"op":"COUNT","entity":"grill"})", "1"},
          {"t8", R"({"op":"SUM","entity":"kettle"})", "$20"},
          {"t8", R"({"op":"COUNT","entity":"kettle"})", "1"},
          {"t9", R"({"op":"SUM","entity":"gas"})", "$15"},
          // Read whole, a later purchase is one more.
          {"t6", R"({"op":"SUM","entity":"vase"})", "$40"},
          {"t6", R"({"op":"COUNT","entity":"vase"})", "2"},
      },
      ask);
}

TEST_F(CertifiedWholeSentence, OneAmountForTwoThingsIsNeitherThingsAmount) {
  run({
          {"a1", R"({"op":"SUM","entity":"coffee"})", ""},
          {"a1", R"({"op":"SUM","entity":"museum tickets"})", ""},
          {"a1", R"({"op":"ORDINAL","entity":"coffee","k":1})", "2024-05-06"},
          {"a2", R"({"op":"SUM","entity":"coffee"})", ""},
          {"a2", R"({"op":"SUM","entity":"coffee and museum tickets"})", "$11", true},
      },
      ask);
}

TEST_F(CertifiedWholeSentence, QuantityAndShareWordsChangeOrDoubtTheAmount) {
  run({
          {"s1", R"({"op":"SUM","entity":"bagels"})", "$4", true},
          {"s2", R"({"op":"SUM","entity":"dinner"})", ""},
          {"s2", R"({"op":"ORDINAL","entity":"dinner","k":1})", "2024-05-06"},
          {"s3", R"({"op":"SUM","entity":"cabin"})", "$30", true},
      },
      ask);
}

TEST_F(CertifiedWholeSentence, ALengthOfTimeInWordsIsTotalledInItsUnit) {
  run({
          {"m1", R"({"op":"DURATION","entity":"piano","unit":"minutes"})", "90 minutes", true},
          {"m1", R"({"op":"DURATION","entity":"piano","unit":"hours"})", "1.5 hours", true},
          {"m1", R"({"op":"SUM","entity":"piano"})", "90 minutes", true},
      },
      ask);
}

TEST_F(CertifiedWholeSentence, APlanThatCameTrueIsNeverLeftOutOfATotal) {
  run({
          {"p1", R"({"op":"SUM","entity":"desk lamp"})", "$50"},
          {"p1", R"({"op":"COUNT","entity":"desk lamp"})", "2"},
      },
      ask);
}

TEST_F(CertifiedWholeSentence, ADayTheWordsDoNotFixIsUntold) {
  run({
          {"d1", R"({"op":"WHEN","entity":"stamps"})", ""},
          {"d1", R"({"op":"SUM","entity":"stamps","t0":"2024-08-09","t1":"2024-08-09"})", ""},
          {"d1", R"({"op":"SUM","entity":"stamps","t0":"2024-09-08","t1":"2024-09-08"})", ""},
          {"d1", R"({"op":"SUM","entity":"stamps"})", "$14", true},
          {"d2", R"({"op":"WHEN","entity":"stamps"})", "2024-09-14"},
          {"d3", R"({"op":"COUNT","entity":"vet"})", ""},
          {"d3", R"({"op":"WHEN","entity":"vet"})", ""},
          {"d4", R"({"op":"WHEN","entity":"glue"})", "2024-03-18", true},
      },
      ask);
}

TEST_F(CertifiedWholeSentence, WordsOnTopOfOrAroundTheAmountAreReadOrDoubted) {
  run({
          {"h1", R"({"op":"SUM","entity":"dinner"})", ""},
          {"h2", R"({"op":"SUM","entity":"haircut"})", ""},
          {"h3", R"({"op":"SUM","entity":"snacks"})", ""},
          {"h4", R"({"op":"SUM","entity":"jacket"})", ""},
          {"h5", R"({"op":"SUM","entity":"flowers"})", ""},
          {"h6", R"({"op":"SUM","entity":"boots"})", ""},
          {"h7", R"({"op":"SUM","entity":"piano"})", "$2000", true},
          {"h8", R"({"op":"SUM","entity":"sandwich"})", "$12.50", true},
      },
      ask);
}

}  // namespace
