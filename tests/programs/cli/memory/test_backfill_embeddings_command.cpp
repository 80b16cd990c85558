// `backfill-embeddings` through the real binary against the fake model
// server: envelopes committed by `ingest` in hash mode are re-embedded within
// the budget, resumed by later runs, and nothing but embeddings changes.
#include <gtest/gtest.h>

#include <fstream>

#include "common/regex.hpp"
#include "core/sqlite_compat.hpp"
#include "support/fake_ollama.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;

namespace {

struct Site {
  testsupport::TempDir dir;
  testsupport::FakeOllama ollama;
  fs::path db() const { return dir.path() / "core.db"; }
  std::vector<std::string> env() const {
    return {"HOME=" + dir.path().string(), "TY_DB_PATH=" + db().string(), "QUILLMERE_GOVERNANCE_PRODUCT=",
            "QUILLMERE_PRODUCT=scrivan", "TY_OLLAMA_URL=" + ollama.base_url(), "OLLAMA_BASE_URL="};
  }
  // One `ingest` envelope of three facts; the text of fact `failing` makes
  // the fake model server fail.
  void ingest(const std::string& tag, const std::string& project = "p", int failing = -1) {
    const fs::path file = dir.path() / (tag + ".jsonl");
    std::ofstream out(file, std::ios::binary);
    for (int i = 0; i < 3; ++i)
      out << R"({"kind":"candidate","text":"Fact )" << tag << " number " << i << (i == failing ? " [[fail]]" : "") << R"( holds."})" << "\n";
    out.close();
    const auto r = testsupport::run_binary({"ingest", file.string(), "--project", project}, env());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  testsupport::RunResult backfill(std::vector<std::string> args = {}) const {
    args.insert(args.begin(), "backfill-embeddings");
    return testsupport::run_binary(args, env());
  }
  core::Connection conn() const { return core::Connection(db().string()); }
  std::vector<std::string> modes() const {
    std::vector<std::string> out;
    for (const auto& row : conn().query("SELECT embed_mode FROM ingest_envelopes ORDER BY committed_at, rowid"))
      out.push_back(row[0].as_text());
    return out;
  }
  std::string dump_without_embeddings() const {
    auto c = conn();
    std::string out;
    for (const char* table : {"facts", "assertions", "ingest_items"}) {
      std::string cols;
      for (const auto& col : c.query(std::string("SELECT name FROM pragma_table_info('") + table + "')"))
        if (col[0].as_text() != "embedding")
          cols += (cols.empty() ? "quote(" : " || '|' || quote(") + col[0].as_text() + ")";
      for (const auto& row : c.query("SELECT " + cols + " FROM " + table + " ORDER BY rowid"))
        out += row[0].as_text() + "\n";
    }
    return out;
  }
};

void expect_line(const testsupport::RunResult& r, const std::string& pattern) {
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(common::Regex(pattern).full_match(r.out).has_value()) << r.out << r.err;
}

TEST(BackfillEmbeddingsCommand, BudgetedRunsResumeAndChangeOnlyEmbeddings) {
  Site site;
  site.ingest("a");
  site.ingest("b");
  const std::string before = site.dump_without_embeddings();
  const std::string hashed =
      site.conn().query("SELECT embedding FROM facts ORDER BY id LIMIT 1")[0][0].as_blob().bytes;

  expect_line(site.backfill({"--max-embeds", "3"}),
              R"(re-embedded 3 row\(s\); 1 envelope\(s\) completed, 1 partial, 0 error\(s\) in \d+\.\d+s )"
              R"(\(stopped: max_embeds\)\n)");
  EXPECT_EQ(site.modes(), (std::vector<std::string>{"backfilled", "hash_v1"}));
  const std::string real = site.conn().query("SELECT embedding FROM facts ORDER BY id LIMIT 1")[0][0].as_blob().bytes;
  EXPECT_NE(real, hashed);
  EXPECT_EQ(real.size(), 768u * 4);

  expect_line(site.backfill(), R"(re-embedded 3 row\(s\); 1 envelope\(s\) completed, 0 partial, 0 error\(s\) in \d+\.\d+s\n)");
  EXPECT_EQ(site.modes(), (std::vector<std::string>{"backfilled", "backfilled"}));
  expect_line(site.backfill(), R"(re-embedded 0 row\(s\); 0 envelope\(s\) completed, 0 partial, 0 error\(s\) in \d+\.\d+s\n)");

  EXPECT_EQ(site.dump_without_embeddings(), before);
  const auto chain = testsupport::run_binary({"ingest", "--verify-chain", "--project", "p"}, site.env());
  EXPECT_EQ(chain.status, 0) << chain.out;
  EXPECT_NE(chain.out.find(": OK"), std::string::npos) << chain.out;
}

TEST(BackfillEmbeddingsCommand, FailingTextsProjectScopeAndAMissingTable) {
  Site site;
  site.ingest("a", "p", 1);
  site.ingest("other", "q");
  // An empty --project means every project.
  expect_line(site.backfill({"--project", ""}),
              R"(re-embedded 5 row\(s\); 1 envelope\(s\) completed, 1 partial, 1 error\(s\) in \d+\.\d+s\n)");
  EXPECT_EQ(site.modes(), (std::vector<std::string>{"hash_v1", "backfilled"}));

  site.ollama.set_mode("ok");
  {
    auto c = site.conn();
    c.execute("UPDATE facts SET text = replace(text, '[[fail]]', 'mended')");
    c.commit();
  }
  expect_line(site.backfill({"--project", "p"}),
              R"(re-embedded 3 row\(s\); 1 envelope\(s\) completed, 0 partial, 0 error\(s\) in \d+\.\d+s\n)");

  {
    auto c = site.conn();
    c.execute("DROP TABLE ingest_envelopes");
    c.commit();
  }
  const auto r = site.backfill();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("backfill-embeddings failed: ", 0), 0u) << r.err;
}

}  // namespace
