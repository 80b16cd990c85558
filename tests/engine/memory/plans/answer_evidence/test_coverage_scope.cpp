// The coverage scope of a certified answer, the completeness of its
// sessions, and the assistant-claim plane, through the engine probe over a
// ledger file; and the assistant-plane probe on a project of more sessions
// than one statement may bind.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "support/engine_probe.hpp"
#include "engine/memory/plans/answer_evidence/coverage_scope.hpp"
#include "engine/memory/facts/fact_ledger/ledger_fixture.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace ae = engine::memory::answer_evidence;

// Rows are written through the fixture's own connection, and expect_table then runs the calls
// through the probe on the same ledger file.
class CoverageScope : public fact_ledger_test::LedgerTest {
 protected:
  // An assistant turn of `session` holding one numeric claim.
  void claim(const std::string& session, const std::string& quote, const std::optional<std::string>& unit,
             const std::string& status = "unverified") {
    // Claim turns are numbered from 100 upwards, clear of the turns that tests place by hand at 0
    // and 1. The counter runs across sessions, so two claims in one session do not share a number.
    const auto t = turn(session, 100 + claims_++, "assistant", quote);
    // The anchor is the same for each claim; quote, unit and status are what the tests vary. A
    // missing unit is stored as NULL.
    db().execute(
        "INSERT INTO fl_assistant_claims(session_id, turn_id, quote, anchor_text, anchor_start, anchor_end, unit, "
        "status) VALUES (?,?,?,?,?,?,?,?)",
        {session, t, quote, "1", 0, 1, unit, status});
  }
  void expect_table(const std::vector<std::pair<Json, Json>>& cases) {
    // The probe opens the ledger by its path, and another connection does not see rows that are
    // not yet committed.
    db().commit();
    std::vector<Json> calls;
    for (const auto& c : cases) calls.push_back(c.first);
    // The calls go out as one batch, and each result is matched to its case by position.
    const auto results = testsupport::run_engine_probe(calls, {"--db", path()});
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(results[i], cases[i].second) << calls[i].dump();
  }
  int claims_ = 0;
};

// A null explicit list leaves the scope to be found from the cited rows and the entity.
Json scope(const Json& cited, const std::string& entity, const Json& explicit_ids = nullptr,
           const Json& project = "default") {
  return Json{{"fn", "coverage_scope_sessions"}, {"cited_ids", cited}, {"entity", entity},
              {"explicit", explicit_ids},        {"project_id", project}};
}

// The probe hands back an exception as data, so an expected refusal can sit in the table beside
// ordinary results.
Json tenant_error(const std::string& message) { return Json{{"error", "TenantScopeError"}, {"message", message}}; }

TEST_F(CoverageScope, ScopeSessions) {
  session("a", "p1");
  session("b", "p1");
  session("c", "p1");
  session("d", "p1");
  session("x", "p2");
  const auto cited = fact({.session = "a", .project = "p1"});
  const auto foreign = fact({.session = "x", .project = "p2"});
  // Of these turns only this one matches "tea": case, the plural and the tab after the word do not
  // matter. "Teapot" is a different word, "d" has it from the assistant alone, and "x" belongs to
  // another project.
  turn("b", 0, "user", "I bought TEAS\tyesterday");
  turn("c", 0, "user", "the new Teapot is nice");
  turn("d", 0, "assistant", "tea for you");
  turn("x", 0, "user", "teas again");
  const std::string outside = "coverage scope contains a session outside the requested project";
  // An empty explicit list counts as none given, so "my teas" still finds "b". The filler word
  // "the" leaves nothing to search for and finds no session. A given list is joined with the
  // sessions of the cited rows: "c" and "d" with "a" make three.
  expect_table({
      {scope(Json::array(), ""), Json::array()},
      {scope({cited}, "", nullptr, "p1"), Json::array({"a"})},
      // Another project's cited row is not in this project's scope.
      {scope({cited, foreign}, "", nullptr, "p1"), Json::array({"a"})},
      {scope({cited}, "tea", nullptr, "p1"), Json::array({"a", "b"})},
      {scope(Json::array(), "my teas", Json::array(), "p1"), Json::array({"b"})},
      {scope(Json::array(), "the", nullptr, "p1"), Json::array()},
      // An explicit scope ignores the entity and must stay inside the project.
      {scope({cited}, "tea", Json::array({"c", "d"}), "p1"), Json::array({"a", "c", "d"})},
      {scope({cited}, "", Json::array({"c", "x"}), "p1"), tenant_error(outside)},
      {scope({cited}, "", Json::array({"nope"}), "p1"), tenant_error(outside)},
      {scope({cited}, "", nullptr, "*"), tenant_error("cross-project scan is disabled")},
      {scope({cited}, "", nullptr, "  "), tenant_error("project_id is required for ledger access (fail-closed tenant scope)")},
  });
}

TEST_F(CoverageScope, CompletenessOfScopeSessions) {
  // "a": every amount consumed; "b": an amount no row holds; "c": only a
  // date left over; "d": no user turn at all.
  const auto ta = turn("a", 0, "user", "I spent $40 on tickets.");
  // The quote covers the turn's $40, so no amount in "a" is left without a row.
  fact({.session = "a", .turn_id = ta, .event_type = "purchase", .entity = "tickets", .value_num = 40, .unit = "$",
        .quote = "I spent $40 on tickets"});
  const auto tb = turn("b", 0, "user", "I spent $40 on tickets.");
  turn("b", 1, "user", "I also paid $30 for parking.");
  fact({.session = "b", .turn_id = tb, .event_type = "purchase", .entity = "tickets", .value_num = 40, .unit = "$",
        .quote = "I spent $40 on tickets"});
  turn("c", 0, "user", "We met on March 3rd.");
  // The amount is the assistant's, so it is no user evidence, and a session without any is
  // incomplete. The result lists complete sessions, total sessions and reasons: "a" and "c" make 2
  // of 4, and the reason for "b" comes first although "d" was asked about first.
  turn("d", 0, "assistant", "Hello $5.");
  expect_table({
      {Json{{"fn", "completeness_counts"}, {"session_ids", {"d", "c", "b", "a"}}},
       Json::array({2, 4,
                    {"scope contains an unconsumed value witness", "scope session has no attributed user evidence"}})},
      {Json{{"fn", "completeness_counts"}, {"session_ids", Json::array()}}, Json::array({0, 0, Json::array()})},
  });
}

// One sentence said twice in a session, one row written for it: a retelling
// («As I said») told twice is one statement; the same plain sentence twice
// may be two purchases, and its second amount stays open.
TEST_F(CoverageScope, ASentenceSaidTwiceInASession) {
  // The flag tells whether the session should count as complete.
  const std::vector<std::pair<std::string, bool>> table = {
      {"As I said, I paid $120 for the car wash on February 1", true},
      {"Like I said, I paid $120 for the car wash on February 1", true},
      {"I paid $120 for the car wash", false},
      {"I paid $120 for the car wash again", false},
  };
  std::vector<std::pair<Json, Json>> cases;
  int k = 0;
  for (const auto& [sentence, complete] : table) {
    // Each sentence gets its own session, so one case cannot account for the amount of another.
    const std::string sid = "twice" + std::to_string(k++);
    const auto t = turn(sid, 0, "user", sentence + ".");
    turn(sid, 1, "user", sentence + ".");
    // The row points at the first telling; whether the second one needs a row of its own is what
    // the case decides.
    fact({.session = sid, .turn_id = t, .event_type = "purchase", .entity = "car wash", .value_num = 120, .unit = "$",
          .quote = sentence});
    cases.push_back({Json{{"fn", "completeness_counts"}, {"session_ids", {sid}}},
                     complete ? Json::array({1, 1, Json::array()})
                              : Json::array({0, 1, {"scope contains an unconsumed value witness"}})});
  }
  expect_table(cases);
}

TEST_F(CoverageScope, AssistantClaimPlane) {
  session("a", "p1");
  session("b", "p1");
  session("z", "p3");
  // Only unverified claims count: "a" has two and "b" has one, since its other two are
  // corroborated and retracted. Both sessions together therefore report 3.
  claim("a", "You spent $400 on flights", "$");
  claim("a", "The hotel was 3 nights", "days");
  claim("b", "That is 12 in total", std::nullopt);
  claim("b", "You spent $9 on flights", "$", "corroborated");
  claim("b", "You spent $8 on coffee", "$", "retracted");
  const auto role = [](const Json& sessions, const std::string& entity) {
    return Json{{"fn", "_role_complete"}, {"session_ids", sessions}, {"entity", entity}};
  };
  const auto plane = [](const std::string& entity, const Json& unit, const std::string& project = "p1") {
    return Json{{"fn", "assistant_plane_available"}, {"entity", entity}, {"unit", unit}, {"project_id", project}};
  };
  // Here "the" leaves no word to filter by, so the claim in "b" still counts, as with an empty
  // entity. "Flight" finds the flights claim in "a" but not the corroborated one in "b". For the
  // plane, a null unit accepts any claim, and a claim without a unit fits any unit asked for,
  // which is why "total" with "$" and the empty entity with "GBP" are true.
  expect_table({
      {role(Json::array(), "flights"), Json::array({true, "no scoped sessions"})},
      {role({"a"}, ""), Json::array({false, "2 unverified assistant-plane anchor(s)"})},
      {role({"b", "a"}, ""), Json::array({false, "3 unverified assistant-plane anchor(s)"})},
      {role({"b"}, "the"), Json::array({false, "1 unverified assistant-plane anchor(s)"})},
      {role({"a", "b"}, "Flight"), Json::array({false, "1 unverified assistant-plane anchor(s)"})},
      {role({"a", "b"}, "coffee"), Json::array({true, "no relevant unverified assistant-plane anchors"})},
      {role({"z"}, ""), Json::array({true, "no relevant unverified assistant-plane anchors"})},
      {plane("flights", "$"), true},
      {plane("hotel", "$"), false},
      {plane("hotel", nullptr), true},
      {plane("total", "$"), true},
      {plane("coffee", nullptr), false},
      {plane("", "GBP"), true},
      {plane("flights", "$", "p3"), false},
      {plane("flights", "$", "nowhere"), false},
      {plane("flights", "$", "ANY"), tenant_error("cross-project scan is disabled")},
  });
  // Done last, since the table is gone afterwards. Without it the role check answers false with a
  // reason, so missing evidence does not pass as complete, and the plane is reported as
  // unavailable instead of raising an error.
  db().execute("DROP TABLE fl_assistant_claims");
  expect_table({
      {role({"a"}, ""), Json::array({false, "assistant-claim evidence plane unavailable"})},
      {plane("", nullptr), false},
  });
}

// More sessions than the connection may bind in one statement: the claim is
// still found.
TEST_F(CoverageScope, AssistantPlaneReadsAProjectOfAnySize) {
  for (int k = 0; k < 101; ++k) session("s" + std::to_string(k), "big");
  claim("s57", "You spent $400 on flights", "$");
  // The limit belongs to this one connection, so the function is called directly and not through
  // the probe. With 101 sessions, a statement binding one variable for each would exceed the 100
  // allowed.
  sqlite3_limit(db().handle(), SQLITE_LIMIT_VARIABLE_NUMBER, 100);
  EXPECT_TRUE(ae::assistant_plane_available(db(), "flights", "$", "big"));
  // The unit still filters when the project is read this way: the one claim is in "$", not "days".
  EXPECT_FALSE(ae::assistant_plane_available(db(), "flights", "days", "big"));
}

}  // namespace
