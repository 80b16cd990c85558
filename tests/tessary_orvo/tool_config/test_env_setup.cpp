// The user-level proxy variables on Linux: the managed block in the shell
// profiles, what counts as the value in force, apply / remove / status with
// their restore manifest, real shells sourcing the result, and profiles that
// must be refused and left byte-identical.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "common/pytext.hpp"
#include "common/regex.hpp"
#include "support/test_env.hpp"
#include "support/user_home.hpp"
#include "tessary_orvo/profile_text.hpp"
#include "tessary_orvo/tool_config/env_setup.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tessary_orvo::tool_config;
using testsupport::UserHome;

const std::string BEGIN = std::string(_RC_BEGIN_MARKER);
const std::string END = std::string(_RC_END_MARKER);

std::string block(const std::vector<std::string>& lines) {
  std::string out = BEGIN + "\n";
  for (const auto& l : lines) out += l + "\n";
  return out + END + "\n";
}

VarMap vars(std::initializer_list<std::pair<const char*, const char*>> entries) {
  VarMap out;
  for (const auto& [k, v] : entries) out[k] = v;
  return out;
}


mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(EnvVars, DefaultMapForAnyTrailingSlashes) {
  for (const char* url : {"http://localhost:9090", "http://localhost:9090/", "http://localhost:9090///"}) {
    const VarMap m = default_vars_for_daemon_url(url);
    std::vector<std::string> names;
    for (const auto& [k, v] : m) names.push_back(k + "=" + v);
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
  const std::string two_block = block({"export A='1'", "export B='it'\"'\"'s'"});
  struct Case {
    const char* name;
    std::optional<std::string> before;
    VarMap map;
    std::string after;
  };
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
  EXPECT_TRUE(_rc_remove_block(rc));
  EXPECT_EQ(UserHome::read(rc), "a\r\nb\r\n") << "every byte around the block";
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
    for (int op = 0; op < 3; ++op) {
      try {
        if (op == 0) _rc_write_block(rc, vars({{"A", "1"}}));
        if (op == 1) _rc_remove_block(rc);
        if (op == 2) apply_proxy_env();
        ADD_FAILURE() << "accepted, op " << op;
      } catch (const tessary_orvo::UnterminatedBlock& e) {
        EXPECT_EQ(std::string(e.what()), rc.string() + ": line 2 holds \"" + BEGIN + "\" without \"" + END +
                                             "\" after it; the profile was left unchanged");
      }
      EXPECT_EQ(UserHome::read(rc), text);
    }
    EXPECT_FALSE(is_proxy_env_active()) << "no manifest after a refused apply";
  }
}

TEST(EnvProfiles, CandidatesAndTheCreatedBashrc) {
  {
    UserHome home;
    UserHome::write(home.path() / ".profile", "");
    EXPECT_EQ(_rc_files_for_platform(), std::vector<fs::path>{home.path() / ".profile"});
  }
  {
    UserHome home;
    UserHome::write(home.path() / ".bashrc", "");
    UserHome::write(home.path() / ".zshrc", "");
    EXPECT_EQ(_rc_files_for_platform(), (std::vector<fs::path>{home.path() / ".zshrc", home.path() / ".bashrc"}));
  }
  {
    UserHome home;
    EXPECT_EQ(_rc_files_for_platform(), std::vector<fs::path>{home.path() / ".bashrc"});
    EXPECT_EQ(UserHome::read(home.path() / ".bashrc"), "");
  }
}

TEST(EnvCurrentValue, WhatTheNextLoginShellGets) {
  const std::string hook = "# >>> quillmere cd-hook >>>\nexport V=hooked\n# <<< quillmere cd-hook <<<\n";
  const std::string debian_profile = "if [ -n \"$BASH_VERSION\" ]; then\n    if [ -f \"$HOME/.bashrc\" ]; then\n"
                                     "        . \"$HOME/.bashrc\"\n    fi\nfi\n";
  using Files = std::vector<std::pair<const char*, std::string>>;
  struct Case {
    const char* name;
    const char* shell;
    Files files;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"unset", "bash", {{".bashrc", "alias v=1\n"}}, std::nullopt},
      {"export, bare", "bash", {{".bashrc", "export V=https://gw/v1\n"}}, "https://gw/v1"},
      {"plain assignment", "bash", {{".bashrc", "V=plain\n"}}, "plain"},
      {"single-quoted", "bash", {{".bashrc", "export V='a b'\n"}}, "a b"},
      {"double-quoted with escape", "bash", {{".bashrc", "export V=\"a \\\"q\\\"\"  # note\n"}}, "a \"q\""},
      {"empty", "bash", {{".bashrc", "export V=\n"}}, ""},
      {"last assignment wins", "bash", {{".bashrc", "V=one\nexport V=two\n"}}, "two"},
      {"unset after an export", "bash", {{".bashrc", "export V=one\nunset W V\n"}}, std::nullopt},
      {"cannot evaluate: as written", "bash", {{".bashrc", "export V=\"$HOME/x\"\n"}}, "\"$HOME/x\""},
      {"backticks: as written", "bash", {{".bashrc", "V=`cat f`\n"}}, "`cat f`"},
      {"cd-hook block is not the user's", "bash", {{".bashrc", hook}}, std::nullopt},
      {"bash does not read .zshrc", "bash", {{".zshrc", "V=z\n"}, {".bashrc", "V=b\n"}}, "b"},
      {"zsh does not read .bashrc", "zsh", {{".zshrc", "V=z\n"}, {".bashrc", "V=b\n"}}, "z"},
      {"the block wins over the user's line above it", "bash", {{".bashrc", "V=b\n" + block({"export V='ours'"})}},
       "ours"},
      {"the user's line below the block wins", "bash", {{".bashrc", block({"export V='ours'"}) + "export V=mine\n"}},
       "mine"},
      {"a login file read first, then .bashrc", "bash", {{".profile", "V=p\n"}, {".bashrc", "V=b\n"}}, "b"},
      {".profile sourcing .bashrc, then its own line", "bash",
       {{".profile", debian_profile + "V=p\n"}, {".bashrc", "V=b\n"}}, "p"},
      {".bash_profile before .profile", "bash", {{".bash_profile", "V=bp\n"}, {".profile", "V=p\n"}}, "bp"},
      {"sh reads .profile only", "sh", {{".profile", "V=p\n"}, {".bashrc", "V=b\n"}}, "p"},
      {"fish reads none of them", "fish", {{".bashrc", "V=b\n"}}, std::nullopt},
      {"a quote round-trips", "bash", {{".bashrc", block({"export V='it'\"'\"'s'"})}}, "it's"},
      {"CR LF lines", "bash", {{".bashrc", "export V=crlf\r\n"}}, "crlf"},
      {"other names do not count", "bash", {{".bashrc", "export VV=1\nexport V_=2\n"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    UserHome home;
    home.env.set("SHELL", std::string("/bin/") + c.shell);
    for (const auto& [name, text] : c.files) UserHome::write(home.path() / name, text);
    EXPECT_EQ(_read_current_value("V"), c.expected) << c.name;
  }
}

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
  fs::permissions(rc(), fs::perms(0600));
  const EnvApplyResult first = apply_proxy_env();
  EXPECT_EQ(first.skipped.at("OPENAI_BASE_URL"), "https://gw.example/v1");
  EXPECT_EQ(first.applied.size(), 5u);
  EXPECT_EQ(first.preexisting.at("OPENAI_BASE_URL"), "https://gw.example/v1");
  EXPECT_EQ(first.preexisting.at("ANTHROPIC_BASE_URL"), std::nullopt);
  EXPECT_EQ(first.rc_files_touched, std::vector<std::string>{rc().string()});
  EXPECT_EQ(mode_of(rc()), 0600u);
  EXPECT_EQ(mode_of(home.path() / ".tessary" / "env_managed.json"), 0600u);
  const auto m = manifest();
  EXPECT_EQ(m["platform"], "linux");
  EXPECT_EQ(m["rc_files"], nlohmann::ordered_json::array({rc().string()}));
  EXPECT_TRUE(common::Regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$)").full_match(m["applied_at"].get<std::string>()));
  EXPECT_TRUE(m["preexisting"]["ANTHROPIC_BASE_URL"].is_null());

  const EnvApplyResult forced = apply_proxy_env(DEFAULT_DAEMON_URL, std::nullopt, /*force=*/true);
  EXPECT_EQ(forced.applied.size(), 6u);
  EXPECT_EQ(forced.preexisting.at("OPENAI_BASE_URL"), "https://gw.example/v1");
  EXPECT_EQ(_read_current_value("OPENAI_BASE_URL"), "http://localhost:8080/providers/auto/v1");

  const EnvRemoveResult removed = remove_proxy_env();
  EXPECT_EQ(removed.restored.at("OPENAI_BASE_URL"), "https://gw.example/v1");
  EXPECT_EQ(removed.removed.size(), 5u);
  EXPECT_EQ(removed.removed.at("ANTHROPIC_BASE_URL"), "http://localhost:8080/providers/anthropic");
  EXPECT_EQ(UserHome::read(rc()), start) << "byte-identical to the start";
  EXPECT_FALSE(is_proxy_env_active());
}

TEST_F(EnvApply, RepeatedApplyAndPortChange) {
  UserHome::write(rc(), "");
  apply_proxy_env();
  const std::string after_first = UserHome::read(rc());
  const EnvApplyResult again = apply_proxy_env();
  EXPECT_EQ(UserHome::read(rc()), after_first);
  for (const auto& [name, earlier] : again.preexisting) EXPECT_EQ(earlier, std::nullopt) << name;
  const EnvApplyResult moved = apply_proxy_env("http://localhost:9090");
  EXPECT_TRUE(moved.skipped.empty());
  EXPECT_EQ(moved.applied.at("KIMI_BASE_URL"), "http://localhost:9090/providers/kimi/v1");
  EXPECT_EQ(_read_current_value("GOOGLE_GEMINI_BASE_URL"), "http://localhost:9090");
  for (const auto& [name, earlier] : moved.preexisting) EXPECT_EQ(earlier, std::nullopt) << name;
  EXPECT_EQ(manifest()["daemon_url"], "http://localhost:9090");
}

TEST_F(EnvApply, EdgeValuesAndUserChangesAfterApply) {
  UserHome::write(rc(), "export KIMI_BASE_URL='  '\nexport GOOGLE_GEMINI_BASE_URL=http://localhost:8080\n");
  const EnvApplyResult applied = apply_proxy_env();
  EXPECT_TRUE(applied.skipped.empty()) << "white space counts as unset";
  EXPECT_EQ(applied.preexisting.at("KIMI_BASE_URL"), "  ");
  EXPECT_EQ(applied.preexisting.at("GOOGLE_GEMINI_BASE_URL"), "http://localhost:8080");
  // The user edits one line of the block and deletes another.
  std::string text = UserHome::read(rc());
  text = common::replace_all(text, "export ANTHROPIC_BASE_URL='http://localhost:8080/providers/anthropic'",
                             "export ANTHROPIC_BASE_URL='https://mine'");
  text = common::replace_all(text, "export OPENAI_API_BASE='http://localhost:8080/providers/auto/v1'\n", "");
  UserHome::write(rc(), text);
  const EnvRemoveResult removed = remove_proxy_env();
  EXPECT_EQ(removed.not_managed, std::vector<std::string>{"ANTHROPIC_BASE_URL"});
  EXPECT_EQ(removed.moved_out, std::vector<std::string>{"ANTHROPIC_BASE_URL"});
  EXPECT_EQ(removed.restored.at("KIMI_BASE_URL"), "  ");
  EXPECT_EQ(removed.restored.at("GOOGLE_GEMINI_BASE_URL"), "http://localhost:8080");
  EXPECT_EQ(removed.removed.at("OPENAI_API_BASE"), "http://localhost:8080/providers/auto/v1") << "deleted: ours";
  EXPECT_EQ(UserHome::read(rc()), "export KIMI_BASE_URL='  '\nexport GOOGLE_GEMINI_BASE_URL=http://localhost:8080\n"
                                  "export ANTHROPIC_BASE_URL='https://mine'\n")
      << "the user's changed line stays, outside any block: a later remove without a manifest keeps it";
  EXPECT_TRUE(remove_proxy_env().removed.empty());
  EXPECT_EQ(_read_current_value("ANTHROPIC_BASE_URL"), "https://mine");
  EXPECT_EQ(_read_current_value("ANTHROPIC_BASE_URL"), "https://mine");
  EXPECT_FALSE(is_proxy_env_active()) << "the manifest goes all the same";
}

// Without a manifest only lines of the system's shape (a loopback proxy
// address with the variable's route) are ours; any other line of a block is
// the user's and stays, outside the block.
TEST_F(EnvApply, RemoveWithoutManifestStripsTheBlocks) {
  UserHome::write(rc(), "export OPENAI_BASE_URL=mine\n" +
                            block({"export ANTHROPIC_BASE_URL='http://localhost:9090/providers/anthropic'",
                                   "export TY_DATA_DIR='/d'", "export KIMI_BASE_URL='https://elsewhere/v1'"}));
  UserHome::write(home.path() / ".profile", block({"export KIMI_BASE_URL='http://127.0.0.1:8080/providers/kimi/v1'"}));
  const EnvRemoveResult removed = remove_proxy_env();
  EXPECT_EQ(removed.removed.size(), 1u);
  EXPECT_EQ(removed.removed.at("ANTHROPIC_BASE_URL"), "http://localhost:9090/providers/anthropic");
  EXPECT_EQ(removed.not_managed, std::vector<std::string>{"KIMI_BASE_URL"}) << "the .bashrc line read later wins";
  EXPECT_EQ(removed.moved_out, (std::vector<std::string>{"TY_DATA_DIR", "KIMI_BASE_URL"}));
  EXPECT_EQ(UserHome::read(rc()), "export OPENAI_BASE_URL=mine\nexport TY_DATA_DIR='/d'\n"
                                  "export KIMI_BASE_URL='https://elsewhere/v1'\n")
      << "user lines are never deleted";
  EXPECT_EQ(UserHome::read(home.path() / ".profile"), "");
  EXPECT_EQ(removed.rc_files_touched.size(), 2u);
}

TEST_F(EnvApply, EmptyMapAndAllSkippedStillSaveTheManifest) {
  UserHome::write(rc(), "");
  const EnvApplyResult none = apply_proxy_env(DEFAULT_DAEMON_URL, VarMap{});
  EXPECT_TRUE(none.applied.empty());
  EXPECT_TRUE(is_proxy_env_active());
  EXPECT_EQ(manifest()["applied"], nlohmann::ordered_json::object());
  EXPECT_EQ(UserHome::read(rc()), block({}));
  const auto status = status_proxy_env();
  EXPECT_EQ(status["manifest_present"], true);
  EXPECT_EQ(status["current"]["ANTHROPIC_BASE_URL"], nullptr);
}

TEST_F(EnvApply, ManifestThatCannotBeRead) {
  const fs::path path = home.path() / ".tessary" / "env_managed.json";
  for (const std::string& bad : {std::string(""), std::string("{"), std::string("\xef\xbb\xbf{}"),
                                std::string("[1]"), std::string("{\"a\": \"\xff\"}")}) {
    UserHome::write(path, bad);
    EXPECT_EQ(_load_manifest(), std::nullopt) << bad;
    const auto status = status_proxy_env();
    EXPECT_EQ(status["manifest_present"], true);
    EXPECT_TRUE(status["manifest"].is_null());
  }
  _delete_manifest();
  _delete_manifest();
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(EnvApply, DataRootRecordsItsOneVariable) {
  const EnvApplyResult r = apply_data_root(home.path() / "data" / "." );
  EXPECT_TRUE(fs::is_directory(home.path() / "data"));
  EXPECT_EQ(r.applied.size(), 1u);
  EXPECT_EQ(_read_current_value("TY_DATA_DIR"), (home.path() / "data" / "").string());
}

TEST_F(EnvApply, AProfileThatCannotBeReadFailsTheApply) {
  fs::create_directories(rc());  // a directory in the file's place
  UserHome::write(home.path() / ".zshrc", "zsh\n");
  EXPECT_THROW(apply_proxy_env(), fs::filesystem_error);
  EXPECT_EQ(UserHome::read(home.path() / ".zshrc"), "zsh\n") << "nothing written before every profile was read";
  EXPECT_FALSE(is_proxy_env_active());
}

TEST_F(EnvApply, LinkedProfileIsWrittenWhereItPoints) {
  UserHome::write(home.path() / "dotfiles" / "bashrc", "x\n");
  fs::create_symlink(home.path() / "dotfiles" / "bashrc", rc());
  apply_proxy_env();
  EXPECT_TRUE(fs::is_symlink(rc()));
  EXPECT_NE(UserHome::read(home.path() / "dotfiles" / "bashrc").find(BEGIN), std::string::npos);
}

// bash, zsh and sh read what apply wrote, a value with a single quote included.
TEST_F(EnvApply, RealShellsSourceTheBlock) {
  VarMap map = default_vars_for_daemon_url(DEFAULT_DAEMON_URL);
  map["KIMI_BASE_URL"] = "http://it's/\"x\" $HOME";
  const std::string print =
      "printf '%s|' \"$ANTHROPIC_BASE_URL\" \"$OPENAI_BASE_URL\" \"$OPENAI_API_BASE\" \"$AIDER_OPENAI_API_BASE\" "
      "\"$KIMI_BASE_URL\" \"$GOOGLE_GEMINI_BASE_URL\"";
  const std::string expected =
      "http://localhost:8080/providers/anthropic|http://localhost:8080/providers/auto/v1|"
      "http://localhost:8080/providers/auto/v1|http://localhost:8080/providers/auto/v1|http://it's/\"x\" $HOME|"
      "http://localhost:8080|";
  struct Shell {
    const char* profile;
    std::vector<std::string> argv;
  };
  const Shell shells[] = {{".bashrc", {"/bin/bash", "-c", ". ~/.bashrc; " + print}},
                          {".zshrc", {"/usr/bin/zsh", "-f", "-c", ". ~/.zshrc; " + print}},
                          {".profile", {"/bin/sh", "-lc", print}}};
  for (const auto& shell : shells) {
    if (!fs::exists(shell.argv[0])) continue;
    UserHome fresh;
    UserHome::write(fresh.path() / shell.profile, "# mine\n");
    apply_proxy_env(DEFAULT_DAEMON_URL, map);
    const auto run = testsupport::run_program(shell.argv[0], {shell.argv.begin() + 1, shell.argv.end()},
                                              {"HOME=" + fresh.path().string()});
    EXPECT_EQ(run.out, expected) << shell.profile << run.err;
  }
}

}  // namespace
