// The wizard's shell-hook and repository-discovery steps: the hook installed
// for the detected shell and run for real by bash, zsh and fish (the core
// down, so `project add` writes the registry itself), and discovery of the
// home folder's repositories.
#include <filesystem>
#include <fstream>

#include "programs/setup/optional_steps.hpp"
#include "core/storage/db.hpp"
#include "support/loopback.hpp"
#include "support/test_env.hpp"
#include "engine/projects/registry_table.hpp"
#include "engine/projects/schema.hpp"
#include "wizard_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using programs::setup::StepResult;

// Checks the shell-hook and discovery steps by their effects: scripted prompt answers go in, and
// the returned StepResult, the output of real shells and the rows of managed_code_projects are
// compared. All of it happens in the test's own home folder, where the registry file, the shell
// profiles and the link to the executable live. The steps and the started shells share only that
// folder and the environment, so a test sets both before it calls a step.
class ProjectSteps : public wizardtest::WizardTest {
 protected:
  // The member initializers below have run by now, so `db` already has its value here.
  ProjectSteps() {
    home.env.set("TY_DB_PATH", db.string()).set("QS_TEST_CORE_URL", "http://127.0.0.1:9").unset("PSModulePath");
  }
  // The steps' own lines are not checked here; failures stay readable.
  void SetUp() override {}
  // This and SetUp replace the WizardTest versions without calling them, so nothing the base does
  // there happens for these tests.
  void TearDown() override {}
  /// Runs `argv` in the home folder (a shell started inside some other
  /// working tree would register that one at start).
  std::string run_shell(std::vector<std::string> argv) {
    // `env -C` changes the folder before it executes the rest of the line, so the prefix has to go
    // in front of the shell's own arguments.
    argv.insert(argv.begin(), {"env", "-C", root.string()});
    fs::create_directories(bin);
    // Called once per shell on the same folder; create_symlink throws if the link is already
    // there.
    if (!fs::exists(bin / "quillmere-scrivan")) fs::create_symlink(testsupport::binary_path(), bin / "quillmere-scrivan");
    const char* path = std::getenv("PATH");
    // `bin` leads PATH so that the linked executable is the one found. PATH may be unset, and a
    // null pointer must not reach std::string. fish reads its config.fish below XDG_CONFIG_HOME.
    testsupport::ChildProcess shell(argv, {"PATH=" + bin.string() + ":" + (path ? path : "/usr/bin:/bin"),
                                           "XDG_CONFIG_HOME=" + (root / ".config").string()},
                                    root / "shell.err");
    std::string out = shell.read_rest(std::chrono::milliseconds(20000));
    shell.wait();
    return out;
  }
  // Symlinks are resolved up front, as the tests compare paths as text. `db` and `bin` are built
  // from `root`, so it must stay declared before them.
  const fs::path root = fs::canonical(home.path());
  const fs::path db = root / "core.db";
  const fs::path bin = root / "bin";
};

TEST_F(ProjectSteps, HookStepInstallsForTheShellAndEachShellFollowsItsRepository) {
  const fs::path repo = root / "src" / "demo2";
  fs::create_directories(repo);
  testsupport::ChildProcess git({"git", "init", "-q", repo.string()});
  ASSERT_EQ(git.wait(), 0);
  {
    // The block closes this connection, after the commit, before any shell opens the same file.
    // The seeded id says "demo" while the folder is "demo2", so a matching output shows that the
    // id came from the registry.
    auto conn = core::storage::open_core_file(db);
    core::storage::init_db(conn);
    engine::projects::apply_orvo_schema(conn);
    engine::projects::upsert_enabled(conn, repo.string(), "tsp:demo:0123456789", "ide");
    conn.commit();
  }
  // Written in syntax that bash, zsh and fish all accept. The second half leaves the repository;
  // the brackets make an empty id visible.
  const std::string script = "cd ~/src/demo2; echo \"$QUILLMERE_PROJECT_ID $ANTHROPIC_BASE_URL\"; "
                             "cd /; echo \"[$QUILLMERE_PROJECT_ID] $ANTHROPIC_BASE_URL\"";
  // The id stands in a URL path, so each colon becomes %3A.
  const std::string expected =
      "tsp:demo:0123456789 http://localhost:8080/projects/tsp%3Ademo%3A0123456789/providers/anthropic\n"
      "[] http://localhost:8080/providers/anthropic\n";
  struct Case {
    std::string shell;
    fs::path profile;
    std::vector<std::string> argv;
  } cases[] = {
      {"bash", root / ".bashrc", {"bash", "-ic", script}},
      {"zsh", root / ".zshrc", {"zsh", "-ic", script}},
      {"fish", root / ".config" / "fish" / "config.fish", {"fish", "-c", script}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell);
    home.env.set("SHELL", "/bin/" + c.shell);
    // An empty answer accepts the offer.
    prompt.answers = {""};
    const StepResult result = programs::setup::configure_cd_hook(prompt.fn());
    EXPECT_EQ(result.status, "ok") << result.detail;
    EXPECT_EQ(result.detail, c.shell + " -> " + c.profile.string());
    EXPECT_EQ(run_shell(c.argv), expected) << testsupport::UserHome::read(root / "shell.err");
  }
  auto conn = core::storage::open_core_file(db);
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM managed_code_projects")->as_int(), 1) << "the id was kept";

  // " N " declines despite its case and spaces. For tcsh the answer is the accepting one, so the
  // skip is due to the shell.
  struct Skip {
    std::string shell, answer, status, detail;
  } skips[] = {{"/bin/bash", " N ", "skipped", ""}, {"/bin/tcsh", "", "skipped", "couldn't detect shell"}};
  for (const auto& s : skips) {
    home.env.set("SHELL", s.shell);
    prompt.answers = {s.answer};
    const StepResult result = programs::setup::configure_cd_hook(prompt.fn());
    EXPECT_EQ(result.status, s.status);
    EXPECT_EQ(result.detail, s.detail);
  }
}

TEST_F(ProjectSteps, DiscoveryOfTheHomeFolderRegistersItsRepositories) {
  // Four folders hold a .git: a, b and .aws are found (3), the one under node_modules is not, and
  // a and b are registered (2).
  fs::create_directories(root / "code" / "a" / ".git");
  fs::create_directories(root / "code" / "b" / ".git");
  fs::create_directories(root / "node_modules" / "c" / ".git");
  fs::create_directories(root / ".aws" / ".git");  // found, refused by the registry, left out
  prompt.answers = {"h"};
  testing::internal::CaptureStdout();
  const StepResult result = programs::setup::wizard_project_discovery(prompt.fn());
  const std::string said = testing::internal::GetCapturedStdout();
  EXPECT_EQ(result.status, "ok") << result.detail;
  // rfind with position 0 tests for a prefix; the number of folders scanned is left open.
  EXPECT_EQ(result.detail.rfind("registered 2 repositories from ", 0), 0u) << result.detail;
  EXPECT_TRUE(result.detail.ends_with(" folders")) << result.detail;
  auto conn = core::storage::open_core_file(db);
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM managed_code_projects WHERE source = 'discovery'")->as_int(), 2);
  // The scan says what it found before registering, and names the id each
  // repository got (the one a tool names under /projects/<id>).
  EXPECT_NE(said.find("Found 3 repositories in "), std::string::npos) << said;
  for (const auto& row : conn.query("SELECT project_id, project_path FROM managed_code_projects"))
    EXPECT_NE(said.find("      registered " + row[0].as_text() + "  " + row[1].as_text() + "\n"), std::string::npos)
        << said;

  struct Case {
    std::string answer, status, detail;
  } cases[] = {{"s", "skipped", ""}, {"no", "skipped", ""}, {"x", "skipped", "unrecognized choice"}};
  // One answer is queued per round; an unknown one ends the step as skipped.
  for (const auto& c : cases) {
    prompt.answers = {c.answer};
    const StepResult skipped = programs::setup::wizard_project_discovery(prompt.fn());
    EXPECT_EQ(skipped.status, c.status);
    EXPECT_EQ(skipped.detail, c.detail);
  }
}

}  // namespace
