// The later sentences of a conversation read against rows told long before
// them, through the answer program's session ingest: a pass reads only what
// changed since the last one, and must leave what reading every session
// again would. A session told after the sentences that follow it in time,
// and a row of a later sentence that changes many sessions on, both reach
// a row read whole far back.
#include <gtest/gtest.h>

#include <filesystem>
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

}  // namespace
