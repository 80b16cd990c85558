// The query-ranked code pack: term rules, ranking, budget selection, and
// golden texts and hashes from an independent script (pack_oracle.py).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "core/storage/db.hpp"
#include "core/storage/schema.hpp"
#include "core/mcp/tool_fixture.hpp"
#include "support/test_env.hpp"
#include "engine/mcp_tools/code_pack.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace mcp = engine::mcp_tools;

// One row of core_code_chunks as a test states it; the defaults let a test give just path, range
// and text. A tokens value of 0 stands for no stored estimate, so the pack then derives the count
// from the text.
struct Chunk {
  std::string path;
  std::int64_t start = 1, end = 10;
  std::string text;
  std::int64_t tokens = 0;
  std::string hash = "h";
};

// Holds the same rows twice: in the database, where the pack reads them, and in `rows`, which
// oracle() hands to the script. The two must stay in step, so a test that changes the table with
// its own SQL has to rebuild `rows` before it compares.
class CodePack : public ::testing::Test {
 protected:
  void add(const std::vector<Chunk>& chunks, const std::string& project = "proj") {
    auto c = db.conn();
    for (const auto& k : chunks) {
      c.execute("INSERT INTO core_code_chunks (project_id, file_path, language, line_start, line_end, stable_hash, text,"
                " token_estimate) VALUES (?, ?, 'typescript', ?, ?, ?, ?, ?)",
                {project, k.path, k.start, k.end, k.hash, k.text, k.tokens});
      rows.push_back(Json{{"file_path", k.path}, {"line_start", k.start}, {"line_end", k.end},
                          {"stable_hash", k.hash}, {"text", k.text}, {"token_estimate", k.tokens}});
    }
    c.commit();
  }
  // An empty optional means there is nothing to pack, so tests assert on the result before reading
  // it. The default budget must equal the one in oracle(), or the two packs would be built under
  // different limits.
  std::optional<Json> pack(const std::string& query, std::int64_t budget = 4000) {
    auto c = db.conn();
    return mcp::_query_ranked_block(c, "proj", query, budget);
  }
  // The independent script's pack of the same rows (sorted as the reading
  // statement sorts them).
  Json oracle(const std::string& query, std::int64_t budget = 4000) {
    // A copy is sorted, so `rows` keeps its insertion order. The path comparison goes by bytes,
    // which puts /p/README.md before /p/readme.md, and the stable sort leaves rows of equal path
    // and start line as they were inserted.
    Json sorted = rows;
    std::stable_sort(sorted.begin(), sorted.end(), [](const Json& a, const Json& b) {
      if (a["file_path"] != b["file_path"]) return a["file_path"].get<std::string>() < b["file_path"].get<std::string>();
      return a["line_start"].get<std::int64_t>() < b["line_start"].get<std::int64_t>();
    });
    testsupport::TempDir dir;
    const auto in = dir.path() / "req.json";
    // The stream is a temporary that is destroyed at the end of this statement, which flushes and
    // closes the file before the script opens it.
    std::ofstream(in) << Json{{"project_id", "proj"}, {"query", query}, {"budget", budget}, {"rows", sorted}}.dump();
    const auto script = testsupport::source_dir() / "tests" / "engine" / "mcp_tools" / "pack_oracle.py";
    std::string cmd = "python3 '" + script.string() + "' < '" + in.string() + "'";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // pclose waits for the script and gives 0 only when it exited with 0. This is an EXPECT
    // because an ASSERT returns without a value, which a function returning Json can't do; output
    // cut short by a failure then makes the parse below throw.
    EXPECT_EQ(::pclose(p), 0);
    return Json::parse(out);
  }
  // The source files in the order the pack lists them, which is how the tests read the ranking.
  std::vector<std::string> paths(const Json& p) { return p["source_paths"].get<std::vector<std::string>>(); }

  testsupport::ToolDb db;
  Json rows = Json::array();
};

TEST(CodePackTerms, NormalisationRules) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The cases sit on the edges of the suffix rules. Cutting "ing" from "string" leaves three
  // letters and is done, while "thing" would keep two and stays whole. "series" turns its "ies"
  // into "y" but the shorter "ties" loses just the "s". "class" loses one "s", and the
  // three-letter "bus" keeps its own. Underscores go from both ends, so "___" leaves nothing.
  for (const auto& c : {Case{"breathing", "breath"}, Case{"string", "str"}, Case{"thing", "thing"},
                        Case{"libraries", "library"}, Case{"series", "sery"}, Case{"rules", "rule"},
                        Case{"class", "clas"}, Case{"ties", "tie"}, Case{"bus", "bus"}, Case{"__Rules__", "rule"},
                        Case{"CONFIGURING", "configur"}, Case{"___", ""}})
    EXPECT_EQ(mcp::_term(c.in), c.out) << c.in;
  // Words of one character ("u", "a", "_") are dropped, while the two characters of "x1" are
  // enough. "rules" comes out normalised as "rule".
  EXPECT_EQ(mcp::_terms("/home/u/src/triage/rules.ts a _ x1"),
            (std::vector<std::string>{"home", "src", "triage", "rule", "ts", "x1"}));
  // A letter outside ASCII splits a word as punctuation does, so the second word yields "na" and
  // "ve".
  EXPECT_EQ(mcp::_terms("caf\u00e9 na\u00efve"), (std::vector<std::string>{"caf", "na", "ve"}));
}

TEST(CodePackTerms, QueryAliasesAndEntryPoints) {
  struct Case {
    const char* query;
    bool entry;
    // These lists are checked as subsets, so a query may yield further terms without failing its
    // case.
    std::vector<std::string> must_have;
    std::vector<std::string> must_lack;
  };
  // The entry flag goes with the singular phrases in any letter case; the plurals and the
  // underscore form, which stays one word, do not set it. Aliases behave as if looked up by the
  // normalised term: "repositories" becomes "repository" and brings "repo", but "configuring"
  // becomes "configur" and brings no "config", although "configure" does.
  for (const auto& c : std::vector<Case>{
           {"Entry point", true, {"entry", "point", "main", "index", "app", "page"}, {}},
           {"find the ENTRYPOINT", true, {"main"}, {}},
           {"application entry", true, {"app", "main"}, {}},
           {"entry points", false, {"entry", "point"}, {"main"}},
           {"entrypoints", false, {"entrypoint"}, {"main"}},
           {"Entry_Point", false, {"entry_point"}, {"main"}},
           {"applications", false, {"app"}, {}},
           {"configure it", false, {"config"}, {}},
           {"configuring", false, {"configur"}, {"config"}},
           {"deployments", false, {"config", "deploy", "docker", "compose"}, {}},
           {"repositories", false, {"repo"}, {}},
       }) {
    auto [terms, entry] = mcp::_query_terms(c.query);
    EXPECT_EQ(entry, c.entry) << c.query;
    for (const auto& t : c.must_have) EXPECT_TRUE(terms.count(t)) << c.query << " lacks " << t;
    for (const auto& t : c.must_lack) EXPECT_FALSE(terms.count(t)) << c.query << " has " << t;
  }
  // Single letters, punctuation and text wholly outside ASCII all leave no term, which is what
  // later makes the pack come back empty.
  for (const char* empty : {"", "a b c", "?!", "\u00e9\u00e8 \u4e2d\u6587"}) EXPECT_TRUE(mcp::_query_terms(empty).first.empty());
}

TEST(CodePackTerms, EntryPointBonusMarkers) {
  struct Case {
    const char* path;
    std::int64_t bonus;
  };
  // Letter case and backslashes make no difference, and a bare "main.go" counts without a
  // directory before it. The zero cases fix the limits: index files need src before them, and
  // "domain.ts" and "mapp.ts" end like a marker but lack the separator in front of it.
  for (const auto& c : {Case{"src/main.ts", 20}, Case{"/repo/src/main.ts", 20}, Case{"C:\\Repo\\SRC\\Index.tsx", 20},
                        Case{"/r/src/app/page.tsx", 20}, Case{"/r/deep/app.py", 20}, Case{"main.go", 20},
                        Case{"lib/index.ts", 0}, Case{"/r/domain.ts", 0}, Case{"/r/mapp.ts", 0}})
    EXPECT_EQ(mcp::_entrypoint_path_bonus(c.path), c.bonus) << c.path;
}

TEST_F(CodePack, PathHitsOutweighBodyHits) {
  // The lib file holds both words in its text and also sorts first by path, while rules.ts has
  // them in its path alone. It can come first only if path hits weigh more.
  add({{"/p/lib/other.ts", 1, 5, "triage rules apply"}, {"/p/src/triage/rules.ts", 1, 5, "const x = 1;"}});
  auto p = pack("triage rules");
  ASSERT_TRUE(p);
  EXPECT_EQ(paths(*p), (std::vector<std::string>{"/p/src/triage/rules.ts", "/p/lib/other.ts"}));
  EXPECT_EQ(*p, oracle("triage rules"));
}

TEST_F(CodePack, EntryPointQueryGivesTheBonusToEntryFilesOnly) {
  // Neither text contains a query term, so index.ts and main.ts are found through the alias terms
  // in their paths. zz/other.ts matches nothing and must be absent, although the budget has ample
  // room for it.
  add({{"/p/lib/index.ts", 1, 2, "export {}"}, {"/p/src/main.ts", 1, 2, "start()"}, {"/p/zz/other.ts", 1, 2, "x"}});
  auto p = pack("Entry point");
  ASSERT_TRUE(p);
  // Without the bonus both would score 8 and lib/ would sort first.
  EXPECT_EQ(paths(*p), (std::vector<std::string>{"/p/src/main.ts", "/p/lib/index.ts"}));
  EXPECT_EQ(*p, oracle("Entry point"));
}

TEST_F(CodePack, BudgetSkipsChunksThatDoNotFitAndKeepsLookingDown) {
  // The falling number of hits fixes the order a, b, c, d. With 4000 tokens, a takes 3000; b would
  // make 4500 and is passed over; c brings the sum to 3900; d would make 4100 and is passed over
  // too. e has no hit.
  add({{"/p/a.ts", 1, 9, "alpha alpha alpha alpha", 3000}, {"/p/b.ts", 1, 9, "alpha alpha alpha", 1500},
       {"/p/c.ts", 1, 9, "alpha alpha", 900}, {"/p/d.ts", 1, 9, "alpha", 200}, {"/p/e.ts", 1, 9, "beta", 50}});
  auto p = pack("alpha");
  ASSERT_TRUE(p);
  EXPECT_EQ(paths(*p), (std::vector<std::string>{"/p/a.ts", "/p/c.ts"}));
  EXPECT_NE((*p)["block_text"].get<std::string>().find("# Scopes included: 2\n"), std::string::npos);
  // The raw count covers all five rows, including those left out of the pack and e, which did not
  // match.
  EXPECT_EQ((*p)["raw_codebase_tokens"], 3000 + 1500 + 900 + 200 + 50);
  EXPECT_EQ(*p, oracle("alpha"));
  // A first chunk beyond the budget is delivered alone.
  auto big = pack("alpha", 2000);
  ASSERT_TRUE(big);
  // With a taken at 3000 the budget of 2000 is already exceeded, so not even the 200 tokens of d
  // can be added.
  EXPECT_EQ(paths(*big), std::vector<std::string>{"/p/a.ts"});
}

TEST_F(CodePack, AtMostSixteenChunksAndEachFileListedOnce) {
  std::vector<Chunk> chunks;
  // One chunk more than the limit, with ranges that don't overlap (1-5 up to 161-165). The texts
  // are a few characters long, so the limit on chunks ends the pack and not the budget.
  for (int i = 0; i < 17; ++i) chunks.push_back({"/p/many.ts", i * 10 + 1, i * 10 + 5, "gamma " + std::to_string(i)});
  add(chunks);
  auto p = pack("gamma");
  ASSERT_TRUE(p);
  EXPECT_NE((*p)["block_text"].get<std::string>().find("# Scopes included: 16\n"), std::string::npos);
  EXPECT_EQ(paths(*p), std::vector<std::string>{"/p/many.ts"});
  EXPECT_EQ(*p, oracle("gamma"));
}

TEST_F(CodePack, GoldenTextsAndHashesMatchTheIndependentScript) {
  // Rows chosen for the places where two implementations may differ: paths that differ in letter
  // case alone, a line range whose end lies before its start, an empty text found through its
  // path, letters outside ASCII in path and text, and one stored estimate among zeros.
  add({{"/p/README.md", 1, 3, "# Readme\nDelta notes", 0, "r1"},
       {"/p/readme.md", 1, 2, "delta", 0, "r2"},
       {"/p/src/Delta.ts", 4, 0, "export const delta = () => 'd\u00e9lta';\n\n", 0, "d1"},
       {"/p/src/delta.ts", 1, 3, "", 0, "d0"},
       {"/p/x/\u00e9t\u00e9.ts", 1, 1, "deltas everywhere deltas", 7, "e1"}});
  for (const char* q : {"delta", "  Delta notes  ", "everywhere config", "readme"}) {
    auto p = pack(q);
    Json expected = oracle(q);
    ASSERT_TRUE(p) << q;
    // ordered_json compares objects as sequences, so the order of the keys has to agree with the
    // script's as well as the values.
    EXPECT_EQ(*p, expected) << q;
  }
  // The hash binds the scopes, not the query.
  EXPECT_EQ((*pack("delta"))["block_hash"], (*pack("delta delta"))["block_hash"]);
  // Repeating a word adds no term, so both queries select the same scopes. The texts still differ
  // because the query as typed appears in them.
  EXPECT_NE((*pack("delta"))["block_text"], (*pack("delta delta"))["block_text"]);
  // Estimates: 0 tokens and 10 characters count 2; an empty text counts 1.
  EXPECT_EQ((*pack("delta"))["raw_codebase_tokens"], oracle("delta")["raw_codebase_tokens"]);
}

TEST_F(CodePack, NothingWithoutTermsRowsOrTable) {
  add({{"/p/a.ts", 1, 2, "alpha"}});
  // Three ways to get nothing: no usable term here, then a term that no row contains, then a
  // project without rows.
  EXPECT_FALSE(pack("x ? !"));
  EXPECT_FALSE(pack("zeta"));
  auto c = db.conn();
  EXPECT_FALSE(mcp::_query_ranked_block(c, "other-project", "alpha"));
  // A missing table has to read as nothing to pack, not as a database error.
  c.executescript("DROP TABLE core_code_chunks");
  EXPECT_FALSE(mcp::_query_ranked_block(c, "proj", "alpha"));
}

// What scoring keeps of the rows between calls follows every change of them,
// by this connection or another, including a table dropped and made again
// whose rows were written before its triggers came back; terms taken over
// from the kept version for unchanged rows give the same pack as a fresh
// reading of every row.
TEST_F(CodePack, KeptTermsFollowEveryChangeOfTheRows) {
  add({{"/p/a.ts", 1, 2, "alpha beta", 0, "a1"}, {"/p/b.ts", 1, 2, "gamma", 0, "b1"}});
  struct Step {
    const char* what;
    // Run in order on one connection and committed together.
    std::vector<std::string> sql;
    // Runs init_db after the commit, so the rows of a table made again are already there when its
    // triggers return.
    bool remake_schema = false;
  };
  // Dropping a table drops its triggers too. Its definition is saved first, so the last step can
  // make the same table without them.
  const std::string table_sql =
      db.conn().scalar("SELECT sql FROM sqlite_master WHERE name = 'core_code_chunks'")->as_text();
  const std::vector<Step> steps = {
      {"text updated", {"UPDATE core_code_chunks SET text = 'alpha alpha alphas' WHERE file_path = '/p/b.ts'"}},
      {"row added",
       {"INSERT INTO core_code_chunks (project_id, file_path, language, line_start, line_end, stable_hash, text)"
        " VALUES ('proj', '/p/c.ts', 'ts', 1, 1, 'c1', 'gammas')"}},
      {"row deleted", {"DELETE FROM core_code_chunks WHERE file_path = '/p/a.ts'"}},
      {"path changed", {"UPDATE core_code_chunks SET file_path = '/p/alpha/c.ts' WHERE file_path = '/p/c.ts'"}},
      {"estimate changed", {"UPDATE core_code_chunks SET token_estimate = 3000 WHERE file_path = '/p/b.ts'"}},
      {"text and hash updated under a stored estimate",
       {"UPDATE core_code_chunks SET text = 'gamma gamma delta', stable_hash = 'b2' WHERE file_path = '/p/b.ts'"}},
      {"line range changed", {"UPDATE core_code_chunks SET line_start = 5, line_end = 9 WHERE file_path = '/p/b.ts'"}},
      {"many rows added (every text read again)",
       {"WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 39)"
        " INSERT INTO core_code_chunks (project_id, file_path, language, line_start, line_end, stable_hash, text,"
        " token_estimate) SELECT 'proj', '/p/many/m' || (i % 4) || '.ts', 'ts', i * 10 + 1, i * 10 + 5, 'm' || i,"
        " CASE WHEN i % 3 = 0 THEN 'alpha ' || i ELSE 'gammas and ' || i END, i % 5 FROM n"}},
      {"one row replaced among many",
       {"DELETE FROM core_code_chunks WHERE stable_hash = 'm7'",
        "INSERT INTO core_code_chunks (project_id, file_path, language, line_start, line_end, stable_hash, text,"
        " token_estimate) VALUES ('proj', '/p/many/m3.ts', 'ts', 71, 75, 'm7b', 'alpha gamma alpha', 0)"}},
      {"table made again",
       {"DROP TABLE core_code_chunks", table_sql,
        "INSERT INTO core_code_chunks (project_id, file_path, language, line_start, line_end, stable_hash, text)"
        " VALUES ('proj', '/p/z.ts', 'ts', 1, 1, 'z1', 'gamma alpha')"},
       true},
  };
  const std::string query = "alpha gamma";
  // This first pack gives scoring something to keep. Without it the first step would be a fresh
  // reading and prove nothing about kept terms.
  ASSERT_TRUE(pack(query));
  for (const auto& step : steps) {
    {
      auto c = db.conn();
      for (const auto& sql : step.sql) c.execute(sql);
      c.commit();
      if (step.remake_schema) core::storage::init_db(c);
    }
    // The steps bypass add(), so the script's rows are read back from the table. No ORDER BY is
    // needed because oracle() sorts them.
    rows = Json::array();
    for (const auto& r : db.conn().query("SELECT file_path, line_start, line_end, stable_hash, text, token_estimate"
                                         " FROM core_code_chunks WHERE project_id = 'proj'"))
      rows.push_back(Json{{"file_path", r[0].as_text()}, {"line_start", r[1].as_int()}, {"line_end", r[2].as_int()},
                          {"stable_hash", r[3].as_text()}, {"text", r[4].as_text()},
                          {"token_estimate", r[5].as_int()}});
    auto p = pack(query);
    ASSERT_TRUE(p) << step.what;
    EXPECT_EQ(*p, oracle(query)) << step.what;
  }
}

}  // namespace
