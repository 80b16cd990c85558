#include <gtest/gtest.h>

#include "engine/memory/facts/certification/statement_words.hpp"

namespace {

namespace cert = engine::memory::certification;

// One statement as the model copied it, and what the row must carry after
// the check. The row starts as the writer makes it from the spans: the
// value read from the value span, the days from the date span.
struct Case {
  std::string quote, trigger, subject, value, date;
  std::optional<double> value_in;
  std::optional<std::string> unit_in, day_in;
  // Expected.
  std::string status;
  std::optional<double> value_out;
  std::optional<std::string> unit_out, first, last;
  std::string precision;
  std::vector<std::string> classes;
  std::string session = "2024-06-12T10:00:00Z";
  std::int64_t rows = 1;
  std::vector<std::string> siblings = {};
};

using O = std::optional<std::string>;
using D = std::optional<double>;
const O none;
const D no_value;

void run(const std::vector<Case>& table) {
  for (const auto& c : table) {
    cert::Statement s;
    s.quote = c.quote;
    const auto opt = [](const std::string& t) { return t.empty() ? std::nullopt : std::optional(t); };
    s.trigger = opt(c.trigger);
    s.subject = opt(c.subject);
    s.value_span = opt(c.value);
    s.date_span = opt(c.date);
    s.session_time = c.session;
    s.rows_for_statement = c.rows;
    s.sibling_date_spans = c.siblings;
    cert::RowWords row;
    row.value_num = c.value_in;
    row.unit = c.unit_in;
    row.t_valid = c.day_in;
    const auto classes = cert::account_for_words(s, row);
    EXPECT_EQ(row.status, c.status) << c.quote;
    EXPECT_EQ(row.value_num, c.value_out) << c.quote;
    EXPECT_EQ(row.unit, c.unit_out) << c.quote;
    EXPECT_EQ(row.t_valid, c.first) << c.quote;
    EXPECT_EQ(row.t_valid_end, c.last) << c.quote;
    EXPECT_EQ(row.precision, c.precision) << c.quote;
    EXPECT_EQ(classes, c.classes) << c.quote;
  }
}

TEST(StatementWords, DatePhrasesAreReadOrLeaveTheDayUntold) {
  run({
      // Read: the model's span, or the quote's one phrase when it gave none.
      {"I paid $5 for coffee yesterday", "paid", "coffee", "$5", "yesterday", 5, "$", "2024-06-11", "realized", 5, "$",
       "2024-06-11", none, "exact", {}},
      {"Last night I went to the gym", "went", "gym", "", "", no_value, none, none, "realized", no_value, none,
       "2024-06-11", none, "exact", {"date"}},
      {"I paid $5 for coffee on June 3", "paid", "coffee", "$5", "", 5, "$", none, "realized", 5, "$", "2024-06-03",
       none, "exact", {"date"}},
      {"I went to the museum this week", "went", "museum", "", "", no_value, none, none, "realized", no_value, none,
       "2024-06-10", "2024-06-12", "exact", {"date"}},
      // Untold: a stretch up to the session's day.
      {"I paid $12.99 for gas then", "paid", "gas", "$12.99", "", 12.99, "$", none, "realized", 12.99, "$",
       "0001-01-01", "2024-06-12", "approximate", {"date"}},
      {"I paid $12 for parking that day", "paid", "parking", "$12", "that day", 12, "$", none, "realized", 12, "$",
       "0001-01-01", "2024-06-12", "approximate", {"date"}},
      {"On the 9th I paid $12 for gas", "paid", "gas", "$12", "", 12, "$", none, "realized", 12, "$", "0001-01-01",
       "2024-06-12", "approximate", {"date"}},
      // A month, «the» and the day; a month cut short with its point.
      {"On February the eighteenth I went to the vet", "went", "vet", "", "February the eighteenth", no_value, none,
       none, "realized", no_value, none, "2024-02-18", none, "exact", {"date"}},
      {"I went to the vet on Feb. the 3rd", "went", "vet", "", "Feb. the 3rd", no_value, none, none, "realized",
       no_value, none, "2024-02-03", none, "exact", {"date"}},
      {"I paid $5 on Sept. 4 for gas", "paid", "gas", "$5", "Sept. 4", 5, "$", none, "realized", 5, "$", "2023-09-04",
       none, "exact", {"date"}},
      {"The other day I bought a lamp for $30", "bought", "lamp", "$30", "", 30, "$", none, "realized", 30, "$",
       "0001-01-01", "2024-06-12", "approximate", {"date"}},
      {"Recently I went to the vet", "went", "vet", "", "", no_value, none, none, "realized", no_value, none,
       "0001-01-01", "2024-06-12", "approximate", {"date"}},
      // Two days for one row: which is its own cannot be told.
      {"I paid $5 for coffee yesterday, not today", "paid", "coffee", "$5", "yesterday", 5, "$", "2024-06-11",
       "realized", 5, "$", "0001-01-01", "2024-06-12", "approximate", {"date", "quantity", "mood", "unread"}},
      // Another row of the same sentence carries the second day.
      {"I went to the gym on June 3 and again on June 6", "went", "gym", "", "June 3", no_value, none, "2024-06-03",
       "realized", no_value, none, "2024-06-03", none, "exact", {}, "2024-06-12T10:00:00Z", 2, {"June 6"}},
      // A time of day the session's clock has not reached: the day before.
      {"Just before midnight I paid $15 for a cab", "paid", "cab", "$15", "", 15, "$", none, "realized", 15, "$",
       "2024-06-11", none, "exact", {"time"}},
      {"At 11pm I paid $15 for a cab", "paid", "cab", "$15", "", 15, "$", none, "realized", 15, "$", "2024-06-11",
       none, "exact", {"time"}},
      {"At 8am I paid $4 for a bagel", "paid", "bagel", "$4", "", 4, "$", none, "realized", 4, "$", none, none, "exact",
       {}},
  });
}

TEST(StatementWords, EveningsAndNightsReadTheSessionsClock) {
  const std::string late = "2024-05-14T00:35:00Z";
  run({
      {"Earlier this evening I paid $8 for museum tickets", "paid", "museum tickets", "$8", "", 8, "$", none,
       "realized", 8, "$", "2024-05-13", none, "exact", {"date"}, late},
      {"Tonight I paid $8 for pizza", "paid", "pizza", "$8", "", 8, "$", none, "realized", 8, "$", "2024-05-13", none,
       "exact", {"date"}, late},
      {"Tonight I paid $8 for pizza", "paid", "pizza", "$8", "", 8, "$", none, "realized", 8, "$", "2024-05-14", none,
       "exact", {"date"}, "2024-05-14T21:00:00Z"},
      {"Last night I went to the gym", "went", "gym", "", "", no_value, none, none, "realized", no_value, none,
       "2024-05-12", "2024-05-13", "exact", {"date"}, late},
  });
}

TEST(StatementWords, AmountsAreReadAsTheWordsSayThem) {
  run({
      // A time of day is never a value.
      {"Last night I did yoga from 11pm to 1am", "did", "yoga", "11pm", "Last night", 11, "count", "2024-06-11",
       "realized", no_value, none, "2024-06-11", none, "approximate", {"time"}},
      {"I did yoga at 7:30 for an hour", "did", "yoga", "7:30", "", 7, "count", none, "realized", no_value, none, none,
       none, "approximate", {"time", "unread"}},
      // A length of time in words is its minutes.
      {"I worked on yoga for an hour and a half", "worked", "yoga", "an hour and a half", "", no_value, none, none,
       "realized", 90, "minutes", none, none, "exact", {"unit"}},
      {"I did yoga for an hour and a half yesterday", "did", "yoga", "an hour", "yesterday", no_value, none,
       "2024-06-11", "realized", 90, "minutes", "2024-06-11", none, "exact", {"unit"}},
      {"I did yoga for half an hour", "did", "yoga", "half an hour", "", no_value, none, none, "realized", 30,
       "minutes", none, none, "exact", {"unit"}},
      {"I did yoga for two and a half hours", "did", "yoga", "two and a half hours", "", 2, "count", none, "realized",
       150, "minutes", none, none, "exact", {"unit"}},
      {"I put in 45 mins of yoga", "put in", "yoga", "45 mins", "", 45, "count", none, "realized", 45, "minutes", none,
       none, "exact", {"unit"}},
      // Other currencies are their own units, whatever the span holds.
      {"I paid C$40 for a scarf", "paid", "scarf", "$40", "", 40, "$", none, "realized", 40, "CAD", none, none, "exact",
       {"unit"}},
      {"I paid C$40 for a scarf", "paid", "scarf", "C$40", "", 40, "$", none, "realized", 40, "CAD", none, none,
       "exact", {"unit"}},
      {"I paid CA$40 for a scarf", "paid", "scarf", "40", "", 40, "$", none, "realized", 40, "CAD", none, none, "exact",
       {"unit"}},
      {"I paid A$40 for a scarf", "paid", "scarf", "$40", "", 40, "$", none, "realized", 40, "AUD", none, none, "exact",
       {"unit"}},
      {"I paid HK$40 for a scarf", "paid", "scarf", "$40", "", 40, "$", none, "realized", 40, "HKD", none, none, "exact",
       {"unit"}},
      {"I paid R$40 for a scarf", "paid", "scarf", "R$40", "", 40, "$", none, "realized", 40, "BRL", none, none, "exact",
       {"unit"}},
      {"I paid US$40 for a scarf", "paid", "scarf", "US$40", "", 40, "$", none, "realized", 40, "$", none, none, "exact",
       {}},
      {"I paid 40 CAD for a scarf", "paid", "scarf", "40", "", 40, "count", none, "realized", 40, "CAD", none, none,
       "exact", {"unit"}},
      {"I paid 40 Canadian dollars for a scarf", "paid", "scarf", "40 Canadian dollars", "", 40, "$", none, "realized",
       40, "CAD", none, none, "exact", {"unit"}},
      {"I spent 40 Australian dollars on a scarf", "spent", "scarf", "40", "", 40, "count", none, "realized", 40, "AUD",
       none, none, "exact", {"unit"}},
      {"I paid 20 pounds for the tickets", "paid", "tickets", "20 pounds", "", 20, "lbs", none, "realized", 20, "GBP",
       none, none, "exact", {"unit"}},
      {"I paid 20 quid for the tickets", "paid", "tickets", "20", "", 20, "count", none, "realized", 20, "GBP", none,
       none, "exact", {"unit"}},
      {"I paid C$1.5k for a bike", "paid", "bike", "C$1.5", "", 1.5, "$", none, "realized", 1500, "CAD", none, none,
       "exact", {"magnitude", "unit"}},
      // «a $40 fee» is no Australian dollar.
      {"I paid a $40 fee", "paid", "fee", "$40", "", 40, "$", none, "realized", 40, "$", none, none, "exact", {}},
      // Magnitudes and currencies the span left out.
      {"I paid $4.5K for a used car", "paid", "used car", "$4.5", "", 4.5, "$", none, "realized", 4500, "$", none,
       none, "exact", {"magnitude"}},
      {"I spent 1.2k dollars on a laptop", "spent", "laptop", "1.2k", "", 1200, "count", none, "realized", 1200, "$",
       none, none, "exact", {"unit"}},
      {"I paid $1.5 million for a house", "paid", "house", "$1.5", "", 1.5, "$", none, "realized", 1.5e6, "$", none,
       none, "exact", {"magnitude"}},
      {"I paid 99 cents for gum", "paid", "gum", "99", "", 99, "count", none, "realized", 0.99, "$", none, none,
       "exact", {"magnitude"}},
      // «m» after a bare number is metres or minutes, never millions.
      {"I swam 400m at the pool", "swam", "pool", "400", "", 400, "count", none, "realized", 400, "count", none,
       none, "exact", {}},
      {"I swam 400m at the pool", "swam", "pool", "400", "", 400, none, none, "realized", 400, none, none, none,
       "exact", {}},
      {"I ran 5m on the treadmill", "ran", "treadmill", "5", "", 5, "count", none, "realized", 5, "count", none, none,
       "exact", {}},
      {"I ran 20m on the treadmill", "ran", "treadmill", "20m", "", 20, "count", none, "realized", 20, "count", none,
       none, "exact", {}},
      {"I paid $5m for the building", "paid", "building", "$5", "", 5, "$", none, "realized", 5e6, "$", none, none,
       "exact", {"magnitude"}},
      {"I paid 5m dollars for the building", "paid", "building", "5", "", 5, "count", none, "realized", 5e6, "$", none,
       none, "exact", {"magnitude"}},
      {"I paid 40 euros for a scarf", "paid", "scarf", "40", "", 40, "count", none, "realized", 40, "EUR", none, none,
       "exact", {"unit"}},
      // Ranges and hedges.
      {"I paid $40-50 for a haircut", "paid", "haircut", "$40", "", 40, "$", none, "realized", 40, "$", none, none,
       "range", {"range"}},
      {"I paid 20 to 25 dollars for flowers", "paid", "flowers", "20", "", 20, "count", none, "realized", 20, "$",
       none, none, "range", {"unit", "range"}},
      {"I paid between $20 and $30 for a lamp", "paid", "lamp", "$20", "", 20, "$", none, "realized", 20, "$", none,
       none, "range", {"range"}},
      {"I paid about $30 for a lamp", "paid", "lamp", "$30", "", 30, "$", none, "realized", 30, "$", none, none,
       "approximate", {"hedge"}},
      {"I paid $30 or so for a lamp", "paid", "lamp", "$30", "", 30, "$", none, "realized", 30, "$", none, none,
       "approximate", {"hedge"}},
      {"I spent over $30 on a lamp", "spent", "lamp", "$30", "", 30, "$", none, "realized", 30, "$", none, none,
       "approximate", {"hedge"}},
      // Left as they are.
      {"I paid $12 for two coffees", "paid", "coffees", "$12", "", 12, "$", none, "realized", 12, "$", none, none,
       "exact", {}},
  });
}

TEST(StatementWords, SharesAndPayersAreTheUsers) {
  run({
      {"We split the $90 dinner three ways", "split", "dinner", "$90", "", 90, "$", none, "realized", 30, "$", none,
       none, "exact", {"share"}},
      {"I split a $30 cab with a friend", "split", "cab", "$30", "", 30, "$", none, "realized", 15, "$", none, none,
       "exact", {"share"}},
      {"I split the $60 bill with 2 friends", "split", "bill", "$60", "", 60, "$", none, "realized", 20, "$", none,
       none, "exact", {"share"}},
      {"We split the $60 bill between the four of us", "split", "bill", "$60", "", 60, "$", none, "realized", 15, "$",
       none, none, "exact", {"share"}},
      {"We split the $60 bill between 4 of us", "split", "bill", "$60", "", 60, "$", none, "realized", 15, "$", none,
       none, "exact", {"share"}},
      {"We split the $60 bill among 3 of us", "split", "bill", "$60", "", 60, "$", none, "realized", 20, "$", none,
       none, "exact", {"share"}},
      {"We split the bill and my share was $30", "split", "bill", "$30", "", 30, "$", none, "realized", 30, "$", none,
       none, "exact", {}},
      {"We split the $90 dinner", "split", "dinner", "$90", "", 90, "$", none, "realized", 90, "$", none, none,
       "approximate", {"share"}},
      {"We paid $90 for dinner", "paid", "dinner", "$90", "", 90, "$", none, "realized", 90, "$", none, none,
       "approximate", {"share"}},
      {"I paid $4 each for two movie tickets", "paid", "movie tickets", "$4", "", 4, "$", none, "realized", 8, "$",
       none, none, "exact", {"share"}},
      {"I bought 3 plants at $5 each", "bought", "plants", "$5", "", 5, "$", none, "realized", 15, "$", none, none,
       "exact", {"share"}},
      {"I paid $4 each for movie tickets", "paid", "movie tickets", "$4", "", 4, "$", none, "realized", 4, "$", none,
       none, "approximate", {"share"}},
      // A count of a measure the thing was bought in, at a price of one.
      {"I bought three bags of soil at $4 a bag", "bought", "soil", "$4", "", 4, "$", none, "realized", 12, "$", none,
       none, "exact", {"share"}},
      {"I bought four bags of groceries at $6 each", "bought", "groceries", "$6", "", 6, "$", none, "realized", 24,
       "$", none, none, "exact", {"share"}},
      {"I bought 2 loaves of bread at $3 per loaf", "bought", "bread", "$3", "", 3, "$", none, "realized", 6, "$",
       none, none, "exact", {"share"}},
      {"I paid $4 for three bags of soil", "paid", "soil", "$4", "", 4, "$", none, "realized", 4, "$", none, none,
       "exact", {}},
      // A price of another unit than the measure is never multiplied.
      {"I bought three bags of soil at $4 a pound", "bought", "soil", "$4", "", 4, "$", none, "realized", 4, "$",
       none, none, "approximate", {"share", "unread"}},
      {"My dad bought movie tickets for $20", "bought", "movie tickets", "$20", "", 20, "$", none, "realized", 20, "$",
       none, none, "approximate", {"payer"}},
      {"My sister paid $20 for the parking", "paid", "parking", "$20", "", 20, "$", none, "realized", 20, "$", none,
       none, "approximate", {"payer"}},
      {"Sarah paid $20 for the parking", "paid", "parking", "$20", "", 20, "$", none, "realized", 20, "$", none, none,
       "approximate", {"payer"}},
      {"The parking on April 20 cost me $60", "cost", "parking", "$60", "", 60, "$", none, "realized", 60, "$",
       "2024-04-20", none, "exact", {"date"}},
      {"She went to the gym", "went", "gym", "", "", no_value, none, none, "realized", no_value, none, none, none,
       "approximate", {"payer"}},
      {"I bought my dad movie tickets for $20", "bought", "movie tickets", "$20", "", 20, "$", none, "realized", 20,
       "$", none, none, "exact", {}},
      {"My friend and I paid $40 for dinner", "paid", "dinner", "$40", "", 40, "$", none, "realized", 40, "$", none,
       none, "approximate", {"share"}},
  });
}

TEST(StatementWords, OccurrencesOrdinalsAndRefunds) {
  run({
      {"I went to the gym on June 3 and again on June 6", "went", "gym", "", "June 3", no_value, none, "2024-06-03",
       "realized", no_value, none, "2024-06-03", "2024-06-06", "approximate", {"date", "quantity"}},
      {"I went to the gym twice this week", "went", "gym", "", "this week", no_value, none, "2024-06-10", "realized",
       no_value, none, "2024-06-10", none, "approximate", {"quantity"}},
      {"I went to the gym three times last week", "went", "gym", "", "", no_value, none, none, "realized", no_value,
       none, "2024-06-03", "2024-06-09", "approximate", {"date", "quantity"}},
      {"I went to the gym a couple of times", "went", "gym", "", "", no_value, none, none, "realized", no_value, none,
       none, none, "approximate", {"quantity"}},
      {"I went to the gym twice this week", "went", "gym", "", "this week", no_value, none, "2024-06-10", "realized",
       no_value, none, "2024-06-10", none, "exact", {}, "2024-06-12T10:00:00Z", 2},
      {"Today I went to the dentist for the second time this year", "went", "dentist", "", "Today", no_value, none,
       "2024-06-12", "realized", no_value, none, "2024-06-12", none, "approximate", {"ordinal"}},
      {"Today was my third visit to the dentist", "visit", "dentist", "", "Today", no_value, none, "2024-06-12",
       "realized", no_value, none, "2024-06-12", none, "approximate", {"ordinal"}},
      // The place word of an ordinal is read with it, and «the 7th time» is
      // no day of the month.
      {"Today I went to the dentist, my third trip there this year", "went", "dentist", "", "Today", no_value, none,
       "2024-06-12", "realized", no_value, none, "2024-06-12", none, "approximate", {"ordinal"}},
      {"Today I went to the vet for the 7th time this year", "went", "vet", "", "Today", no_value, none, "2024-06-12",
       "realized", no_value, none, "2024-06-12", none, "approximate", {"ordinal"}},
      {"On the 7th I went to the vet", "went", "vet", "", "", no_value, none, none, "realized", no_value, none,
       "0001-01-01", "2024-06-12", "approximate", {"date"}},
      {"Today I went to the dentist for the first time", "went", "dentist", "", "Today", no_value, none, "2024-06-12",
       "realized", no_value, none, "2024-06-12", none, "exact", {}},
      // Money back read whole is a negative amount a total nets.
      {"I got a $40 refund for the dog food", "got", "dog food", "$40", "", 40, "$", none, "realized", -40, "$", none,
       none, "approximate", {"refund"}},
      {"I returned the lamp and got $30 back", "returned", "lamp", "$30", "", 30, "$", none, "realized", -30, "$", none,
       none, "approximate", {"refund"}},
      {"The store refunded me $30 for the lamp", "refunded", "lamp", "$30", "", 30, "$", none, "realized", -30, "$",
       none, none, "approximate", {"refund"}},
      {"I returned from Paris", "returned", "Paris", "", "", no_value, none, none, "realized", no_value, none, none,
       none, "exact", {}},
  });
}

// How many occurrences one row stands for, where the words say exactly how
// many and say nothing else of them; and the days it then stands between.
TEST(StatementWords, HowManyTimesOneRowStandsFor) {
  struct Times {
    std::string quote, trigger, subject, value, date;
    std::optional<std::int64_t> times;
    O first, last;
    std::int64_t rows = 1;
    std::vector<std::string> other_subjects = {};
  };
  const std::optional<std::int64_t> untold;
  const std::vector<Times> table = {
      {"I went to the gym twice this week", "went", "gym", "", "this week", 2, "2024-06-10", "2024-06-12"},
      {"I went to the gym three times this week", "went", "gym", "", "this week", 3, "2024-06-10", "2024-06-12"},
      {"I went to the gym 4 times this month", "went", "gym", "", "this month", 4, "2024-06-01", "2024-06-12"},
      {"I went to the gym two times on June 3", "went", "gym", "", "June 3", 2, "2024-06-03", none},
      {"I went to the gym on June 3 and again on June 6", "went", "gym", "", "June 3", 2, "2024-06-03", "2024-06-06"},
      {"On June 3 and June 6 I went to the gym", "went", "gym", "", "June 3", 2, "2024-06-03", "2024-06-06"},
      {"I went to the gym on June 3, June 5 and June 6", "went", "gym", "", "June 3", 3, "2024-06-03", "2024-06-06"},
      {"I paid $20 for books on June 3 and again on June 6", "paid", "books", "$20", "June 3", 2, "2024-06-03",
       "2024-06-06"},
      // Vague counts are no number of times.
      {"I went to the gym a couple of times this week", "went", "gym", "", "this week", untold, "2024-06-10",
       "2024-06-12"},
      {"I went to the gym a few times this week", "went", "gym", "", "this week", untold, "2024-06-10", "2024-06-12"},
      {"I went to the gym several times this week", "went", "gym", "", "this week", untold, "2024-06-10",
       "2024-06-12"},
      // Two words of how many may count apart.
      {"I went to the gym on June 3 and twice on June 6", "went", "gym", "", "June 3", untold, "0001-01-01",
       "2024-06-12"},
      {"I went to the gym twice this week and three times last week", "went", "gym", "", "this week", untold,
       "0001-01-01", "2024-06-12"},
      // Another thing, amount or person in the sentence may hold the other
      // occurrence.
      {"I went to the gym on June 3 and to the pool on June 6", "went", "gym", "", "June 3", untold, "0001-01-01",
       "2024-06-12"},
      {"I paid $20 for books on June 3 and $30 on June 6", "paid", "books", "$20", "June 3", untold, "0001-01-01",
       "2024-06-12"},
      {"I went to the gym with Sam twice this week", "went", "gym", "", "this week", untold, "2024-06-10",
       "2024-06-12"},
      {"I went to the gym on June 3 and again on June 6", "went", "gym", "", "June 3", untold, "0001-01-01",
       "2024-06-12", 1, {"pool"}},
      // A row written for each occurrence stands for one.
      {"I went to the gym on June 3 and again on June 6", "went", "gym", "", "June 3", untold, "2024-06-03", none, 2},
      // An ordinal says others came before: how many is not told.
      {"I went to the gym twice this week for the third time", "went", "gym", "", "this week", untold, "2024-06-10",
       "2024-06-12"},
      {"I went to the gym twice today, my third visit", "went", "gym", "", "today", untold, "2024-06-12", none},
      // Also where the thing's span holds the ordinal, and every other word
      // is one of how many or a day.
      {"My third visit to the gym, twice today", "visit", "My third visit to the gym", "", "today", untold,
       "2024-06-12", none},
      {"I went twice today, my third visit to the gym", "went", "my third visit to the gym", "", "today", untold,
       "2024-06-12", none},
      // A routine's rate is no number of occurrences.
      {"I go to the gym twice a week", "go", "gym", "", "", untold, none, none},
  };
  for (const auto& c : table) {
    cert::Statement s;
    s.quote = c.quote;
    const auto opt = [](const std::string& t) { return t.empty() ? std::nullopt : std::optional(t); };
    s.trigger = opt(c.trigger);
    s.subject = opt(c.subject);
    s.value_span = opt(c.value);
    s.date_span = opt(c.date);
    s.session_time = "2024-06-12T10:00:00Z";
    s.rows_for_statement = c.rows;
    s.sibling_subjects = c.other_subjects;
    if (c.rows == 2) s.sibling_date_spans = {"June 6"};
    s.habitual = c.trigger == "go";
    cert::RowWords row;
    if (!c.value.empty()) {
      row.value_num = 20;
      row.unit = "$";
    }
    if (c.date == "June 3") row.t_valid = "2024-06-03";
    if (c.date == "this week") row.t_valid = "2024-06-10", row.t_valid_end = "2024-06-12";
    if (c.date == "today" || c.date == "Today") row.t_valid = "2024-06-12";
    if (c.date == "this month") row.t_valid = "2024-06-01", row.t_valid_end = "2024-06-12";
    cert::account_for_words(s, row);
    EXPECT_EQ(row.times, c.times) << c.quote;
    EXPECT_EQ(row.t_valid, c.first) << c.quote;
    EXPECT_EQ(row.t_valid_end, c.last) << c.quote;
    // The count stays in doubt for every other reader.
    if (row.times) {
      EXPECT_TRUE(row.doubt.about(engine::memory::fact_ledger::RowDoubt::Aspect::count)) << c.quote;
    }
  }
}

// The days a sentence names for one thing, each an occurrence, as the
// quote writes them; none where anything else bears on how many.
TEST(StatementWords, TheDaysOfOccurrencesToldInOneSentence) {
  struct Days {
    std::string quote, trigger, subject, value, date;
    std::vector<std::string> days;
  };
  const std::vector<Days> table = {
      {"I went to the gym on June 3 and again on June 6", "went", "gym", "", "June 3", {"June 3", "June 6"}},
      {"On June 3 and June 6 I went to the Gym", "went", "Gym", "", "June 3", {"June 3", "June 6"}},
      {"I paid $20 for books on June 3 and again on June 6", "paid", "books", "$20", "June 3", {"June 3", "June 6"}},
      {"I went to the gym on Jun 3, June 5 and June 6", "went", "gym", "", "Jun 3", {"Jun 3", "June 5", "June 6"}},
      // One day, or one day twice, is one occurrence.
      {"I went to the gym on June 3", "went", "gym", "", "June 3", {}},
      {"I went to the gym on June 3 and again on June 3", "went", "gym", "", "June 3", {}},
      // Words of how many, positions, stretches holding days, other things,
      // amounts or people, and routines.
      {"I went to the gym twice, on June 3 and June 6", "went", "gym", "", "June 3", {}},
      {"I went to the gym on June 3 and June 6 for the second time", "went", "gym", "", "June 3", {}},
      {"This week I went to the gym on June 10 and June 11", "went", "gym", "", "June 10", {}},
      {"I went to the gym on June 3 and to the pool on June 6", "went", "gym", "", "June 3", {}},
      {"I paid $20 for books on June 3 and $30 on June 6", "paid", "books", "$20", "June 3", {}},
      {"I went to the gym with Sam on June 3 and June 6", "went", "gym", "", "June 3", {}},
      {"I nearly went to the gym on June 3 and June 6", "went", "gym", "", "June 3", {}},
      {"I go to the gym on Mondays and Thursdays", "go", "gym", "", "Mondays", {}},
  };
  for (const auto& c : table) {
    cert::Statement s;
    s.quote = c.quote;
    const auto opt = [](const std::string& t) { return t.empty() ? std::nullopt : std::optional(t); };
    s.trigger = opt(c.trigger);
    s.subject = opt(c.subject);
    s.value_span = opt(c.value);
    s.date_span = opt(c.date);
    s.session_time = "2024-06-12T10:00:00Z";
    s.habitual = c.trigger == "go";
    EXPECT_EQ(cert::occurrence_days(s), c.days) << c.quote;
  }
}

TEST(StatementWords, MoodOfTheStatementsOwnVerb) {
  run({
      {"Should I spend $40 on a new lamp?", "spend", "lamp", "$40", "", 40, "$", none, "hypothetical", 40, "$", none,
       none, "exact", {"mood"}},
      {"I might buy a kettle for $30", "buy", "kettle", "$30", "", 30, "$", none, "hypothetical", 30, "$", none, none,
       "exact", {"mood"}},
      {"I would buy a kettle for $30", "buy", "kettle", "$30", "", 30, "$", none, "hypothetical", 30, "$", none, none,
       "exact", {"mood"}},
      {"I'm thinking of buying a kettle for $30", "buying", "kettle", "$30", "", 30, "$", none, "hypothetical", 30,
       "$", none, none, "exact", {"mood"}},
      {"I didn't go to the gym again", "go", "gym", "", "", no_value, none, none, "negated", no_value, none, none,
       none, "exact", {"mood"}},
      {"I never went to the gym", "went", "gym", "", "", no_value, none, none, "negated", no_value, none, none, none,
       "exact", {"mood"}},
      {"Did I pay $40 for the lamp?", "pay", "lamp", "$40", "", 40, "$", none, "hypothetical", 40, "$", none, none,
       "exact", {"mood"}},
      // Further off, the words leave the statement in doubt.
      {"If I remember right, I paid $40 for gas", "paid", "gas", "$40", "", 40, "$", none, "realized", 40, "$", none,
       none, "approximate", {"mood", "unread"}},
      {"I paid $40 for gas, can you believe it?", "paid", "gas", "$40", "", 40, "$", none, "realized", 40, "$", none,
       none, "approximate", {"mood", "unread"}},
      // A recall asks nothing of the verb: the thing happened, on a day the
      // words do not tell.
      {"Remember when I went to the museum?", "went", "museum", "", "", no_value, none, none, "realized", no_value,
       none, "0001-01-01", "2024-06-12", "approximate", {"date"}},
      {"Remember the 16th? I paid $40 for gas then", "paid", "gas", "$40", "", 40, "$", none, "realized", 40, "$",
       "0001-01-01", "2024-06-12", "approximate", {"date"}},
      {"Remember when I didn't go to the museum?", "go", "museum", "", "", no_value, none, none, "negated", no_value,
       none, none, none, "approximate", {"date", "mood"}},
      // A recall that asks more than the event it names.
      {"Remember when I went to the museum, or did I?", "went", "museum", "", "", no_value, none, none, "realized",
       no_value, none, "0001-01-01", "2024-06-12", "approximate", {"date", "mood", "unread"}},
      {"Remember when I went to the museum or was that Tom?", "went", "museum", "", "", no_value, none, none,
       "realized", no_value, none, "0001-01-01", "2024-06-12", "approximate", {"date", "mood", "unread"}},
      {"Remember the 16th or so? I paid $40 for gas then", "paid", "gas", "$40", "", 40, "$", none, "realized", 40,
       "$", "0001-01-01", "2024-06-12", "approximate", {"date", "mood", "unread"}},
      {"Remember the 16th? Did I pay $40 for gas then?", "pay", "gas", "$40", "", 40, "$", none, "hypothetical", 40,
       "$", none, none, "approximate", {"date", "mood"}},
      {"Remember the 16th? I might pay $40 for gas", "pay", "gas", "$40", "", 40, "$", none, "hypothetical", 40, "$",
       none, none, "approximate", {"date", "mood"}},
      {"I paid $40 for gas", "paid", "gas", "$40", "", 40, "$", none, "realized", 40, "$", none, none, "exact", {}},
  });
}

}  // namespace

namespace {

// A statement as the model copied it, and the words the check leaves
// unread (none: read whole).
struct Reading {
  std::string quote, trigger, subject, value, date;
  std::vector<std::string> unread;
  std::optional<std::string> unit = std::string("$");
  bool stateful = false, habitual = false;
  std::vector<std::string> sibling_values = {}, sibling_subjects = {};
};

void read_all(const std::vector<Reading>& table) {
  for (const auto& c : table) {
    cert::Statement s;
    s.quote = c.quote;
    const auto opt = [](const std::string& t) { return t.empty() ? std::nullopt : std::optional(t); };
    s.trigger = opt(c.trigger);
    s.subject = opt(c.subject);
    s.value_span = opt(c.value);
    s.date_span = opt(c.date);
    s.session_time = "2024-06-12T10:00:00Z";
    s.stateful = c.stateful;
    s.habitual = c.habitual;
    s.sibling_value_spans = c.sibling_values;
    s.sibling_subjects = c.sibling_subjects;
    cert::RowWords row;
    if (!c.value.empty()) {
      row.value_num = 1;
      row.unit = c.unit;
    }
    EXPECT_EQ(cert::unread_words(s, row), c.unread) << c.quote;
  }
}

TEST(StatementWords, PhrasesReadWhole) {
  read_all({
      {"I paid $40 for gas on June 3", "paid", "gas", "$40", "June 3", {}},
      {"On the 5th of June I spent $25 on paint", "spent", "paint", "$25", "the 5th of June", {}},
      {"Yesterday I finally bought a lamp for $30", "bought", "lamp", "$30", "Yesterday", {}},
      {"I bought 3 plants at $5 each", "bought", "plants", "$5", "", {}},
      {"I paid $12 for two coffees", "paid", "coffees", "$12", "", {}},
      {"I bought 2 plants for $12", "bought", "plants", "$12", "", {}},
      {"I bought 5 tickets at $12", "bought", "tickets", "$12", "", {}},
      {"I paid $6 a pop for two plants", "paid", "plants", "$6", "", {}},
      {"I spent 1.2k dollars on a laptop", "spent", "laptop", "1.2k", "", {}},
      {"I paid $1.5 million for a house", "paid", "house", "$1.5", "", {}},
      {"I paid 99 cents for gum", "paid", "gum", "99", "", {}},
      {"As I said, I paid $20 for books on May 4", "paid", "books", "$20", "May 4", {}},
      {"Correction: the paint on May 4 actually cost $25", "cost", "paint", "$25", "May 4", {}},
      {"The parking cost me $60", "cost", "parking", "$60", "", {}},
      {"Just before midnight I paid $15 for a cab", "paid", "cab", "$15", "", {}},
      {"We split the $90 dinner three ways", "split", "dinner", "$90", "", {}},
      {"We split the bill and my share was $30", "split", "bill", "$30", "", {}},
      {"I went to the gym on October second", "went", "gym", "", "October second", {}},
      {"On the fourth of October I went to the gym", "went", "gym", "", "the fourth of October", {}},
      // The verb is the word itself, not its letters inside «twenty».
      {"On March twenty-first I went to the dentist", "went", "dentist", "", "March twenty-first", {}},
      {"Today I went to the dentist, my third trip there this year", "went", "dentist", "", "Today", {}},
      {"I did guitar from 6 p.m. to 8 p.m.", "did", "guitar", "6 p.m.", "", {}, "count"},
      {"I went to the dentist twice this week", "went", "dentist", "", "this week", {}},
      {"I spent 2 hours on guitar yesterday", "spent", "guitar", "2 hours", "yesterday", {}, "minutes"},
      {"My rent is $900 right now", "rent", "rent", "$900", "", {}, "$", true},
      {"I have 5 plants now", "have", "plants", "5", "", {}, "count", true},
      {"I go to the pool 3 times a week", "go", "pool", "3 times a week", "", {}, "per_week", false, true},
      {"I go to the pool every weekend", "go", "pool", "", "", {}, "per_week", false, true},
      {"I go to the pool twice weekly", "go", "pool", "twice weekly", "", {}, "per_week", false, true},
      {"I go to the pool every other week", "go", "pool", "every other week", "", {}, "per_week", false, true},
      // Dollars of other countries, and pounds paid.
      {"I paid C$40 for a scarf", "paid", "scarf", "$40", "", {}},
      {"I paid AU$40 for a scarf", "paid", "scarf", "AU$40", "", {}},
      {"I paid $40 CAD for a scarf", "paid", "scarf", "$40", "", {}},
      {"I paid CAD 40 for a scarf", "paid", "scarf", "40", "", {}},
      {"I paid 40 Canadian dollars for a scarf", "paid", "scarf", "40", "", {}},
      {"I paid 2000 pounds for a car", "paid", "car", "2000 pounds", "", {}, "lbs"},
      // Another row's value and subject in the same sentence are read by it.
      {"I paid $40 and then another $30 for the lamp", "paid", "lamp", "$30", "", {}, "$", false, false, {"$40"}},
      {"I paid $40 for the lamp and $30 for the shade", "paid", "shade", "$30", "", {}, "$", false, false, {"$40"},
       {"lamp"}},
  });
}

TEST(StatementWords, PhrasesReadInPart) {
  read_all({
      // Words next to the value no reading knows.
      {"I paid $6 a throw for two plants", "paid", "plants", "$6", "", {"throw"}},
      {"I paid Z$40 for a scarf", "paid", "scarf", "$40", "", {"z$40"}},
      {"I paid 40 Martian dollars for a scarf", "paid", "scarf", "40", "", {"martian", "dollars"}},
      {"I bought 2000 pounds of gravel", "bought", "gravel", "2000 pounds", "", {"2000", "pounds"}, "lbs"},
      {"I paid $20 to $25 for flowers", "paid", "flowers", "$20 to $25", "", {"$20", "$25"}},
      {"I paid twelve dollars and fifty cents for lunch", "paid", "lunch", "twelve dollars and fifty cents", "",
       {"twelve", "dollars", "fifty", "cents"}},
      {"I bought four bags of groceries at $6", "bought", "groceries", "$6", "", {"four", "bags"}},
      // Another amount no row was written for.
      {"I paid $40 and then another $30 for the lamp", "paid", "lamp", "$30", "", {"$40"}},
      // Words between the subject and the verb.
      {"I came close to buying the couch for $500", "buying", "couch", "$500", "", {"came", "close", "buying"}},
      {"I nearly bought the couch for $500", "bought", "couch", "$500", "", {"nearly"}},
      {"Like I'd ever pay $500 for the couch", "pay", "couch", "$500", "", {"like", "i'd", "ever", "pay"}},
      {"I mistyped: the bike repair cost $45", "cost", "bike repair", "$45", "", {"mistyped", "cost"}},
      // A price heard, quoted or listed.
      {"The couch costs $200", "costs", "couch", "$200", "", {"costs"}},
      {"The mechanic quoted me $150 for the brake job", "quoted", "brake job", "$150", "", {"mechanic", "quoted"}},
      // Day and routine words no reader reads.
      {"I went to the gym on the second Tuesday of May", "went", "gym", "", "", {"may"}},
      {"These days I go swimming every other week", "go", "swimming", "", "", {"days", "every", "other", "week", "go"}},
      {"I go to the pool biweekly", "go", "pool", "", "", {"biweekly"}, "per_week", false, true},
      {"I go to the pool 4 or 5 times a week", "go", "pool", "4 or 5 times a week", "", {"4", "or"},
       "per_week", false, true},
  });
}

}  // namespace

namespace {

// What a row's doubt is about once the words are read: an answer about any
// other aspect may rest on the row, so an aspect left out here that the
// words do leave unread would let a wrong answer through.
struct DoubtCase {
  std::string quote, trigger, subject, value, date;
  std::optional<std::string> unit;  // of the value as the writer read it
  std::string precision;
  std::optional<std::string> doubt;  // the stored text
  std::optional<std::string> payer = std::nullopt;
};

void doubts(const std::vector<DoubtCase>& table) {
  for (const auto& c : table) {
    cert::Statement s;
    s.quote = c.quote;
    const auto opt = [](const std::string& t) { return t.empty() ? std::nullopt : std::optional(t); };
    s.trigger = opt(c.trigger);
    s.subject = opt(c.subject);
    s.value_span = opt(c.value);
    s.date_span = opt(c.date);
    s.session_time = "2024-06-12T10:00:00Z";
    cert::RowWords row;
    if (!c.value.empty()) {
      row.value_num = 20;
      row.unit = c.unit;
    }
    row.t_valid = "2024-06-12";
    cert::account_for_words(s, row);
    const auto unread = cert::unread_words(s, cert::RowWords{"realized", row.value_num, c.unit});
    std::string words;
    for (const auto& u : unread) words += u + " ";
    EXPECT_EQ(row.precision, c.precision) << c.quote << " (unread: " << words << ")";
    EXPECT_EQ(row.doubt.text(), c.doubt) << c.quote << " (unread: " << words << ")";
    EXPECT_EQ(row.payer, c.payer) << c.quote;
  }
}

}  // namespace

TEST(StatementWords, DoubtIsAboutWhatTheWordsLeaveUnread) {
  const O amount = "amount";
  doubts({
      {"I paid $20 for books yesterday", "paid", "books", "$20", "yesterday", "$", "exact", none},
      // A range or a hedge leaves the amount alone in doubt: whether, when
      // and how often stay read.
      {"I paid between $20 and $25 for a lamp", "paid", "lamp", "$20", "", "$", "range", amount},
      {"I paid $20 to $25 for the lamp", "paid", "lamp", "$20", "", "$", "range", amount},
      {"I paid $20-25 for the lamp", "paid", "lamp", "$20", "", "$", "range", amount},
      {"I spent 20 to 30 minutes on piano", "spent", "piano", "20", "", "minutes", "range", amount},
      {"I paid about $20 for a lamp", "paid", "lamp", "$20", "", "$", "approximate", amount},
      {"I paid $20 or so for the lamp", "paid", "lamp", "$20", "", "$", "approximate", amount},
      // A price each without its count.
      {"I paid $20 a pop for plants", "paid", "plants", "$20", "", "$", "approximate", amount},
      // Someone else's spending is theirs.
      {"Sarah paid $20 for the parking", "paid", "parking", "$20", "", "$", "approximate", "payer", "sarah"},
      {"My sister bought concert tickets for $20", "bought", "concert tickets", "$20", "", "$", "approximate",
       "payer", "my sister"},
      {"My dad went to the dentist", "went", "dentist", "", "", none, "approximate", "payer", "my dad"},
      // A time of day copied as the value: neither the amount nor the day.
      {"I did guitar from 11pm to 1am", "did", "guitar", "11pm", "", "count", "approximate", "amount,day"},
      // Two times that each say their half of the day, the first before the
      // second, lie within one day: the date reading's.
      {"I did guitar from 6 p.m. to 8 p.m.", "did", "guitar", "6 p.m.", "", "count", "approximate", "amount"},
      {"I did guitar from noon to 2pm", "did", "guitar", "noon", "", "count", "approximate", "amount"},
      {"I did guitar from 7:30 to 9:00", "did", "guitar", "7:30", "", "count", "approximate", "amount,day"},
      {"I did guitar from noon to midnight", "did", "guitar", "noon", "", "count", "approximate", "amount,day"},
      {"I did guitar from 8pm to 6pm", "did", "guitar", "8pm", "", "count", "approximate", "amount,day"},
      // A named day holds two bare times read in one half of it, and a bare
      // time beside a told one, unless some reading runs past midnight.
      {"Yesterday I did guitar from 7:30 to 9:00", "did", "guitar", "7:30", "Yesterday", "count", "approximate",
       "amount"},
      {"Last night I did guitar from 7:30 to 9pm", "did", "guitar", "7:30", "Last night", "count", "approximate",
       "amount"},
      {"Last night I did guitar from 11pm to 1am", "did", "guitar", "11pm", "Last night", "count", "approximate",
       "amount,day"},
      {"Yesterday I did guitar from 10:00 to 2:00", "did", "guitar", "10:00", "Yesterday", "count", "approximate",
       "amount,day"},
      {"Yesterday I did guitar from 11 p.m. to 1:00", "did", "guitar", "11 p.m.", "Yesterday", "count",
       "approximate", "amount,day"},
      // How many times, and the position among them.
      {"Today was my third visit to the dentist", "visit", "dentist", "", "Today", none, "approximate", "count"},
      {"Today I went to the dentist, my third trip there this year", "went", "dentist", "", "Today", none,
       "approximate", "count"},
      // Money back is no spending and its day is the return's; that the
      // thing was had it says, and whose it was, unless other words put it
      // in doubt.
      // Read whole, it is in doubt about being money back alone: only a total
      // (netting it) and whether the thing was had read it.
      {"I got a $20 refund for the dog food", "got", "dog food", "$20", "", "$", "approximate", "refund"},
      {"I got my $20 back for the lamp", "got", "lamp", "$20", "", "$", "approximate", "refund"},
      {"I got reimbursed $20 for the lamp", "reimbursed", "lamp", "$20", "", "$", "approximate", "refund"},
      {"The shop credited $20 back to my card for the lamp", "credited", "lamp", "$20", "", "$", "approximate",
       "refund"},
      // An amount followed by «back» is money back whatever the verb: never
      // spending, even where the verb is one; «they» is who gave it back.
      {"They gave me $20 back for the lamp", "gave", "lamp", "$20", "", "$", "approximate", "refund"},
      {"My sister got a $20 refund for the lamp", "got", "lamp", "$20", "", "$", "approximate", "amount,count,day,payer",
       "my sister"},
      {"I nearly got a $20 refund for the lamp", "got", "lamp", "$20", "", "$", "approximate", "event,refund"},
      {"I might get a $20 refund for the lamp", "get", "lamp", "$20", "", "$", "approximate", "amount,count,day"},
      {"I got a $20 zorbly refund for the lamp", "got", "lamp", "$20", "", "$", "approximate", "event,refund"},
      // «She» or «he» paying or going is another person; charging the user,
      // whose spending it is stays unread.
      {"She paid $20 for the parking", "paid", "parking", "$20", "", "$", "approximate", "payer", "she"},
      {"He went to the dentist", "went", "dentist", "", "", none, "approximate", "payer", "he"},
      {"He charged me $20 for the repair", "charged", "repair", "$20", "", "$", "approximate", "payer,event"},
      {"They paid $20 for the parking", "paid", "parking", "$20", "", "$", "approximate", "payer"},
      {"I spent somewhere between $20 and $25 on the lamp", "spent", "lamp", "$20", "", "$", "range", amount},
      // Words up to the verb that no reading knows leave the event itself in
      // doubt, wherever the value stands.
      {"I came close to buying the couch for $20", "buying", "couch", "$20", "", "$", "approximate", "event"},
      {"I nearly bought the couch for $20", "bought", "couch", "$20", "", "$", "approximate", "event"},
      {"$20 is what I nearly paid for the couch", "paid", "couch", "$20", "", "$", "approximate", "event"},
      {"If I remember right, I paid $20 for gas", "paid", "gas", "$20", "", "$", "approximate", "event"},
      {"The couch costs $20", "costs", "couch", "$20", "", "$", "approximate", "event"},
      // A range whose event is in doubt too.
      {"I nearly paid $20 to $25 for the lamp", "paid", "lamp", "$20", "", "$", "range", "amount,event"},
      // A word no reading knows may say anything, next to the value too.
      {"I paid $20 a throw for two plants", "paid", "plants", "$20", "", "$", "approximate", "event"},
      {"I paid $20 net for the books", "paid", "books", "$20", "", "$", "approximate", "event"},
      {"I paid Z$20 for a scarf", "paid", "scarf", "$20", "", "$", "approximate", "event"},
  });
}
