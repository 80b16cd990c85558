// The wizard's editor-extension step: editors found on PATH (fake command
// scripts), the install command each receives, failing and hanging editors,
// and the choice of the package shipped beside the executable.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/exec_path.hpp"
#include "programs/setup/optional_steps.hpp"
#include "wizard_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using programs::setup::install_vscode_extension;
using programs::setup::StepResult;

// Runs the extension install step against shell scripts that stand in for editors, then checks the
// returned StepResult, the wizard's printed text, the questions asked and the arguments each
// script logged. The fixture points PATH at its own bin folder, so an editor is detected only if a
// test puts a file there. Each test creates its editors and queues an answer where a question is
// expected, before calling the step. The last tests need no editors and check the choice of
// package beside the executable and the lookup of that folder.
class ExtensionStep : public wizardtest::WizardTest {
 protected:
  // The default member initialisers below run before this body, so `sleep` is looked up on the
  // machine's real PATH.
  ExtensionStep() {
    fs::create_directories(bin);
    home.env.set("PATH", bin.string());  // only the fakes, whatever the machine has
    testsupport::UserHome::write(package, "PK");
  }
  /// A fake editor command: logs its arguments (one per line) to
  /// <home>/<name>.args, then runs `body`.
  fs::path editor(const std::string& name, const std::string& body) {
    const fs::path script = bin / name;
    // The shell's `>` truncates, so the .args file holds only the latest run. With PATH reduced to
    // the fakes, a body can use shell builtins and absolute paths, but not bare names of system
    // tools.
    testsupport::UserHome::write(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (root / (name + ".args")).string() +
                                             "'\n" + body + "\n");
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }
  std::string args_of(const std::string& name) { return testsupport::UserHome::read(root / (name + ".args")); }

  // Must stay declared ahead of `bin` and `package`, which are built from it in declaration order.
  const fs::path root = fs::canonical(home.path());
  const fs::path bin = root / "bin";
  const fs::path package = root / "pkg" / "quillmere-scrivan-0.7.0.vsix";
  const fs::path sleep = common::find_on_path("sleep").value_or("/bin/sleep");  // before PATH is narrowed
};

TEST_F(ExtensionStep, InstallsIntoEachEditorOnceAndReportsTheFailingOne) {
  editor("code", "exit 0");
  // A second run through this link would rewrite code.args with the same content, so the proof of
  // a single install is that Cursor appears neither in the result nor in the detected list.
  fs::create_symlink(bin / "code", bin / "cursor");  // the same program under a second name
  // The two stderr lines are joined with a space in the result, and stdout is dropped because
  // stderr has text.
  editor("windsurf", "echo 'line one' >&2; echo 'line two' >&2; echo ignored; exit 1");
  prompt.answers = {""};
  const StepResult r = install_vscode_extension(package.string(), prompt.fn());
  // One failing editor makes the whole step "failed", yet the editor that succeeded is still
  // named.
  EXPECT_EQ(r, (StepResult{"vscode-extension", "failed", "installed in VS Code; failed: Windsurf: exit 1 line one line two"}));
  const std::string out = output();
  EXPECT_NE(out.find("\n[7/8] Install the Scrivan extension in detected editors?\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n      Detected: VS Code, Windsurf\n"), std::string::npos) << out;
  ASSERT_EQ(prompt.questions.size(), 1u);
  EXPECT_EQ(prompt.questions[0], "      Install quillmere-scrivan-0.7.0.vsix in all detected editors? [Y/n] ");
  const std::string expected = "--install-extension\n" + package.string() + "\n--force\n";
  EXPECT_EQ(args_of("code"), expected);
  EXPECT_EQ(args_of("windsurf"), expected);
}

TEST_F(ExtensionStep, AnswersDecideWhetherToInstall) {
  struct Case {
    const char* answer;
    StepResult result;
  };
  // "No " shows that letter case and trailing space do not matter in a refusal. The empty answer
  // takes the default, yes, and so does an unrecognised word.
  const std::vector<Case> cases = {
      {"No ", {"vscode-extension", "skipped", ""}},
      {"n", {"vscode-extension", "skipped", ""}},
      {"", {"vscode-extension", "ok", "installed in VS Code"}},
      {"yes", {"vscode-extension", "ok", "installed in VS Code"}},
      {"whatever", {"vscode-extension", "ok", "installed in VS Code"}},
  };
  editor("code", "exit 0");
  for (const auto& c : cases) {
    // Without this, a log left by an earlier accepted answer would make the existence check below
    // pass or fail for the wrong reason.
    fs::remove(root / "code.args");
    prompt.answers = {c.answer};
    EXPECT_EQ(install_vscode_extension(package.string(), prompt.fn()), c.result) << '"' << c.answer << '"';
    EXPECT_EQ(fs::exists(root / "code.args"), c.result.status == "ok") << '"' << c.answer << '"';
  }
}

TEST_F(ExtensionStep, EditorFailureTexts) {
  struct Case {
    const char* body;
    const char* detail;
  };
  const std::string long_line(200, 'x');
  // With stderr empty, trimmed stdout supplies the reason. The octal escapes reach the shell's
  // printf and become bytes 0xFF 0xFE, which never occur in UTF-8; that message then replaces the
  // exit status.
  const std::vector<Case> cases = {
      {"exit 1", "installed in none; failed: Windsurf: exit 1"},
      {"echo '  only output  '; exit 3", "installed in none; failed: Windsurf: exit 3 only output"},
      {"printf '\\377\\376 broken\\n' >&2; exit 2",
       "installed in none; failed: Windsurf: its output cannot be read as text (not UTF-8)"},
  };
  for (const auto& c : cases) {
    editor("windsurf", c.body);
    prompt.answers = {""};
    EXPECT_EQ(install_vscode_extension(package.string(), prompt.fn()),
              (StepResult{"vscode-extension", "failed", c.detail}))
        << c.body;
  }
  // The 200-character line is cut to 160 in the detail; the "exit 1 " prefix is not counted in
  // that limit.
  editor("windsurf", "echo " + long_line + " >&2; exit 1");
  prompt.answers = {""};
  EXPECT_EQ(install_vscode_extension(package.string(), prompt.fn()).detail,
            "installed in none; failed: Windsurf: exit 1 " + std::string(160, 'x'));
  fs::remove(bin / "windsurf");
  // Executable by its mode, so it is detected, but it has no `#!` line or binary header for the
  // kernel to run. Only the start of the detail is compared, leaving the wording of the reason
  // open.
  testsupport::UserHome::write(bin / "code", "not a program");
  fs::permissions(bin / "code", fs::perms::owner_all);
  prompt.answers = {""};
  const StepResult r = install_vscode_extension(package.string(), prompt.fn());
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.detail.rfind("installed in none; failed: VS Code: ", 0), 0u) << r.detail;
}

TEST_F(ExtensionStep, AnEditorThatNeverEndsIsStoppedWithItsChildren) {
  editor("code", "exit 0");
  // The hanging editor leaves a child of its own behind, as a real editor
  // launcher would; the whole group must go.
  editor("windsurf", sleep.string() + " 300 & echo $! > '" + (root / "child.pid").string() + "'; wait");
  prompt.answers = {""};
  const StepResult r = install_vscode_extension(package.string(), prompt.fn(), std::chrono::milliseconds(500));
  EXPECT_EQ(r, (StepResult{"vscode-extension", "failed", "installed in VS Code; failed: Windsurf: timed out after 0.5 seconds"}));
  // std::stoi stops at the trailing newline and throws on empty text, so the script has to write
  // the pid before the timeout ends it.
  const pid_t child = std::stoi(testsupport::UserHome::read(root / "child.pid"));
  // Killed: gone, or a zombie waiting for whoever inherited it.
  auto dead = [&] {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The process name sits in parentheses and may itself contain some, so the last one is
    // searched for; the state letter is two characters on. In "4321 (sleep) Z 1" the parenthesis
    // is at index 11 and the Z at 13.
    const auto close = line.rfind(')');
    return close != std::string::npos && line.compare(close + 2, 1, "Z") == 0;
  };
  bool gone = dead();
  // Polls for about 5 seconds at most, far less than the child's 300-second sleep, so the child
  // cannot pass by simply finishing.
  for (int i = 0; i < 100 && !gone; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gone = dead();
  }
  EXPECT_TRUE(gone);
}

TEST_F(ExtensionStep, NothingToInstallWith) {
  // No editor at all: the package is not even looked for.
  StepResult r = install_vscode_extension("/nowhere/quillmere-scrivan-0.6.9.vsix", prompt.fn());
  EXPECT_EQ(r, (StepResult{"vscode-extension", "skipped", "no compatible editor CLI on PATH"}));
  std::string out = output();
  EXPECT_NE(out.find("      No compatible VS Code-family editor CLI was found; skipping.\n"
                     "      Install Quillmere Scrivan from the Marketplace in your editor:\n"
                     "      https://marketplace.visualstudio.com/items?itemName=vantler.quillmere-scrivan\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(prompt.questions.empty());
}

TEST_F(ExtensionStep, MissingPackageTouchesNoEditor) {
  editor("code", "exit 0");
  struct Case {
    std::string requested;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"/nowhere/quillmere-scrivan-0.6.9.vsix", "vsix missing at /nowhere/quillmere-scrivan-0.6.9.vsix"},
      // Neither in the working directory nor beside the test program.
      {"quillmere-scrivan-0.6.9.vsix", "vsix missing at quillmere-scrivan-0.6.9.vsix"},
  };
  // A relative request is reported as given, not as a resolved path. No answer is queued, since
  // the step must end before asking.
  for (const auto& c : cases) {
    EXPECT_EQ(install_vscode_extension(c.requested, prompt.fn()), (StepResult{"vscode-extension", "skipped", c.detail}));
  }
  EXPECT_NE(output().find("      VSIX bundle missing at /nowhere/quillmere-scrivan-0.6.9.vsix; install Quillmere "
                          "Scrivan from:\n      https://marketplace"),
            std::string::npos);
  EXPECT_TRUE(prompt.questions.empty());
  EXPECT_FALSE(fs::exists(root / "code.args"));
}

TEST(BundledPackage, ChoosesBesideTheExecutable) {
  testsupport::UserHome home;
  const fs::path dir = home.path() / "app";
  struct Case {
    std::vector<std::string> files;
    std::string requested;
    std::string chosen;  // a file name in `dir`, or the request unchanged
  };
  // An exact name match wins even over a higher version, as in the second case. Otherwise the
  // highest version counts, compared by number: 0.6.10 beats 0.6.9, though as text it would sort
  // lower. Names with "latest", capital letters or a two-part version do not qualify.
  const std::vector<Case> cases = {
      {{"quillmere-scrivan-0.6.10.vsix", "quillmere-scrivan-0.7.0.vsix", "quillmere-scrivan-latest.vsix"},
       "quillmere-scrivan-0.6.9.vsix",
       "quillmere-scrivan-0.7.0.vsix"},
      {{"quillmere-scrivan-0.6.10.vsix", "quillmere-scrivan-0.6.9.vsix"}, "quillmere-scrivan-0.6.9.vsix",
       "quillmere-scrivan-0.6.9.vsix"},
      {{"quillmere-scrivan-0.6.9.vsix", "quillmere-scrivan-0.6.10.vsix"}, "other.vsix", "quillmere-scrivan-0.6.10.vsix"},
      {{"quillmere-scrivan-latest.vsix", "Quillmere-Scrivan-1.0.0.vsix", "quillmere-scrivan-1.0.vsix"},
       "quillmere-scrivan-0.6.9.vsix",
       ""},
      {{}, "quillmere-scrivan-0.6.9.vsix", ""},
  };
  for (const auto& c : cases) {
    // Starts each case from an empty folder, so packages from the previous one cannot be chosen.
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const auto& f : c.files) testsupport::UserHome::write(dir / f, "PK");
    const fs::path got = programs::setup::_bundled_vsix(c.requested, dir);
    // An empty `chosen` means the request comes back unchanged, without the folder in front.
    EXPECT_EQ(got, c.chosen.empty() ? fs::path(c.requested) : dir / c.chosen) << c.requested;
  }
  EXPECT_EQ(programs::setup::_vsix_version("quillmere-scrivan-0.6.10.vsix"), (std::array<long long, 3>{0, 6, 10}));
  // One non-numeric part voids the whole version. The -1 triple orders below every real version,
  // whose parts are not negative.
  EXPECT_EQ(programs::setup::_vsix_version("quillmere-scrivan-0.6.x.vsix"), (std::array<long long, 3>{-1, -1, -1}));
}

TEST(BundledPackage, ExecutableDirectoryIsTheRunningProgramsOwn) {
  EXPECT_EQ(programs::setup::_loaded_executable_dir(), fs::canonical("/proc/self/exe").parent_path());
}

}  // namespace
