// The row selector's statements (golden text and parameters), its rows on a
// seeded ledger (entity normal form, effective dates, calendar-day windows,
// projects, order), the content tokens of plan phrases and the referent
// grouping, all through the engine probe.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/engine_probe.hpp"
#include "support/engine_probe_table.hpp"
#include "engine/memory/facts/fact_ledger/ledger_fixture.hpp"
#include "engine/memory/plans/ledger_read/row_selectors.hpp"

namespace {

using Json = nlohmann::ordered_json;
using fact_ledger_test::Fact;
using fact_ledger_test::LedgerTest;
using testsupport::ProbeCase;

// A row's date is its own t_valid, or else the first ten characters of its session's time. It is
// NULL only when both are missing; an empty session time gives an empty text, which the window
// treats differently. BASE and ORDER are built from this string while the program starts, so it
// must stay defined above them.
const std::string EFF = "COALESCE(f.t_valid, substr(s.t_occurred, 1, 10))";
// The column order is relied on below: index 0 is the id, 4 the effective date, 5 the entity.
// "WHERE 1=1" lets each filter be appended as " AND ...", and the LEFT JOIN keeps facts whose
// session has no row.
const std::string BASE = "SELECT f.event_id, f.value_num, f.unit, f.value_text, " + EFF +
                         " AS t_valid, f.entity FROM fl_active_facts f LEFT JOIN fl_sessions s ON f.session_id = "
                         "s.session_id WHERE 1=1";
// The sort uses the uncut date, so "2024-03-31T20:00:00Z" comes after "2024-03-31". SQLite puts
// NULL first in ascending order, and event_id settles equal dates.
const std::string ORDER = " ORDER BY " + EFF + ", f.event_id";
// The row's own project column (never empty), which the project's index serves.
const std::string PROJECT = " AND f.project_id = ?";

// A key left out of the call tests the default, which differs from passing null: without "status"
// the realized filter stays, with null it goes. The argument is a copy, so adding "fn" leaves the
// caller's value alone.
Json query(Json call) {
  call["fn"] = "_active_rows_query";
  return call;
}
// The parameters must be listed in the order of the question marks in the clauses, since they are
// bound by position.
Json sql(const std::string& clauses, Json params) {
  return Json{{"sql", BASE + clauses + ORDER}, {"params", std::move(params)}};
}

// Rules the table pins down: a single value gives "= ?", a list gives IN with one mark per
// element, even for one element. Null, "" and an empty list each drop the status filter. A named
// aspect overrides exclude_habitual, and a non-empty entity_set replaces entity_like, while an
// empty one falls back to it.
TEST(ActiveRowsQuery, GoldenTextAndParameters) {
  testsupport::expect_probe_table({
      // Every filter at its default: only the realized status.
      {query(Json::object()), sql(" AND event_status = ?", {"realized"})},
      {query({{"status", {"realized", "planned"}}}), sql(" AND event_status IN (?,?)", {"realized", "planned"})},
      {query({{"status", nullptr}}), sql("", Json::array())},
      {query({{"status", ""}}), sql("", Json::array())},
      {query({{"status", Json::array()}}), sql("", Json::array())},
      {query({{"status", nullptr}, {"aspect", "habitual"}, {"exclude_habitual", true}}),
       sql(" AND aspect = ?", {"habitual"})},
      {query({{"exclude_habitual", true}}), sql(" AND event_status = ? AND aspect != 'habitual'", {"realized"})},
      {query({{"entity_like", "Gym"}, {"entity_set", {"  Gym   Sessions ", "Yoga"}}}),
       sql(" AND event_status = ? AND lower(entity) IN (?,?)", {"realized", "gym sessions", "yoga"})},
      {query({{"entity_like", "  Gym   Sessions "}, {"entity_set", Json::array()}}),
       sql(" AND event_status = ? AND lower(entity) = ?", {"realized", "gym sessions"})},
      {query({{"project_id", "p1"}}), sql(PROJECT + " AND event_status = ?", {"p1", "realized"})},
      // An empty project is a project, not the absence of one.
      {query({{"project_id", ""}}), sql(PROJECT + " AND event_status = ?", {"", "realized"})},
      {query({{"event_type", "purchase"}}), sql(" AND event_status = ? AND event_type = ?", {"realized", "purchase"})},
      {query({{"event_type", {"payment", "purchase"}}}),
       sql(" AND event_status = ? AND event_type IN (?,?)", {"realized", "payment", "purchase"})},
      // Window bounds are cut to their calendar day.
      {query({{"t0", "2024-03-01T00:00:00Z"}, {"t1", "2024-03-31"}}),
       sql(" AND event_status = ? AND (" + EFF + " IS NULL OR substr(" + EFF + ", 1, 10) >= ?) AND (" + EFF +
               " IS NULL OR substr(" + EFF + ", 1, 10) <= ?)",
           {"realized", "2024-03-01", "2024-03-31"})},
      // All clauses at once, in their fixed order.
      {query({{"project_id", "p"},
              {"status", {"realized"}},
              {"exclude_habitual", true},
              {"entity_like", "Cats"},
              {"event_type", "possession"},
              {"t1", "2024-12-31"}}),
       sql(PROJECT + " AND event_status IN (?) AND aspect != 'habitual' AND lower(entity) = ? AND event_type = ? AND (" +
               EFF + " IS NULL OR substr(" + EFF + ", 1, 10) <= ?)",
           {"p", "realized", "cats", "possession", "2024-12-31"})},
  });
}

// The probe gets the database's path, not the fixture's connection, so each test commits its facts
// before run(); SQLite shows another connection only what is committed.
class ActiveRows : public LedgerTest {
 protected:
  // Replies are read by position: out[i] answers calls[i].
  std::vector<Json> run(std::vector<Json> calls) {
    for (auto& c : calls) c["fn"] = "_active_rows";
    return testsupport::run_engine_probe(calls, {"--db", path()});
  }
  // Keeps the order of the rows, so comparing these ids checks the ORDER BY as well as the
  // filters.
  static std::vector<std::int64_t> ids(const Json& rows) {
    std::vector<std::int64_t> out;
    for (const auto& r : rows) out.push_back(r[0].get<std::int64_t>());
    return out;
  }
};

TEST_F(ActiveRows, EntityNormalFormAgainstSqliteLower) {
  const auto plain = fact({.entity = "gym sessions", .value_num = 3, .unit = "count"});
  const auto upper = fact({.entity = "Gym Sessions"});
  // Only the requested name has its blanks folded. The stored one is merely lower-cased, so its
  // two inner blanks remain and it does not equal "gym sessions".
  fact({.entity = "gym  sessions"});
  // No clause of the statement mentions row_state; this row has to be absent from fl_active_facts
  // itself.
  fact({.row_state = "superseded", .entity = "gym sessions"});
  fact({.event_status = "planned", .entity = "gym sessions"});
  db().commit();
  const auto out = run({{{"entity_like", "  Gym   Sessions "}}});
  EXPECT_EQ(ids(out[0]), (std::vector<std::int64_t>{plain, upper}));
  // The fact has no t_valid, so "2024-01-01" comes from its session; the value text that was not
  // given comes back as null.
  EXPECT_EQ(out[0][0], Json::array({plain, 3.0, "count", nullptr, "2024-01-01", "gym sessions"}));
}

// Exact entity texts, as the stem search of DURATION reads them: stored
// case and white space must match, and a long list is one bound value.
TEST_F(ActiveRows, ExactEntityTextsAndTheDistinctEntities) {
  const auto odd = fact({.entity = " Gym  Sessions "});
  // This row matches both the phrase and the entity_set passed below, yet it is not expected: when
  // exact_entities is given, it decides alone.
  fact({.entity = "gym sessions"});
  const auto quoted = fact({.entity = "it's \"x\""});
  fact({.row_state = "superseded", .entity = "old"});
  fact({.row_state = "candidate", .entity = "draft"});
  db().commit();
  namespace lr = engine::memory::ledger_read;
  std::vector<std::string> wanted = {" Gym  Sessions ", "it's \"x\""};
  // With the two real names this makes 40,002 texts, more than SQLite's default limit of 32,766
  // bound parameters, so one mark per text would fail.
  for (int i = 0; i < 40000; ++i) wanted.push_back("other " + std::to_string(i));
  const auto rows = lr::_active_rows(db(), "gym sessions", std::monostate{}, std::nullopt, std::nullopt,
                                     lr::ActiveRowsOptions{.project = lr::ProjectFilter::all_projects(),
                                                           .entity_set = {"gym sessions"},
                                                           .exact_entities = wanted});
  // A fatal check, because the next lines index both rows.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].event_id, odd);
  EXPECT_EQ(rows[1].event_id, quoted);
  auto texts = lr::active_entity_texts(db());
  // Sorting frees the check from the order of the reader's result. The expected list is in byte
  // order, where the leading blank precedes the letters.
  std::sort(texts.begin(), texts.end());
  // Every active row's entity once; rows of other states are no candidates.
  EXPECT_EQ(texts, (std::vector<std::string>{" Gym  Sessions ", "gym sessions", "it's \"x\""}));
}

TEST_F(ActiveRows, EffectiveDatesWindowsAndOrder) {
  session("s-mar5", "default", "2024-03-05T09:00:00Z");
  session("s-none", "default", "");
  const auto from_session = fact({.session = "s-mar5", .entity = "x"});
  const auto undated = fact({.session = "s-none", .entity = "x"});
  const auto first_day = fact({.entity = "x", .t_valid = "2024-03-01"});
  // As plain text this is greater than "2024-03-31", so an uncut comparison would lose it from a
  // window ending that day; substr(..., 1, 10) keeps it.
  const auto late_on_last = fact({.entity = "x", .t_valid = "2024-03-31T20:00:00Z"});
  const auto april = fact({.entity = "x", .t_valid = "2024-04-01"});
  // Written after the April row but dated like first_day, so it must sort directly behind
  // first_day, by event_id.
  const auto same_day = fact({.entity = "x", .t_valid = "2024-03-01"});
  const auto feb = fact({.entity = "x", .t_valid = "2024-02-29"});
  db().commit();
  const auto out = run({
      {{"entity_like", "x"}},
      {{"entity_like", "x"}, {"t0", "2024-03-05"}, {"t1", "2024-03-05"}},
      // A bound with a time keeps its own day; a row with a time of day
      // stays inside its day.
      {{"entity_like", "x"}, {"t0", "2024-03-01T00:00:00Z"}, {"t1", "2024-03-31"}},
  });
  // The session of "s-none" has an empty occurrence: an empty date, which is
  // a date (not missing) and sorts first among the dated rows.
  EXPECT_EQ(ids(out[0]), (std::vector<std::int64_t>{undated, feb, first_day, same_day, from_session, late_on_last,
                                                    april}));
  // Fifth row, date column: from_session, whose "2024-03-05T09:00:00Z" is cut to its day.
  EXPECT_EQ(out[0][4][4], "2024-03-05");
  // Both bounds are inclusive, so a window of one day works. The row with the empty date drops
  // out: "" is not NULL and is less than "2024-03-05".
  EXPECT_EQ(ids(out[1]), (std::vector<std::int64_t>{from_session}));
  EXPECT_EQ(ids(out[2]), (std::vector<std::int64_t>{first_day, same_day, from_session, late_on_last}));
}

TEST_F(ActiveRows, RowsWithoutAnyDatePassEveryWindowAndComeFirst) {
  // No session row is called 'nowhere' and t_valid is left out, so both halves of the COALESCE are
  // NULL.
  db().execute("INSERT INTO fl_fact_events(session_id, event_type, event_status, row_state, entity, quote, t_ingested) "
               "VALUES ('nowhere', 'other', 'realized', 'active', 'y', 'q', 't')");
  // Must be read before the next fact is added, since each insert on the connection replaces this
  // id.
  const auto orphan = db().last_insert_rowid();
  const auto dated = fact({.entity = "y", .t_valid = "2024-05-01"});
  db().commit();
  const auto out = run({{{"entity_like", "y"}, {"t0", "2024-04-01"}, {"t1", "2024-06-01"}},
                        {{"entity_like", "y"}, {"t0", "2025-01-01"}}});
  EXPECT_EQ(ids(out[0]), (std::vector<std::int64_t>{orphan, dated}));
  EXPECT_EQ(out[0][0][4], nullptr);
  // The row of 2024-05-01 lies before the lower bound; the dateless one passes through "IS NULL
  // OR".
  EXPECT_EQ(ids(out[1]), (std::vector<std::int64_t>{orphan}));
}

TEST_F(ActiveRows, ProjectsStatusesAspectsAndTypes) {
  const auto def = fact({.entity = "z"});
  const auto p1 = fact({.session = "s-p1", .entity = "z", .project = "p1"});
  const auto empty_project = fact({.session = "s-e", .entity = "z", .project = ""});
  const auto planned = fact({.event_status = "planned", .entity = "z"});
  const auto habitual = fact({.event_type = "activity", .aspect = "habitual", .entity = "z"});
  db().commit();
  const auto out = run({
      {{"entity_like", "z"}},
      {{"entity_like", "z"}, {"project_id", "p1"}},
      {{"entity_like", "z"}, {"project_id", ""}},
      {{"entity_like", "z"}, {"project_id", "default"}, {"status", {"planned", "realized"}}},
      {{"entity_like", "z"}, {"project_id", "default"}, {"status", nullptr}, {"exclude_habitual", true}},
      {{"entity_like", "z"}, {"status", nullptr}, {"aspect", "habitual"}, {"exclude_habitual", true}},
      {{"entity_like", "z"}, {"event_type", {"activity", "travel"}}},
  });
  // Without project_id the rows of all three projects come, and a habitual row counts as realized
  // unless it is excluded; only the planned one is missing.
  EXPECT_EQ(ids(out[0]), (std::vector<std::int64_t>{def, p1, empty_project, habitual}));
  EXPECT_EQ(ids(out[1]), (std::vector<std::int64_t>{p1}));
  EXPECT_EQ(ids(out[2]), (std::vector<std::int64_t>{empty_project}));
  EXPECT_EQ(ids(out[3]), (std::vector<std::int64_t>{def, planned, habitual}));
  // Null status lets the planned row in, while exclude_habitual removes the habitual one.
  EXPECT_EQ(ids(out[4]), (std::vector<std::int64_t>{def, planned}));
  EXPECT_EQ(ids(out[5]), (std::vector<std::int64_t>{habitual}));
  EXPECT_EQ(ids(out[6]), (std::vector<std::int64_t>{habitual}));
}

Json tokens(Json entity) { return Json{{"fn", "_plan_content_tokens"}, {"entity", std::move(entity)}}; }

// Tokens come out sorted, lower-cased and without their trailing run of "s": "glasses" gives
// "glasse", and "sss" leaves one empty token. Filler words are dropped before that trimming, which
// is why "time" vanishes from the bus phrase but "times" survives as "time".
TEST(PlanContentTokens, Table) {
  testsupport::expect_probe_table({
      {tokens("My doctor's appointments"), {"appointment", "doctor"}},
      {tokens("times"), {"time"}},
      {tokens("how much time did I spend on the bus"), {"bu", "spend"}},
      {tokens("glasses  and   T-Shirts"), {"glasse", "t-shirt"}},
      {tokens("sss"), {""}},
      {tokens(nullptr), Json::array()},
      {tokens(""), Json::array()},
      {tokens("what did I get"), Json::array()},
  });
}

// The nulls hold the places of the selector's value and date columns, so that the entity stays at
// index 5 and the quote at 6.
Json row(std::int64_t id, const std::string& entity, const std::string& quote) {
  return Json::array({id, nullptr, nullptr, nullptr, nullptr, entity, quote});
}
Json groups(Json rows, const std::string& plan_entity) {
  return Json{{"fn", "_same_referent_groups"}, {"rows", std::move(rows)}, {"plan_entity", plan_entity}};
}

// Two rows link when a distinctive word of one row's entity and a word of the other row's text
// match, one starting with the other. "tendonitis" starts with "tendon" from the clinic's quote,
// so rows 1 and 2 join; once a third row also says "tendon", the word is no longer distinctive and
// all three stay apart.
TEST(SameReferentGroups, Table) {
  const Json clinic = row(1, "visit to the clinic", "went about my tendon issues");
  const Json tendonitis = row(2, "chronic tendonitis diagnosis", "");
  // The chain for the last case: a and c share no word, and only b, with "marathon" as entity and
  // "brace" in its quote, brings them together.
  const Json a = row(1, "marathon training", "");
  const Json b = row(2, "marathon", "knee brace");
  const Json c = row(3, "brace fitting", "");
  testsupport::expect_probe_table({
      {groups(Json::array(), ""), Json::array()},
      {groups({clinic}, ""), {{clinic}}},
      {groups({clinic, tendonitis}, "doctor visits"), {{clinic, tendonitis}}},
      // A third row that mentions the tendon takes the distinctiveness away.
      {groups({clinic, tendonitis, row(3, "physio", "my tendon again")}, "doctor visits"),
       {{clinic}, {tendonitis}, {row(3, "physio", "my tendon again")}}},
      // "tendons" and "tendonitis": neither starts with the other.
      {groups({clinic, tendonitis, row(3, "physio", "sore tendons")}, "doctor visits"),
       {{clinic, tendonitis}, {row(3, "physio", "sore tendons")}}},
      // Short words never link; cue words and plan words never link.
      {groups({row(1, "knee", ""), row(2, "other", "my knee")}, ""), {{row(1, "knee", "")}, {row(2, "other", "my knee")}}},
      {groups({row(1, "dentist appointment", ""), row(2, "x", "an appointment")}, "appointments"),
       {{row(1, "dentist appointment", "")}, {row(2, "x", "an appointment")}}},
      {groups({row(1, "dentist visit", ""), row(2, "x", "the dentist")}, "appointments"),
       {{row(1, "dentist visit", ""), row(2, "x", "the dentist")}}},
      // A links B through "marathon", B links C through "brace": one group,
      // input order kept; a row without a seventh value has no quote.
      {groups({a, Json::array({9, nullptr, nullptr, nullptr, nullptr, "unrelated"}), b, c}, ""),
       {{a, b, c}, {Json::array({9, nullptr, nullptr, nullptr, nullptr, "unrelated"})}}},
  });
}

}  // namespace
