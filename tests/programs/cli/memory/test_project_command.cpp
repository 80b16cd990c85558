// `project add` and `project list` as the executable runs them: with the core
// down (the registry tables written directly) and with the real core.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "programs/cli/handlers.hpp"
#include "core/storage/db.hpp"
#include "support/api_process.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Runs the built program as a child process against a throwaway home and checks its exit status,
// its exact output and the rows it leaves in the registry database. Every run gets the same home
// and database path, so a command sees what earlier ones in the test stored. The core address
// picks the route under test: the default names a port where no core answers, so the command
// writes the tables itself, while the address of a started core sends the request through that
// core. The last test checks the encoding of the route prefix by a direct call, with no child
// process.
class ProjectCommand : public ::testing::Test {
 protected:
  testsupport::RunResult run(const std::vector<std::string>& args, const std::string& core = "http://127.0.0.1:9") {
    return testsupport::run_binary(args, {"HOME=" + home.string(), "TY_DB_PATH=" + db.string(), "TY_DATA_DIR=",
                                          "QS_TEST_CORE_URL=" + core});
  }
  // Joins three columns with '|' so that one comparison covers id, enabled flag and source. An
  // empty string means that no row has this path, which must be spelled exactly as it was stored.
  std::string row_of(const std::string& path) {
    auto conn = core::storage::open_core_file(db);
    auto row = conn.query_one(
        "SELECT project_id || '|' || enabled || '|' || source FROM managed_code_projects WHERE project_path = ?",
        {path});
    return row ? (*row)[0].as_text() : "";
  }
  testsupport::TempDir dir;
  // Canonical, so that a symlink in the temporary path cannot make the expected text differ from a
  // path the program has resolved. The order of the three members matters: home is built from dir,
  // and db from home.
  const fs::path home = fs::canonical(dir.path());
  const fs::path db = home / "core.db";
};

TEST_F(ProjectCommand, CoreDownWritesTheRegistryItself) {
  fs::create_directories(home / "p");
  fs::create_directories(home / "other" / "p");
  fs::create_directories(home / "a b");
  // The tilde form must come out as the absolute path under the test's HOME, both in the message
  // and in the stored row.
  auto added = run({"project", "add", "~/p"});
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out, "p: saved (the core is not running; it watches the folder from its next start) \u2014 " +
                           (home / "p").string() +
                           "\nStart the core (`quillmere-scrivan api` or tools/run.sh) to index it; the id for "
                           "/projects/<id> is p.\n");
  EXPECT_EQ(row_of((home / "p").string()), "p|1|shell");
  {
    // The scope ends this connection before the next child process opens the same database file.
    auto conn = core::storage::open_core_file(db);
    EXPECT_EQ(conn.scalar("SELECT state FROM project_opt_in WHERE project_path = ?", {(home / "p").string()})->as_text(),
              "opted_in");
  }
  // A trailing slash still names the same folder. If it counted as a new path, p would be taken
  // already and the id would get a suffix.
  EXPECT_EQ(run({"project", "add", (home / "p").string() + "/"}).out.substr(0, 3), "p: ") << "again: the same id";
  auto second = run({"project", "add", (home / "other" / "p").string()});
  // Another folder with the same last name cannot share the id p, so it gets one that starts with
  // "p:". Cutting at the first '|' leaves the id alone.
  const std::string second_id = row_of((home / "other" / "p").string());
  EXPECT_NE(second_id.substr(0, second_id.find('|')), "p") << second.out;
  EXPECT_EQ(second_id.rfind("p:", 0), 0u) << second_id;

  // The URL is the whole output, so a shell can capture it as it is. The space in the folder's
  // name becomes %20.
  auto prefix = run({"project", "add", (home / "a b").string(), "--quiet", "--print-route-prefix"});
  EXPECT_EQ(prefix.out, "http://localhost:8080/projects/a%20b\n");

  // A refusal exits with 2, puts its reason on stderr and leaves stdout empty; --quiet drops the
  // reason but keeps the status. The cases cover a path that is a file and one that does not
  // exist.
  struct Refusal {
    std::vector<std::string> args;
    std::string err;
  } refusals[] = {
      {{"project", "add", "/etc/passwd"}, "project add: not a directory: /etc/passwd\n"},
      {{"project", "add", "/etc/passwd", "--quiet"}, ""},
      {{"project", "add", "~/missing"}, "project add: not a directory: " + (home / "missing").string() + "\n"},
  };
  for (const auto& r : refusals) {
    auto refused = run(r.args);
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, r.err);
    EXPECT_EQ(refused.out, "");
  }

  auto list = run({"project", "list"});
  EXPECT_EQ(list.status, 0);
  EXPECT_NE(list.out.find("p\twatch\t" + (home / "p").string() + "\n"), std::string::npos) << list.out;
  auto listed = json::parse(run({"project", "list", "--json"}).out);
  // Three rows: p, the other p and "a b". The repeated add and the refusals have added none.
  EXPECT_EQ(listed["projects"].size(), 3u);
}

// With nothing registered the plain listing is empty, while --json still prints a complete object
// that a parser can read.
TEST_F(ProjectCommand, EmptyRegistryListsNothing) {
  EXPECT_EQ(run({"project", "list"}).out, "");
  EXPECT_EQ(run({"project", "list", "--json"}).out, "{\n  \"projects\": []\n}\n");
}

TEST_F(ProjectCommand, ThroughTheRunningCore) {
  // The core is given the same database file as the commands, so row_of can read what the core has
  // stored.
  testsupport::ApiProcess api(testsupport::ApiProcess::Options{.extra_env = {"TY_DB_PATH=" + db.string()}});
  fs::create_directories(home / "repo");
  // The user's own core left its key for this user.
  const fs::path keys = home / ".quillmere-orvo" / "page-keys";
  fs::create_directories(keys);
  fs::permissions(home / ".quillmere-orvo", fs::perms::owner_all, fs::perm_options::replace);
  fs::permissions(keys, fs::perms::owner_all, fs::perm_options::replace);
  // The key's file name carries the port, so a core on port 8123 has core-8123. The core runs with
  // a home of its own, hence the copy into the home the command looks in.
  const std::string key_name = "core-" + std::to_string(api.port());
  fs::copy_file(api.home() / ".quillmere-orvo" / "page-keys" / key_name, keys / key_name);
  auto added = run({"project", "add", (home / "repo").string()}, api.url(""));
  ASSERT_EQ(added.status, 0) << added.err;
  // The command ends before the indexing does: it says where to watch it,
  // at the address that opens the page with the core's key.
  EXPECT_EQ(added.out, "repo: registered with the core (indexing and watching start now) \u2014 " +
                           (home / "repo").string() + "\nIndexing goes on in the core: watch it on " +
                           api.page_url("/dashboard/indexing") + "; the id for /projects/<id> is repo.\n");
  EXPECT_EQ(row_of((home / "repo").string()), "repo|1|shell");
  auto prefix = run({"project", "add", (home / "repo").string(), "--print-route-prefix"}, api.url(""));
  // The prefix names port 8080 although the command was talking to the core on another port: the
  // two addresses are independent.
  EXPECT_EQ(prefix.out, "http://localhost:8080/projects/repo\n");
  auto listed = json::parse(run({"project", "list", "--json"}, api.url("")).out);
  ASSERT_EQ(listed["projects"].size(), 1u);
  EXPECT_TRUE(listed["projects"][0].contains("watching")) << "the core's fields pass through";
}

// The core on another port than 8000, named only by `[tessary] core_url` of
// harness.toml: `project add` and `project list` ask that core (its answer
// has fields the registry tables do not hold), not 127.0.0.1:8000.
TEST_F(ProjectCommand, AsksTheCoreAtTheConfiguredAddress) {
  testsupport::ApiProcess api(testsupport::ApiProcess::Options{.extra_env = {"TY_DB_PATH=" + db.string()}});
  // On port 8000 a command that ignored the file and used the default would pass as well.
  ASSERT_NE(api.port(), 8000);
  fs::create_directories(home / ".quillmere-orvo");
  // The temporary stream is closed at the end of this statement, so the file is complete before a
  // command reads it.
  std::ofstream(home / ".quillmere-orvo" / "harness.toml") << "[tessary]\ncore_url = \"" << api.url("/") << "\"\n";
  fs::create_directories(home / "repo");
  // Unlike run, this leaves QS_TEST_CORE_URL empty, so the file is what leads the command to the
  // test's core.
  auto configured = [&](const std::vector<std::string>& args) {
    return testsupport::run_binary(args, {"HOME=" + home.string(), "TY_DB_PATH=" + db.string(), "TY_DATA_DIR=",
                                          "QS_TEST_CORE_URL=", "TY_HARNESS_SKIP_USER_CONFIG="});
  };
  auto added = configured({"project", "add", (home / "repo").string()});
  ASSERT_EQ(added.status, 0) << added.err;
  // No key was copied into this home, so the message gives the plain dashboard address instead of
  // the one from page_url.
  EXPECT_EQ(added.out, "repo: registered with the core (indexing and watching start now) \u2014 " +
                           (home / "repo").string() + "\nIndexing goes on in the core: watch it on " +
                           api.url("/dashboard/indexing") + "; the id for /projects/<id> is repo.\n");
  auto listed = json::parse(configured({"project", "list", "--json"}).out);
  ASSERT_EQ(listed["projects"].size(), 1u);
  EXPECT_TRUE(listed["projects"][0].contains("watching")) << listed.dump();
}

// An id must stay a single path segment, so ':' becomes %3A and '/' becomes %2F, while letters,
// digits and the characters - . _ ~ stay as they are.
TEST(ProjectRoutePrefix, EncodesEverythingButUnreservedCharacters) {
  EXPECT_EQ(programs::cli::project_route_prefix("demo:0a1b2c3d"), "http://localhost:8080/projects/demo%3A0a1b2c3d");
  EXPECT_EQ(programs::cli::project_route_prefix("a b/c~d_e.f-g"), "http://localhost:8080/projects/a%20b%2Fc~d_e.f-g");
  // The encoding works byte by byte: the two UTF-8 bytes of one accented letter give two escapes,
  // in uppercase hex.
  EXPECT_EQ(programs::cli::project_route_prefix("\xC3\xA9"), "http://localhost:8080/projects/%C3%A9");
}

}  // namespace
