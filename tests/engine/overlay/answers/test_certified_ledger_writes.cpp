// Certified answers over rows written from what the user said: each case
// writes sessions through the answer program's ingest and asks
// POST /memory/certified-answer on the real core. A certified answer must
// agree with the conversation itself: the day the user named, one entity
// per thing, a correction that replaces, a retelling counted once and a
// real repeat twice; where the words cannot tell, the answer abstains.
#include "ledger_answer_fixture.hpp"

namespace {

using ledger_answer_test::json;
using ledger_answer_test::Said;

struct Ask {
  json plan;
  std::string want;  // the certified text, or "abstained"
};

class CertifiedLedgerWrites : public ledger_answer_test::LedgerAnswerFixture {
 protected:
  static json plan(const std::string& op, const std::string& entity, const std::string& t0 = "",
                   const std::string& t1 = "") {
    json p{{"op", op}, {"entity", entity}};
    if (!t0.empty()) p["t0"] = t0;
    if (!t1.empty()) p["t1"] = t1;
    return p;
  }
  static json ago(const std::string& entity, const std::string& asof) {
    return json{{"op", "AGO"}, {"entity", entity}, {"asof", asof}};
  }
  // Each plan of `asks` asked in `project`; a miss shows the reply and the rows.
  void expect_answers(const std::string& label, const std::vector<Ask>& asks, const std::string& project = "pe") {
    for (const auto& a : asks)
      EXPECT_EQ(answer(a.plan, project), a.want)
          << label << ": " << a.plan.dump() << "\n" << last_reply.dump() << "\n" << rows(project);
  }
};

// A day of the month the user named is the day stored, whichever way it is
// written; a month and day without a year fall in the year that puts them
// nearest before the session.
TEST_F(CertifiedLedgerWrites, NamedDaysOfTheMonthAreTheDaysStored) {
  struct Case {
    std::string session_day, date_words, quote;
    std::string inside_t0, inside_t1, outside_t0, outside_t1, ago_text;
  };
  const std::vector<Case> cases = {
      {"2024-03-25", "the 18th of March", "On the 18th of March I paid $5 for museum tickets.", "2024-03-15",
       "2024-03-20", "2024-03-01", "2024-03-10", "7 days"},
      {"2024-03-25", "March 18th", "March 18th I paid $5 for museum tickets.", "2024-03-18", "2024-03-18",
       "2024-03-01", "2024-03-10", "7 days"},
      {"2024-03-25", "18 March", "On 18 March I paid $5 for museum tickets.", "2024-03-18", "2024-03-18",
       "2024-03-19", "2024-03-25", "7 days"},
      {"2024-03-20", "3/15", "On 3/15 I paid $5 for museum tickets.", "2024-03-10", "2024-03-16", "2024-03-17",
       "2024-03-20", "5 days"},
      // 3/25 said on 10 March is last year's: the nearest such day before the session.
      {"2024-03-10", "3/25", "On 3/25 I paid $5 for museum tickets.", "2023-03-25", "2023-03-25", "2024-03-01",
       "2024-03-31", "351 days"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string project = "day" + std::to_string(n++);
    say(c.session_day, {{c.quote, "museum tickets", "$5", c.date_words}}, project);
    expect_answers(c.date_words,
                   {{plan("COUNT", "museum tickets", c.inside_t0, c.inside_t1), "1"},
                    {plan("COUNT", "museum tickets", c.outside_t0, c.outside_t1), "abstained"},
                    {ago("museum tickets", c.session_day), c.ago_text}},
                   project);
  }
}

// "Last week" and "earlier this month" name a stretch of days, not one: a
// window that holds the whole stretch counts the row, a window that cuts it
// cannot tell and abstains, and no answer rests on one day of it.
TEST_F(CertifiedLedgerWrites, VaguePhrasesKeepTheirWholeRange) {
  // 2024-03-20 is a Wednesday: last week is 11-17 March.
  say("2024-03-20", {{"Last week I bought books for $30.", "books", "$30", "Last week", "bought"}});
  say("2024-03-20", {{"Earlier this month I went to the dentist.", "dentist", "", "Earlier this month", "went to",
                      "appointment"}},
      "pd");
  expect_answers("last week",
                 {{plan("COUNT", "books", "2024-03-11", "2024-03-17"), "1"},
                  {plan("SUM", "books", "2024-03-01", "2024-03-31"), "$30"},
                  {plan("COUNT", "books", "2024-03-11", "2024-03-11"), "abstained"},
                  {plan("SUM", "books", "2024-03-14", "2024-03-20"), "abstained"},
                  {plan("COUNT", "books", "2024-03-18", "2024-03-20"), "abstained"},
                  {ago("books", "2024-03-20"), "abstained"}});
  expect_answers("earlier this month",
                 {{plan("COUNT", "dentist", "2024-03-01", "2024-03-20"), "1"},
                  {plan("EXISTS", "dentist", "2024-03-01", "2024-03-01"), "abstained"},
                  {plan("COUNT", "dentist", "2024-03-01", "2024-03-10"), "abstained"},
                  {ago("dentist", "2024-03-20"), "abstained"}},
                 "pd");

  // A visit on a named day, then (2024-02-11, a Sunday) "last week", 29
  // January to 4 February: the same visit retold or a second one.
  say("2024-02-03", {{"I went to the library on January 29.", "library", "", "January 29", "went", "appointment"}},
      "lib");
  say("2024-02-11", {{"Last week I went to the library.", "library", "", "Last week", "went", "appointment"}}, "lib");
  expect_answers("a named day inside a vague phrase's days",
                 {{plan("WHEN", "library", "2024-01-27", "2024-02-18"), "abstained"},
                  {plan("COUNT", "library"), "abstained"},
                  {ago("library", "2024-02-21"), "abstained"}},
                 "lib");
}

// A longer name that names another thing stays its own entity; names of
// one thing (case, number, an article) still meet.
TEST_F(CertifiedLedgerWrites, NearNamesOfOtherThingsStayApart) {
  say("2024-03-05", {{"I paid $200 for a pizza oven.", "pizza oven", "$200"}});
  say("2024-03-09", {{"I paid $15 for pizza.", "pizza", "$15"}});
  say("2024-03-06", {{"I paid $30 for parking.", "parking", "$30"}});
  say("2024-03-07", {{"I paid $50 for a parking ticket.", "parking ticket", "$50"}});
  say("2024-03-08", {{"I paid $12 for coffee beans.", "coffee beans", "$12"}});
  say("2024-03-10", {{"I paid $4 for coffee.", "coffee", "$4"}});
  say("2024-03-11", {{"I paid $3 for the Coffees.", "the Coffees", "$3"}});
  expect_answers("near names",
                 {{plan("SUM", "pizza"), "$15"},
                  {plan("SUM", "pizza oven"), "$200"},
                  {plan("SUM", "parking"), "$30"},
                  {plan("SUM", "parking ticket"), "$50"},
                  {plan("SUM", "coffee beans"), "$12"},
                  {plan("SUM", "coffee"), "$7"}});
}

// A correction replaces what it corrects; a second statement that may be
// either a correction or a second purchase leaves nothing to certify.
TEST_F(CertifiedLedgerWrites, CorrectionsReplaceAndDoubtAbstains) {
  say("2024-03-05", {{"I paid $40 for gas on March 2.", "gas", "$40", "March 2"}});
  say("2024-03-06", {{"Correction: the gas on March 2 actually cost $45.", "gas", "$45", "March 2", "cost"}});
  expect_answers("marked correction",
                 {{plan("SUM", "gas"), "$45"}, {plan("COUNT", "gas"), "1"}});

  // Restated with a new amount in the same session: the later amount holds.
  say("2024-03-05",
      {{"I paid $40 for gas on March 2.", "gas", "$40", "March 2"},
       {"Sorry, I mean the gas on March 2 cost $45.", "gas", "$45", "March 2", "cost"}},
      "same");
  expect_answers("restated in the session", {{plan("SUM", "gas"), "$45"}}, "same");

  // Another session names another amount for the same thing and day without
  // saying which: a correction or a second purchase.
  say("2024-03-05", {{"I paid $40 for gas on March 2.", "gas", "$40", "March 2"}}, "doubt");
  say("2024-03-07", {{"I paid $45 for gas on March 2.", "gas", "$45", "March 2"}}, "doubt");
  expect_answers("correction or second purchase",
                 {{plan("SUM", "gas"), "abstained"}, {plan("COUNT", "gas"), "abstained"},
                  {plan("AVG", "gas"), "abstained"}},
                 "doubt");

  // Two purchases of the thing that day, then a correction of "the" one:
  // which one it corrects is not said, so nothing about it is certified.
  say("2024-03-07",
      {{"I paid $60 for coffee table today.", "coffee table", "$60", "today"},
       {"Later I paid $60 for coffee table again.", "coffee table", "$60", ""}},
      "which");
  say("2024-04-05",
      {{"Correction: the coffee table on March 7 actually cost $12.5.", "coffee table", "$12.5", "March 7", "cost"}},
      "which");
  expect_answers("which one is corrected",
                 {{plan("SUM", "coffee table"), "abstained"}, {plan("AVG", "coffee table"), "abstained"},
                  {plan("COUNT", "coffee table"), "abstained"}},
                 "which");
}

// The same event told twice counts once whatever the verb; "again",
// another day or another amount is another event; what the words cannot
// tell apart is not counted at all.
TEST_F(CertifiedLedgerWrites, RetellingsCountOnceAndRepeatsTwice) {
  // Retold in a later session with another verb.
  say("2024-03-06", {{"I paid $40 for gas yesterday.", "gas", "$40", "yesterday", "paid"}}, "retold");
  say("2024-03-06", {{"Oh and yesterday I spent $40 on gas.", "gas", "$40", "yesterday", "spent"}}, "retold");
  expect_answers("retold", {{plan("COUNT", "gas"), "1"}, {plan("SUM", "gas"), "$40"},
                            {json{{"op", "ORDINAL"}, {"entity", "gas"}, {"k", 2}}, "abstained"}},
                 "retold");

  // First told without date words (the session's day), retold later with the day.
  say("2024-02-25", {{"I paid $60 for parking.", "parking", "$60", ""}}, "undated");
  say("2024-04-02", {{"On February 25 I spent $60 on parking.", "parking", "$60", "February 25", "spent"}},
      "undated");
  expect_answers("retold with the day", {{plan("COUNT", "parking"), "1"}, {plan("SUM", "parking"), "$60"},
                                         {json{{"op", "ORDINAL"}, {"entity", "parking"}, {"k", 2}}, "abstained"}},
                 "undated");

  // The gym on two consecutive days, told in two sessions.
  say("2024-03-05", {{"I went to the gym today.", "gym", "", "today", "went to", "activity"}}, "gym");
  say("2024-03-06", {{"I went to the gym this morning.", "gym", "", "this morning", "went to", "activity"}}, "gym");
  expect_answers("two days", {{plan("COUNT", "gym"), "2"}}, "gym");

  // A second bagel the same day, "again".
  say("2024-03-05", {{"I bought a bagel for $4 this morning.", "bagel", "$4", "this morning", "bought"}}, "bagel");
  say("2024-03-05", {{"I bought a bagel again for $4 tonight.", "bagel", "$4", "tonight", "bought"}}, "bagel");
  expect_answers("again", {{plan("SUM", "bagel"), "$8"}, {plan("COUNT", "bagel"), "2"}}, "bagel");

  // One session: one visit told twice, or two visits.
  say("2024-03-05",
      {{"Tonight I went to the dentist.", "dentist", "", "Tonight", "went to", "appointment"},
       {"I just got back from the dentist.", "dentist", "", "", "got back from", "appointment"}},
      "dentist");
  expect_answers("one visit or two", {{plan("COUNT", "dentist"), "abstained"}}, "dentist");
}

// The span-copy ingest records what each session covered, with the days of
// its rows, as the six-pass ingest does: a window after the last mention
// of a thing is uncovered.
TEST_F(CertifiedLedgerWrites, TheSessionsCoverageIsRecorded) {
  const std::string sid = say("2024-03-05", {{"I paid $40 for concert tickets.", "concert tickets", "$40"}});
  {
    auto conn = s.conn();
    const auto rows = conn.query("SELECT entity, t_first, t_last FROM fl_topic_coverage WHERE session_id=?", {sid});
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0][0].as_text(), "concert tickets");
    EXPECT_EQ(rows[0][1].opt_text(), "2024-03-05");
    EXPECT_EQ(rows[0][2].opt_text(), "2024-03-05");
  }
}

}  // namespace
