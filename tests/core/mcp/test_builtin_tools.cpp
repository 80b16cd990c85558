// The five read-only tools over a private core database.
#include <gtest/gtest.h>

#include <cstdio>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "core/mcp/builtin_tools.hpp"
#include "tool_fixture.hpp"

namespace {

using core::mcp::Json;
using testsupport::ToolDb;
using testsupport::TurnRow;
namespace mcp = core::mcp;

// Takes seconds since midnight, below 86400: 599 gives 00:09:59. The fixed width makes text order
// equal time order.
std::string at(int second) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "2026-02-01T%02d:%02d:%02dZ", second / 3600, second / 60 % 60, second % 60);
  return buf;
}

// Four padded digits keep the texts distinct and let a prefix pick a known group: "turn 05" is
// found in turns 500 to 599 only. The word "alpha" is in every text, for searches that must match
// them all.
std::string numbered(const char* prefix, int i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s %04d alpha", prefix, i);
  return buf;
}

// 600 turns in one chat session of project "p1" (distinct texts, one per
// second) and 250 chat sessions: more than every tool's upper bound.
class BigFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = db.conn();
    // Seen last in March, after all the others, which are dated 1 February. With the 249 below it
    // makes 250 sessions.
    db.session(c, "cs_big", "2026-03-01T00:00:00Z");
    for (int i = 0; i < 249; ++i) db.session(c, "cs_" + std::to_string(i), at(i));
    for (int i = 0; i < 600; ++i) {
      TurnRow t;
      t.chat_session_id = "cs_big";
      t.turn_id = i;
      t.text = numbered("turn", i);
      t.recorded_at = at(i);
      db.turn(c, t);
    }
    // The tools are given no connection, so rows have to be committed before a tool can see them.
    c.commit();
  }
  ToolDb db;
};

TEST_F(BigFixture, LimitsClampIntoEachToolsRange) {
  struct Case {
    const char* tool;
    std::int64_t limit;
    std::size_t expected;
  };
  // Any name other than the first three falls through to the search, whose upper-case query
  // matches the lower-case "alpha" of all 600 turns.
  auto count_of = [](const std::string& tool, std::int64_t limit) -> std::size_t {
    if (tool == "get_context") return mcp::tool_get_context("p1", limit)["turns"].size();
    if (tool == "list_chat_sessions") return mcp::tool_list_chat_sessions(limit)["sessions"].size();
    if (tool == "get_chat_history") return mcp::tool_get_chat_history("cs_big", limit)["turns"].size();
    return mcp::tool_search_memory("ALPHA", std::nullopt, limit)["matches"].size();
  };
  // Zero and negative limits become 1 rather than a default or an error. Large ones stop at a
  // ceiling of the tool's own: 100, 200, 500 and 50. The fixture holds more rows than each
  // ceiling, so the count returned is the clamp and not the end of the data.
  for (const auto& c : {Case{"get_context", 0, 1}, Case{"get_context", -7, 1}, Case{"get_context", 1000, 100},
                        Case{"list_chat_sessions", 0, 1}, Case{"list_chat_sessions", 1000, 200},
                        Case{"get_chat_history", -1, 1}, Case{"get_chat_history", 1000, 500},
                        Case{"search_memory", 0, 1}, Case{"search_memory", 1000, 50}})
    EXPECT_EQ(count_of(c.tool, c.limit), c.expected) << c.tool << " limit " << c.limit;
}

TEST_F(BigFixture, HistoryBeyondTheLimitGivesTheOldestTurnsInOrder) {
  Json h = mcp::tool_get_chat_history("cs_big", 1000);
  // Fatal on a mismatch, because the lines below index up to element 499.
  ASSERT_EQ(h["count"], 500);
  EXPECT_EQ(h["turns"][0]["text"], numbered("turn", 0));
  // The limit of 1000 is clamped to 500 and the newest hundred turns, 500 to 599, are the ones
  // left out.
  EXPECT_EQ(h["turns"][499]["text"], numbered("turn", 499));
  EXPECT_EQ(h["turns"][0]["turn_id"], 0);
  std::vector<std::string> keys;
  for (auto& [k, v] : h.items()) keys.push_back(k);
  // The keys are not in alphabetical order, so this holds only while Json keeps the order of
  // insertion.
  EXPECT_EQ(keys, (std::vector<std::string>{"chat_session_id", "provider_id", "title", "turns", "count"}));
  EXPECT_EQ(h["provider_id"], "chatgpt");
  EXPECT_TRUE(h["title"].is_null());
}

TEST_F(BigFixture, SearchIsNewestFirstAndCoversEveryProjectWhenNoneIsNamed) {
  // The query is trimmed and echoed in its own case, and an empty project id searches as if none
  // were given. Of the hundred matches the limit keeps the newest three, starting at turn 599.
  Json all = mcp::tool_search_memory("  TURN 05", "", 3);
  EXPECT_EQ(all["query"], "TURN 05");
  ASSERT_EQ(all["count"], 3);
  EXPECT_EQ(all["matches"][0]["text"], numbered("turn", 599));
  EXPECT_EQ(all["matches"][0]["chat_session_id"], "cs_big");
  // A match carries the turn's provider, "openai", which differs from the session's provider_id,
  // "chatgpt", seen in the history reply.
  EXPECT_EQ(all["matches"][0]["provider"], "openai");
  // An unknown project is no error here; it simply has no matches.
  EXPECT_EQ(mcp::tool_search_memory("turn", std::string("elsewhere"), 10)["count"], 0);
  EXPECT_EQ(mcp::tool_search_memory("turn", std::string("p1"), 10)["count"], 10);
}

// The query is text, not a pattern: "%", "_", a backslash and NUL match
// only themselves (a user searching "50%" must not get every turn).
TEST(BuiltinTools, SearchMatchesTheQueryLiterally) {
  ToolDb db;
  auto c = db.conn();
  // The text with a NUL needs its explicit length of 10, since building from a plain literal would
  // stop after "nul". The texts come in near pairs, such as "50%" and "50 points" or "snake_case"
  // and "snakeXcase", so that a wildcard reading would return one row too many.
  const std::vector<std::string> texts = {"costs fell 50% this week", "costs fell 50 points", "snake_case names",
                                          "snakeXcase names", "a back\\slash", std::string("nul\0inside", 10),
                                          "Plain Words"};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    TurnRow t;
    t.text = texts[i];
    t.recorded_at = at(static_cast<int>(i));
    db.turn(c, t);
  }
  c.commit();
  // As a pattern "%_%" would match every text here; taken literally it matches none, since no text
  // holds those three characters in a row.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"%_%", {}},
      {"%", {texts[0]}},
      {"50%", {texts[0]}},
      {"snake_case", {texts[2]}},
      {"_", {texts[2]}},
      {"k\\s", {texts[4]}},
      {std::string("\0", 1), {texts[5]}},
      {std::string("l\0i", 3), {texts[5]}},
      {"plain WORDS", {texts[6]}},
  };
  for (const auto& [query, expected] : cases) {
    Json found = mcp::tool_search_memory(query, std::nullopt, 50);
    std::vector<std::string> got;
    for (const auto& m : found["matches"]) got.push_back(m["text"]);
    // Whole lists are compared, so a missing match and an extra one both fail. Dumping the query
    // as JSON makes a NUL visible in the failure message.
    EXPECT_EQ(got, expected) << "query " << Json(query).dump();
  }
}

// Matches are bounded by bytes as well as rows: fifty turns of a megabyte
// made a reply of 102 MB. Past the budget each text is cut (its snippet
// stays whole) and the reply says so.
TEST(BuiltinTools, SearchTextsAreCutAtTheirByteBudgetAndTheReplySaysSo) {
  ToolDb db;
  auto c = db.conn();
  // 153619 bytes, with one two-byte character close to the end. Three of these are more than the
  // reply's budget allows, while the first still fits after the small text.
  const std::string big = "lorem " + std::string(150 * 1024, 'x') + " \u00e9" + std::string(10, 'y');
  for (int i = 0; i < 3; ++i) {
    TurnRow t;
    t.text = big;
    t.recorded_at = at(i);
    db.turn(c, t);
  }
  TurnRow small;
  small.text = "lorem small";
  // The latest time puts this text first in the reply, so its 11 bytes are taken from the budget
  // before the large ones.
  small.recorded_at = at(9);
  db.turn(c, small);
  c.commit();
  Json found = mcp::tool_search_memory("lorem", std::nullopt, 50);
  ASSERT_EQ(found["count"], 4);
  EXPECT_EQ(found["truncated"], true);
  EXPECT_EQ(found["matches"][0]["text"], "lorem small");
  std::size_t total = 0;
  for (const auto& m : found["matches"]) {
    const auto& text = m["text"].get_ref<const std::string&>();
    // rfind(text, 0) looks at position 0 only, which makes it a prefix test. An empty text passes
    // too, as it must when nothing of the budget is left.
    EXPECT_TRUE(big.rfind(text, 0) == 0 || text == "lorem small");
    EXPECT_TRUE(common::valid_utf8(text));
    EXPECT_EQ(m["snippet"].get<std::string>().rfind("lorem", 0), 0u);
    total += text.size();
  }
  EXPECT_LE(total, mcp::SEARCH_MEMORY_TEXT_BYTES);
  // Cutting at a character boundary may give up a few bytes, at most three for one UTF-8
  // character. The lower bound allows for that and still shows that the budget was used up rather
  // than the long texts dropped.
  EXPECT_GT(total, mcp::SEARCH_MEMORY_TEXT_BYTES - 8);
  EXPECT_EQ(found["matches"][1]["text"], big) << "the first large text fits whole";
  const Json whole = mcp::tool_search_memory("small", std::nullopt, 50);
  // When nothing is cut the key is left out, not set to false.
  EXPECT_FALSE(whole.contains("truncated"));
}

// The search reads only the parts of a text its reply shows (the text up
// to the byte budget, the window around the match); the reply must be the
// one the whole texts give: each snippet as the whole text makes it, each
// text whole or cut at what is left of the budget.
TEST(BuiltinTools, SearchRepliesAsTheWholeTextsWouldWhereverTheMatchLies) {
  // std::string(n, c) repeats a single char, so characters of several bytes need this helper.
  const auto rep = [](const std::string& piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  const std::string a100(100, 'a');
  // Some cases turn on case mapping. U+212A, the Kelvin sign, lowers to a plain k, so "kelvin" is
  // found at the start of the text, where a comparison folding only ASCII letters would find the
  // later one. A capital sigma that ends a word lowers to the final form, but one standing alone
  // lowers to the ordinary form, so text and query can differ once both are lowered.
  struct Case {
    const char* name;
    std::vector<std::string> texts;  // newest first
    std::string query;
  };
  // Most cases sit on the edge of the 60-character window. With 60 characters before the match it
  // reaches the start of the text; with 61 it does not. The window counts characters, so its size
  // in bytes varies: 60 after the match take 60 bytes in ASCII but 240 as four-byte characters. A
  // part read by bytes must therefore allow for the widest ones, and still notice whether the text
  // goes on beyond the window.
  const std::vector<Case> cases = {
      {"match at the start", {"Lorem ipsum " + std::string(300, 'x')}, "lorem"},
      {"match deep in a long text", {std::string(5000, 'a') + " NEEDLE " + std::string(5000, 'b')}, "needle"},
      {"match just inside the first radius", {std::string(60, 'a') + "needle" + std::string(70, 'b')}, "needle"},
      {"match just past the first radius", {std::string(61, 'a') + "needle" + std::string(70, 'b')}, "needle"},
      {"sixty characters after the match", {a100 + "needle" + std::string(60, 'b')}, "needle"},
      {"sixty-one characters after the match", {a100 + "needle" + std::string(61, 'b')}, "needle"},
      {"two-byte characters after the match", {a100 + "needle" + rep("\u00e9", 59) + "x"}, "needle"},
      {"three-byte characters after the match", {a100 + "needle" + rep("\u20ac", 70)}, "needle"},
      {"four-byte characters after the match", {a100 + "needle" + rep("\U0001F600", 61)}, "needle"},
      {"four-byte characters, the text ends inside the window", {a100 + "needle" + rep("\U0001F600", 60)}, "needle"},
      {"white space at the window's edges", {std::string(40, 'a') + std::string(30, ' ') + "needle" +
                                             std::string(80, ' ') + "z"},
       "needle"},
      {"case differs", {std::string(80, 'x') + "NeEdLe" + std::string(80, 'y')}, "nEeDlE"},
      {"first of several matches", {a100 + "needle" + a100 + "needle" + a100}, "needle"},
      {"wide characters before the match", {rep("\u00c9", 10) + a100 + "needle" + a100}, "needle"},
      {"a case mapping finds an earlier match", {"\u212a" "elvin " + a100 + " kelvin " + a100}, "kelvin"},
      {"query beyond ASCII", {a100 + "\u00e9t\u00e9" + a100}, "\u00e9t\u00e9"},
      {"a final sigma the query alone does not have", {a100 + "a\u03a3 " + a100}, "\u03a3"},
      {"NUL before the match", {std::string("a\0b", 3) + a100 + "needle" + a100}, "needle"},
      {"texts past the byte budget, cuts inside characters",
       {"needle " + rep("\u00e9", mcp::SEARCH_MEMORY_TEXT_BYTES / 2), "needle " + rep("\u20ac", 10),
        std::string(500, 'q') + "needle" + rep("\u00e9", 100)},
       "needle"},
  };
  ToolDb db;
  auto conn = db.conn();
  for (std::size_t k = 0; k < cases.size(); ++k)
    for (std::size_t i = 0; i < cases[k].texts.size(); ++i) {
      TurnRow t;
      // A project of its own for each case lets them all share one database, while each search
      // sees only its own texts.
      t.project_id = "case" + std::to_string(k);
      t.text = cases[k].texts[i];
      // Later entries get earlier times, so the newest-first reply has the same order as the texts
      // vector and index i means the same row in both.
      t.recorded_at = at(static_cast<int>(100 - i));
      db.turn(conn, t);
    }
  conn.commit();
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    const Json found = mcp::tool_search_memory(c.query, "case" + std::to_string(k), 50);
    ASSERT_EQ(found["count"], c.texts.size());
    // The loop works out the expected texts from the whole ones. In the last case, for an even
    // budget, the first text has 7 bytes before its two-byte characters and is cut one byte short
    // of the budget; the second text then gets that byte, "n", and the third is empty.
    std::size_t budget = mcp::SEARCH_MEMORY_TEXT_BYTES;
    bool cut = false;
    for (std::size_t i = 0; i < c.texts.size(); ++i) {
      std::string text = c.texts[i];
      if (text.size() > budget) {
        text = std::string(common::utf8_safe_prefix(text, budget));
        cut = true;
      }
      // Subtracts what was kept, not the original length, so a byte saved by a cut goes to the
      // next text. A kept text is never longer than the budget, so the unsigned value cannot wrap.
      budget -= text.size();
      EXPECT_EQ(found["matches"][i]["text"], text) << i;
      EXPECT_EQ(found["matches"][i]["snippet"], mcp::_make_snippet(c.texts[i], c.query)) << i;
    }
    // A missing key counts as false, which is how a reply without cuts looks.
    EXPECT_EQ(found.value("truncated", false), cut);
  }
}

TEST(BuiltinTools, ContextCollapsesRepeatedTextsToTheirLatestRecording) {
  ToolDb db;
  auto c = db.conn();
  // Repeats are found by text alone, whatever the role: "same" from the user at 1 gives way to the
  // assistant's at 3, and so comes before "other" at 2. The empty text is left out.
  for (const auto& [text, role, when] :
       {std::tuple{"same", "user", 1}, std::tuple{"other", "user", 2}, std::tuple{"same", "assistant", 3},
        std::tuple{"", "user", 4}}) {
    TurnRow t;
    t.text = text;
    t.role = role;
    t.recorded_at = at(when);
    db.turn(c, t);
  }
  // Its text is never assigned. Although it is the newest row, it does not appear in the reply.
  TurnRow null_text;
  null_text.recorded_at = at(5);
  db.turn(c, null_text);
  c.commit();
  Json ctx = mcp::tool_get_context("p1", 20);
  EXPECT_EQ(ctx, Json::parse(R"({"project_id":"p1","turns":[
      {"role":"assistant","text":"same","recorded_at":")" + at(3) + R"("},
      {"role":"user","text":"other","recorded_at":")" + at(2) + R"("}],"count":2})"));
  // An unknown project gives an empty list and no error key, unlike an unknown chat session.
  EXPECT_EQ(mcp::tool_get_context("nobody", 20), Json::parse(R"({"project_id":"nobody","turns":[],"count":0})"));
}

TEST(BuiltinTools, SessionSummariesCountTurnsAndRoundSavings) {
  ToolDb db;
  auto c = db.conn();
  // The falling dates fix each session's place in the reply, which is sorted by last_seen, so the
  // checks below can go by index.
  db.session(c, "cs_saved", "2026-01-05T00:00:00Z", std::string("Saved"));
  db.session(c, "cs_empty", "2026-01-04T00:00:00Z");
  db.session(c, "cs_incomplete", "2026-01-03T00:00:00Z");
  db.session(c, "cs_turns", "2026-01-02T00:00:00Z");
  TurnRow saved;
  saved.chat_session_id = "cs_saved";
  // The three parts add up to 0.00006, which rounds to 0.0001 at four decimals. Rounded one by one
  // each would be 0, so the sum has to come first.
  saved.saved_input = 0.00001;
  saved.saved_cache = 0.00002;
  saved.saved_output = 0.00003;
  saved.input_tokens = 7;
  // A NULL token count adds up to 0 in the summary, not to null.
  saved.output_tokens = std::nullopt;
  db.turn(c, saved);
  TurnRow incomplete;
  incomplete.chat_session_id = "cs_incomplete";
  // An incomplete row does not count as a turn, so this session reports 0 even though it has one.
  incomplete.incomplete = 1;
  db.turn(c, incomplete);
  // Two rows of one user turn, a blank turn id that starts a turn, one that
  // does not, and a NULL start flag: 3 turns.
  for (const auto& [user_turn, start] :
       {std::pair<std::optional<std::string>, std::optional<std::int64_t>>{"u1", 1}, {"u1", 0}, {" ", 1}, {"", 0},
        {std::nullopt, std::nullopt}}) {
    TurnRow t;
    t.chat_session_id = "cs_turns";
    t.user_turn_id = user_turn;
    t.is_user_turn_start = start;
    db.turn(c, t);
  }
  c.commit();

  Json out = mcp::tool_list_chat_sessions(20);
  ASSERT_EQ(out["count"], 4);
  const Json& s = out["sessions"];
  EXPECT_EQ(s[0], Json::parse(R"({"chat_session_id":"cs_saved","provider_id":"chatgpt",
      "external_session_id":"ext-cs_saved","title":"Saved","first_seen":"2026-01-01T00:00:00Z",
      "last_seen":"2026-01-05T00:00:00Z","turn_count":1,"total_input_tokens":7,"total_output_tokens":0,
      "saved_usd":0.0001})"));
  struct Case {
    std::size_t index;
    const char* id;
    std::int64_t turns;
  };
  for (const auto& k : {Case{1, "cs_empty", 0}, Case{2, "cs_incomplete", 0}, Case{3, "cs_turns", 3}}) {
    EXPECT_EQ(s[k.index]["chat_session_id"], k.id);
    EXPECT_EQ(s[k.index]["turn_count"], k.turns) << k.id;
  }
  EXPECT_EQ(s[1]["total_input_tokens"], 0);
  EXPECT_EQ(s[1]["saved_usd"], 0.0);
  // JSON comparison treats 0 and 0.0 as equal, so the type is checked as well; an integer would be
  // written without its decimal point.
  EXPECT_TRUE(s[1]["saved_usd"].is_number_float());
}

TEST(BuiltinTools, UnknownSessionGivesTheSixKeyErrorObject) {
  ToolDb db;
  // Comparing the serialised text fixes the key order and the nulls. The tool reports the unknown
  // id inside its reply and does not throw.
  EXPECT_EQ(common::dumps(mcp::tool_get_chat_history("cs_missing", 50)),
            R"({"chat_session_id":"cs_missing","provider_id":null,"title":null,"turns":[],"count":0,)"
            R"("error":"chat_session_id not found"})");
}

TEST(BuiltinTools, BlankQueryAnswersWithoutTheDatabase) {
  testsupport::ScopedEnv env;
  // No database can be opened at this path, so the blank queries succeed only if they are answered
  // before one is needed. The throw for "x" at the end proves that the path is really used.
  env.set("TY_DB_PATH", "/nonexistent-folder/core.db");
  for (const char* q : {"", "   ", "\t\n"})
    EXPECT_EQ(common::dumps(mcp::tool_search_memory(q, std::nullopt, 10)),
              R"({"query":"","matches":[],"count":0,"error":"empty_query"})");
  EXPECT_THROW(mcp::tool_search_memory("x", std::nullopt, 10), core::Error);
}

TEST(BuiltinTools, SearchIgnoresAsciiCase) {
  ToolDb db;
  auto c = db.conn();
  TurnRow t;
  t.text = "Mixed Case Words";
  t.recorded_at = at(9);
  db.turn(c, t);
  c.commit();
  Json caps = mcp::tool_search_memory("CASE WORDS", std::nullopt, 10);
  ASSERT_EQ(caps["count"], 1);
  // The snippet keeps the letters as stored, not as typed in the query.
  EXPECT_EQ(caps["matches"][0]["snippet"], "Mixed Case Words");
}

TEST(BuiltinTools, SnippetCutsAroundTheFirstMatch) {
  const std::string sixty(60, 'a');
  struct Case {
    std::string text, query;
    std::int64_t radius;
    std::string expected;
  };
  const std::string e = "\u2026";
  // An ellipsis marks only a side where text was dropped: 60 characters before the match are shown
  // whole, while 61 lose the first one to the mark. Without a match the result is the trimmed
  // text, at most its first 120 characters, with no ellipsis.
  for (const auto& c : std::vector<Case>{
           {"", "x", 60, ""},
           {std::string(100, 'a') + "NEEDLE" + std::string(100, 'b'), "needle", 60,
            e + std::string(60, 'a') + "NEEDLE" + std::string(60, 'b') + e},
           {sixty + "NEEDLE" + std::string(10, 'b'), "needle", 60, sixty + "NEEDLE" + std::string(10, 'b')},
           {"a" + sixty + "NEEDLE", "needle", 60, e + sixty + "NEEDLE"},
           {"NEEDLE" + sixty + "b", "needle", 60, "NEEDLE" + sixty + e},
           {"  padded  ", "zzz", 60, "padded"},
           {std::string(130, 'q'), "zzz", 60, std::string(120, 'q')},
           // Code points, not bytes: four two-byte characters before the match.
           {"\u00e9\u00e9\u00e9\u00e9abc", "ABC", 2, e + "\u00e9\u00e9abc"},
           // "İ" lowers to two code points: the found position lies past the
           // original's, and slices clamp instead of cutting a sequence.
           {"\u0130\u0130\u0130\u0130abc", "abc", 2, e + "c"},
           {"\u0130\u0130\u0130\u0130x", "x", 0, e},
       }) {
    // The case of four U+0130, "abc" and radius 2 runs like this: lowering turns the four letters
    // into 8 code points, so the match is found at 8 and the slice starts at 6. The original has
    // only 7 code points, which leaves "c". With "x" and radius 0 the slice starts past the end,
    // and just the ellipsis remains.
    const std::string got = mcp::_make_snippet(c.text, c.query, c.radius);
    EXPECT_EQ(got, c.expected) << c.text << " / " << c.query;
    EXPECT_TRUE(common::valid_utf8(got));
  }
}

TEST(BuiltinTools, DashboardStatsPassTenKeysWithDefaults) {
  // Keys outside the ten, here "status" and "unrelated", are dropped. Missing counts become 0,
  // while missing rates and amounts become 0.0 and so stay floats in the text.
  Json partial = Json::parse(R"({"status":"alive","turns":12,"savings_pct":33.3,"unrelated":1})");
  EXPECT_EQ(common::dumps(mcp::_dashboard_stats_from(partial)),
            R"({"sessions":0,"turns":12,"injected_turns":0,"cache_hit_turns":0,"injection_rate_pct":0.0,)"
            R"("cache_hit_rate_pct":0.0,"savings_pct":33.3,"total_saved_usd":0.0,"chat_saved_usd":0.0,)"
            R"("coding_saved_usd":0.0})");
  ToolDb db;
  Json live = mcp::tool_get_dashboard_stats();
  // The live reply has the same ten keys even when the database holds no sessions.
  EXPECT_EQ(live.size(), 10u);
  EXPECT_EQ(live["sessions"], 0);
}

}  // namespace
