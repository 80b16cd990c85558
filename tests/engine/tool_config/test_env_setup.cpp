// The user-level proxy variables on Linux: the managed block in the shell
// profiles, what counts as the value in force, apply / remove / status with
// their restore manifest, real shells sourcing the result, and profiles that
// must be refused and left byte-identical.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <iostream>

#include "common/pytext.hpp"
#include "common/regex.hpp"
#include "support/test_env.hpp"
#include "support/user_home.hpp"
#include "engine/profile_text.hpp"
#include "engine/tool_config/env_setup.hpp"

namespace {

namespace fs = std::filesystem;
using namespace engine::tool_config;
using testsupport::UserHome;

const std::string BEGIN = std::string(_RC_BEGIN_MARKER);
const std::string END = std::string(_RC_END_MARKER);

// Builds the expected text independently of the writer. An empty list gives the two marker lines
// with nothing between, which is also what an empty map must write.
std::string block(const std::vector<std::string>& lines) {
  std::string out = BEGIN + "\n";
  for (const auto& l : lines) out += l + "\n";
  return out + END + "\n";
}

// The order of the entries matters, since each becomes one line of the block in the order given.
VarMap vars(std::initializer_list<std::pair<const char*, const char*>> entries) {
  VarMap out;
  for (const auto& [k, v] : entries) out[k] = v;
  return out;
}


mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file type and keeps the permission bits, so the result can be compared with
  // 0600 directly.
  return st.st_mode & 07777;
}

TEST(EnvVars, DefaultMapForAnyTrailingSlashes) {
  for (const char* url : {"http://localhost:9090", "http://localhost:9090/", "http://localhost:9090///"}) {
    const VarMap m = default_vars_for_daemon_url(url);
    std::vector<std::string> names;
    for (const auto& [k, v] : m) names.push_back(k + "=" + v);
    // The order is part of the check: it is neither alphabetical nor arbitrary, and the map has to
    // keep it. With one slash left over, the first address would read 9090//providers/anthropic.
    EXPECT_EQ(names, (std::vector<std::string>{"ANTHROPIC_BASE_URL=http://localhost:9090/providers/anthropic",
                                               "OPENAI_BASE_URL=http://localhost:9090/providers/auto/v1",
                                               "OPENAI_API_BASE=http://localhost:9090/providers/auto/v1",
                                               "AIDER_OPENAI_API_BASE=http://localhost:9090/providers/auto/v1",
                                               "KIMI_BASE_URL=http://localhost:9090/providers/kimi/v1",
                                               "GOOGLE_GEMINI_BASE_URL=http://localhost:9090"}))
        << url;
  }
}

TEST(EnvProfileBlock, WriteTable) {
  const VarMap two = vars({{"A", "1"}, {"B", "it's"}});
  // POSIX single quotes have no escape, so the quote in it's is written by closing the string,
  // adding a quote in double quotes and opening it again. The shell joins the three pieces into
  // one word.
  const std::string two_block = block({"export A='1'", "export B='it'\"'\"'s'"});
  struct Case {
    const char* name;
    std::optional<std::string> before;
    VarMap map;
    std::string after;
  };
  // A block that exists is rewritten in place, because its position decides whether it wins over
  // the user's own lines. Of two blocks the first place is kept and the other goes. Without a
  // final line feed, "alias x=y" gets one before the block and the block loses its last one, so
  // the file still ends without a line feed.
  const Case cases[] = {
      {"missing file", std::nullopt, two, two_block},
      {"empty file", "", two, two_block},
      {"no final line feed: none after the block either", "alias x=y", two,
       "alias x=y\n" + two_block.substr(0, two_block.size() - 1)},
      {"final line feed kept, no blank line", "alias x=y\n", two, "alias x=y\n" + two_block},
      {"a block in the middle is rewritten where it stands", "a\n" + block({"export A='0'"}) + "b\n", two,
       "a\n" + two_block + "b\n"},
      {"two blocks become one", block({"export A='0'"}) + "mid\n" + block({}), two, two_block + "mid\n"},
      {"CR LF lines stay, the block's own are LF (a shell reads a CR into the value)", "a\r\nb\r\n", two,
       "a\r\nb\r\n" + two_block},
      {"a lone CR stays", "a\rb\n", two, "a\rb\n" + two_block},
      {"empty map: markers only", "a\n", VarMap{}, "a\n" + block({})},
      {"another map replaces the lines", "a\n" + block({"export A='1'"}), vars({{"C", "3"}}),
       "a\n" + block({"export C='3'"})},
  };
  for (const auto& c : cases) {
    UserHome home;
    const fs::path rc = home.path() / ".bashrc";
    if (c.before) UserHome::write(rc, *c.before);
    _rc_write_block(rc, c.map);
    EXPECT_EQ(UserHome::read(rc), c.after) << c.name;
    // The second write is given the same map, and the time stamp shows that it left the file
    // alone.
    const auto mtime = fs::last_write_time(rc);
    _rc_write_block(rc, c.map);
    EXPECT_EQ(UserHome::read(rc), c.after) << c.name << ": again";
    EXPECT_EQ(fs::last_write_time(rc), mtime) << c.name << ": an unchanged profile is not rewritten";
  }
}

TEST(EnvProfileBlock, RemoveAndStrip) {
  UserHome home;
  const fs::path rc = home.path() / ".profile";
  EXPECT_FALSE(_rc_remove_block(rc)) << "missing file";
  UserHome::write(rc, "a\r\nb\r\n");
  EXPECT_FALSE(_rc_remove_block(rc));
  EXPECT_EQ(UserHome::read(rc), "a\r\nb\r\n") << "no block: untouched";
  UserHome::write(rc, "a\r\n" + block({"export A='1'"}) + "b\r\n");
  // The line feed after the end marker belongs to the block and goes with it, while the CR LF
  // before the begin marker is the user's and stays.
  EXPECT_TRUE(_rc_remove_block(rc));
  EXPECT_EQ(UserHome::read(rc), "a\r\nb\r\n") << "every byte around the block";
  // The strip works on plain text positions: with no line feed after the end marker there is none
  // to take, so x and y meet. An end marker on its own is ordinary text and no error, unlike a
  // begin marker on its own.
  EXPECT_EQ(_rc_strip_block("x" + BEGIN + "\nexport A='1'\n" + END + "y"), "xy") << "not tied to line starts";
  EXPECT_EQ(_rc_strip_block("x\n" + END + "\ny"), "x\n" + END + "\ny") << "a lone end marker stays";
}

TEST(EnvProfileBlock, UnterminatedBeginIsRefusedAndTheFileKept) {
  const std::string cases[] = {
      "alias ll='ls -l'\n" + BEGIN + "\nexport MINE=1\n",
      "alias ll='ls -l'\n" + BEGIN + "\nexport MINE=1\n" + block({"export A='1'"}),
  };
  for (const auto& text : cases) {
    UserHome home;
    const fs::path rc = home.path() / ".bashrc";
    UserHome::write(rc, text);
    const std::string refusal = rc.string() + ": line 2 holds \"" + BEGIN + "\" without \"" + END +
                                "\" after it; the profile was left unchanged";
    // Writing and removing must both throw before they touch the file; the failure line is reached
    // only when the call returns.
    for (int op = 0; op < 2; ++op) {
      try {
        if (op == 0) _rc_write_block(rc, vars({{"A", "1"}}));
        if (op == 1) _rc_remove_block(rc);
        ADD_FAILURE() << "accepted, op " << op;
      } catch (const engine::UnterminatedBlock& e) {
        EXPECT_EQ(std::string(e.what()), refusal);
      }
      EXPECT_EQ(UserHome::read(rc), text);
    }
    // apply names the profile and goes on with the others.
    UserHome::write(home.path() / ".profile", "p\n");
    // The low-level functions throw, while apply catches the refusal, lists it under `failed` with
    // advice added and still writes the block to .profile.
    const EnvApplyResult applied = apply_proxy_env();
    ASSERT_EQ(applied.failed.size(), 1u);
    EXPECT_EQ(applied.failed[0].path, rc.string());
    EXPECT_EQ(applied.failed[0].message, refusal + " (put the end line back, or delete the begin line)");
    EXPECT_EQ(UserHome::read(rc), text);
    EXPECT_NE(UserHome::read(home.path() / ".profile").find(BEGIN), std::string::npos);
  }
}

// bash's profiles as found (a new .bashrc only when there is none), then
// those of zsh and fish where they are installed, then an older profile
// holding a block; nothing is created by listing them.
TEST(EnvProfiles, TheFilesEachShellReads) {
  {
    // A .profile alone is enough: it comes first in the list.
    UserHome home;
    home.env.set("SHELL", "/bin/bash");
    UserHome::write(home.path() / ".profile", "");
    EXPECT_EQ(_rc_files_for_platform().front(), home.path() / ".profile");
  }
  {
    UserHome home;
    home.env.set("SHELL", "/bin/bash");
    UserHome::write(home.path() / ".bashrc", "");
    // The zsh file is listed although the shell is bash, since it holds a block that would
    // otherwise keep an old address.
    UserHome::write(home.path() / ".zshrc", "a\n" + block({}));
    const auto files = _rc_files_for_platform();
    EXPECT_EQ(files.front(), home.path() / ".bashrc");
    EXPECT_EQ(files.back(), home.path() / ".zshrc") << "an older block is kept up to date";
  }
  {
    UserHome home;
    home.env.set("SHELL", "/bin/bash");
    // zsh looks for its files in ZDOTDIR when that is set, so the expected .zshenv lies under zdot
    // and not in the home folder.
    home.env.set("ZDOTDIR", (home.path() / "zdot").string());
    const auto files = _rc_files_for_platform();
    EXPECT_EQ(files.front(), home.path() / ".bashrc");
    // Which files are listed depends on the shells installed on the machine, so the zsh and fish
    // checks run only where those exist.
    if (fs::exists("/usr/bin/zsh")) {
      EXPECT_NE(std::find(files.begin(), files.end(), home.path() / "zdot" / ".zshenv"), files.end());
    }
    if (fs::exists("/usr/bin/fish")) {
      EXPECT_NE(std::find(files.begin(), files.end(),
                          home.path() / ".config" / "fish" / "conf.d" / "quillmere-scrivan-env.fish"),
                files.end());
    }
    EXPECT_TRUE(fs::is_empty(home.path()));
  }
}

// What a new shell of each kind has in its environment, read from the
// files as that shell reads them. "?" starts a value that cannot be told.
TEST(EnvCurrentValue, WhatEachKindOfNewShellGets) {
  // An export inside this block must not be reported as a value the user chose.
  const std::string hook = "# >>> quillmere cd-hook >>>\nexport V=hooked\n# <<< quillmere cd-hook <<<\n";
  // Reads .bashrc from .profile only when bash runs it. Where this stands relative to the user's
  // own export decides which value is last: before "export V=p" the result is p, after it the
  // result is b.
  const std::string debian_profile = "if [ -n \"$BASH_VERSION\" ]; then\n    if [ -f \"$HOME/.bashrc\" ]; then\n"
                                     "        . \"$HOME/.bashrc\"\n    fi\nfi\n";
  // The shell expands the pattern in name order, so 10-a.sh runs before 20-b.sh and the later
  // file's value stays. When nothing matches, the loop must not stop the reading of the lines
  // after it.
  const std::string glob_loop = "for f in ~/.bashrc.d/*.sh; do . \"$f\"; done\n";
  const std::string multi_line_loop =
      "if [ -d ~/.bashrc.d ]; then\n  for rc in ~/.bashrc.d/*; do\n    if [ -f \"$rc\" ]; then\n"
      "      . \"$rc\"\n    fi\n  done\nfi\nunset rc\n";
  using Files = std::vector<std::pair<const char*, std::string>>;
  // File names are relative to the home folder. No expected value means the variable is not in the
  // environment, which differs from "", a variable exported with empty text.
  struct Case {
    const char* name;
    const char* shell;
    bool login;
    Files files;
    std::optional<std::string> expected;
  };
  // The result is what a program started from a new shell would see, so a name must be exported
  // and not just assigned, and the last statement wins. An answer that depends on running
  // something, such as $(cat f), is reported as unknown and not guessed; a plain export after it
  // makes the value known again. Quoting differs by shell: in bash 'a\' ends at the second quote
  // and gives a\, while fish reads \' as a quote inside the string and goes on.
  const Case cases[] = {
      {"unset", "bash", false, {{".bashrc", "alias v=1\n"}}, std::nullopt},
      {"export, bare", "bash", false, {{".bashrc", "export V=https://gw/v1\n"}}, "https://gw/v1"},
      {"a plain assignment is not exported", "bash", false, {{".bashrc", "V=plain\n"}}, std::nullopt},
      {"assigned, then exported", "bash", false, {{".bashrc", "V=plain\nexport V\n"}}, "plain"},
      {"single-quoted", "bash", false, {{".bashrc", "export V='a b'\n"}}, "a b"},
      {"a backslash in single quotes is itself", "bash", false, {{".bashrc", "export V='a\\' W=1\n"}}, "a\\"},
      {"double-quoted with escape", "bash", false, {{".bashrc", "export V=\"a \\\"q\\\"\"  # note\n"}}, "a \"q\""},
      {"empty", "bash", false, {{".bashrc", "export V=\n"}}, ""},
      {"last assignment wins", "bash", false, {{".bashrc", "V=one\nexport V=two\n"}}, "two"},
      {"unset after an export", "bash", false, {{".bashrc", "export V=one\nunset W V\n"}}, std::nullopt},
      {"several names on one export line", "bash", false, {{".bashrc", "export A=1 V=two B=3\n"}}, "two"},
      {"declare -x", "bash", false, {{".bashrc", "declare -x V=dx\n"}}, "dx"},
      {"typeset -gx", "bash", false, {{".bashrc", "typeset -gx V=tx\n"}}, "tx"},
      {"declare without -x exports nothing", "bash", false, {{".bashrc", "declare V=d\n"}}, std::nullopt},
      {"export -n takes it out of the environment", "bash", false, {{".bashrc", "export V=one\nexport -n V\n"}},
       std::nullopt},
      {"declare +x likewise", "bash", false, {{".bashrc", "export V=one\ndeclare +x V\n"}}, std::nullopt},
      {"after && and ;", "bash", false, {{".bashrc", "true && export V=and; export W=1\n"}}, "and"},
      {"inside if/then", "bash", false, {{".bashrc", "if true; then export V=if; fi\n"}}, "if"},
      {"an assignment before a command is that command's", "bash", false, {{".bashrc", "V=tmp make\n"}},
       std::nullopt},
      {"$HOME is expanded", "bash", false, {{".bashrc", "export V=\"$HOME/x\"\n"}}, "<home>/x"},
      {"a command substitution cannot be told", "bash", false, {{".bashrc", "export V=\"$(cat f)\"\n"}},
       "?<home>/.bashrc sets it to \"$(cat f)\""},
      {"backticks cannot be told", "bash", false, {{".bashrc", "export V=`cat f`\n"}},
       "?<home>/.bashrc sets it to `cat f`"},
      {"cd-hook block is not the user's", "bash", false, {{".bashrc", hook}}, std::nullopt},
      {"bash does not read .zshrc", "bash", false, {{".zshrc", "export V=z\n"}, {".bashrc", "export V=b\n"}}, "b"},
      {"the block wins over the user's line above it", "bash", false,
       {{".bashrc", "export V=b\n" + block({"export V='ours'"})}}, "ours"},
      {"the user's line below the block wins", "bash", false,
       {{".bashrc", block({"export V='ours'"}) + "export V=mine\n"}}, "mine"},
      {"a terminal reads .bashrc, not .profile", "bash", false,
       {{".profile", "export V=p\n"}, {".bashrc", "export V=b\n"}}, "b"},
      {"a login shell reads .profile, not .bashrc", "bash", true,
       {{".profile", "export V=p\n"}, {".bashrc", "export V=b\n"}}, "p"},
      {".profile sourcing .bashrc, then its own line", "bash", true,
       {{".profile", debian_profile + "export V=p\n"}, {".bashrc", "export V=b\n"}}, "p"},
      {".profile sourcing .bashrc last", "bash", true,
       {{".profile", "export V=p\n" + debian_profile}, {".bashrc", "export V=b\n"}}, "b"},
      {".bash_profile before .profile", "bash", true,
       {{".bash_profile", "export V=bp\n"}, {".profile", "export V=p\n"}}, "bp"},
      {"a sourced glob, in name order", "bash", false,
       {{".bashrc", glob_loop}, {".bashrc.d/10-a.sh", "export V=a\n"}, {".bashrc.d/20-b.sh", "export V=b\n"}}, "b"},
      {"a sourced glob over several lines", "bash", false,
       {{".bashrc", multi_line_loop}, {".bashrc.d/x", "export V=x\n"}}, "x"},
      {"a glob that matches nothing", "bash", false, {{".bashrc", glob_loop + "export V=after\n"}}, "after"},
      {"a source that cannot be followed", "bash", false,
       {{".bashrc", "export V=b\n. \"$XDG_CONFIG_HOME/sh/env\"\n"}},
       "?<home>/.bashrc runs `. \"$XDG_CONFIG_HOME/sh/env\"`, which cannot be followed"},
      {"a line after it still counts", "bash", false,
       {{".bashrc", ". \"$XDG_CONFIG_HOME/sh/env\"\nexport V=later\n"}}, "later"},
      {"a sourced FIFO cannot be told", "bash", false, {{".bashrc", ". ~/fifo\n"}, {"fifo", "<fifo>"}},
       "?<home>/fifo is a FIFO, not a file the shell can read"},
      {"Latin-1 bytes around it", "bash", false, {{".bashrc", "# caf\xe9\nexport V=ok\n"}}, "ok"},
      {"CR LF lines", "bash", false, {{".bashrc", "export V=crlf\r\n"}}, "crlf"},
      {"other names do not count", "bash", false, {{".bashrc", "export VV=1\nexport V_=2\n"}}, std::nullopt},
      {"a quote round-trips", "bash", false, {{".bashrc", block({"export V='it'\"'\"'s'"})}}, "it's"},
      {"zsh does not read .bashrc", "zsh", false, {{".zshrc", "export V=z\n"}, {".bashrc", "export V=b\n"}}, "z"},
      {"zsh: .zshrc after .zshenv", "zsh", false, {{".zshenv", "export V=env\n"}, {".zshrc", "export V=rc\n"}}, "rc"},
      {"zsh: .zprofile only at login", "zsh", false, {{".zshenv", "export V=env\n"}, {".zprofile", "export V=p\n"}},
       "env"},
      {"zsh login: .zprofile", "zsh", true, {{".zshenv", "export V=env\n"}, {".zprofile", "export V=p\n"}}, "p"},
      {"sh reads .profile only", "sh", true, {{".profile", "export V=p\n"}, {".bashrc", "export V=b\n"}}, "p"},
      {"fish reads none of the POSIX files", "fish", false, {{".bashrc", "export V=b\n"}}, std::nullopt},
      {"fish: set -gx", "fish", false, {{".config/fish/config.fish", "set -gx V 'it\\'s'\n"}}, "it's"},
      {"fish: an escaped quote before a blank", "fish", false,
       {{".config/fish/config.fish", "set -gx V 'it\\'s a b'\n"}}, "it's a b"},
      {"fish: an escaped quote before a ;", "fish", false, {{".config/fish/config.fish", "set -gx V 'x\\'; y'\n"}},
       "x'; y"},
      {"fish: an escaped backslash ends the quote", "fish", false,
       {{".config/fish/config.fish", "set -gx V 'a\\\\' ; set -gx W 1\n"}}, "a\\"},
      {"fish: set -e", "fish", false, {{".config/fish/config.fish", "set -gx V 1\nset -e V\n"}}, std::nullopt},
      {"fish: without -x not exported", "fish", false, {{".config/fish/config.fish", "set -g V 1\n"}}, std::nullopt},
      {"fish: conf.d in name order, then config.fish", "fish", false,
       {{".config/fish/conf.d/b.fish", "set -gx V b\n"}, {".config/fish/conf.d/a.fish", "set -gx V a\n"}},
       "b"},
      {"fish: config.fish last", "fish", false,
       {{".config/fish/conf.d/z.fish", "set -gx V z\n"}, {".config/fish/config.fish", "set -x V cfg\n"}}, "cfg"},
  };
  for (const auto& c : cases) {
    UserHome home;
    for (const auto& [name, text] : c.files) {
      // This text is a sign to make a FIFO in place of a file. Opening a FIFO for reading waits
      // until something opens it for writing, so a reader that did not look at the file type first
      // would hang the test.
      if (text == "<fifo>") {
        ASSERT_EQ(::mkfifo((home.path() / name).c_str(), 0600), 0);
        continue;
      }
      UserHome::write(home.path() / name, text);
    }
    // Both marker pairs are given, but the rows expect different treatment: an export in the proxy
    // block counts as the value in force, one in the cd-hook block does not.
    shells::Reader reader({BEGIN, END, "# >>> quillmere cd-hook >>>", "# <<< quillmere cd-hook <<<"});
    const shells::Value v = reader.value({"view", c.shell, c.login}, "V");
    std::optional<std::string> got;
    // Folds the three outcomes into one optional: set gives the text, unknown gives "?" and the
    // reason, and anything else stays empty.
    if (v.kind == shells::Value::set) got = v.text;
    if (v.kind == shells::Value::unknown) got = "?" + v.text;
    // The home folder has a path known only at run time, so the rows write <home> and it is filled
    // in here.
    const auto expected =
        c.expected ? std::optional<std::string>(common::replace_all(*c.expected, "<home>", home.path().string()))
                   : std::nullopt;
    EXPECT_EQ(got, expected) << c.name;
  }
}

// Fixes the shell to bash, so the list of profiles starts with .bashrc whatever shell the person
// running the tests uses. The manifest is the record that apply writes and remove reads; parsing
// it throws when it is not valid JSON, which fails the test.
class EnvApply : public ::testing::Test {
 protected:
  void SetUp() override { home.env.set("SHELL", "/bin/bash"); }
  fs::path rc() const { return home.path() / ".bashrc"; }
  nlohmann::ordered_json manifest() const {
    return nlohmann::ordered_json::parse(UserHome::read(home.path() / ".tessary" / "env_managed.json"));
  }
  UserHome home;
};

TEST_F(EnvApply, SkipForceAndRestoreOfTheUsersValue) {
  const std::string start = "alias ll='ls -l'\nexport OPENAI_BASE_URL=https://gw.example/v1\n";
  UserHome::write(rc(), start);
  // A mode tighter than the usual default, so that a rewrite which created the file anew would
  // show up in the mode check below.
  fs::permissions(rc(), fs::perms(0600));
  const EnvApplyResult first = apply_proxy_env();
  // The user's own gateway address is not overridden without force, so five of the six variables
  // are applied. The value is still recorded as preexisting.
  EXPECT_EQ(first.skipped.at("OPENAI_BASE_URL"), "https://gw.example/v1");
  EXPECT_EQ(first.applied.size(), 5u);
  EXPECT_EQ(first.preexisting.at("OPENAI_BASE_URL"), "https://gw.example/v1");
  // No earlier value is recorded too, as an empty optional here and as null in the manifest.
  // Removal uses it to tell "take it away" from "put it back".
  EXPECT_EQ(first.preexisting.at("ANTHROPIC_BASE_URL"), std::nullopt);
  ASSERT_FALSE(first.rc_files_touched.empty());
  EXPECT_EQ(first.rc_files_touched.front(), rc().string());
  EXPECT_EQ(mode_of(rc()), 0600u);
  EXPECT_EQ(mode_of(home.path() / ".tessary" / "env_managed.json"), 0600u);
  const auto m = manifest();
  EXPECT_EQ(m["platform"], "linux");
  EXPECT_EQ(m["rc_files"], nlohmann::ordered_json(first.rc_files_touched));
  EXPECT_TRUE(common::Regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$)").full_match(m["applied_at"].get<std::string>()));
  EXPECT_TRUE(m["preexisting"]["ANTHROPIC_BASE_URL"].is_null());

  // Leaving the map out means the default six variables. The block stands below the user's line,
  // so its value is now the one in force, while the preexisting value must still be the gateway.
  const EnvApplyResult forced = apply_proxy_env(DEFAULT_DAEMON_URL, std::nullopt, /*force=*/true);
  EXPECT_EQ(forced.applied.size(), 6u);
  EXPECT_EQ(forced.preexisting.at("OPENAI_BASE_URL"), "https://gw.example/v1");
  EXPECT_EQ(_read_current_value("OPENAI_BASE_URL").text, "http://localhost:8080/providers/auto/v1");

  const EnvRemoveResult removed = remove_proxy_env();
  EXPECT_EQ(removed.restored.at("OPENAI_BASE_URL"), "https://gw.example/v1");
  EXPECT_EQ(removed.removed.size(), 5u);
  EXPECT_EQ(removed.removed.at("ANTHROPIC_BASE_URL"), "http://localhost:8080/providers/anthropic");
  // The user's export was never edited, only outranked by the block below it. Taking the block out
  // is enough to put the old value back in force.
  EXPECT_EQ(UserHome::read(rc()), start) << "byte-identical to the start";
  EXPECT_FALSE(is_proxy_env_active());
}

TEST_F(EnvApply, RepeatedApplyAndPortChange) {
  UserHome::write(rc(), "");
  apply_proxy_env();
  const std::string after_first = UserHome::read(rc());
  // The value in force is now the one from our own block. It must not be recorded as the user's
  // earlier value, or removal would claim to restore a proxy address.
  const EnvApplyResult again = apply_proxy_env();
  EXPECT_EQ(UserHome::read(rc()), after_first);
  for (const auto& [name, earlier] : again.preexisting) EXPECT_EQ(earlier, std::nullopt) << name;
  // The values for port 8080 are recognised as ours, so the new port replaces them without force
  // and nothing is skipped.
  const EnvApplyResult moved = apply_proxy_env("http://localhost:9090");
  EXPECT_TRUE(moved.skipped.empty());
  EXPECT_EQ(moved.applied.at("KIMI_BASE_URL"), "http://localhost:9090/providers/kimi/v1");
  EXPECT_EQ(_read_current_value("GOOGLE_GEMINI_BASE_URL").text, "http://localhost:9090");
  for (const auto& [name, earlier] : moved.preexisting) EXPECT_EQ(earlier, std::nullopt) << name;
  EXPECT_EQ(manifest()["daemon_url"], "http://localhost:9090");
}

TEST_F(EnvApply, EdgeValuesAndUserChangesAfterApply) {
  // Two values that do not stop apply: white space only, and an address equal to the one about to
  // be written. Both are still recorded as they were, so removal can report them as restored.
  UserHome::write(rc(), "export KIMI_BASE_URL='  '\nexport GOOGLE_GEMINI_BASE_URL=http://localhost:8080\n");
  const EnvApplyResult applied = apply_proxy_env();
  EXPECT_TRUE(applied.skipped.empty()) << "white space counts as unset";
  EXPECT_EQ(applied.preexisting.at("KIMI_BASE_URL"), "  ");
  EXPECT_EQ(applied.preexisting.at("GOOGLE_GEMINI_BASE_URL"), "http://localhost:8080");
  // The user edits one line of the block and deletes another.
  std::string text = UserHome::read(rc());
  // These two edits are made inside the block, where removal would otherwise drop everything. The
  // changed line no longer holds what apply wrote and must survive; the deleted one counts as
  // removed.
  text = common::replace_all(text, "export ANTHROPIC_BASE_URL='http://localhost:8080/providers/anthropic'",
                             "export ANTHROPIC_BASE_URL='https://mine'");
  text = common::replace_all(text, "export OPENAI_API_BASE='http://localhost:8080/providers/auto/v1'\n", "");
  UserHome::write(rc(), text);
  const EnvRemoveResult removed = remove_proxy_env();
  EXPECT_TRUE(removed.not_managed.empty()) << "said once, as the line kept";
  EXPECT_EQ(removed.moved_out, std::vector<std::string>{"ANTHROPIC_BASE_URL"});
  EXPECT_EQ(removed.restored.at("KIMI_BASE_URL"), "  ");
  EXPECT_EQ(removed.restored.at("GOOGLE_GEMINI_BASE_URL"), "http://localhost:8080");
  EXPECT_EQ(removed.removed.at("OPENAI_API_BASE"), "http://localhost:8080/providers/auto/v1") << "deleted: ours";
  EXPECT_EQ(UserHome::read(rc()), "export KIMI_BASE_URL='  '\nexport GOOGLE_GEMINI_BASE_URL=http://localhost:8080\n"
                                  "export ANTHROPIC_BASE_URL='https://mine'\n")
      << "the user's changed line stays, outside any block: a later remove without a manifest keeps it";
  // The second call has neither a manifest nor a block to go by. The ANTHROPIC_BASE_URL line now
  // stands outside the markers, so it is out of reach.
  EXPECT_TRUE(remove_proxy_env().removed.empty());
  EXPECT_EQ(_read_current_value("ANTHROPIC_BASE_URL").text, "https://mine");
  EXPECT_FALSE(is_proxy_env_active()) << "the manifest goes all the same";
}

// Without a manifest only lines of the system's shape (a loopback proxy
// address with the variable's route) are ours; any other line of a block is
// the user's and stays, outside the block.
TEST_F(EnvApply, RemoveWithoutManifestStripsTheBlocks) {
  // Of the three lines in this block only the first has a loopback host and the route that belongs
  // to its variable; the port 9090 does not matter. TY_DATA_DIR is no proxy variable, and the
  // KIMI_BASE_URL line points at another host.
  UserHome::write(rc(), "export OPENAI_BASE_URL=mine\n" +
                            block({"export ANTHROPIC_BASE_URL='http://localhost:9090/providers/anthropic'",
                                   "export TY_DATA_DIR='/d'", "export KIMI_BASE_URL='https://elsewhere/v1'"}));
  UserHome::write(home.path() / ".profile", block({"export KIMI_BASE_URL='http://127.0.0.1:8080/providers/kimi/v1'"}));
  const EnvRemoveResult removed = remove_proxy_env();
  // The KIMI_BASE_URL line in .profile does have our shape and is dropped, yet the variable is not
  // counted as removed, because the other one, in .bashrc, is kept and still sets it.
  EXPECT_EQ(removed.removed.size(), 1u);
  EXPECT_EQ(removed.removed.at("ANTHROPIC_BASE_URL"), "http://localhost:9090/providers/anthropic");
  EXPECT_TRUE(removed.not_managed.empty()) << "KIMI_BASE_URL is said once, as the line kept";
  EXPECT_EQ(removed.moved_out, (std::vector<std::string>{"TY_DATA_DIR", "KIMI_BASE_URL"}));
  EXPECT_EQ(UserHome::read(rc()), "export OPENAI_BASE_URL=mine\nexport TY_DATA_DIR='/d'\n"
                                  "export KIMI_BASE_URL='https://elsewhere/v1'\n")
      << "user lines are never deleted";
  EXPECT_EQ(UserHome::read(home.path() / ".profile"), "");
  EXPECT_EQ(removed.rc_files_touched.size(), 2u);
}

TEST_F(EnvApply, EmptyMapAndAllSkippedStillSaveTheManifest) {
  UserHome::write(rc(), "");
  // An empty map is a request to set nothing and is different from no map, which means the default
  // variables.
  const EnvApplyResult none = apply_proxy_env(DEFAULT_DAEMON_URL, VarMap{});
  EXPECT_TRUE(none.applied.empty());
  // Active means that a manifest exists, not that variables are set; without one, a later remove
  // would have no record of the marker lines written below.
  EXPECT_TRUE(is_proxy_env_active());
  EXPECT_EQ(manifest()["applied"], nlohmann::ordered_json::object());
  EXPECT_EQ(UserHome::read(rc()), block({}));
  const auto status = status_proxy_env();
  EXPECT_EQ(status["manifest_present"], true);
  // The status lists a default variable even when this apply did not set it, with null for one
  // that has no value.
  EXPECT_EQ(status["current"]["ANTHROPIC_BASE_URL"], nullptr);
}

TEST_F(EnvApply, ManifestThatCannotBeRead) {
  const fs::path path = home.path() / ".tessary" / "env_managed.json";
  // Five ways to be unreadable: empty, cut off, a byte-order mark, an array in place of an object,
  // and a byte that is not UTF-8. Each must give no manifest instead of an exception, and the
  // status still says that a file is there, so it can be told from one that does not exist.
  for (const std::string& bad : {std::string(""), std::string("{"), std::string("\xef\xbb\xbf{}"),
                                std::string("[1]"), std::string("{\"a\": \"\xff\"}")}) {
    UserHome::write(path, bad);
    EXPECT_EQ(_load_manifest(), std::nullopt) << bad;
    const auto status = status_proxy_env();
    EXPECT_EQ(status["manifest_present"], true);
    EXPECT_TRUE(status["manifest"].is_null());
  }
  _delete_manifest();
  // Called again on purpose: deleting a manifest that is already gone must not fail.
  _delete_manifest();
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(EnvApply, DataRootRecordsItsOneVariable) {
  // The trailing "." is resolved before the path is written: data/. becomes data/ with the slash
  // kept. The folder is created as well.
  const EnvApplyResult r = apply_data_root(home.path() / "data" / "." );
  EXPECT_TRUE(fs::is_directory(home.path() / "data"));
  EXPECT_EQ(r.applied.size(), 1u);
  EXPECT_EQ(_read_current_value("TY_DATA_DIR").text, (home.path() / "data" / "").string());
}

TEST_F(EnvApply, AProfileThatCannotBeReadIsNamedAndTheOthersAreDone) {
  fs::create_directories(rc());  // a directory in the file's place
  UserHome::write(home.path() / ".profile", "p\n");
  const EnvApplyResult r = apply_proxy_env();
  // One profile that cannot be used does not stop the run: .profile still gets its block and the
  // manifest is saved, so the result counts as active.
  ASSERT_EQ(r.failed.size(), 1u);
  EXPECT_EQ(r.failed[0].message, rc().string() + " is a folder, not a file: move it away");
  EXPECT_TRUE(fs::is_directory(rc()));
  EXPECT_NE(UserHome::read(home.path() / ".profile").find(BEGIN), std::string::npos);
  EXPECT_TRUE(is_proxy_env_active());
  const EnvRemoveResult removed = remove_proxy_env();
  EXPECT_TRUE(removed.failed.empty()) << "a folder that never held the block is no failure";
  EXPECT_EQ(UserHome::read(home.path() / ".profile"), "p\n");
}

TEST_F(EnvApply, LinkedProfileIsWrittenWhereItPoints) {
  UserHome::write(home.path() / "dotfiles" / "bashrc", "x\n");
  fs::create_symlink(home.path() / "dotfiles" / "bashrc", rc());
  apply_proxy_env();
  // Replacing the profile by renaming a new file over it would turn the link into a plain file and
  // leave the dotfiles copy behind, so the write has to go to the link's target.
  EXPECT_TRUE(fs::is_symlink(rc()));
  EXPECT_NE(UserHome::read(home.path() / "dotfiles" / "bashrc").find(BEGIN), std::string::npos);
}

// bash, zsh, sh and fish read what apply wrote, a value with a single quote
// and backslashes included (one alone, two together, one at the end: fish
// reads «\\» and «\'» in single quotes as escapes). The system's own reader
// of each shell's files reads it back too, the shell installed or not.
TEST_F(EnvApply, RealShellsSourceTheBlock) {
  VarMap map = default_vars_for_daemon_url(DEFAULT_DAEMON_URL);
  // Without the C++ escapes this ends in \d, two backslashes and a single one. The last is the
  // hard case: it stands right before the closing quote, where fish would take the pair for an
  // escaped quote unless the backslash is doubled. $HOME must arrive as text, not expanded.
  map["KIMI_BASE_URL"] = "http://it's/\"x\" $HOME \\d \\\\ \\";
  // printf repeats its format for each argument, so every value ends in a bar and an empty or
  // shifted one shows up in the comparison.
  const std::string print =
      "printf '%s|' \"$ANTHROPIC_BASE_URL\" \"$OPENAI_BASE_URL\" \"$OPENAI_API_BASE\" \"$AIDER_OPENAI_API_BASE\" "
      "\"$KIMI_BASE_URL\" \"$GOOGLE_GEMINI_BASE_URL\"";
  const std::string expected =
      "http://localhost:8080/providers/anthropic|http://localhost:8080/providers/auto/v1|"
      "http://localhost:8080/providers/auto/v1|http://localhost:8080/providers/auto/v1|"
      "http://it's/\"x\" $HOME \\d \\\\ \\|"
      "http://localhost:8080|";
  struct Shell {
    const char* profile;
    std::vector<std::string> argv;
  };
  // Each command makes its shell load the profile that apply wrote. bash -c reads no .bashrc, so
  // it is sourced by hand; zsh reads .zshenv on every start; sh needs -l for .profile. fish has no
  // profile name here, so none is written beforehand and apply has to create the file itself.
  const Shell shells[] = {{".bashrc", {"/bin/bash", "-c", ". ~/.bashrc; " + print}},
                          {".zshenv", {"/usr/bin/zsh", "-c", print}},
                          {".profile", {"/bin/sh", "-lc", print}},
                          {"", {"/usr/bin/fish", "-c", print}}};
  for (const auto& shell : shells) {
    // A new home for each shell, so a block written for one cannot supply the values that the next
    // one prints.
    UserHome fresh;
    fresh.env.set("SHELL", shell.argv[0]);
    if (*shell.profile) UserHome::write(fresh.path() / shell.profile, "# mine\n");
    apply_proxy_env(DEFAULT_DAEMON_URL, map);
    // Comes before the check for the program, so the reader is tried on the files of a shell that
    // is not installed too.
    EXPECT_EQ(_read_current_value("KIMI_BASE_URL").text, map["KIMI_BASE_URL"]) << shell.argv[0];
    if (!fs::exists(shell.argv[0])) {
      std::cout << "skipped: " << shell.argv[0] << " is not installed\n";
      continue;
    }
    // HOME points the shell at the fresh folder; with the real one it would load the profiles of
    // the person running the tests.
    const auto run = testsupport::run_program(shell.argv[0], {shell.argv.begin() + 1, shell.argv.end()},
                                              {"HOME=" + fresh.path().string()});
    EXPECT_EQ(run.out, expected) << shell.profile << run.err;
  }
}

}  // namespace
