// Session recall through the engine probe: dates and anchors, the block and
// its timeline, use counts, the breadth and coverage levers, retrieval over
// imported sessions, and the all-or-nothing import.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/sqlite_compat.hpp"
#include "support/engine_probe.hpp"
#include "support/engine_probe_table.hpp"
#include "support/log_capture.hpp"
#include "support/user_home.hpp"
#include "engine/memory/config.hpp"
#include "engine/memory/recall/session_recall/retrieval.hpp"
#include "engine/memory/base/store/schema.hpp"

namespace {

using Json = nlohmann::ordered_json;
using testsupport::ProbeCase;

// Lays the arguments beside "fn" in one flat object, the shape of a probe request. An argument
// itself named "fn" would overwrite the function name.
Json call(const std::string& fn, Json args) {
  Json out{{"fn", fn}};
  for (auto& [k, v] : args.items()) out[k] = v;
  return out;
}

// Mirrors a chunk as the probe returns it. ordered_json compares objects as sequences, so the
// order of the four fields is part of equality. The default score of 0.0 is what timeline and
// digest chunks carry.
Json chunk(std::int64_t id, const std::string& session, const std::string& text, double score = 0.0) {
  return Json{{"fact_id", id}, {"session", session}, {"text", text}, {"score", score}};
}

// A date is [year, month, day], with day 0 when none was read; the ISO form then uses the first of
// the month at midnight, so "2023/05" gives 2023-05-01T00:00:00Z. Seconds are dropped. A day
// directly followed by a letter is not read, which leaves 2023-05-20T02:21:00Z with day 0. A digit
// or letter right before the year rejects the match. Ranges are not checked: month 13 and hour 25
// pass through.
TEST(SessionDates, ParseIsoAnchorsAndCues) {
  const Json none = nullptr;
  // Query anchors use 0 for a missing year or day. The day is read after the month name, not
  // before it, so "20 May 2023" yields month and year. "May 20234" takes the first four digits,
  // and repeated dates stay repeated. In matching, a 0 in the anchor accepts whatever the session
  // has, but a 0 in the session does not satisfy an anchor that names a day, and a null session
  // fails even against [0, 0, 0]. Cues need whole words; a header ends at the first closing
  // bracket and is case sensitive.
  testsupport::expect_probe_table({
      {call("_parse_session_date", {{"date_str", "2023/05/20 (Sat) 02:21"}}), Json::array({2023, 5, 20})},
      {call("_iso_from_date", {{"date_str", "2023/05/20 (Sat) 02:21"}}), "2023-05-20T02:21:00Z"},
      {call("_parse_session_date", {{"date_str", "2023/05"}}), Json::array({2023, 5, 0})},
      {call("_iso_from_date", {{"date_str", "2023/05"}}), "2023-05-01T00:00:00Z"},
      {call("_iso_from_date", {{"date_str", "2023/5/7 9:05"}}), "2023-05-07T09:05:00Z"},
      {call("_iso_from_date", {{"date_str", "2023/05/20 (Sat) 2:21:59"}}), "2023-05-20T02:21:00Z"},
      {call("_parse_session_date", {{"date_str", "2023-05-20T02:21:00Z"}}), Json::array({2023, 5, 0})},
      {call("_iso_from_date", {{"date_str", "2023-05-20T02:21:00Z"}}), "2023-05-01T00:00:00Z"},
      {call("_parse_session_date", {{"date_str", "2023/05/20x"}}), Json::array({2023, 5, 0})},
      {call("_parse_session_date", {{"date_str", "12023/05/20"}}), none},
      {call("_parse_session_date", {{"date_str", "x2023/05/20"}}), none},
      {call("_iso_from_date", {{"date_str", "2023/13/45 (Mon) 25:99"}}), "2023-13-45T25:99:00Z"},
      {call("_parse_session_date", {{"date_str", ""}}), none},
      {call("_parse_session_date", {{"date_str", nullptr}}), none},
      {call("_parse_session_date", {{"date_str", "May 2023"}}), none},
      {call("_parse_session_date", {{"date_str", "Session 2023-05-20 (Sat) 02:21 and 2024/01/01"}}),
       Json::array({2023, 5, 20})},
      // Arabic-Indic digits are decimal digits read by their value.
      {call("_parse_session_date", {{"date_str", "\u0662\u0660\u0662\u0663/\u0660\u0665"}}), Json::array({2023, 5, 0})},
      {call("query_date_anchors", {{"query", "What did I do on 2023/05/20?"}}), Json::parse("[[2023,5,20]]")},
      {call("query_date_anchors", {{"query", "in May 2023"}}), Json::parse("[[2023,5,0]]")},
      {call("query_date_anchors", {{"query", "May 20, 2023"}}), Json::parse("[[2023,5,20]]")},
      {call("query_date_anchors", {{"query", "May 20 2023"}}), Json::parse("[[2023,5,20]]")},
      {call("query_date_anchors", {{"query", "MAY 3, 2023"}}), Json::parse("[[2023,5,3]]")},
      {call("query_date_anchors", {{"query", "20 May 2023"}}), Json::parse("[[2023,5,0]]")},
      {call("query_date_anchors", {{"query", "March 5th and april"}}), Json::parse("[[0,3,5],[0,4,0]]")},
      {call("query_date_anchors", {{"query", "May 20234"}}), Json::parse("[[2023,5,0]]")},
      // A lone «may» is the verb: no anchor without a day or a year.
      {call("query_date_anchors", {{"query", "On May 123"}}), Json::array()},
      {call("query_date_anchors", {{"query", "you may want"}}), Json::array()},
      {call("query_date_anchors", {{"query", "May I ask: Iosevka font?"}}), Json::array()},
      {call("query_date_anchors", {{"query", "may 2023"}}), Json::parse("[[2023,5,0]]")},
      {call("query_date_anchors", {{"query", "May 3"}}), Json::parse("[[0,5,3]]")},
      {call("query_date_anchors", {{"query", "in June"}}), Json::parse("[[0,6,0]]")},
      {call("query_date_anchors", {{"query", "May 2023 or 2023/05"}}), Json::parse("[[2023,5,0],[2023,5,0]]")},
      {call("query_date_anchors", {{"query", "June 1, 2023 and June 1, 2023"}}),
       Json::parse("[[2023,6,1],[2023,6,1]]")},
      {call("_anchor_matches", {{"anchor", {2023, 5, 0}}, {"sess", {2023, 5, 20}}}), true},
      {call("_anchor_matches", {{"anchor", {0, 5, 0}}, {"sess", {2024, 5, 1}}}), true},
      {call("_anchor_matches", {{"anchor", {2023, 5, 20}}, {"sess", {2023, 5, 0}}}), false},
      {call("_anchor_matches", {{"anchor", {0, 0, 0}}, {"sess", {1, 2, 3}}}), true},
      {call("_anchor_matches", {{"anchor", {0, 0, 0}}, {"sess", nullptr}}), false},
      {call("_structural_cued", {{"query", "How many days ago"}}), true},
      {call("_structural_cued", {{"query", "the last time"}}), true},
      {call("_structural_cued", {{"query", "in total"}}), true},
      {call("_structural_cued", {{"query", "how much"}}), true},
      {call("_structural_cued", {{"query", "Lastly"}}), false},
      {call("_structural_cued", {{"query", "howmany"}}), false},
      {call("_SESSION_HDR_RE", {{"text", "[session 2023/05/20 (Sat) 02:21]\nuser: hi"}}), "2023/05/20 (Sat) 02:21"},
      {call("_SESSION_HDR_RE", {{"text", "[session ]"}}), none},
      {call("_SESSION_HDR_RE", {{"text", "[session a]b]"}}), "a"},
      {call("_SESSION_HDR_RE", {{"text", "[Session 2023/05/20]"}}), none},
      {call("_SESSION_HDR_RE", {{"text", "[session 2023/05/20"}}), none},
  });
}

TEST(RecallBlock, GistTimelineAndRendering) {
  // At 206 characters this is longer than a gist may be: the cut at 140 leaves the 6 of "USER: "
  // and 134 x.
  const std::string long_user = "USER: " + std::string(200, 'x');
  // This chunk and the next share a session, and this one has the higher score but also the higher
  // fact id. The timeline shows the session once, with the gist of fact 3, and lists fact 3 first,
  // so within a session the id decides and not the score.
  const Json a = chunk(7, "2023/05/20 (Sat) 02:21", "[session 2023/05/20 (Sat) 02:21]\nassistant: hello\nuser: hi", 0.5);
  const Json b = chunk(3, "2023/05/20 (Sat) 02:21", "[session 2023/05/20 (Sat) 02:21]\nuser: earlier", 0.4);
  const Json undated = chunk(2, "someday", "[session someday]\nuser: u", 0.1);
  // A digest keeps its text on the header line, so its gist is empty and its timeline entry ends
  // after the colon.
  const Json digest = chunk(-1, "2022/01/01 (Sat) 10:00", "[session 2022/01/01 (Sat) 10:00] (coverage digest) user: d");
  // A gist prefers a user line, in upper or lower case, to an earlier assistant line; without one
  // it takes the first line that is not blank, trimmed. U+2028 ends a line too. An empty recall
  // renders to an empty string without the banner, whereas the timeline puts its heading chunk,
  // with id 0 and no session, even before an empty list. A session without a date goes last.
  testsupport::expect_probe_table({
      {call("_gist", {{"text", "[session x]"}}), ""},
      {call("_gist", {{"text", "[session x]\n\n  assistant: a  \r\n" + long_user + "\n"}}),
       "USER: " + std::string(134, 'x')},
      {call("_gist", {{"text", "[session x]\u2028\n  first line \nsecond"}}), "first line"},
      {call("render_session_recall_block", {{"chunks", Json::array()}}), ""},
      {call("render_session_recall_block", {{"chunks", Json::array({chunk(1, "s", "[session s]\nuser: hi")})}}),
       "[WARNED — session recall (retrieved conversational history; the ledger owns current truth)]\n"
       "[session s]\nuser: hi\n"},
      {call("_apply_timeline", {{"final", Json::array()}}),
       Json::array({chunk(0, "", "[timeline of retrieved sessions]")})},
      {call("_apply_timeline", {{"final", Json::array({undated, a, digest, b})}}),
       Json::array({chunk(0, "",
                          "[timeline of retrieved sessions]\n"
                          "2022/01/01 (Sat) 10:00: \n"
                          "2023/05/20 (Sat) 02:21: user: earlier\n"
                          "someday: user: u"),
                    digest, b, a, undated})},
  });
}

class SessionRecallDb : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = (home_.path() / "core.db").string();
    core::Connection conn(db_);
    engine::memory::store::apply_v6_schema(conn);
  }
  // The calls of one list work on the same database file, so an import must come before the
  // retrievals that read it.
  std::vector<Json> run(const std::vector<Json>& calls) { return testsupport::run_engine_probe(calls, {"--db", db_}); }
  std::int64_t count(const std::string& table) {
    core::Connection conn(db_);
    return conn.execute("SELECT COUNT(*) FROM " + table).fetchone()->operator[](0).as_int();
  }
  testsupport::UserHome home_;
  std::string db_;
};

TEST_F(SessionRecallDb, TouchUsesCountsRealChunksOfTheProjectOnly) {
  {
    core::Connection conn(db_);
    conn.execute("DROP TABLE facts");  // any statement would now fail
  }
  // Ids 0 and -2 belong to timeline and digest chunks, which have no row in facts. The first call
  // succeeds without the table, so such ids are filtered out before any SQL runs; id 1 goes
  // through and fails.
  const auto out = run({call("touch_uses", {{"project_id", "p"}, {"chunks", Json::array({chunk(0, "", "t"),
                                                                                         chunk(-2, "s", "d")})}}),
                        call("touch_uses", {{"project_id", "p"}, {"chunks", Json::array({chunk(1, "s", "x")})}})});
  EXPECT_EQ(out[0], (Json{{"ok", true}}));
  EXPECT_TRUE(out[1].contains("error")) << out[1];
}

TEST_F(SessionRecallDb, TouchUsesBumpsOncePerStatementAndKeepsOtherProjects) {
  const Json sessions = Json::array({Json::array({"2024/01/01 (Mon) 10:00", Json::array({Json::array({"user", "a"})})})});
  const auto out = run({call("ingest_session_chunks", {{"project_id", "p"}, {"sessions", sessions}}),
                        call("ingest_session_chunks", {{"project_id", "q"}, {"sessions", sessions}})});
  ASSERT_EQ(out[0]["count"], 1) << out[0];
  core::Connection conn(db_);
  const auto ids = conn.execute("SELECT id FROM facts ORDER BY id").fetchall();
  const std::int64_t p_id = ids[0][0].as_int(), q_id = ids[1][0].as_int();
  // p_id is listed twice but its count rises by one, because a single statement updates a row
  // once. q_id is a real row of another project and must stay at 0. The ids can be told apart by
  // order, as p was imported first.
  const auto touched = run({call("touch_uses", {{"project_id", "p"},
                                                {"chunks", Json::array({chunk(p_id, "s", "x"), chunk(p_id, "s", "x"),
                                                                        chunk(q_id, "s", "x")})}})});
  EXPECT_EQ(touched[0], (Json{{"ok", true}}));
  const auto uses = [&](std::int64_t id) {
    return conn.execute("SELECT uses, last_accessed FROM facts WHERE id = ?", {core::Value(id)}).fetchone();
  };
  EXPECT_EQ((*uses(p_id))[0].as_int(), 1);
  EXPECT_EQ((*uses(p_id))[1].as_text().size(), 24u);  // 2024-03-01T09:15:02.481Z
  EXPECT_EQ((*uses(q_id))[0].as_int(), 0);
}

TEST(Coverage, GapCutTable) {
  // The cut falls at the widest drop between neighbouring scores: in 0.9, 0.85, 0.8, 0.1 the drop
  // of 0.7 gives 3. Even steps of 0.1 cut at the earliest place. Drops before min_k are passed
  // over, so 0.9, 0.1, 0.1 with min_k 2 keeps all 3. Where the scores are level the result is
  // max_k, or the length if that is smaller; a list shorter than min_k is kept whole. min_k 0 with
  // max_k -5 still yields 1, but an empty list yields 0.
  testsupport::expect_probe_table({
      {call("_largest_gap_k", {{"scores_desc", {0.9, 0.5, 0.49, 0.48}}, {"min_k", 1}, {"max_k", 3}}), 1},
      {call("_largest_gap_k", {{"scores_desc", {0.9, 0.8, 0.7, 0.6, 0.5}}, {"min_k", 1}, {"max_k", 4}}), 1},
      {call("_largest_gap_k", {{"scores_desc", {0.9, 0.9, 0.9, 0.9}}, {"min_k", 1}, {"max_k", 3}}), 3},
      {call("_largest_gap_k", {{"scores_desc", {0.9, 0.8}}, {"min_k", 3}, {"max_k", 15}}), 2},
      {call("_largest_gap_k", {{"scores_desc", Json::array()}, {"min_k", 3}, {"max_k", 15}}), 0},
      {call("_largest_gap_k", {{"scores_desc", {0.9, 0.8, 0.1}}, {"min_k", 0}, {"max_k", -5}}), 1},
      {call("_largest_gap_k", {{"scores_desc", {0.9, 0.85, 0.8, 0.1}}, {"min_k", 1}, {"max_k", 10}}), 3},
      {call("_largest_gap_k", {{"scores_desc", {0.9, 0.1, 0.1}}, {"min_k", 2}, {"max_k", 10}}), 3},
  });
}

TEST(Coverage, InjectionTable) {
  // Builds a text of exactly size characters: the header takes the label plus 11 for its brackets,
  // word and newline, and z fills the rest. size must cover header and word, since the subtraction
  // is unsigned and would wrap.
  const auto text = [](const std::string& label, std::size_t size, const std::string& word) {
    std::string body = "user: " + word + " ";
    body += std::string(size - (label.size() + 11) - body.size(), 'z');
    return "[session " + label + "]\n" + body;
  };
  const Json packed = chunk(1, "2024/01/01", text("2024/01/01", 100, "alpha"), 0.9);
  const Json s1 = chunk(2, "2024/02/01", text("2024/02/01", 3000, "rareword"), 0.5);
  const Json s2 = chunk(3, "2024/03/01", text("2024/03/01", 5000, "rareword"), 0.4);
  const Json s3 = chunk(4, "2024/04/01", text("2024/04/01", 2000, "rareword"), 0.3);
  const Json all = Json::array({packed, s1, s2, s3});
  // The gist inside a digest is cut at 140 characters: "user: rareword " is 15 of them and z makes
  // up the other 125. The id -2 goes with second place among the added chunks, as -1 goes with
  // first place in the next digest.
  const Json digest2 = chunk(-2, "2024/03/01", "[session 2024/03/01] (coverage digest) user: rareword " +
                                                   std::string(140 - 15, 'z'));
  const Json empty_digest = chunk(-1, "2024/05/01", "[session 2024/05/01] (coverage digest) ");
  // Chunks go in whole while they fit and as digests otherwise: 3000 fits in 7000, 5000 does not
  // fit in the 4000 left, so a digest of 179 characters stands in, and 2000 still fits. A
  // recall_coverage_max_extra of 0 adds nothing. Budget 1 forces a digest, whose text is empty
  // when the chunk has just its header. Additions otherwise run by score, but "when was ... first"
  // puts February and April ahead of the better scoring March.
  testsupport::expect_probe_table({
      // Reserve 7000 over best chunks of 3000, 5000, 2000: full, digest -2, full.
      {call("_inject_coverage", {{"final", Json::array({packed})}, {"all_chunks", all}, {"query", "rareword?"}}),
       Json::array({packed, s1, digest2, s3})},
      {call("_inject_coverage",
            {{"final", Json::array({packed})}, {"all_chunks", all}, {"query", "rareword"},
             {"config", {{"recall_coverage_max_extra", 0}}}}),
       Json::array({packed})},
      {call("_inject_coverage", {{"final", Json::array({packed})}, {"all_chunks", all}, {"query", "is it 2024 ok"}}),
       Json::array({packed})},
      {call("_inject_coverage",
            {{"final", Json::array({packed})},
             {"all_chunks", Json::array({packed, chunk(9, "2024/05/01", "[session 2024/05/01]", 0.1)})},
             {"query", "05 2024 session"},
             {"config", {{"recall_chunk_budget_tokens", 1}}}}),
       Json::array({packed, empty_digest})},
      // A word in more chunks than the cap is not rare.
      {call("_inject_coverage",
            {{"final", Json::array({packed})}, {"all_chunks", all}, {"query", "rareword"},
             {"config", {{"recall_coverage_df_cap", 2}}}}),
       Json::array({packed})},
      // Words are found inside longer runs, also where one word's start
      // runs into another's ("zzabcdzz" holds "bcd" after "abc" of "abcx").
      {call("_inject_coverage",
            {{"final", Json::array({packed})},
             {"all_chunks", Json::array({packed, chunk(5, "2024/06/01", "[session 2024/06/01]\nuser: zzABCDzz", 0.2),
                                         chunk(6, "2024/06/02", "[session 2024/06/02]\nuser: abcx", 0.1),
                                         chunk(7, "2024/06/03", "[session 2024/06/03]\nuser: ab cx bc d", 0.3)})},
             {"query", "abcx bcd"}}),
       Json::array({packed, chunk(5, "2024/06/01", "[session 2024/06/01]\nuser: zzABCDzz", 0.2),
                    chunk(6, "2024/06/02", "[session 2024/06/02]\nuser: abcx", 0.1)})},
      // Temporal bookends: the earliest and latest first, then by score.
      {call("_inject_coverage",
            {{"final", Json::array({packed})}, {"all_chunks", all}, {"query", "when was rareword first said"},
             {"config", {{"recall_chunk_budget_tokens", 100000}}}}),
       Json::array({packed, s1, s3, s2})},
  });
}

Json five_sessions() {
  // Pads a turn to 150 characters, so a session becomes one chunk of 351: 33 for the header, 156
  // for the user line, a newline and 161 for the assistant line. A budget of 128 tokens, or 512
  // characters, admits one such chunk and not two. The text must stay within 149 characters, as
  // the count of tildes is unsigned.
  const auto pad = [](const std::string& s) { return s + " " + std::string(149 - s.size(), '~'); };
  const auto session = [&](const std::string& date, const std::string& user) {
    return Json::array({date, Json::array({Json::array({"user", pad(user)}), Json::array({"assistant", pad("noted")})})});
  };
  return Json::array({session("2024/02/10 (Sat) 10:00", "We picked Postgres 16 for the billing service"),
                      session("2024/02/27 (Tue) 17:30", "The staging deploy broke because DATABASE_URL was missing"),
                      session("2024/03/15 (Fri) 09:05", "I switched my editor font to Iosevka"),
                      session("2024/05/06 (Mon) 12:40", "Lunch order: ramen near the office"),
                      session("2024/05/21 (Tue) 08:15", "Retro moved to Thursdays at 16:00")});
}

TEST_F(SessionRecallDb, IngestChunksTurnsAndStampsSessionTimes) {
  // Split into pieces of 1000, 1000 and 500, with two pieces to a chunk: the first chunk holds
  // both long pieces, the second the 500 and the assistant's "b".
  const std::string turn(2500, 'a');
  const Json sessions = Json::array(
      {Json::array({"2023/05/20 (Sat) 02:21", Json::array({Json::array({"user", turn}), Json::array({"assistant", "b"}),
                                                           Json::array({"user", "   "})})}),
       Json::array({"no date", Json::array({Json::array({"user", "c"})})})});
  const auto out = run({call("ingest_session_chunks", {{"project_id", "p"}, {"sessions", sessions}})});
  ASSERT_EQ(out[0]["count"], 3) << out[0];
  ASSERT_EQ(out[0]["embed_calls"].size(), 1u);  // one batch call with every chunk text
  EXPECT_EQ(out[0]["embed_calls"][0].size(), 3u);
  core::Connection conn(db_);
  const auto facts = conn.execute("SELECT text, source_episode_ids, valid_from, type, importance FROM facts ORDER BY id")
                         .fetchall();
  const auto episodes = conn.execute("SELECT id FROM episodes ORDER BY id").fetchall();
  ASSERT_EQ(facts.size(), 3u);
  // Episodes follow the turns and not the pieces: three in the first session, the blank turn
  // included, and one in the second. The blank turn's episode is cited by no fact, which is why
  // the last fact points to the fourth.
  ASSERT_EQ(episodes.size(), 4u);
  const std::int64_t e0 = episodes[0][0].as_int(), e1 = episodes[1][0].as_int(), e3 = episodes[3][0].as_int();
  EXPECT_EQ(facts[0][0].as_text(), "[session 2023/05/20 (Sat) 02:21]\nuser: " + std::string(1000, 'a') + "\nuser: " +
                                       std::string(1000, 'a'));
  // There is one source id per piece, so a turn that was split is named twice.
  EXPECT_EQ(facts[0][1].as_text(), "[" + std::to_string(e0) + ", " + std::to_string(e0) + "]");
  EXPECT_EQ(facts[1][0].as_text(), "[session 2023/05/20 (Sat) 02:21]\nuser: " + std::string(500, 'a') + "\nassistant: b");
  EXPECT_EQ(facts[1][1].as_text(), "[" + std::to_string(e0) + ", " + std::to_string(e1) + "]");
  EXPECT_EQ(facts[0][2].as_text(), "2023-05-20T02:21:00Z");
  EXPECT_EQ(facts[2][0].as_text(), "[session no date]\nuser: c");
  EXPECT_EQ(facts[2][1].as_text(), "[" + std::to_string(e3) + "]");
  EXPECT_NE(facts[2][2].as_text(), "2023-05-20T02:21:00Z");
  EXPECT_EQ(facts[2][3].as_text(), "exact_record");
  EXPECT_EQ(facts[2][4].as_int(), 5);
}

TEST_F(SessionRecallDb, IngestWithoutBatchCallsOncePerChunkAndCutOffKeepsBlankTurns) {
  const Json sessions = Json::array({Json::array(
      {"2023/05", Json::array({Json::array({"user", "A"}), Json::array({"assistant", ""}), Json::array({"user", "C"})})})});
  // With both settings at 0 each turn becomes a chunk of its own, and the blank assistant turn is
  // kept. Without batch support the embedder gets one string per call, so embed_calls holds plain
  // strings where a batch call would show a list.
  const auto out = run({call("ingest_session_chunks",
                             {{"project_id", "p"}, {"sessions", sessions}, {"embedder", {{"batch", false}}},
                              {"config", {{"recall_chunk_turns", 0}, {"recall_subturn_split_chars", 0}}}})});
  ASSERT_EQ(out[0]["count"], 3) << out[0];
  EXPECT_EQ(out[0]["embed_calls"], Json::array({"[session 2023/05]\nuser: A", "[session 2023/05]\nassistant: ",
                                                "[session 2023/05]\nuser: C"}));
  core::Connection conn(db_);
  EXPECT_EQ(conn.execute("SELECT valid_from FROM facts LIMIT 1").fetchone()->operator[](0).as_text(),
            "2023-05-01T00:00:00Z");
}

TEST_F(SessionRecallDb, FailedImportWritesNothing) {
  const Json sessions = five_sessions();
  // The embedder first returns the wrong number of vectors, then raises. The third call has
  // nothing to import and is no failure: it reports 0 and does not reach the embedder.
  const auto out = run({call("ingest_session_chunks", {{"project_id", "p"}, {"sessions", sessions},
                                                       {"embedder", {{"short", 1}}}}),
                        call("ingest_session_chunks", {{"project_id", "p"}, {"sessions", sessions},
                                                       {"embedder", {{"raise", "model down"}}}}),
                        call("ingest_session_chunks", {{"project_id", "p"}, {"sessions", Json::array()}})});
  EXPECT_EQ(out[0], testsupport::probe_error("ValueError", "embedding output count does not match chunk count"));
  EXPECT_TRUE(out[1].contains("error")) << out[1];
  EXPECT_EQ(out[2]["count"], 0);
  EXPECT_EQ(out[2]["embed_calls"], Json::array());
  // Episodes are checked as well as facts, so turns stored ahead of a failed embedding would show
  // up here.
  EXPECT_EQ(count("episodes"), 0);
  EXPECT_EQ(count("facts"), 0);
}

TEST_F(SessionRecallDb, RetrievalNarrowsToNamedDatesAndPacksUnderBudget) {
  const Json cfg{{"recall_chunk_budget_tokens", 128}};
  const auto out = run({
      call("ingest_session_chunks", {{"project_id", "demo"}, {"sessions", five_sessions()}}),
      call("retrieve_session_chunks", {{"project_id", "demo"}, {"query", "staging deploy DATABASE_URL"}, {"config", cfg}}),
      call("retrieve_session_chunks", {{"project_id", "demo"}, {"query", "What happened on 2024/03/15?"}, {"config", cfg}}),
      call("retrieve_session_chunks",
           {{"project_id", "demo"}, {"query", "What happened in February 2024?"}, {"config", cfg}}),
      call("retrieve_session_chunks", {{"project_id", "demo"}, {"query", "May I ask: Iosevka font?"}, {"config", cfg}}),
      call("retrieve_session_chunks", {{"project_id", "other"}, {"query", "anything"}}),
      call("retrieve_session_chunks", {{"project_id", "other"}, {"query", "anything"}, {"query_vec", {1.0, 0.0}}}),
      // Budget 7000: everything of the kept sessions goes in, best first.
      call("retrieve_session_chunks", {{"project_id", "demo"}, {"query", "Iosevka"}}),
  });
  ASSERT_EQ(out[0]["count"], 5) << out[0];
  // ASSERT cannot be used in a lambda that returns a value, so the empty check guards the index
  // after a failed EXPECT.
  const auto only_session = [](const Json& r) {
    EXPECT_EQ(r["chunks"].size(), 1u) << r;
    return r["chunks"].empty() ? std::string() : r["chunks"][0]["session"].get<std::string>();
  };
  EXPECT_EQ(only_session(out[1]), "2024/02/27 (Tue) 17:30");
  EXPECT_EQ(only_session(out[2]), "2024/03/15 (Fri) 09:05");
  EXPECT_TRUE(only_session(out[3]).starts_with("2024/02/"));
  EXPECT_EQ(only_session(out[4]), "2024/03/15 (Fri) 09:05");
  EXPECT_EQ(out[5]["chunks"], Json::array());
  EXPECT_EQ(out[5]["embed_calls"], Json::array({"anything"}));
  EXPECT_EQ(out[6]["embed_calls"], Json::array());
  ASSERT_EQ(out[7]["chunks"].size(), 5u);
  EXPECT_EQ(out[7]["chunks"][0]["session"], "2024/03/15 (Fri) 09:05");
  // First in the full-text leg and somewhere in the cosine order: 1/60 + 1/(60 + r).
  const double top = out[7]["chunks"][0]["score"];
  // Ranks count from 0. With five chunks the cosine rank is at most 4, so the sum is at least 1/60
  // + 1/64, about 0.0323, which clears the bound of about 0.0321.
  EXPECT_GT(top, 1.0 / 60 + 1.0 / 65 - 1e-12);
  // The other sessions do not contain Iosevka and score in the cosine order alone, where the best
  // rank gives 1/60.
  for (std::size_t i = 1; i < 5; ++i) EXPECT_LE(out[7]["chunks"][i]["score"].get<double>(), 1.0 / 60);
}

TEST_F(SessionRecallDb, FirstGroupAboveBudgetAndPackingStopsAtFirstMisfit) {
  // Budget 128 tokens = 512 characters; chunk lengths 600, 400, 100 by
  // descending cosine (query vector [1, 0]).
  core::Connection conn(db_);
  // Writes a row directly, with a text of exactly size characters and a chosen vector stored as
  // raw 4-byte floats, so the test controls both length and cosine.
  const auto add = [&](const std::string& label, std::size_t size, std::vector<double> vec) {
    const std::string text = "[session " + label + "]\n" + std::string(size - label.size() - 11, 'q');
    std::string blob;
    for (double v : vec) {
      const float f = static_cast<float>(v);
      blob.append(reinterpret_cast<const char*>(&f), 4);
    }
    conn.execute("INSERT INTO facts(project_id, type, text, embedding, importance, uses, created_at, valid_from, "
                 "recorded_at, source_episode_ids, status) VALUES ('p', 'exact_record', ?, ?, 5, 0, 'x', 'x', 'x', "
                 "'[1]', 'active')",
                 {core::Value(text), core::Value(core::Blob{blob})});
  };
  add("2024/01/01", 600, {1.0, 0.0});
  add("2024/01/02", 400, {0.9, 0.1});
  add("2024/01/03", 100, {0.5, 0.5});
  add("2024/01/04", 50, {0.0, 1.0});
  // The probe opens the file itself and sees committed rows only.
  conn.commit();
  const Json cfg{{"recall_chunk_budget_tokens", 128}};
  // In the first call the best chunk has 600 characters and exceeds the 512, but is returned all
  // the same, and nothing follows it. In the second, the vector [0, 1] reverses the ranking; 50 +
  // 100 characters would fit, so it is recall_sessions_top 0 that holds the result to one session.
  const auto out = run({
      call("retrieve_session_chunks", {{"project_id", "p"}, {"query", "zz"}, {"query_vec", {1.0, 0.0}}, {"config", cfg}}),
      call("retrieve_session_chunks", {{"project_id", "p"}, {"query", "zz"}, {"query_vec", {0.0, 1.0}},
                                       {"config", {{"recall_chunk_budget_tokens", 128}, {"recall_sessions_top", 0}}}}),
  });
  ASSERT_EQ(out[0]["chunks"].size(), 1u) << out[0];
  EXPECT_EQ(out[0]["chunks"][0]["session"], "2024/01/01");
  ASSERT_EQ(out[1]["chunks"].size(), 1u) << out[1];
  EXPECT_EQ(out[1]["chunks"][0]["session"], "2024/01/04");
}

// Recall keeps its loads between calls; after every kind of committed change
// (from this connection or another one) it must return what a read that
// bypasses the kept loads (inside a transaction) returns, and a use-count
// bump or a rolled-back change must leave the answer as it was.
TEST_F(SessionRecallDb, KeptLoadsAnswerLikeAFreshReadAfterEveryChange) {
  namespace sr = engine::memory::session_recall;
  namespace store = engine::memory::store;
  // Two connections to one file: a change made through other is one that conn did not make itself
  // and has to notice on its next read.
  core::Connection conn(db_), other(db_);
  const auto blob = [](std::vector<double> vec) {
    std::string out;
    for (double v : vec) {
      const float f = static_cast<float>(v);
      out.append(reinterpret_cast<const char*>(&f), 4);
    }
    return core::Value(core::Blob{out});
  };
  const auto add = [&](core::Connection& c, const std::string& text, std::vector<double> vec) {
    c.execute("INSERT INTO facts(project_id, type, text, embedding, importance, uses, created_at, valid_from, "
              "recorded_at, source_episode_ids, status) VALUES ('p', 'exact_record', ?, ?, 5, 0, 'x', 'x', 'x', "
              "'[1]', 'active')",
              {core::Value(text), blob(vec)});
  };
  add(conn, "[session 2024/01/01]\nuser: alpha", {1.0, 0.0});
  add(conn, "[session 2024/01/02]\nuser: beta", {0.6, 0.4});
  add(conn, "[session 2024/01/03]\nuser: gamma", {0.0, 1.0});
  conn.commit();
  engine::memory::LocalRuntimeConfig cfg;
  cfg.recall_sessions_top = 10;
  const sr::RetrieveOptions opts{.embed_fn = {}, .config = &cfg, .query_vec = std::vector<double>{1.0, 0.2}};
  // Flattens the answer, so one string comparison covers ids, order, sessions, texts and scores,
  // the last to six decimals.
  const auto shown = [](const std::vector<store::SessionChunk>& chunks) {
    std::string out;
    for (const auto& c : chunks) out += std::to_string(c.fact_id) + "|" + c.session + "|" + c.text + "|" +
                                        std::to_string(c.score) + "\n";
    return out;
  };
  // The rollback ends the transaction, so the next plain call can use the kept loads again. conn
  // must have no transaction open on entry.
  const auto fresh = [&] {
    conn.execute("BEGIN");
    const auto out = shown(sr::retrieve_session_chunks(conn, "p", "alpha", opts));
    conn.rollback();
    return out;
  };
  const std::string first = shown(sr::retrieve_session_chunks(conn, "p", "alpha", opts));
  ASSERT_EQ(first, fresh());
  // beta has to be in the first answer, or the status case would have nothing to remove.
  ASSERT_NE(first.find("beta"), std::string::npos);

  struct Case {
    std::string name;
    std::function<void()> change;
    bool answer_changes;
  };
  // The cases build on each other, so their order matters: ids 1 to 3 are the rows added above,
  // and 4 comes from the insert case. In the embedding case gamma's cosine with the query vector
  // rises from 0.20 to 0.996, past alpha at 0.981 and delta at 0.995, so the ranking changes and
  // not just a stored value.
  const std::vector<Case> cases = {
      {"use count", [&] { other.execute("UPDATE facts SET uses = uses + 3"); other.commit(); }, false},
      {"rolled back", [&] { conn.execute("UPDATE facts SET text = 'gone' WHERE id = 1"); conn.rollback(); }, false},
      {"insert", [&] { add(other, "[session 2024/01/04]\nuser: delta", {1.0, 0.1}); other.commit(); }, true},
      {"status", [&] { other.execute("UPDATE facts SET status = 'superseded' WHERE id = 2"); other.commit(); }, true},
      {"embedding", [&] { other.execute("UPDATE facts SET embedding = ? WHERE id = 3", {blob({1.0, 0.3})});
                          other.commit(); }, true},
      {"text", [&] { other.execute("UPDATE facts SET text = '[session 2024/01/01]\nuser: omega' WHERE id = 1");
                     other.commit(); }, true},
      {"project", [&] { conn.execute("UPDATE facts SET project_id = 'q' WHERE id = 4"); conn.commit(); }, true},
      {"delete", [&] { other.execute("DELETE FROM facts WHERE id = 3"); other.commit(); }, true},
  };
  std::string before = first;
  for (const auto& k : cases) {
    k.change();
    const std::string now = shown(sr::retrieve_session_chunks(conn, "p", "alpha", opts));
    EXPECT_EQ(now, fresh()) << k.name;
    EXPECT_EQ(now != before, k.answer_changes) << k.name << "\n" << now;
    // The next case is measured against the state this one leaves, not against the first answer.
    before = now;
  }
}

TEST_F(SessionRecallDb, BrokenFullTextLegFallsBackToDenseRankingWithOneWarning) {
  auto out = run({call("ingest_session_chunks", {{"project_id", "demo"}, {"sessions", five_sessions()}})});
  ASSERT_EQ(out[0]["count"], 5);
  {
    core::Connection conn(db_);
    conn.execute("DROP TABLE facts_fts");
  }
  out = run({call("retrieve_session_chunks",
                  {{"project_id", "demo"}, {"query", "secret staging words"}, {"query_vec", Json::array()}})});
  ASSERT_EQ(out[0]["chunks"].size(), 5u) << out[0];
  // Every cosine is 0: the dense order alone is ascending fact id.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_DOUBLE_EQ(out[0]["chunks"][i]["score"].get<double>(), 1.0 / (60 + i));

  // Retrieval is called directly here rather than through the probe, so that its warning reaches
  // the capture.
  testsupport::LogCapture logs(engine::memory::session_recall::SESSION_RECALL_LOGGER);
  core::Connection conn(db_);
  const auto chunks = engine::memory::session_recall::retrieve_session_chunks(
      conn, "demo", "secret staging words", {.query_vec = std::vector<double>{}});
  EXPECT_EQ(chunks.size(), 5u);
  EXPECT_EQ(logs.count("full-text leg failed"), 1) << logs.text();
  // "secret" is a word of the query: what was asked must not end up in the log.
  EXPECT_EQ(logs.count("secret"), 0) << logs.text();
}

}  // namespace
