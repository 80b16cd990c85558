// `counterfactual status|enable|disable` through the real binary with a
// private home directory.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/sqlite_compat.hpp"
#include "support/test_env.hpp"
#include "support/user_home.hpp"

namespace fs = std::filesystem;

namespace {

// Holds one temporary directory that the binary gets as HOME, so no test sees another's toggle,
// settings or database. The path methods only compose names; nothing exists at them until a test
// or the binary creates it.
struct Home {
  testsupport::TempDir dir;
  fs::path config() const { return dir.path() / ".quillmere-orvo"; }
  // A second settings directory: `disable` has to clear a toggle found here as well as one in
  // config().
  fs::path legacy() const { return dir.path() / ".tessary-orvo"; }
  fs::path db() const { return config() / "shadow_outputs.db"; }
  testsupport::RunResult run(const std::string& action) const {
    return testsupport::run_binary({"counterfactual", action}, {"HOME=" + dir.path().string()});
  }
};

// Builds the complete expected stdout, so the tests compare with equality and catch stray lines.
// The rate and cost wording depends on the toggle and the configured rate, so callers pass it
// ready-made, with its own newlines.
std::string status_text(const Home& home, const std::string& enabled, int total, int judged,
                        const std::string& rate_lines) {
  return "Counterfactual evaluation status\n"
         "--------------------------------------------\n"
         "enabled:      " + enabled + "\n"
         "total pairs:  " + std::to_string(total) + "\n"
         "judged pairs: " + std::to_string(judged) + "\n"
         "db path:      " + home.db().string() + "\n" + rate_lines;
}

// Fits only a home without a harness.toml, where the rate is 1%.
const std::string DISABLED_COST =
    "sample rate:  1% of non-streaming requests that carry project context\n"
    "cost:         none while disabled; when enabled, each sampled request is sent to its provider once more "
    "(same model, about the same tokens), about 1% more provider spend\n";

TEST(CounterfactualCommand, StatusBeforeAnyPairCreatesNoDatabase) {
  Home home;
  auto r = home.run("status");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, status_text(home, "no (opt-in, off by default)", 0, 0, DISABLED_COST));
  EXPECT_EQ(r.err, "");
  // SQLite creates a missing file on a default open, so a status that simply opened the path would
  // leave an empty database behind.
  EXPECT_FALSE(fs::exists(home.db()));
}

// The steps build on one home: the rate is written after enabling, and disabling acts on the
// toggles left by the earlier steps.
TEST(CounterfactualCommand, EnableTwiceThenStatusThenDisable) {
  Home home;
  const std::string enabled_lines =
      "Counterfactual sampling enabled.\n"
      "1% of non-streaming requests will generate a shadow request.\n"
      "Override sample rate via [counterfactual] sample_rate in harness.toml.\n"
      "Run `quillmere-scrivan counterfactual status` to confirm.\n";
  // The second pass finds the toggle already there and must give the same text and status.
  for (int i = 0; i < 2; ++i) {
    auto r = home.run("enable");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, enabled_lines);
  }
  EXPECT_TRUE(fs::exists(home.config() / ".counterfactual_enabled"));

  // A configured rate is what the status reports and prices.
  testsupport::UserHome::write(home.config() / "harness.toml", "[counterfactual]\nsample_rate = 0.25\n");
  // The 0.25 in the file has to appear as 25% in both the rate and the cost line.
  auto status = home.run("status");
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.out,
            status_text(home, "yes", 0, 0,
                        "sample rate:  25% of non-streaming requests that carry project context\n"
                        "cost:         each sampled request is sent to its provider once more (same model, about "
                        "the same tokens), billed like any call: about 25% more provider spend on those requests\n"));

  // With a toggle in each directory, a `disable` that cleared only one would fail the checks
  // below.
  testsupport::UserHome::write(home.legacy() / ".counterfactual_enabled", "");
  auto off = home.run("disable");
  EXPECT_EQ(off.status, 0);
  EXPECT_EQ(off.out, "Counterfactual sampling disabled.\n");
  EXPECT_FALSE(fs::exists(home.config() / ".counterfactual_enabled"));
  EXPECT_FALSE(fs::exists(home.legacy() / ".counterfactual_enabled"));

  auto again = home.run("disable");  // nothing left anywhere: still fine
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "Counterfactual sampling disabled.\n");
}

TEST(CounterfactualCommand, StatusCountsPairsAndReportsABrokenStore) {
  Home home;
  // SQLite creates the database file but not its parent directory.
  fs::create_directories(home.config());
  {
    core::Connection conn(home.db().string());
    // Row r1 has no preference and r2 has 'real', which gives 2 pairs and 1 judged. Both leave
    // judged_at null, so the judged count cannot come from that column.
    conn.executescript(
        "CREATE TABLE shadow_outputs (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT NOT NULL,"
        " project_id TEXT NOT NULL, request_id TEXT NOT NULL, prompt_hash TEXT NOT NULL, real_context_hash TEXT,"
        " shadow_context_hash TEXT NOT NULL, real_output TEXT, shadow_output TEXT, real_tokens INTEGER,"
        " shadow_tokens INTEGER, shadow_latency_ms INTEGER, judge_preference TEXT, judged_at TIMESTAMP,"
        " created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);"
        "INSERT INTO shadow_outputs (session_id, project_id, request_id, prompt_hash, shadow_context_hash,"
        " judge_preference) VALUES ('s','p','r1','h','x',NULL), ('s','p','r2','h','x','real');");
  }
  auto r = home.run("status");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, status_text(home, "no (opt-in, off by default)", 2, 1, DISABLED_COST));

  // These bytes lack the SQLite header, so reading the store fails.
  testsupport::UserHome::write(home.db(), std::string(4096, 'x'));
  auto broken = home.run("status");
  // A broken store does not fail the command: the counts fall back to 0 and the reason goes to
  // stderr alone.
  EXPECT_EQ(broken.status, 0);
  EXPECT_EQ(broken.out, status_text(home, "no (opt-in, off by default)", 0, 0, DISABLED_COST));
  EXPECT_TRUE(broken.err.starts_with("db error:     ")) << broken.err;
  EXPECT_NE(broken.err.find("not a database"), std::string::npos) << broken.err;
}

TEST(CounterfactualCommand, AToggleThatCannotBeCreatedEndsWithStatusOne) {
  Home home;
  // A regular file at this path blocks creation of the toggle even for root, which a permission
  // bit would not.
  testsupport::UserHome::write(home.config(), "a file where the directory belongs");
  auto r = home.run("enable");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("quillmere-scrivan: error: ")) << r.err;
}

}  // namespace
