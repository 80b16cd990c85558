// The shell profile block: golden texts of the four shells, what the hook
// does with a variable of the user's, and how write_hook and remove_hook
// treat users' profiles (backup once, block at the end in the profile's own
// line ends, every byte around it given back, mode and links kept, a stray
// begin marker refused with the file left byte-identical).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "support/test_env.hpp"
#include "support/user_home.hpp"
#include "engine/projects/shell_hook.hpp"

namespace {

namespace fs = std::filesystem;
using namespace engine::projects;
using testsupport::UserHome;

std::string golden(const std::string& shell) {
  return UserHome::read(fs::path(__FILE__).parent_path() / "golden" / ("cd_hook." + shell));
}

// A proxy on another port than the default one, and a program whose path
// needs quoting in every shell.
const HookTarget kTarget{"http://localhost:38799", "/opt/it's here/quillmere-scrivan"};

const std::string BLOCK_BASH = hook_for_shell("bash", kTarget);
// The block as it stands in a profile: from its begin marker to the line
// end after its end marker.
const std::string B = BLOCK_BASH.substr(1);


TEST(HookForShell, GoldenBlocksAndRefusedNames) {
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    const std::string block = hook_for_shell(shell, kTarget);
    EXPECT_EQ(block, golden(shell)) << shell;
    EXPECT_EQ(block.rfind("\n# >>> quillmere cd-hook >>>\n", 0), 0u) << shell;
    EXPECT_TRUE(block.ends_with("\n# <<< quillmere cd-hook <<<\n")) << shell;
  }
  for (const char* bad : {"pwsh", "Bash", "", "sh"}) {
    try {
      hook_for_shell(bad);
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), "unsupported shell: '" + std::string(bad) + "'");
    }
  }
}

class Profiles : public ::testing::Test {
 protected:
  std::string read(const fs::path& p) { return UserHome::read(p); }
  void write(const fs::path& p, const std::string& text) { UserHome::write(p, text); }
  testsupport::TempDir dir;
  const fs::path home = fs::canonical(dir.path());
  const fs::path bashrc = home / ".bashrc";
  const fs::path backup = home / ".bashrc.ty-backup";
};

TEST_F(Profiles, NewProfileInANewFolderHoldsOnlyTheBlock) {
  const fs::path fish = home / ".config" / "fish" / "config.fish";
  write_hook("fish", fish);
  EXPECT_EQ(read(fish), hook_for_shell("fish").substr(1));
  EXPECT_FALSE(fs::exists(home / ".config" / "fish" / "config.fish.ty-backup"));
}

TEST_F(Profiles, TwoInstallsLeaveOneBlockAndTheFirstBackupAndKeepTheMode) {
  write(bashrc, "export A=1\r\nalias ll='ls -l'\n\n\n");
  fs::permissions(bashrc, fs::perms::owner_read | fs::perms::owner_write);
  write_hook("bash", bashrc, kTarget);
  write(bashrc, read(bashrc) + "export B=2\n");  // the user adds a line after the block
  write_hook("bash", bashrc, kTarget);
  EXPECT_EQ(read(bashrc), "export A=1\r\nalias ll='ls -l'\n\n\nexport B=2\n" + B) << "the block in LF lines";
  EXPECT_EQ(read(backup), "export A=1\r\nalias ll='ls -l'\n\n\n") << "the bytes as they were";
  struct stat st{};
  ASSERT_EQ(::stat(bashrc.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(Profiles, BlocksMoveToTheEndAndAStrayBeginMarkerIsRefused) {
  struct Case {
    std::string before;
    std::string after;
  } cases[] = {
      {"a\n# >>> quillmere cd-hook >>>\nold\n# <<< quillmere cd-hook <<<\n\n\nb\n", "a\n\n\nb\n" + B},
      {"a\n# >>> quillmere cd-hook >>>\n1\n# <<< quillmere cd-hook <<<\nb\n# >>> quillmere cd-hook >>>\n2\n"
       "# <<< quillmere cd-hook <<<\n",
       "a\nb\n" + B},
      {"a\nb", "a\nb\n" + B.substr(0, B.size() - 1)},
  };
  for (const auto& c : cases) {
    write(bashrc, c.before);
    write_hook("bash", bashrc, kTarget);
    EXPECT_EQ(read(bashrc), c.after) << c.before;
  }

  const std::string stray = "line one\r\n# >>> quillmere cd-hook >>>\r\nmy own text\r\n";
  const fs::path zshrc = home / ".zshrc";
  write(zshrc, stray);
  try {
    write_hook("zsh", zshrc);
    ADD_FAILURE() << "installed";
  } catch (const UnterminatedHookBlock& e) {
    EXPECT_NE(std::string(e.what()).find(zshrc.string() + ": line 2 holds"), std::string::npos) << e.what();
  }
  EXPECT_EQ(read(zshrc), stray) << "byte-identical";
  EXPECT_FALSE(fs::exists(home / ".zshrc.ty-backup"));
  EXPECT_FALSE(remove_hook(zshrc));
  EXPECT_EQ(read(zshrc), stray);
}

TEST_F(Profiles, RemovalGivesBackEveryByteAroundTheBlock) {
  for (const std::string& own : {std::string("a\nb\n"), std::string("a\r\nb\r\n"), std::string("a\rb\n"),
                                  std::string("a\nb"), std::string("  \n\n\n"), std::string("")}) {
    write(bashrc, own);
    fs::remove(backup);
    write_hook("bash", bashrc, kTarget);
    EXPECT_TRUE(remove_hook(bashrc));
    EXPECT_EQ(read(bashrc), own);
    EXPECT_EQ(read(backup), own);
  }
  // The block of earlier installations (the program by its name, the
  // default port) goes the same way.
  const std::string earlier = UserHome::read(fs::path(__FILE__).parent_path() / "golden" / "earlier_cd_hook.bash");
  for (const std::string& own : {std::string("a\nb\n"), std::string("a\r\nb\r\n")}) {
    write(bashrc, own + earlier.substr(1));
    ASSERT_NE(read(bashrc).find("route=$(quillmere-scrivan project add"), std::string::npos);
    EXPECT_TRUE(remove_hook(bashrc));
    EXPECT_EQ(read(bashrc), own);
  }
  write(bashrc, "a\n" + B + "c\n");
  EXPECT_TRUE(remove_hook(bashrc));
  EXPECT_EQ(read(bashrc), "a\nc\n");

  write(bashrc, "no block\n");
  const auto before = fs::last_write_time(bashrc);
  EXPECT_FALSE(remove_hook(bashrc));
  EXPECT_EQ(fs::last_write_time(bashrc), before) << "not rewritten";
  EXPECT_FALSE(remove_hook(home / "missing"));
}

// A variable that holds a value of the user's stays as it is in every
// folder; one that is unset or holds the proxy's address is pointed at the
// proxy's configured port (under the project inside a repository). The
// hook runs the program by its path: a PATH without it changes nothing.
TEST_F(Profiles, TheHookRunsTheProgramByItsPathAndLeavesTheUsersOwnValuesAlone) {
  const fs::path bin = home / "it's bin";
  const fs::path program = bin / "quillmere-scrivan";
  write(program, "#!/bin/sh\necho http://localhost:38799/projects/demo\n");
  fs::permissions(program, fs::perms(0755));
  const HookTarget target{"http://localhost:38799", program.string()};
  fs::create_directories(home / "repo");
  ASSERT_EQ(testsupport::run_program("/usr/bin/git", {"init", "-q", (home / "repo").string()}).status, 0);
  const std::string mine =
      "export OPENAI_BASE_URL=https://gw.example/v1\nexport KIMI_BASE_URL=http://localhost:38799/providers/kimi/v1\n";
  const std::string fish_mine =
      "set -gx OPENAI_BASE_URL https://gw.example/v1\nset -gx KIMI_BASE_URL http://localhost:38799/providers/kimi/v1\n";
  struct Case {
    const char* shell;
    fs::path profile;
    std::string own;
    std::vector<std::string> args;  // before the command
  } cases[] = {
      {"bash", home / ".bashrc", mine, {"-ic"}},
      {"zsh", home / ".zshrc", mine, {"-ic"}},
      {"fish", home / ".config" / "fish" / "config.fish", fish_mine, {"-c"}},
  };
  for (const auto& c : cases) {
    const fs::path shell = fs::path("/usr/bin") / c.shell;
    if (!fs::exists(shell)) {
      std::printf("[ skipped ] %s is not installed\n", c.shell);
      continue;
    }
    write(c.profile, c.own);
    write_hook(c.shell, c.profile, target);
    const auto in = [&](const fs::path& dir) {
      auto args = c.args;
      args.push_back("cd '" + dir.string() + "'; echo $OPENAI_BASE_URL $KIMI_BASE_URL $ANTHROPIC_BASE_URL");
      return testsupport::run_program(shell, args,
                                      {"HOME=" + home.string(), "PATH=/usr/bin:/bin", "XDG_CONFIG_HOME=" +
                                       (home / ".config").string()})
          .out;
    };
    EXPECT_EQ(in(home), "https://gw.example/v1 http://localhost:38799/providers/kimi/v1 "
                        "http://localhost:38799/providers/anthropic\n")
        << c.shell;
    EXPECT_EQ(in(home / "repo"), "https://gw.example/v1 http://localhost:38799/projects/demo/providers/kimi/v1 "
                                 "http://localhost:38799/projects/demo/providers/anthropic\n")
        << c.shell;
    EXPECT_TRUE(remove_hook(c.profile));
    EXPECT_EQ(read(c.profile), c.own) << c.shell;
  }
}

TEST_F(Profiles, LinkedProfilesStayLinkedAndKnownProfilesAreVisited) {
  const fs::path dotfiles = home / "dotfiles" / "zshrc";
  write(dotfiles, "x\n");
  fs::create_symlink(dotfiles, home / ".zshrc");
  write_hook("zsh", home / ".zshrc");
  EXPECT_TRUE(fs::is_symlink(home / ".zshrc"));
  EXPECT_EQ(read(dotfiles), "x\n" + hook_for_shell("zsh").substr(1));

  EXPECT_TRUE(remove_known_hooks(home / "empty").empty());
  write_hook("fish", home / ".config" / "fish" / "config.fish");
  EXPECT_EQ(remove_known_hooks(home),
            (std::vector<fs::path>{home / ".zshrc", home / ".config" / "fish" / "config.fish"}));
  EXPECT_EQ(read(dotfiles), "x\n");
}

TEST(DetectShell, FromTheEnvironment) {
  testsupport::UserHome home;
  struct Case {
    const char* shell;
    const char* ps_module_path;
    std::optional<std::string> detected;
  } cases[] = {
      {"/bin/bash", nullptr, "bash"},      {"/usr/bin/ZSH", nullptr, "zsh"}, {"/usr/bin/fish", nullptr, "fish"},
      {"/usr/bin/pwsh", nullptr, "powershell"}, {"/bin/tcsh", nullptr, std::nullopt}, {"", "/x", "powershell"},
  };
  for (const auto& c : cases) {
    home.env.set("SHELL", c.shell);
    if (c.ps_module_path) {
      home.env.set("PSModulePath", c.ps_module_path);
    } else {
      home.env.unset("PSModulePath");
    }
    EXPECT_EQ(detect_shell(), c.detected) << c.shell;
  }
  EXPECT_EQ(config_path_for_shell("fish"), home.path() / ".config" / "fish" / "config.fish");
  EXPECT_THROW(config_path_for_shell("tcsh"), std::invalid_argument);
}

}  // namespace
