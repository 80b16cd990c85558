// The words check's rules at their edges: the hour before which an evening
// is the day before's, a time of day at the session's own minute, a state's
// day (never a stretch), a mood word in another sentence of the quote, a
// routine's rate, and a split in half. Each table holds the case on both
// sides of its rule.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/memory/facts/certification/statement_words.hpp"

namespace {

namespace cert = engine::memory::certification;
using O = std::optional<std::string>;
using D = std::optional<double>;
const O none;

// One statement and the row after the check. The row starts as the writer
// makes it from the spans.
struct Case {
  std::string name, quote, trigger, subject, value, date;
  std::string session = "2024-06-12T10:00:00Z";
  bool stateful = false, habitual = false;
  std::int64_t sharing = 0;            // rows of other things with this value span
  std::string status_in = "realized";  // the model's status
  D value_in = std::nullopt;
  O unit_in = none, day_in = none;
  // Expected.
  std::string status = "realized";
  D value_out = std::nullopt;
  O first = none, last = none;
  std::string precision = "exact";
  std::vector<std::string> classes = {};
};

cert::RowWords check(const Case& c, std::vector<std::string>* classes = nullptr) {
  cert::Statement s;
  s.quote = c.quote;
  const auto opt = [](const std::string& t) { return t.empty() ? std::nullopt : std::optional(t); };
  s.trigger = opt(c.trigger);
  s.subject = opt(c.subject);
  s.value_span = opt(c.value);
  s.date_span = opt(c.date);
  s.session_time = c.session;
  s.stateful = c.stateful;
  s.habitual = c.habitual;
  s.rows_sharing_value = c.sharing;
  cert::RowWords row;
  row.status = c.status_in;
  row.value_num = c.value_in;
  row.unit = c.unit_in;
  row.t_valid = c.day_in;
  const auto got = cert::account_for_words(s, row);
  if (classes) *classes = got;
  return row;
}

void run(const std::vector<Case>& table) {
  for (const auto& c : table) {
    std::vector<std::string> classes;
    const cert::RowWords row = check(c, &classes);
    EXPECT_EQ(row.status, c.status) << c.name;
    EXPECT_EQ(row.value_num, c.value_out) << c.name;
    EXPECT_EQ(row.t_valid, c.first) << c.name;
    EXPECT_EQ(row.t_valid_end, c.last) << c.name;
    EXPECT_EQ(row.precision, c.precision) << c.name;
    EXPECT_EQ(classes, c.classes) << c.name;
  }
}

// Before five in the morning the evening just gone is the day before's;
// from five on, «tonight» is the session's own day.
TEST(StatementWordsRules, AnEveningIsTheDayBeforesOnlyBeforeFiveInTheMorning) {
  const auto pizza = [](std::string name, std::string clock, O first, O last = none) {
    return Case{.name = std::move(name), .quote = "Tonight I paid $8 for pizza", .trigger = "paid",
                .subject = "pizza", .value = "$8", .session = "2024-05-14T" + clock + ":00Z", .value_in = 8,
                .unit_in = "$", .value_out = 8, .first = std::move(first), .last = std::move(last),
                .classes = {"date"}};
  };
  std::vector<Case> table = {
      pizza("tonight at 04:59", "04:59", "2024-05-13"),
      pizza("tonight at 05:00", "05:00", "2024-05-14"),
      pizza("tonight at 05:30", "05:30", "2024-05-14"),
  };
  Case evening = pizza("this evening at 05:10", "05:10", "2024-05-14");
  evening.quote = "Earlier this evening I paid $8 for pizza";
  table.push_back(evening);
  evening.name = "this evening at 04:10";
  evening.session = "2024-05-14T04:10:00Z";
  evening.first = "2024-05-13";
  table.push_back(evening);
  // «last night» in the small hours may be the night just gone or the one
  // before; from five on it is the night before.
  Case night = pizza("last night at 04:59", "04:59", "2024-05-12", "2024-05-13");
  night.quote = "Last night I paid $8 for pizza";
  table.push_back(night);
  night.name = "last night at 05:00";
  night.session = "2024-05-14T05:00:00Z";
  night.first = "2024-05-13";
  night.last = none;
  table.push_back(night);
  run(table);
}

// A time of day the session's clock has reached is of the session's day;
// only one still to come was the day before.
TEST(StatementWordsRules, ATimeOfDayAtTheSessionsOwnMinuteIsOfItsDay) {
  const auto bagel = [](std::string name, std::string quote, O first, std::vector<std::string> classes) {
    return Case{.name = std::move(name), .quote = std::move(quote), .trigger = "paid", .subject = "bagel",
                .value = "$4", .session = "2024-06-12T10:00:00Z", .value_in = 4, .unit_in = "$", .value_out = 4,
                .first = std::move(first), .classes = std::move(classes)};
  };
  run({
      bagel("a minute before the clock", "At 9:59 I paid $4 for a bagel", none, {}),
      bagel("the clock's own minute", "At 10:00 I paid $4 for a bagel", none, {}),
      bagel("the clock's own hour", "At 10am I paid $4 for a bagel", none, {}),
      bagel("a minute after the clock", "At 10:01 I paid $4 for a bagel", "2024-06-11", {"time"}),
      bagel("an hour after the clock", "At 11am I paid $4 for a bagel", "2024-06-11", {"time"}),
  });
}

// A state (a level, a possession) holds from one day, its supersession's:
// a phrase naming a stretch gives it the stretch's first day, and a day the
// words cannot tell leaves it approximate, never the untold past.
TEST(StatementWordsRules, AStatesDayIsOneDayOrItIsApproximate) {
  const auto rent = [](std::string name, std::string quote, std::string date, bool stateful) {
    return Case{.name = std::move(name), .quote = std::move(quote), .trigger = "is", .subject = "rent",
                .value = "$900", .date = std::move(date), .stateful = stateful, .value_in = 900, .unit_in = "$",
                .value_out = 900};
  };
  std::vector<Case> table;
  // A stretch of days, given as the date span or read from the quote.
  for (const char* span : {"this week", ""}) {
    Case state = rent(std::string("a level this week, span '") + span + "'", "My rent is $900 this week", span, true);
    state.first = "2024-06-10";
    state.classes = {"date"};
    table.push_back(state);
    Case event = rent(std::string("an event this week, span '") + span + "'", "I paid $900 for rent this week", span,
                      false);
    event.trigger = "paid";
    event.first = "2024-06-10";
    event.last = "2024-06-12";
    event.classes = {"date"};
    table.push_back(event);
  }
  // A day no reader tells.
  Case untold = rent("a level on a day untold", "That day my rent was $900", "that day", true);
  untold.trigger = "was";
  untold.precision = "approximate";
  untold.classes = {"date"};
  table.push_back(untold);
  Case untold_event = rent("an event on a day untold", "That day I paid $900 for rent", "that day", false);
  untold_event.trigger = "paid";
  untold_event.first = std::string(cert::kUntoldPast);
  untold_event.last = "2024-06-12";
  untold_event.classes = {"date"};
  // A stretch of days the row may have been on is its day in doubt.
  untold_event.precision = "approximate";
  table.push_back(untold_event);
  // Day words no reading consumes, and nothing else unread.
  Case unread = rent("a level with a frequency no reader reads", "My rent is $900 fortnightly", "", true);
  unread.precision = "approximate";
  unread.classes = {"unread"};
  table.push_back(unread);
  Case unread_event = rent("an event with a frequency no reader reads", "I paid $900 for rent fortnightly", "", false);
  unread_event.trigger = "paid";
  unread_event.first = std::string(cert::kUntoldPast);
  unread_event.last = "2024-06-12";
  unread_event.classes = {"unread"};
  unread_event.precision = "approximate";
  table.push_back(unread_event);
  run(table);
}

// A mood word anywhere in the quote leaves the row in doubt, in another
// sentence too; only one governing the statement's own verb changes its
// status.
TEST(StatementWordsRules, AMoodWordInAnotherSentenceLeavesTheRowInDoubt) {
  const auto gas = [](std::string quote, std::string precision, std::vector<std::string> classes) {
    return Case{.name = quote, .quote = quote, .trigger = "paid", .subject = "gas", .value = "$40", .value_in = 40,
                .unit_in = "$", .value_out = 40, .precision = std::move(precision), .classes = std::move(classes)};
  };
  run({
      gas("I paid $40 for gas. Maybe.", "approximate", {"mood", "unread"}),
      gas("I paid $40 for gas. Or maybe not.", "approximate", {"mood", "unread"}),
      gas("Perhaps. I paid $40 for gas", "approximate", {"mood", "unread"}),
      gas("I paid $40 for gas; I wish I hadn't", "approximate", {"mood", "unread"}),
      // Every word of the quote is read, in another sentence too: one no
      // reading knows leaves the row in doubt, one of the short list of
      // words that carry nothing does not.
      gas("I paid $40 for gas. Great.", "approximate", {"unread"}),
      gas("I paid $40 for gas. Okay.", "exact", {}),
  });
}

// A routine's rate («3 times a week») is its frequency's, read whole with
// the routine; the same words after a single event's value say a share of
// a larger amount.
TEST(StatementWordsRules, ARateIsARoutinesOwnAndASingleEventsShare) {
  const auto pool = [](std::string name, std::string quote, std::string trigger, std::string value, bool habitual) {
    return Case{.name = std::move(name), .quote = std::move(quote), .trigger = std::move(trigger), .subject = "pool",
                .value = std::move(value), .habitual = habitual, .value_in = 3, .unit_in = "per_week",
                .value_out = 3};
  };
  Case event = pool("a rate after one event's amount", "I paid $3 a week for the pool", "paid", "$3", false);
  event.unit_in = "$";
  event.precision = "approximate";
  event.classes = {"share", "unread"};
  run({
      pool("a routine, the rate in its value", "I go to the pool 3 times a week", "go", "3 times a week", true),
      pool("a routine, the rate after its value", "I go to the pool 3 times a week", "go", "3 times", true),
      pool("a routine, the count alone its value", "I go to the pool 3 times a week", "go", "3", true),
      event,
  });
}

// A split in half is computed, in each of its wordings; a split whose parts
// the words do not give is not.
TEST(StatementWordsRules, ASplitInHalfIsComputed) {
  const auto dinner = [](std::string quote, std::string trigger, D out, std::string precision) {
    return Case{.name = quote, .quote = quote, .trigger = std::move(trigger), .subject = "dinner", .value = "$90",
                .value_in = 90, .unit_in = "$", .value_out = out, .precision = std::move(precision),
                .classes = {"share"}};
  };
  run({
      dinner("We split the $90 dinner in half", "split", 45, "exact"),
      dinner("We split the $90 dinner fifty-fifty", "split", 45, "exact"),
      dinner("We split the $90 dinner", "split", 90, "approximate"),
  });
}

}  // namespace

namespace {

// Statements with a word no reading knows next to the value or the verb
// (found by the words fuzzer): none may be read exact, whatever else the
// check reads of them.
TEST(StatementWordsRules, AWordNoReadingKnowsNextToTheValueIsNeverExact) {
  const std::vector<Case> table = {
      // A price each a few words after the value: the words between are
      // the value's.
      {.name = "between the value and its price each", .quote = "I paid $6 qx a pop for two plants",
       .trigger = "paid", .subject = "plants", .value = "$6", .value_in = 6, .unit_in = "$"},
      {.name = "an unknown word before «each»", .quote = "I paid $4 extra each for two movie tickets",
       .trigger = "paid", .subject = "movie tickets", .value = "$4", .value_in = 4, .unit_in = "$"},
      // A value copied as part of a word or number stands nowhere whole:
      // what it is a part of was never read.
      {.name = "a value inside a longer number", .quote = "I paid $15 for lunch", .trigger = "paid",
       .subject = "lunch", .value = "5", .value_in = 5, .unit_in = "$"},
      {.name = "a value cut from a longer amount", .quote = "I paid $150 for a bike", .trigger = "paid",
       .subject = "bike", .value = "$15", .value_in = 15, .unit_in = "$"},
      // A span the quote does not hold was read from nothing it says.
      {.name = "a verb the quote does not hold", .quote = "I qx we+June 6", .trigger = "wyt%meI w t$",
       .subject = "4e", .value = "I"},
      {.name = "a thing the quote does not hold", .quote = "I paid $12 for it", .trigger = "paid",
       .subject = "concert tickets", .value = "$12", .value_in = 12, .unit_in = "$"},
  };
  for (const auto& c : table) {
    const cert::RowWords row = check(c);
    EXPECT_FALSE(row.status == "realized" && row.precision == "exact") << c.name;
  }
}

}  // namespace

namespace {

// Bytes that are not UTF-8, in the quote or in a span: nothing escapes, and
// a realised exact row is read with nothing.
TEST(StatementWordsRules, ATextThatIsNotUtf8IsReadWithNothing) {
  const Case plants{.name = "", .quote = "I bought 3 plants at $5 each", .trigger = "bought", .subject = "plants",
                    .value = "$5", .value_in = 5, .unit_in = "$"};
  std::vector<Case> table;
  for (const auto& [name, field] : std::vector<std::pair<std::string, std::string Case::*>>{
           {"the quote", &Case::quote}, {"the subject", &Case::subject}, {"the value", &Case::value},
           {"the session's time", &Case::session}}) {
    Case c = plants;
    c.name = "invalid bytes in " + name;
    c.*field = (c.*field).substr(0, 2) + "\x9e" + (c.*field).substr(2);
    c.value_out = 5;
    c.precision = "approximate";
    c.classes = {"unread"};
    table.push_back(c);
  }
  run(table);
  cert::Statement s;
  s.quote = "I bought 3 plan\x9ets at $5 each";
  EXPECT_EQ(cert::unread_words(s, {}), std::vector<std::string>{"I bought 3 plants at $5 each"});
}

}  // namespace

namespace {

// A stretch between two times of day is of one day only where every half
// of the day a bare time («7:30») may be of gives that day: a named day
// holds it unless some reading runs past midnight, and with no day named
// each reading is of the day its end last came by the session's clock.
TEST(StatementWordsRules, AStretchOfTimesIsOfOneDayOnlyWhereEveryReadingIsOfIt) {
  struct Row {
    std::string quote, date, clock;
    O first;
    std::string doubt;
  };
  const std::vector<Row> table = {
      // This morning or last evening.
      {"I did yoga from 7:30 to 9:00", "", "10:00", none, "amount,day"},
      // This morning or this evening: today either way.
      {"I did yoga from 7:30 to 9:00", "", "21:30", none, "amount"},
      // The end of the evening reading is still to come.
      {"I did yoga from 7:30 to 9:00", "", "20:30", none, "amount,day"},
      // Neither end has come today: yesterday's morning or evening.
      {"I did yoga from 7:30 to 9:00", "", "00:35", "2024-06-11", "amount"},
      {"I did yoga from 7:30 to 9pm", "", "21:30", none, "amount"},
      {"I did yoga from 7:30 to 9pm", "", "10:00", "2024-06-11", "amount"},
      {"Last night I did yoga from 7:30 to 9:00", "Last night", "10:00", "2024-06-11", "amount"},
      // «Last night» in the small hours is one of two nights.
      {"Last night I did yoga from 7:30 to 9:00", "Last night", "02:10", "2024-06-10", "amount,day"},
      // Past midnight in some reading, or in every one.
      {"I did yoga from 11pm to 1am", "", "10:00", "2024-06-11", "amount,day"},
      {"Last night I did yoga from 11pm to 1am", "Last night", "10:00", "2024-06-11", "amount,day"},
      {"Yesterday I did yoga from 10:00 to 2:00", "Yesterday", "10:00", "2024-06-11", "amount,day"},
      {"Yesterday I did yoga from 11 p.m. to 1:00", "Yesterday", "10:00", "2024-06-11", "amount,day"},
      {"I did yoga from midnight to 2am", "", "10:00", none, "amount,day"},
      // Another day named beside the times.
      {"I did yoga from 7:30 to 9:00 on Monday", "", "21:30", none, "amount,day"},
  };
  for (const auto& r : table) {
    Case c{.name = r.quote + " at " + r.clock, .quote = r.quote, .trigger = "did", .subject = "yoga",
           .value = r.quote.substr(r.quote.find("from ") + 5, r.quote.find(" to ") - r.quote.find("from ") - 5),
           .date = r.date, .session = "2024-06-12T" + r.clock + ":00Z", .value_in = 7.5};
    const cert::RowWords row = check(c);
    EXPECT_EQ(row.doubt.text(), r.doubt) << c.name;
    if (r.doubt.find("day") == std::string::npos) {
      EXPECT_EQ(row.t_valid, r.first) << c.name;
    }
  }
}

}  // namespace

// The words around the amount and the verb, read or left in doubt: a tip or
// tax on top, hedges after it, one amount for two things, quantity and share
// words, amounts in words, a plan told with its coming true, quoted words
// with their speaker and a numeric day either way round.
TEST(StatementWordsRules, WordsAroundTheAmountAndTheVerb) {
  const auto paid = [](std::string quote, std::string value, D value_in) {
    return Case{.name = quote, .quote = quote, .trigger = "paid", .subject = "dinner", .value = std::move(value),
                .value_in = value_in, .unit_in = "$", .value_out = value_in};
  };
  std::vector<Case> table;
  for (const char* quote : {"I paid $40 for dinner plus tip", "I paid $40 for dinner before tax",
                            "I paid $40 and change for dinner", "I paid $40 or thereabouts for dinner",
                            "I paid $40 at the most for dinner", "I paid $40 or close to it for dinner"}) {
    Case c = paid(quote, "$40", 40);
    c.precision = "approximate";
    c.classes = {"hedge"};
    table.push_back(c);
  }
  Case two = paid("I paid $11 for dinner and drinks", "$11", 11);
  two.sharing = 1;
  two.precision = "approximate";
  // (the other thing's row is not told to this check: «drinks» is unread)
  two.classes = {"share", "unread"};
  table.push_back(two);
  Case dozen{.name = "half a dozen", .quote = "I got half a dozen bagels for $4", .trigger = "got", .subject = "bagels",
             .value = "$4", .value_in = 4, .unit_in = "$", .value_out = 4};
  table.push_back(dozen);
  Case whole = paid("I paid my share of the $90 dinner", "$90", 90);
  whole.precision = "approximate";
  whole.classes = {"share"};
  table.push_back(whole);
  Case grand = paid("I paid two grand for dinner", "two grand", 2);
  grand.value_out = 2000;
  grand.classes = {"magnitude"};
  table.push_back(grand);
  Case fifty = paid("I paid twelve fifty for dinner", "twelve fifty", 62);
  fifty.precision = "approximate";
  fifty.classes = {"unread"};
  table.push_back(fifty);
  Case plan = paid("I was going to buy dinner for $30, and I did on June 2", "$30", 30);
  plan.trigger = "buy";
  plan.status_in = "planned";
  plan.first = "2024-06-02";
  plan.classes = {"date", "mood"};
  table.push_back(plan);
  Case quoted = paid("\"I paid $30 for dinner,\" my sister said", "$30", 30);
  quoted.precision = "approximate";
  quoted.classes = {"payer"};
  table.push_back(quoted);
  Case either = paid("On 8/9 I paid $30 for dinner", "$30", 30);
  either.date = "8/9";
  either.first = std::string(cert::kUntoldPast);
  either.last = "2024-06-12";
  either.precision = "approximate";
  either.classes = {"date"};
  table.push_back(either);
  Case one_way = paid("On 5/14 I paid $30 for dinner", "$30", 30);
  one_way.date = "5/14";
  one_way.first = "2024-05-14";
  one_way.classes = {"date"};
  table.push_back(one_way);
  run(table);
}
