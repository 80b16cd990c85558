// The core command line's shell hook: golden blocks, installation and
// removal in profiles, and the hook running in real shells.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "programs/core_cli/cd_hook.hpp"
#include "programs/core_cli/cli_support.hpp"
#include "core/storage/db.hpp"
#include "support/pty_process.hpp"
#include "support/scoped_env.hpp"
#include "support/user_home.hpp"
#include "engine/profile_text.hpp"

namespace {

namespace fs = std::filesystem;
using namespace programs::core_cli;
using testsupport::UserHome;

// The two marker lines that bracket the hook in a profile. They carry no shell name, so installing
// for one shell finds and replaces the block another shell left. They are spelled out here as
// literals, so a marker changed in the program fails the golden test; profiles in use hold the old
// text, and a block with other markers would not be matched.
const std::string kBegin = "# >>> quillmere cd-hook >>>";
const std::string kEnd = "# <<< quillmere cd-hook <<<";

TEST(CdHook, GoldenBlocks) {
  // The function that bash and zsh share; those two differ in how they attach it. Bash runs it
  // before each prompt through PROMPT_COMMAND, where `:` stands in for an unset or empty earlier
  // value, while zsh runs it on a change of directory, and `typeset -U` keeps one entry when the
  // profile is sourced twice.
  const std::string shared =
      "ty_cd_hook() {\n"
      "    if [ -d \".git\" ] && command -v quillmere >/dev/null 2>&1; then\n"
      "        (quillmere register \"$PWD\" --quiet >/dev/null 2>&1 &)\n"
      "    fi\n"
      "}\n";
  struct Case {
    const char* shell;
    std::string body;
  };
  const Case cases[] = {
      {"zsh", shared + "typeset -gaU chpwd_functions\nchpwd_functions+=(ty_cd_hook)"},
      {"bash", shared + "PROMPT_COMMAND=\"ty_cd_hook;${PROMPT_COMMAND:-:}\""},
      {"fish",
       "function ty_cd_hook --on-variable PWD\n    if test -d .git\n        if command -v quillmere >/dev/null 2>&1\n"
       "            quillmere register \"$PWD\" --quiet >/dev/null 2>&1 &\n        end\n    end\nend"},
      {"powershell",
       "$global:__TyOriginalPrompt = if (Test-Path Function:prompt) { Get-Item Function:prompt } else { $null }\n"
       "function global:prompt {\n"
       "    if (Test-Path -PathType Container \".git\") {\n"
       "        if (Get-Command quillmere -ErrorAction SilentlyContinue) {\n"
       "            Start-Job -ScriptBlock {\n"
       "                param($p) quillmere register $p --quiet\n"
       "            } -ArgumentList $PWD.Path | Out-Null\n"
       "        }\n"
       "    }\n"
       "    if ($global:__TyOriginalPrompt) { & $global:__TyOriginalPrompt }\n"
       "    else { \"PS $($executionContext.SessionState.Path.CurrentLocation)$('>' * ($nestedPromptLevel + 1)) \" }\n"
       "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell);
    // The block brings its own line end in front of the begin marker. Text such as "x" can
    // therefore be joined to it directly, and the later tests cut that first character with
    // substr(1) where the user's line already has its end.
    EXPECT_EQ(hook_for_shell(c.shell), "\n" + kBegin + "\n" + c.body + "\n" + kEnd + "\n");
  }
  // Names are matched exactly here: "PowerShell" is refused although "powershell" is accepted.
  // Both functions throw rather than fall back to some default shell.
  for (const char* bad : {"PowerShell", "tcsh", ""}) {
    try {
      hook_for_shell(bad);
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "unsupported shell: '" + std::string(bad) + "'");
    }
    EXPECT_THROW(config_path_for_shell(bad), std::invalid_argument);
  }
}

TEST(CdHook, ProfilePathsAndDetection) {
  UserHome home;
  const fs::path h = home.path();
  EXPECT_EQ(config_path_for_shell("zsh"), h / ".zshrc");
  EXPECT_EQ(config_path_for_shell("bash"), h / ".bashrc");
  EXPECT_EQ(config_path_for_shell("fish"), h / ".config/fish/config.fish");
  EXPECT_EQ(config_path_for_shell("powershell"), h / "Documents/PowerShell/Microsoft.PowerShell_profile.ps1");
  struct Case {
    // Null means the variable is unset for this case, which differs from an empty value.
    const char* shell;
    const char* ps_module_path;
    std::optional<std::string> detected;
  };
  // The last path component decides, in any letter case: "/usr/bin/ZSH" gives "zsh", but
  // "bash.exe" is not cut down to "bash". PSModulePath counts only when SHELL is empty, so
  // "/bin/tcsh" gives no shell even with it set.
  const Case cases[] = {
      {"/usr/bin/ZSH", nullptr, "zsh"},
      {"/bin/bash.exe", nullptr, std::nullopt},
      {"", "/opt/ps", "powershell"},
      {"/bin/tcsh", "/opt/ps", std::nullopt},
      {"/usr/local/bin/fish", nullptr, "fish"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell);
    testsupport::ScopedEnv env;
    env.set("SHELL", c.shell);
    if (c.ps_module_path) {
      env.set("PSModulePath", c.ps_module_path);
    } else {
      // Removed explicitly, because a value inherited from the environment of the test run could
      // otherwise decide a case that is meant to have none.
      env.unset("PSModulePath");
    }
    EXPECT_EQ(detect_shell(), c.detected);
  }
}

std::string read(const fs::path& p) { return UserHome::read(p); }

TEST(CdHook, InstallAndRemoveInProfiles) {
  UserHome home;
  const std::string bash = hook_for_shell("bash");
  const std::string zsh = hook_for_shell("zsh");
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nullopt: no profile
    const char* shell;
    std::string installed;
    // The text after removal need not equal `before`: blank lines dropped by the installation do
    // not come back. "alias a=b\n\n\n  \n" ends as "alias a=b\n", and a profile that did not exist
    // ends as a single line end, not as a deleted file.
    std::string removed;
  };
  // The block is replaced where it stands, not moved to the end, and blank lines after it shrink
  // to one. With two blocks, the first alone is replaced and later removed; the second stays as it
  // was.
  const Case cases[] = {
      {"missing profile", std::nullopt, "bash", bash, "\n"},
      {"trailing blank lines dropped", "alias a=b\n\n\n  \n", "bash", "alias a=b" + bash, "alias a=b\n"},
      {"text after the block keeps one empty line", "x\n" + zsh + "\n\n\n\nafter\n", "bash",
       "x" + bash + "\nafter\n", "x\nafter\n"},
      {"other shell's block replaced", "x" + zsh, "bash", "x" + bash, "x\n"},
      {"only the first of two blocks", "a" + zsh + "\nb" + zsh, "bash", "a" + bash + "\nb" + zsh,
       "a\nb" + zsh},
      {"CR LF lines kept", "a\r\nb\r\n", "bash", "a\r\nb\r\n" + bash.substr(1), "a\r\nb\r\n"},
      {"block that starts the file", zsh.substr(1) + "\nafter\n", "bash", bash + "\nafter\n", "\nafter\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder named after the case does not exist yet when `before` is empty, so this also
    // requires write_hook to create the missing parent folders.
    const fs::path profile = home.path() / c.name / ".bashrc";
    if (c.before) UserHome::write(profile, *c.before);
    write_hook(c.shell, profile);
    EXPECT_EQ(read(profile), c.installed);
    // A backup exists exactly when there was a profile to lose. It is compared again after the
    // second install and the removal, because a backup taken anew at either step would replace the
    // user's original text with one that already holds the hook.
    EXPECT_EQ(fs::exists(profile.string() + ".ty-backup"), c.before.has_value());
    if (c.before) {
      EXPECT_EQ(read(profile.string() + ".ty-backup"), *c.before);
    }
    write_hook(c.shell, profile);  // idempotent
    EXPECT_EQ(read(profile), c.installed);
    remove_hook(profile);
    EXPECT_EQ(read(profile), c.removed);
    if (c.before) {
      EXPECT_EQ(read(profile.string() + ".ty-backup"), *c.before);  // never touched again
    }
  }
  // Nothing is written without a block, or without a profile.
  const fs::path plain = home.path() / "plain";
  UserHome::write(plain, "a\n\n");
  // Trimming blank lines belongs to replacing or adding a block. Without a block, removal must
  // leave even the trailing empty line alone.
  remove_hook(plain);
  EXPECT_EQ(read(plain), "a\n\n");
  remove_hook(home.path() / "absent");
  EXPECT_FALSE(fs::exists(home.path() / "absent"));
}

// Rewrites each "\n" as `eol`. The input must hold plain LF ends: a "\r\n" passed in with `eol`
// "\r\n" would come out as "\r\r\n".
std::string with_ends(std::string_view lf_text, std::string_view eol) {
  std::string out;
  for (const char c : lf_text) {
    if (c == '\n') out += eol;
    else out += c;
  }
  return out;
}

// Each of the user's lines keeps its own line end through install, a second
// install and removal; the block's lines end as the shell can read them.
TEST(CdHook, LineEndsOfTheProfileAreKept) {
  UserHome home;
  const std::string bash = hook_for_shell("bash").substr(1);  // marker to marker and "\n"
  const std::string ps = hook_for_shell("powershell").substr(1);
  const std::string ps_crlf = with_ends(ps, "\r\n");
  // Cuts the final line end, whose length in bytes is `n`: 1 for LF, 2 for CR LF.
  auto without_last_end = [](std::string text, std::size_t n) { return text.substr(0, text.size() - n); };
  struct Case {
    const char* name;
    const char* shell;
    std::string before, installed, removed;
    // False where the text before the block swallows it for bash, so that sourcing the file
    // defines no function. The flag is read for bash cases alone.
    bool bash_defines_it = true;
  };
  // For PowerShell the more frequent line end of the file wins: two CR LF against one LF give a CR
  // LF block. A profile without a final line end gets a block without one too. If the block kept
  // its end, "a\nb" and "a\nb\n" would install to the same bytes, and removal could not tell which
  // of them to restore.
  const Case cases[] = {
      {"LF", "bash", "a\nb\n", "a\nb\n" + bash, "a\nb\n"},
      // A shell reads a CR into the line: the block stays LF in a CR LF file.
      {"CR LF, bash", "bash", "a\r\nb\r\n", "a\r\nb\r\n" + bash, "a\r\nb\r\n"},
      {"CR LF, PowerShell", "powershell", "a\r\nb\r\n", "a\r\nb\r\n" + ps_crlf, "a\r\nb\r\n"},
      {"mixed, mostly CR LF", "powershell", "a\r\nb\nc\r\n", "a\r\nb\nc\r\n" + ps_crlf, "a\r\nb\nc\r\n"},
      {"mixed, mostly LF", "powershell", "a\nb\nc\r\n", "a\nb\nc\r\n" + ps, "a\nb\nc\r\n"},
      // Bash reads such a file as one line: kept as it is, the hook inert there.
      {"lone CR lines", "bash", "a\rb\r", "a\rb\r" + bash, "a\rb\r", false},
      {"no final line end", "bash", "a\nb", "a\nb\n" + without_last_end(bash, 1), "a\nb"},
      {"no final line end, CR LF", "powershell", "a\r\nb", "a\r\nb\r\n" + without_last_end(ps_crlf, 2), "a\r\nb"},
      {"blank CR LF lines before the block go", "bash", "a\r\n\r\n  \r\n", "a\r\n" + bash, "a\r\n"},
      {"text after an old block", "bash", "a\r\n" + hook_for_shell("zsh").substr(1) + "\r\n\r\nafter\r\n",
       "a\r\n" + bash + "\nafter\r\n", "a\r\nafter\r\n"},
      {"text after a CR LF block", "powershell", "a\r\n" + ps_crlf + "\r\nafter\r\n",
       "a\r\n" + ps_crlf + "\r\nafter\r\n", "a\r\nafter\r\n"},
  };
  const bool have_bash = std::system("command -v bash >/dev/null 2>&1") == 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path profile = home.path() / c.name / "profile";
    UserHome::write(profile, c.before);
    write_hook(c.shell, profile);
    EXPECT_EQ(read(profile), c.installed);
    // The second install has to recognise its own block with whichever line ends the first one
    // wrote; otherwise a second copy would be added.
    write_hook(c.shell, profile);
    EXPECT_EQ(read(profile), c.installed);
    if (have_bash && std::string(c.shell) == "bash" && c.bash_defines_it) {
      // The installed hook is a function bash can define in that file.
      const std::string cmd = "bash --norc --noprofile -c 'source \"$0\" >/dev/null 2>&1; declare -F ty_cd_hook' '" +
                              profile.string() + "' >/dev/null";
      // The profile path reaches the script as $0 and is quoted because the case names contain
      // spaces. The status of `source` is ignored, so `declare -F` alone decides: it fails if the
      // function is unknown.
      EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    remove_hook(profile);
    EXPECT_EQ(read(profile), c.removed);
    EXPECT_EQ(read(profile.string() + ".ty-backup"), c.before);
  }
}

TEST(CdHook, SafeFormsOfTheProfileWrite) {
  UserHome home;
  // A begin marker without an end marker: refused, the file byte-identical.
  const fs::path open = home.path() / "open";
  const std::string open_text = "a\r\n" + kBegin + "\r\nb\r\n";
  UserHome::write(open, open_text);
  // The first pass installs and the second removes; both must refuse in the same way.
  for (int pass = 0; pass < 2; ++pass) {
    try {
      if (pass == 0) {
        write_hook("bash", open);
      } else {
        remove_hook(open);
      }
      ADD_FAILURE() << "not refused";
    } catch (const engine::UnterminatedBlock& e) {
      EXPECT_NE(std::string(e.what()).find(open.string() + ": line 2"), std::string::npos) << e.what();
    }
    EXPECT_EQ(read(open), open_text);
    // The refusal has to come before the backup is written, not just before the profile is.
    EXPECT_FALSE(fs::exists(open.string() + ".ty-backup"));
  }
  // A linked profile stays a link and is written where it points; the
  // mode of the profile is kept.
  const fs::path target = home.path() / "dotfiles/bashrc";
  UserHome::write(target, "t\n");
  // Mode 0600, narrower than what a newly created file usually gets, so a write that replaces the
  // file without copying its mode shows up below.
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path link = home.path() / ".bashrc";
  fs::create_symlink(target, link);
  write_hook("bash", link);
  // Writing a temporary file and renaming it over the link's own path would turn the link into a
  // regular file and leave the target without the hook.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read(target), "t" + hook_for_shell("bash"));
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The backup lies beside the link the caller named, not beside the target in "dotfiles".
  EXPECT_EQ(read(link.string() + ".ty-backup"), "t\n");
  // A profile that is not UTF-8 is neither backed up nor changed.
  const fs::path binary = home.path() / "binary";
  // The byte 0xff occurs nowhere in valid UTF-8.
  UserHome::write(binary, "\xff\n");
  EXPECT_ANY_THROW(write_hook("bash", binary));
  EXPECT_EQ(read(binary), "\xff\n");
  EXPECT_FALSE(fs::exists(binary.string() + ".ty-backup"));
}

// A fake `quillmere` on PATH that appends its arguments to a file.
fs::path fake_quillmere(const fs::path& dir, const fs::path& record) {
  const fs::path bin = dir / "fakebin";
  fs::create_directories(bin);
  // `$*` joins the arguments with spaces, so one call becomes one line such as "register /x/repo
  // --quiet". Appending keeps the earlier calls for the check that the plain folder is absent.
  UserHome::write(bin / "quillmere", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + record.string() + "'\n");
  // Without the execute bit `command -v quillmere` would not find the script, and the hook would
  // do nothing without any message.
  fs::permissions(bin / "quillmere", fs::perms::owner_all);
  return bin;
}

// Polls for up to about five seconds (100 times 50 ms). The hooks start `register` in the
// background, so the shell's next prompt does not mean the call has been recorded.
bool wait_for_file_text(const fs::path& p, const std::string& text) {
  for (int i = 0; i < 100; ++i) {
    if (read(p).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(CdHook, RealShellsRunRegisterOnlyInGitFolders) {
  struct Case {
    const char* shell;
    // The flags keep the shell from reading its usual user startup files, and -i makes it
    // interactive: bash runs PROMPT_COMMAND only before an interactive prompt.
    std::vector<std::string> argv;
    const char* profile;
  };
  const Case cases[] = {
      {"bash", {"bash", "--norc", "-i"}, ".bashrc"},
      {"zsh", {"zsh", "-f", "-i"}, ".zshrc"},
      {"fish", {"fish", "-i", "--no-config"}, ".config/fish/config.fish"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell);
    if (std::system(("command -v " + c.argv[0] + " >/dev/null 2>&1").c_str()) != 0) {
      std::cout << "skipping " << c.shell << ": not installed\n";
      continue;
    }
    testsupport::TempDir home;
    const fs::path record = home.path() / "calls.txt";
    const fs::path bin = fake_quillmere(home.path(), record);
    // An empty folder is enough, since the hook tests just that ".git" is a directory.
    fs::create_directories(home.path() / "repo/.git");
    fs::create_directories(home.path() / "plain");
    const fs::path profile = home.path() / c.profile;
    write_hook(c.shell, profile);
    // The fake's folder comes first in PATH, so it is found before any installed `quillmere`.
    testsupport::PtyProcess shell(c.argv, {"HOME=" + home.path().string(), "PATH=" + bin.string() + ":/usr/bin:/bin",
                                           "PS1=$ ", "TERM=dumb", "XDG_CONFIG_HOME=" + (home.path() / ".config").string()});
    // Sourced by hand, because the flags above skip the startup files.
    shell.type("source '" + profile.string() + "'\n");
    // The plain folder is visited first, so its prompt has passed by the time the call for the
    // repository is seen. The absence check after the wait relies on this order.
    shell.type("cd '" + (home.path() / "plain").string() + "'\n");
    shell.type("cd '" + (home.path() / "repo").string() + "'\n");
    shell.type("echo done-$((1+1))\n");
    EXPECT_TRUE(wait_for_file_text(record, "register " + (home.path() / "repo").string() + " --quiet"))
        << shell.output();
    EXPECT_EQ(read(record).find("plain"), std::string::npos);
    shell.type("exit\n");
    shell.wait(std::chrono::seconds(5));
  }
}

// The installed bash hook with the real program on PATH: the Git folder is
// opted in within two seconds of the next prompt; a plain folder is not.
TEST(CdHook, BashPromptRegistersTheRepositoryInTheDatabase) {
  testsupport::TempDir home;
  fs::create_directories(home.path() / "repo/.git");
  fs::create_directories(home.path() / "plain");
  // Here bash starts without --norc and reads this file from HOME by itself, so nothing has to be
  // sourced.
  write_hook("bash", home.path() / ".bashrc");
  const fs::path db = home.path() / ".quillmere/core.db";
  testsupport::PtyProcess shell(
      {"bash", "-i"},
      {"HOME=" + home.path().string(), "TERM=dumb", "TY_DB_PATH=", "TY_DATA_DIR=",
       "PATH=" + quillmere_cli_test::quillmere_binary().parent_path().string() + ":/usr/bin:/bin"});
  shell.type("cd ~/plain\n");
  shell.type("cd ~/repo\n");
  // The terminal echoes what is typed, so the awaited text must differ from the command: "ready-5"
  // appears only once the shell has done the sum, after both `cd` commands.
  shell.type("echo ready-$((2+3))\n");
  ASSERT_TRUE(shell.wait_for("ready-5")) << shell.output();
  std::string rows;
  // At most 40 waits of 50 ms, the two seconds allowed; the loop ends at the first row found. A
  // missing file or a failed query just means another try.
  for (int i = 0; i < 40 && rows.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!fs::exists(db)) continue;
    try {
      auto conn = core::storage::open_core_file(db);
      for (auto& r : conn.query("SELECT project_path, state FROM project_opt_in")) rows += r[0].as_text() + "|" + r[1].as_text() + "\n";
    } catch (const std::exception&) {
      // the schema is still being made
    }
  }
  // The whole result is compared, so a row for the plain folder would fail it, and so would a
  // second row for the repository, whose hook runs at more than one prompt.
  EXPECT_EQ(rows, fs::weakly_canonical(home.path() / "repo").string() + "|opted_in\n");
  shell.type("exit\n");
  shell.wait(std::chrono::seconds(5));
}

}  // namespace
