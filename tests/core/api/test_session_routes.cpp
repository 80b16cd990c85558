// Proxy session registration and closing against a real core database.
#include <gtest/gtest.h>

#include <regex>

#include "core/api/app.hpp"
#include "core_db_server.hpp"

namespace {

using json = nlohmann::ordered_json;

// The second post differs in project and start time and adds a context_hash, yet the row keeps
// "p", "t1" and a null hash. A repeated registration therefore neither overwrites columns nor
// fills in empty ones, but it still gets a 200 and a fresh watcher id.
TEST(SessionRoutes, FirstRegistrationWinsAndEveryAnswerHasItsOwnWatcherId) {
  testsupport::CoreDbServer core;
  auto first = core.post("/sessions", {{"session_id", "ses_1"}, {"project_id", "p"}, {"started_at", "t1"},
                                       {"client_id", "claude"}, {"unknown", 1}});
  auto second = core.post("/sessions", {{"session_id", "ses_1"}, {"project_id", "q"}, {"started_at", "t2"},
                                        {"context_hash", "h"}});
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(second.status, 200) << second.body;
  const std::regex watcher("^ws_[0-9a-f]{16}$");
  for (const auto* a : {&first, &second}) {
    auto j = a->json();
    // ordered_json keeps keys in the order they were sent, so begin() really tests which field the
    // answer writes first.
    EXPECT_EQ(j.begin().key(), "session_id");
    EXPECT_EQ(j["session_id"], "ses_1");
    EXPECT_TRUE(std::regex_match(j["watcher_session_id"].get<std::string>(), watcher)) << a->body;
  }
  EXPECT_NE(first.json()["watcher_session_id"], second.json()["watcher_session_id"]);
  auto rows = core.conn().query("SELECT id, project_id, started_at, client_id, context_hash, closed_at FROM sessions");
  // Must be an ASSERT, because the checks below index rows[0].
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["project_id"].as_text(), "p");
  EXPECT_EQ(rows[0]["started_at"].as_text(), "t1");
  EXPECT_EQ(rows[0]["client_id"].as_text(), "claude");
  EXPECT_TRUE(rows[0]["context_hash"].is_null());
  EXPECT_TRUE(rows[0]["closed_at"].is_null());
}

TEST(SessionRoutes, ClosingStampsUnknownAndReplacesOnSecondClose) {
  testsupport::CoreDbServer core;
  auto unknown = core.request("POST", "/sessions/ses_none/close");
  ASSERT_EQ(unknown.status, 200) << unknown.body;
  // Closing an id that was never registered still answers 200 with a stamp, but the count below
  // shows that no row is created for it.
  EXPECT_EQ(unknown.body, R"({"session_id":"ses_none","closed_at":"2026-01-01T00:00:00.123456+00:00"})");
  EXPECT_EQ(core.conn().scalar("SELECT COUNT(*) FROM sessions")->as_int(), 0);

  // The id holds a space, so the close finds this row only if the route decodes %20 in the path.
  core.post("/sessions", {{"session_id", "ses 2"}, {"project_id", "p"}, {"started_at", "t"}});
  EXPECT_EQ(core.request("POST", "/sessions/ses%202/close").status, 200);
  // The clock stood at .123456, and 123456 + 876544 = 1000000 microseconds, so it lands exactly on
  // second 1 and the stamp is written without a fractional part.
  core.clock.advance(std::chrono::microseconds(876544));  // a whole second: no fraction
  auto again = core.request("POST", "/sessions/ses%202/close");
  EXPECT_EQ(again.json()["closed_at"], "2026-01-01T00:00:01+00:00");
  EXPECT_EQ(core.conn().scalar("SELECT closed_at FROM sessions")->as_text(), "2026-01-01T00:00:01+00:00");
}

TEST(SessionRoutes, BodiesThatDoNotFitAreRefused) {
  testsupport::CoreDbServer core;
  struct Case {
    json body;
    std::string type;
  };
  // Each body has a single fault, so detail[0] is the one under test. The last case shows that
  // client_id, which may be left out, must be a string when it is present.
  const std::vector<Case> cases = {
      {{{"project_id", "p"}, {"started_at", "t"}}, "missing"},
      {{{"session_id", 5}, {"project_id", "p"}, {"started_at", "t"}}, "string_type"},
      {{{"session_id", "s"}, {"project_id", "p"}, {"started_at", "t"}, {"client_id", 3}}, "string_type"},
  };
  for (const auto& c : cases) {
    auto a = core.post("/sessions", c.body);
    EXPECT_EQ(a.status, 422) << c.body.dump();
    EXPECT_EQ(a.json()["detail"][0]["type"], c.type) << a.body;
  }
  // An empty id in the path is answered 404, unlike an unknown but non-empty id, which gets 200.
  EXPECT_EQ(core.request("POST", "/sessions//close").status, 404);
  EXPECT_EQ(core.conn().scalar("SELECT COUNT(*) FROM sessions")->as_int(), 0);
}

}  // namespace
