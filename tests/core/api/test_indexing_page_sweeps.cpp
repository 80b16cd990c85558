// The indexing page of the real core shows the indexing that runs: a file
// sweep of a registered project (here the catch-up after a burst of new
// files) is listed by /api/indexing/state and drawn on /dashboard/indexing
// with its files done of its total, until it ends. The test holds the
// database's write lock meanwhile, so the sweep cannot end before it looked.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/net/http.hpp"
#include "core/storage/db.hpp"
#include "support/api_process.hpp"
#include "support/devtools_page.hpp"
#include "support/fake_ollama.hpp"
#include "support/headless_browser.hpp"
#include "support/user_home.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

json get(const testsupport::ApiProcess& api, const std::string& path) {
  common::net::ClientRequest request{.method = "GET", .url = api.url(path)};
  const auto answer = common::net::fetch_blocking(std::move(request));
  EXPECT_EQ(answer.status, 200) << path << ": " << answer.body;
  return json::parse(answer.body);
}

// Asks `path` until `done` holds for its answer (at most 60 s); the last
// answer.
template <typename Done>
json poll(const testsupport::ApiProcess& api, const std::string& path, Done done) {
  json answer;
  for (int i = 0; i < 600; ++i) {
    answer = get(api, path);
    if (done(answer)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return answer;
}

TEST(IndexingPage, ShowsTheSweepThatRunsWithItsFiles) {
  testsupport::ApiProcess api;
  const fs::path repo = fs::canonical(api.home()) / "repo";
  testsupport::UserHome::write(repo / "first.py", "def first():\n    return 1\n");
  const auto added = testsupport::run_binary(
      {"project", "add", repo.string()},
      {"HOME=" + api.home().string(), "QS_TEST_CORE_URL=" + api.url(""), "TY_HARNESS_SKIP_USER_CONFIG="});
  ASSERT_EQ(added.status, 0) << added.err;
  const auto sweeps = [](const json& state) { return state.value("sweeps", json()); };
  const auto nothing_runs = [&](const json& state) { return sweeps(state) == json::array(); };
  // The first indexing has ended and the watcher follows the folder.
  const json projects = poll(api, "/api/projects", [](const json& p) {
    return p.contains("projects") && p["projects"].size() == 1 && p["projects"][0].value("watching", false) &&
           p["projects"][0].value("indexed_files", json()) == 1;
  });
  ASSERT_EQ(projects["projects"][0].value("indexed_files", json()), 1) << projects.dump();
  ASSERT_TRUE(nothing_runs(poll(api, "/api/indexing/state", nothing_runs)));

  auto holder = core::storage::open_core_file(api.db_path());
  holder.execute("BEGIN IMMEDIATE");
  // More new files at once than the watcher follows one by one: one sweep
  // of the whole tree. They arrive in one folder moved in, so that however
  // slowly a loaded machine writes them, none has settled and been taken
  // alone before the rest are known.
  constexpr int kNew = 1100;
  const fs::path staged = fs::canonical(api.home()) / "staged";
  for (int i = 0; i < kNew; ++i)
    testsupport::UserHome::write(staged / ("m" + std::to_string(i) + ".py"),
                                 "def m" + std::to_string(i) + "():\n    return " + std::to_string(i) + "\n");
  fs::rename(staged, repo / "burst");
  const json state = poll(api, "/api/indexing/state", [&](const json& s) { return sweeps(s).is_array() && !sweeps(s).empty(); });
  ASSERT_EQ(sweeps(state).size(), 1u) << state.dump();
  const json sweep = sweeps(state)[0];
  EXPECT_EQ(sweep["project_path"], repo.string());
  EXPECT_EQ(sweep["files_total"], kNew + 1);
  EXPECT_LT(sweep["files_processed"].get<int>(), kNew + 1);
  EXPECT_EQ(state["jobs"], json::array()) << "no backfill job runs";

  if (!testsupport::headless_browser_program().empty()) {
    testsupport::DevToolsPage page(api.page_url("/dashboard/indexing"));
    ASSERT_TRUE(page.ready()) << page.failure();
    const std::string shown = "document.getElementById('jobs').textContent";
    EXPECT_TRUE(page.wait_until(shown + ".indexOf('" + repo.string() + "indexing files') === 0 && " + shown +
                                ".indexOf(' / " + std::to_string(kNew + 1) + " (') > 0"))
        << page.evaluate(shown)->dump();
  }

  holder.execute("ROLLBACK");
  EXPECT_TRUE(nothing_runs(poll(api, "/api/indexing/state", nothing_runs))) << "off the page once it ended";
}

// With nothing running on a project that is indexed and watched, the page
// says so rather than how to index a project.
TEST(IndexingPage, WithNothingRunningNamesTheWatchedProjects) {
  if (testsupport::headless_browser_program().empty()) GTEST_SKIP() << "no headless browser";
  testsupport::FakeOllama ollama({"--model", "nomic-embed-text"});
  testsupport::ApiProcess api(
      {.extra_env = {"TY_OLLAMA_URL=" + ollama.base_url(), "OLLAMA_BASE_URL=" + ollama.base_url()}});
  const fs::path repo = fs::canonical(api.home()) / "repo";
  testsupport::UserHome::write(repo / "first.py", "def first():\n    return 1\n");
  const auto added = testsupport::run_binary(
      {"project", "add", repo.string()},
      {"HOME=" + api.home().string(), "QS_TEST_CORE_URL=" + api.url(""), "TY_HARNESS_SKIP_USER_CONFIG="});
  ASSERT_EQ(added.status, 0) << added.err;
  const json projects = poll(api, "/api/projects", [](const json& p) {
    return p.contains("projects") && p["projects"].size() == 1 && p["projects"][0].value("watching", false) &&
           p["projects"][0].value("indexed_files", json()) == 1;
  });
  ASSERT_EQ(projects["projects"][0].value("indexed_files", json()), 1) << projects.dump();
  const auto idle = [](const json& s) {
    return s.value("sweeps", json()) == json::array() && s.value("waiting", json()) == json::array() &&
           s.value("jobs", json()) == json::array();
  };
  const json state = poll(api, "/api/indexing/state", idle);
  ASSERT_TRUE(idle(state)) << state.dump() << api.log();
  testsupport::DevToolsPage page(api.page_url("/dashboard/indexing"));
  ASSERT_TRUE(page.ready()) << page.failure();
  const std::string shown = "document.getElementById('jobs').textContent";
  EXPECT_TRUE(page.wait_until(shown + " === 'No indexing jobs in progress.Indexed and watched: " + repo.string() +
                              ". A change to a file is indexed once it is saved.'"))
      << page.evaluate(shown)->dump();
}

}  // namespace
