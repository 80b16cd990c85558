// `consolidate` through the real binary in a private home over a seeded core
// database, with the local decision engine and the fake model server: a run
// with its three lines and report, its undo (twice), and the failures, each
// leaving the database as it was.
#include <gtest/gtest.h>

#include "common/regex.hpp"
#include "core/storage/db.hpp"
#include "support/fake_ollama.hpp"
#include "support/memory_seed.hpp"
#include "support/test_env.hpp"
#include "engine/memory/base/store/schema.hpp"

namespace fs = std::filesystem;

namespace {

// Axis 0 (or `base`) tilted a little towards axis `i`: cosine about 0.98
// with the untilted axis.
std::vector<double> near(std::size_t base, std::size_t i) {
  std::vector<double> v(768, 0.0);
  v[base] = 1.0;
  if (i != base) v[i] = 0.2;
  return v;
}

struct Site {
  testsupport::TempDir dir;
  testsupport::FakeOllama ollama{{"--reply", R"({"abstraction":"One standing pattern","member_ids":[1,2,3]})"}};
  fs::path db() const { return dir.path() / "core.db"; }
  fs::path reports() const { return dir.path() / ".quillmere-orvo" / "consolidation-reports"; }
  std::vector<std::string> env() const {
    return {"HOME=" + dir.path().string(), "TY_DB_PATH=" + db().string(), "QUILLMERE_PRODUCT=scrivan",
            "OLLAMA_BASE_URL=" + ollama.base_url(), "PATH=/usr/bin:/bin"};
  }
  // Six facts in two clusters of three, and one far away.
  void seed(bool engine_tables = true) {
    auto conn = core::storage::open_core_file(db());
    core::storage::init_db(conn);
    if (!engine_tables) return;
    engine::memory::store::apply_v6_schema(conn);
    testsupport::seed_memory(conn, "p",
                             {.facts = {"a1", "a2", "a3", "b1", "b2", "b3", "alone"},
                              .fact_vectors = {near(0, 0), near(0, 1), near(0, 2), near(10, 10), near(10, 11),
                                               near(10, 12), near(20, 20)}});
  }
  testsupport::RunResult consolidate(std::vector<std::string> args) const {
    args.insert(args.begin(), "consolidate");
    return testsupport::run_binary(args, env());
  }
  // Everything a run or an undo may change.
  std::string state() const {
    core::Connection c(db().string());
    std::string out;
    for (const auto& row : c.query("SELECT name FROM sqlite_master ORDER BY name")) out += row[0].as_text() + ",";
    if (c.scalar("SELECT count(*) FROM sqlite_master WHERE name = 'facts'")->as_int() == 0) return out;
    for (const auto& row : c.query("SELECT id, status FROM facts ORDER BY id"))
      out += std::to_string(row[0].as_int()) + row[1].as_text() + ";";
    out += std::to_string(c.scalar("SELECT count(*) FROM abstractions")->as_int()) + ";";
    out += std::to_string(c.scalar("SELECT count(*) FROM consolidation_runs")->as_int());
    return out;
  }
  std::vector<std::string> statuses() const {
    core::Connection c(db().string());
    std::vector<std::string> out;
    for (const auto& row : c.query("SELECT status FROM facts ORDER BY id")) out.push_back(row[0].as_text());
    return out;
  }
};

TEST(ConsolidateCommand, RunThenUndoTwice) {
  Site site;
  site.seed();
  const auto run = site.consolidate({"--project", "p"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(common::Regex(R"(Consolidation run 1: 2 abstraction\(s\) written, 6 fact\(s\) demoted, 0 cluster\(s\) )"
                            R"(skipped, 2 LLM call\(s\) in \d+\.\d+s\.\n)"
                            "Report: " +
                            common::regex_escape(site.reports().string()) +
                            "\nUndo:   quillmere-scrivan consolidate --undo 1\n")
                  .full_match(run.out)
                  .has_value())
      << run.out;
  EXPECT_EQ(run.err, "");
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(site.reports())) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].filename().string().ends_with("_run1.md"));
  EXPECT_EQ(site.statuses(), (std::vector<std::string>{"demoted", "demoted", "demoted", "demoted", "demoted",
                                                       "demoted", "active"}));

  const auto undo = site.consolidate({"--undo", "1", "--project", "ignored"});
  EXPECT_EQ(undo.status, 0) << undo.err;
  EXPECT_EQ(undo.out, "Undid run 1: restored 6 fact(s), removed 2 abstraction(s), reopened 0 conflict(s).\n");
  EXPECT_EQ(site.statuses(), std::vector<std::string>(7, "active"));
  const auto again = site.consolidate({"--undo", "1"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "Run 1 was already undone — nothing to do.\n");
}

TEST(ConsolidateCommand, FailuresLeaveTheDatabaseAsItWas) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool engine_tables;
    std::vector<std::string> extra_env;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"unknown run", {"--undo", "7"}, true, {}, "consolidate failed: consolidation run 7 not found\n"},
      {"undo 0 is undo mode", {"--undo", "0"}, true, {}, "consolidate failed: consolidation run 0 not found\n"},
      {"model client misconfigured", {"--project", "p"}, true, {"OLLAMA_NUM_CTX=many"},
       "consolidate failed: OLLAMA_NUM_CTX must be a whole number, got 'many'\n"},
      {"engine tables missing", {"--project", "p"}, false, {}, "consolidate failed: no such table: facts\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    site.seed(c.engine_tables);
    const std::string before = site.state();
    auto env = site.env();
    env.insert(env.end(), c.extra_env.begin(), c.extra_env.end());
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "consolidate");
    const auto r = testsupport::run_binary(args, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(site.state(), before);
    EXPECT_FALSE(fs::exists(site.reports()));
    EXPECT_EQ(site.ollama.stats()["requests"], 0);
  }
}

// A project without active facts has nothing to consolidate: that is no
// failure, and nothing is written.
TEST(ConsolidateCommand, NothingToConsolidateIsNoFailure) {
  Site site;
  site.seed();
  const std::string before = site.state();
  const auto r = site.consolidate({"--project", "empty"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Nothing to consolidate: project 'empty' has no active facts that could be grouped.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(site.state(), before);
  EXPECT_FALSE(fs::exists(site.reports()));
}

TEST(ConsolidateCommand, AStoppedModelServerSkipsTheClusters) {
  Site site;
  site.seed();
  site.ollama.set_mode("down");
  const auto run = site.consolidate({"--project", "p"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.out.starts_with(
      "Consolidation run 1: 0 abstraction(s) written, 0 fact(s) demoted, 2 cluster(s) skipped, 0 LLM call(s) in "))
      << run.out;
  EXPECT_EQ(site.statuses(), std::vector<std::string>(7, "active"));
}

}  // namespace
