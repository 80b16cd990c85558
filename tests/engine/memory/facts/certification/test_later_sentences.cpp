// The later sentences of a conversation read against rows told long before
// them, through the answer program's session ingest: a pass reads only what
// changed since the last one, and must leave what reading every session
// again would. A session told after the sentences that follow it in time,
// and a row of a later sentence that changes many sessions on, both reach
// a row read whole far back. A growing history of things paid for again and
// again, taken back, corrected, denied and named unread, over two projects
// and days told out of order, is read at every write both ways and compared
// row by row.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/storage/db.hpp"
#include "engine/memory/facts/certification/later_sentences.hpp"
#include "support/span_sessions.hpp"
#include "support/test_env.hpp"

namespace {

using Json = nlohmann::ordered_json;
using testsupport::SpanSession;

Json paid(const std::string& quote, const std::string& thing, const std::string& value, const std::string& day) {
  return Json{{"trigger_span", "bought"}, {"subject_span", thing}, {"value_span", value}, {"date_span", day},
              {"quote", quote},          {"event_type", "purchase"}, {"status", "realized"}, {"disposition", "event"}};
}

// A session of one user line, with the mention copied from it (none for a
// line the model copied nothing from).
SpanSession said(const std::string& day, const std::string& line, Json mention = nullptr) {
  SpanSession s{"p1", day + "T10:00:00Z", "user: " + line + "\nassistant: Noted.\n", Json::array()};
  if (!mention.is_null()) s.mentions.push_back(std::move(mention));
  return s;
}

const std::string kKettle = "On May 3 I bought a kettle for $35.";

// Thirty sessions about other things, one a day from `month`-01 on.
std::vector<SpanSession> between(const std::string& month) {
  std::vector<SpanSession> out;
  for (int d = 1; d <= 30; ++d) {
    const std::string day = std::to_string(d);
    const std::string quote = "On " + std::string(month == "06" ? "June " : "May ") + day + " I bought a lamp for $" +
                              std::to_string(10 + d) + ".";
    out.push_back(said("2024-" + month + "-" + (d < 10 ? "0" : "") + day, quote,
                       paid(quote, "lamp", "$" + std::to_string(10 + d), (month == "06" ? "June " : "May ") + day)));
  }
  return out;
}

class LaterSentences : public ::testing::Test {
 protected:
  void write(const std::vector<SpanSession>& sessions) { testsupport::write_span_sessions(db_, sessions); }
  core::Connection open() { return core::storage::open_core_file(db_); }
  // The kettle row told on May 3: whether something is in doubt about its
  // happening.
  bool kettle_in_doubt(core::Connection& conn) {
    const auto doubt = conn.scalar(
        "SELECT COALESCE(precision,'') || '|' || COALESCE(doubt,'') FROM fl_fact_events WHERE quote = ?", {kKettle});
    EXPECT_TRUE(doubt.has_value());
    const std::string text = doubt ? doubt->as_text() : "";
    return text != "exact|" && (text.find("event") != std::string::npos || text.ends_with("|"));
  }
  testsupport::TempDir dir_;
  std::filesystem::path db_ = dir_.path() / "core.db";
};

TEST_F(LaterSentences, ASessionToldAfterTheSentencesThatFollowItIsReadAgainstThem) {
  // The taking back is written first, a month of sessions after it; the
  // purchase it takes back comes last, dated before all of them.
  auto sessions = between("06");
  sessions.insert(sessions.begin(),
                  said("2024-05-20", "Forget what I said about the kettle, I sent it back unopened."));
  write(sessions);
  write({said("2024-05-06", kKettle, paid(kKettle, "kettle", "$35", "May 3"))});
  auto conn = open();
  EXPECT_TRUE(kettle_in_doubt(conn));
  EXPECT_EQ(engine::memory::certification::read_later_sentences(conn, "p1"), 0);
}

TEST_F(LaterSentences, ARowOfALaterSentenceThatChangesSessionsOnPutsTheEarlierRowInDoubt) {
  const std::string again = "On June 18 I bought a kettle for $40.";
  struct Case {
    const char* name;
    const char* change;  // applied to the June kettle row
  };
  const Case cases[] = {
      {"its own happening put in doubt", "UPDATE fl_fact_events SET precision = 'approximate', doubt = 'event' "},
      {"set aside", "UPDATE fl_fact_events SET row_state = 'quarantined' "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_ = dir_.path() / ("core" + std::to_string(++n) + ".db");
    auto sessions = between("06");
    sessions.insert(sessions.begin(), said("2024-05-06", kKettle, paid(kKettle, "kettle", "$35", "May 3")));
    sessions.push_back(said("2024-07-02", again, paid(again, "kettle", "$40", "June 18")));
    // Another purchase of the kettle read whole leaves the first as read.
    write(sessions);
    auto conn = open();
    ASSERT_FALSE(kettle_in_doubt(conn));
    conn.execute(std::string(c.change) + "WHERE quote = ?", {again});
    // The next pass, at the next session's write or on its own, reads the
    // kettle row against the changed sentence a month of sessions on.
    EXPECT_EQ(engine::memory::certification::read_later_sentences(conn, "p1"), 1);
    EXPECT_TRUE(kettle_in_doubt(conn));
    EXPECT_EQ(engine::memory::certification::read_later_sentences(conn, "p1"), 0);
  }
}

// Session k of a growing history of `project`: two to five user lines about
// seven things (two of them holding the same last word, one with a name too
// short to key), each a payment, a
// payment told again, corrected or taken back in the next sentence, denied
// for an amount, paid by someone else, planned, or named without a row (most
// of them payments, which stay exact while every later sentence reads
// them); a day in seven told before the days already written.
SpanSession recurring(std::mt19937& rng, const std::string& project, int k) {
  static const std::vector<std::string> things = {"lamp", "kettle", "coffee table", "museum tickets", "desk lamp",
                                                  "boxes", "tea"};
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const int day = pick(7) == 0 ? pick(std::max(1, k)) : k;
  const std::string month = day < 28 ? "05" : day < 56 ? "06" : "07";
  const std::string date = std::to_string(1 + day % 28);
  SpanSession s{project, "2024-" + month + "-" + (date.size() < 2 ? "0" : "") + date + "T10:00:00Z", "",
                Json::array()};
  const int lines = 2 + pick(4);
  for (int i = 0; i < lines; ++i) {
    const std::string thing = things[static_cast<std::size_t>(pick(static_cast<int>(things.size())))];
    const std::string v = "$" + std::to_string(10 + pick(4) * 5), w = "$" + std::to_string(40 + pick(3) * 5);
    const auto mention = [&](const std::string& quote, const std::string& value, const std::string& status) {
      Json m = paid(quote, thing, value, "yesterday");
      m["status"] = status;
      s.mentions.push_back(std::move(m));
    };
    std::string line;
    switch (pick(14)) {
      case 0:
      case 1:
      case 9:
      case 10:
      case 11:
        line = "Yesterday I bought the " + thing + " for " + v + ".";
        mention("I bought the " + thing + " for " + v, v, "realized");
        break;
      case 2:
        line = "As I said, I paid " + v + " for the " + thing + ".";
        mention("I paid " + v + " for the " + thing, v, "realized");
        break;
      case 3:
        line = "I bought the " + thing + " for " + v + ". Sorry, I mean I paid " + w + " for the " + thing + ".";
        mention("I bought the " + thing + " for " + v, v, "realized");
        mention("I paid " + w + " for the " + thing, w, "realized");
        break;
      case 4:
        line = "I bought the " + thing + " for " + v + ". Scratch that, I didn't end up buying the " + thing + ".";
        mention("I bought the " + thing + " for " + v, v, "realized");
        break;
      case 5:
        line = "The " + thing + " looks nice in the hall.";
        break;
      case 6:
        line = "I didn't buy the " + thing + " for " + w + ".";
        mention("I didn't buy the " + thing + " for " + w, w, "negated");
        break;
      case 7:
        line = "My brother paid " + v + " for the " + thing + ".";
        mention("My brother paid " + v + " for the " + thing, v, "realized");
        break;
      case 8:
        line = "I might buy the " + thing + " for " + w + ".";
        mention("I might buy the " + thing + " for " + w, w, "hypothetical");
        break;
      default:
        line = "Thanks for keeping track.";
    }
    s.transcript += "user: " + line + "\nassistant: Noted.\n";
  }
  return s;
}

// Every row as the later sentences leave it.
std::vector<std::string> rows_of(core::Connection& conn) {
  std::vector<std::string> out;
  for (const auto& r : conn.query("SELECT event_id || ' | ' || COALESCE(quote,'') || ' | ' || event_status || ' | ' || "
                                  "COALESCE(precision,'') || ' | ' || COALESCE(doubt,'') || ' | ' || "
                                  "COALESCE(dedup_of,'') || ' | ' || COALESCE(t_valid,'') || ' | ' || row_state "
                                  "FROM fl_fact_events ORDER BY event_id"))
    out.push_back(r[0].as_text());
  return out;
}

// Drops the work list, so that the next pass reads every session.
void forget_work_list(const std::filesystem::path& db) {
  auto conn = core::storage::open_core_file(db);
  std::vector<std::pair<std::string, std::string>> objects;
  for (const auto& r : conn.query("SELECT type, name FROM sqlite_master WHERE name LIKE 'flw\\_later\\_%' ESCAPE "
                                  "'\\' AND type IN ('trigger','table') ORDER BY type = 'table'"))
    objects.emplace_back(r[0].as_text(), r[1].as_text());
  ASSERT_FALSE(objects.empty());
  for (const auto& [type, name] : objects) conn.execute("DROP " + std::string(type == "table" ? "TABLE " : "TRIGGER ") + name);
}

TEST_F(LaterSentences, EachProjectOfALedgerWrittenBeforeItsListIsReadWholeAtItsFirstPass) {
  // Two projects told the same, the later kettle purchase of each put in
  // doubt with no list to note it (as a ledger written before the list
  // began); then a pass of the first project makes the list.
  const std::string again = "On June 18 I bought a kettle for $40.";
  std::vector<SpanSession> sessions;
  for (const char* project : {"p1", "p2"}) {
    auto told = between("06");
    told.insert(told.begin(), said("2024-05-06", kKettle, paid(kKettle, "kettle", "$35", "May 3")));
    told.push_back(said("2024-07-02", again, paid(again, "kettle", "$40", "June 18")));
    for (auto& s : told) {
      s.project = project;
      sessions.push_back(std::move(s));
    }
  }
  write(sessions);
  forget_work_list(db_);
  auto conn = open();
  conn.execute("UPDATE fl_fact_events SET precision = 'approximate', doubt = 'event' WHERE quote = ?", {again});
  namespace cert = engine::memory::certification;
  EXPECT_EQ(cert::read_later_sentences(conn, "p1"), 1);
  EXPECT_EQ(cert::read_later_sentences(conn, "p2"), 1);
  EXPECT_EQ(conn.scalar("SELECT count(*) FROM fl_fact_events WHERE quote = ? AND doubt LIKE '%event%'", {kKettle})
                ->as_int(),
            2);
  EXPECT_EQ(cert::read_later_sentences(conn, "p1"), 0);
  EXPECT_EQ(cert::read_later_sentences(conn, "p2"), 0);
}

TEST_F(LaterSentences, AGrowingHistoryOfRecurringPaymentsIsReadAsAFullReadingWouldAtEveryWrite) {
  const auto bounded = dir_.path() / "bounded.db", full = dir_.path() / "full.db";
  std::mt19937 rng(153);
  bool marked = false, voided = false, exact = false;
  for (int k = 0; k < 75; ++k) {
    SCOPED_TRACE("session " + std::to_string(k));
    const SpanSession s = recurring(rng, k % 3 == 2 ? "p2" : "p1", k);
    testsupport::write_span_sessions(bounded, {s});
    if (k > 0) forget_work_list(full);
    testsupport::write_span_sessions(full, {s});
    auto a = core::storage::open_core_file(bounded);
    auto b = core::storage::open_core_file(full);
    const auto read = rows_of(a), whole = rows_of(b);
    ASSERT_EQ(read.size(), whole.size());
    for (std::size_t i = 0; i < read.size(); ++i) ASSERT_EQ(read[i], whole[i]);
    for (const auto& row : read) {
      marked = marked || row.find("event") != std::string::npos;
      voided = voided || row.find("cancelled") != std::string::npos;
      exact = exact || row.find("| realized | exact |") != std::string::npos;
    }
  }
  // The history met the readings it is about.
  EXPECT_TRUE(marked);
  EXPECT_TRUE(voided);
  EXPECT_TRUE(exact);
}

}  // namespace
