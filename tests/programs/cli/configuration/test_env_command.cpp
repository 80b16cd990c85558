// `env apply|remove|status` through the real binary with a private home: the
// reports line by line, what a new bash sees, the profile given back byte
// for byte, and a damaged profile refused.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "support/test_env.hpp"
#include "support/user_home.hpp"
#include "engine/yaml_data.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::UserHome;

// The rule printed under the title of the apply, status and remove reports. The expected texts
// below are built from whole lines, so a changed width or a missing line end fails them.
const std::string SEP = "--------------------------------------------\n";
// Starts with a line break of its own, so the notice stands one blank line below the report. It
// closes the full text compared for the first apply, so anything printed after it fails that test.
const std::string NOTICE =
    "\nOpen a NEW terminal for the change to take effect.\n"
    "WARNING: while these vars are set, your AI CLIs require the\n"
    "Quillmere daemon to be running. Closing the tray will block them.\n";
const std::string START = "alias ll='ls -l'\nexport OPENAI_BASE_URL=https://gw.example/v1\n";

// A home whose user runs bash, with a PATH of its own (a tool counts as
// installed when its command is in home/bin) and the stand-in systemctl.
struct EnvHome {
  EnvHome() {
    UserHome::write(bashrc(), START);
    // Tighter than a usual umask would give, so that the mode checks after apply and remove show
    // whether rewriting the profile kept its permissions.
    fs::permissions(bashrc(), fs::perms(0600));
    fs::create_directories(dir.path() / "bin");
    fs::create_directories(dir.path() / "systemctl");
  }
  fs::path home() const { return dir.path() / "home"; }
  fs::path bashrc() const { return home() / ".bashrc"; }
  fs::path manifest() const { return home() / ".tessary" / "env_managed.json"; }
  std::vector<std::string> env() const {
    return {"HOME=" + home().string(), "SHELL=/bin/bash",
            "PATH=" + (dir.path() / "bin").string() + ":" +
                (testsupport::source_dir() / "tests" / "fakes" / "bin").string() + ":/usr/bin:/bin",
            "FAKE_SYSTEMCTL_STATE=" + (dir.path() / "systemctl").string()};
  }
  // Runs share nothing but the files below `dir`, so a sequence of calls tests what one command
  // leaves on disk for the next.
  testsupport::RunResult run(const std::vector<std::string>& args) const { return testsupport::run_binary(args, env()); }
  // What `bash -ic` (the shell a terminal opens) prints for `words`.
  std::string shell(const std::string& words) const {
    // The -i makes bash read .bashrc, which a plain -c would not. `words` is expanded by that
    // shell unquoted, so an unset variable simply vanishes from the line, and echo adds the final
    // line end. Just standard output is taken, as an interactive bash without a terminal may
    // complain on standard error.
    return testsupport::run_program("/bin/bash", {"-ic", "echo " + words}, env()).out;
  }
  // Makes `name` count as installed from the next run on. The script does nothing, but it needs
  // its execute bits to be found as a command through PATH.
  void tool(const std::string& name) const {
    const fs::path p = dir.path() / "bin" / name;
    UserHome::write(p, "#!/bin/sh\nexit 0\n");
    fs::permissions(p, fs::perms(0755));
  }
  // Every file below the home with its bytes (folders as "<dir>/").
  std::map<std::string, std::string> snapshot() const {
    // A sorted map makes two snapshots comparable whatever order the folders are walked in. Names
    // and bytes are recorded, modes are not; an entry that is not a regular file gets an empty
    // value, so a FIFO would be listed without being opened.
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(home()))
      files[fs::relative(e.path(), home()).string() + (e.is_directory() ? "/" : "")] =
          e.is_regular_file() ? UserHome::read(e.path()) : "";
    return files;
  }
  // The paths above are all derived from this folder, so two EnvHome objects in one test do not
  // touch each other's files.
  testsupport::TempDir dir;
};

// Looks in the two system folders that end the PATH of env(), so that the expected text follows
// what the binary can find on the machine running the test.
bool has_zsh() { return fs::exists("/usr/bin/zsh") || fs::exists("/bin/zsh"); }
bool has_fish() { return fs::exists("/usr/bin/fish") || fs::exists("/bin/fish"); }

// The report's lines for the files written where the user runs bash (and
// zsh and fish are installed where they are).
std::string rc_lines(const EnvHome& h, const std::string& label = "  rc      ") {
  // The order is part of the expectation: bash, then zsh, then fish. The label is a parameter
  // because apply and remove pad it differently, the latter with one more space. The zsh and fish
  // files are expected even though the user had neither.
  std::string out = label + h.bashrc().string() + "\n";
  if (has_zsh()) out += label + (h.home() / ".zshenv").string() + "\n";
  if (has_fish()) out += label + (h.home() / ".config/fish/conf.d/quillmere-scrivan-env.fish").string() + "\n";
  return out;
}
// Bash login shells are listed as not routed because the home has no .profile. The text before the
// list, "  shells  routed: ", is 18 characters long, and the status test cuts the list out by that
// number, so changing the prefix means changing it there too.
std::string shell_lines() {
  std::string routed = "bash terminals";
  if (has_zsh()) routed += ", zsh terminals, zsh login shells";
  if (has_fish()) routed += ", fish";
  return "  shells  routed: " + routed + "\n  shells  not routed: bash login shells (see `quillmere-scrivan env status`)\n";
}
// The kinds of new shell other than bash's that read no file of the user's.
std::string other_views() { return std::string(has_zsh() ? ", zsh terminals, zsh login shells" : "") + (has_fish() ? ", fish" : ""); }

std::string set_lines(const std::string& base, const std::string& openai_tag = "") {
  std::string out = "  set     ANTHROPIC_BASE_URL=" + base + "/providers/anthropic  (was unset)\n";
  if (!openai_tag.empty()) out += "  set     OPENAI_BASE_URL=" + base + "/providers/auto/v1  " + openai_tag + "\n";
  out += "  set     OPENAI_API_BASE=" + base + "/providers/auto/v1  (was unset)\n"
         "  set     AIDER_OPENAI_API_BASE=" + base + "/providers/auto/v1  (was unset)\n"
         "  set     KIMI_BASE_URL=" + base + "/providers/kimi/v1  (was unset)\n"
         "  set     GOOGLE_GEMINI_BASE_URL=" + base + "  (was unset)\n";
  return out;
}

// The mask drops the file type: a regular file with st_mode 0100600 gives 0600. The struct starts
// zeroed, so a path that cannot be read gives 0, which matches none of the modes expected here.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// One home goes through the whole life of the block: apply, apply again, a new port, --force,
// remove, remove again. Each step relies on the files left by the one before, so the steps cannot
// be reordered or split without rebuilding that state.
TEST(EnvCommand, ApplyStatusPortChangeForceAndRemove) {
  EnvHome h;
  const std::string skipped =
      "  skipped OPENAI_BASE_URL  (already set to 'https://gw.example/v1'; re-run with --force to override)\n";
  const std::string files = rc_lines(h) + shell_lines() + "  manifest " + h.manifest().string() + "\n";

  auto first = h.run({"env", "apply"});
  ASSERT_EQ(first.status, 0) << first.err;
  // The part of the report that a repeated apply must print again word for word; the later runs
  // are compared with it up to its length and their remaining lines are left open.
  const std::string head = "Quillmere env routing \u2014 apply\n" + SEP + set_lines("http://localhost:8080") + skipped + files;
  EXPECT_EQ(first.out,
            head + "  not installed here, nothing written: Cursor, Google Antigravity, Continue, Codex, Grok Build\n" +
                NOTICE);
  EXPECT_EQ(mode_of(h.bashrc()), 0600u);
  EXPECT_EQ(mode_of(h.manifest()), 0600u);
  EXPECT_NE(UserHome::read(h.manifest()).find("\"platform\": \"linux\""), std::string::npos);
  const std::string text = UserHome::read(h.bashrc());
  // The block goes below the user's text, which stays untouched as a prefix, and the end marker is
  // the last line of the file.
  EXPECT_EQ(text.substr(0, START.size()), START);
  EXPECT_TRUE(text.ends_with("# <<< tessary-orvo env END (managed) <<<\n")) << text;

  // The user's own gateway must survive next to the new variable: a skipped name may not be
  // exported by the block.
  EXPECT_EQ(h.shell("$ANTHROPIC_BASE_URL $OPENAI_BASE_URL"),
            "http://localhost:8080/providers/anthropic https://gw.example/v1\n");

  // A new terminal reads .bashrc; a login shell reads none of the files
  // here (no .profile), zsh and fish only their own.
  const auto status_of = [&](const std::string& manifest, const std::vector<std::string>& rows) {
    // Takes the list of routed shells out of shell_lines(): from character 18 up to the first line
    // end. On a machine with neither zsh nor fish that end is at 32, so 14 characters remain,
    // "bash terminals". Without a manifest all kinds of shell move to the other line.
    const std::string shells = manifest == "present" ? "routed:    " + shell_lines().substr(18, shell_lines().find('\n') - 18) +
                                                           "\nnot routed: bash login shells\n"
                                                     : "not routed: bash terminals, bash login shells" + other_views() + "\n";
    std::string out = "Quillmere env routing \u2014 status\n" + SEP + "manifest:  " + manifest + "\nplatform:  linux\n" +
                      shells + "\ncurrent values (what new bash terminals get):\n";
    for (const auto& row : rows) out += "  " + row + "\n";
    return out;
  };
  const std::string B = "http://localhost:8080";
  const std::string login_unset = "\n      bash login shells: [UNSET] (not set)";
  // Used for OPENAI_BASE_URL, which stands in .bashrc alone: since apply skipped it, the zsh and
  // fish files do not set it either. The variables apply did write reach those shells, so their
  // rows name just the login shells. Without zsh and fish both strings are equal.
  const std::string only_bashrc = "\n      bash login shells" + other_views() + ": [UNSET] (not set)";
  EXPECT_EQ(h.run({"env", "status"}).out,
            status_of("present", {"[MATCH] ANTHROPIC_BASE_URL='" + B + "/providers/anthropic'" + login_unset,
                                  "[DIFFERS] OPENAI_BASE_URL='https://gw.example/v1'" + only_bashrc,
                                  "[MATCH] OPENAI_API_BASE='" + B + "/providers/auto/v1'" + login_unset,
                                  "[MATCH] AIDER_OPENAI_API_BASE='" + B + "/providers/auto/v1'" + login_unset,
                                  "[MATCH] KIMI_BASE_URL='" + B + "/providers/kimi/v1'" + login_unset,
                                  "[MATCH] GOOGLE_GEMINI_BASE_URL='" + B + "'" + login_unset}));

  // Applying twice must change nothing. By now the variables are set in a new shell, yet the
  // report has to go on saying "(was unset)", or the tool would take its own value for one the
  // user had before.
  const std::string before_second = UserHome::read(h.bashrc());
  auto second = h.run({"env", "apply"});
  EXPECT_EQ(second.out.substr(0, head.size()), head) << "still \"(was unset)\"";
  EXPECT_EQ(UserHome::read(h.bashrc()), before_second);

  // Moves the proxy to another port while the block still holds the old one. The next apply has to
  // recognise the 8080 values as its own and replace them, not skip them as it does the user's
  // gateway.
  UserHome::write(h.home() / ".quillmere-orvo" / "harness.toml", "[harness]\nlisten_port = 9090\n");
  auto moved = h.run({"env", "apply"});
  EXPECT_EQ(moved.out.substr(0, head.size()),
            "Quillmere env routing \u2014 apply\n" + SEP + set_lines("http://localhost:9090") + skipped + files);
  EXPECT_EQ(UserHome::read(h.bashrc()).find("8080"), std::string::npos) << "every value the first apply wrote";

  // Overrides the user's gateway, which makes the remove below the harder case: it has a prior
  // value to restore as well as variables to unset.
  auto forced = h.run({"env", "apply", "--force"});
  EXPECT_NE(forced.out.find(set_lines("http://localhost:9090", "(was: https://gw.example/v1)")), std::string::npos)
      << forced.out;

  auto removed = h.run({"env", "remove"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  const std::string B9 = "http://localhost:9090";
  // OPENAI_BASE_URL is reported as restored, after the removed names, since it had a value before
  // the forced apply. The values shown are those of port 9090, the last ones written, not those of
  // the first apply.
  const std::string removed_head = "Quillmere env routing \u2014 remove\n" + SEP +
                                   "  removed  ANTHROPIC_BASE_URL  (was " + B9 + "/providers/anthropic)\n"
                                   "  removed  OPENAI_API_BASE  (was " + B9 + "/providers/auto/v1)\n"
                                   "  removed  AIDER_OPENAI_API_BASE  (was " + B9 + "/providers/auto/v1)\n"
                                   "  removed  KIMI_BASE_URL  (was " + B9 + "/providers/kimi/v1)\n"
                                   "  removed  GOOGLE_GEMINI_BASE_URL  (was " + B9 + ")\n"
                                   "  restored OPENAI_BASE_URL=https://gw.example/v1  (your prior value)\n" +
                                   rc_lines(h, "  rc       ");
  EXPECT_EQ(removed.out.substr(0, removed_head.size()), removed_head) << removed.out;
  EXPECT_EQ(UserHome::read(h.bashrc()), START);
  EXPECT_EQ(mode_of(h.bashrc()), 0600u);

  // Names unset in all shells take one line. OPENAI_BASE_URL still needs its second line, because
  // the restored export is seen by bash terminals and by no other kind of shell.
  EXPECT_EQ(h.run({"env", "status"}).out,
            status_of("absent", {"[UNSET] ANTHROPIC_BASE_URL (not set)",
                                 "[DIFFERS] OPENAI_BASE_URL='https://gw.example/v1'" + only_bashrc,
                                 "[UNSET] OPENAI_API_BASE (not set)", "[UNSET] AIDER_OPENAI_API_BASE (not set)",
                                 "[UNSET] KIMI_BASE_URL (not set)", "[UNSET] GOOGLE_GEMINI_BASE_URL (not set)"}));

  // With the manifest gone and no managed value left in the environment, a further remove reports
  // that there is nothing to do.
  auto nothing = h.run({"env", "remove"});
  EXPECT_TRUE(nothing.out.ends_with("  nothing to remove (manifest absent and no managed vars in env)\n"))
      << nothing.out;
}

// The user already has a table under the name apply would add. The file must come back unchanged,
// with no part of the patch in it, and the conflict must neither stop the next tool nor turn the
// exit status into a failure.
TEST(EnvCommand, AgentTableOfTheUsersIsReportedAndLeftAlone) {
  EnvHome h;
  // Both commands must exist before the apply, or these tools would be listed as not installed and
  // their files would not be looked at.
  h.tool("codex");
  h.tool("grok");
  const fs::path codex = h.home() / ".codex" / "config.toml";
  const std::string mine = "model = \"o3\"\n\n[mcp_servers.quillmere]\nurl = \"http://mine\"\n";
  UserHome::write(codex, mine);
  auto r = h.run({"env", "apply"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Matched as one string, so the two lines must follow each other: the refusal for codex first,
  // then the success for grok-build.
  EXPECT_NE(r.out.find("  agent   codex: " + codex.string() +
                       " (error: [mcp_servers.quillmere] already exists outside Quillmere's managed block)\n"
                       "  agent   grok-build: added Quillmere provider\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(UserHome::read(codex), mine);
}

TEST(EnvCommand, ContinueFilesArePatchedWithABackup) {
  EnvHome h;
  // No command is put in bin for this editor. The files below .continue are what tells this home
  // from the one in the first test, where Continue is listed as not installed.
  UserHome::write(h.home() / ".continue" / "sessions" / "sessions.json", "[]");
  const fs::path json = h.home() / ".continue" / "config.json";
  const fs::path yaml = h.home() / ".continue" / "config.yaml";
  // Two models of different providers, because each is routed differently: the openai one to
  // /providers/auto/v1, the ollama one to the bare base address. The two literals join into a
  // single line with no line end, which the backup has to reproduce.
  const std::string mine = R"({"models": [{"title": "GPT", "provider": "openai", "model": "gpt-4o"},)"
                           R"( {"title": "Local", "provider": "ollama", "model": "llama3"}]})";
  UserHome::write(json, mine);
  auto r = h.run({"env", "apply"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  manifest " + h.manifest().string() + "\n"
                       "  editor  " + json.string() + "  (patched: GPT, Local)\n"
                       "          backup at " + json.string() + ".bak\n"
                       "  editor  " + yaml.string() + "  (patched: no models)\n"
                       "  mcp     Continue: registered local Quillmere server\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(UserHome::read(json.string() + ".bak"), mine);
  const std::string created = UserHome::read(yaml);
  // Both carried models are routed: each to its own proxy route, the local
  // one too, and no entry of ours is added beside the user's Ollama model.
  const auto doc = engine::parse_yaml_document(created);
  // Must hold before the next check reads the key.
  ASSERT_TRUE(doc.contains("models")) << created;
  // Both sides are parsed from text into the same JSON type, so key order and spacing in the YAML
  // do not matter, while the order of the models does. The user's "title" is expected as "name".
  EXPECT_EQ(nlohmann::json::parse(doc["models"].dump()), nlohmann::json::parse(
                               R"([{"provider": "openai", "model": "gpt-4o", "name": "GPT",)"
                               R"(   "apiBase": "http://localhost:8080/providers/auto/v1"},)"
                               R"(  {"provider": "ollama", "model": "llama3", "name": "Local",)"
                               R"(   "apiBase": "http://localhost:8080"}])"))
      << created;
  // The second apply must recognise its own addresses in the JSON file instead of patching it
  // again.
  auto again = h.run({"env", "apply"});
  EXPECT_NE(again.out.find("  editor  " + json.string() + "  (already routed)\n"), std::string::npos) << again.out;
}

// With no end marker nobody can tell where the managed part stops: the MINE line may be the
// user's, and treating the rest of the file as the block would delete it. Both actions therefore
// have to refuse and leave the bytes alone.
TEST(EnvCommand, UnterminatedBlockIsRefused) {
  EnvHome h;
  const std::string damaged = START + "# >>> tessary-orvo env BEGIN (managed) >>>\nexport MINE=1\n";
  UserHome::write(h.bashrc(), damaged);
  for (const char* action : {"apply", "remove"}) {
    auto r = h.run({"env", action});
    EXPECT_EQ(r.status, 1) << action;
    EXPECT_NE(r.out.find("  " + h.bashrc().string() + ": line 3 holds"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("(put the end line back, or delete the begin line); then run `quillmere-scrivan env " +
                         std::string(action) + "` again\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("quillmere-scrivan env " + std::string(action) + ": "), std::string::npos) << r.err;
    EXPECT_EQ(UserHome::read(h.bashrc()), damaged);
  }
}

// What a new shell gets decides status and remove: the user's own export
// below the managed block wins over it, and remove leaves it alone instead
// of claiming to have removed it; the profile then holds exactly what the
// user wrote.
TEST(EnvCommand, AUsersExportBelowTheBlockWins) {
  EnvHome h;
  ASSERT_EQ(h.run({"env", "apply"}).status, 0);
  const std::string mine = "export KIMI_BASE_URL=https://api.example.org/v1\n";
  // Appended after the end marker. Bash runs the profile from top to bottom, so this later export
  // replaces the one in the block.
  UserHome::write(h.bashrc(), UserHome::read(h.bashrc()) + mine);
  EXPECT_EQ(h.shell("$KIMI_BASE_URL"), "https://api.example.org/v1\n");
  const auto status = h.run({"env", "status"});
  EXPECT_NE(status.out.find("  [DIFFERS] KIMI_BASE_URL='https://api.example.org/v1'\n"), std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("  [MATCH] ANTHROPIC_BASE_URL="), std::string::npos) << status.out;
  const auto doctor = h.run({"doctor"});
  // Two names are not routed: OPENAI_BASE_URL, which the plain apply skipped because of START, and
  // KIMI_BASE_URL, which the line just added overrides.
  EXPECT_NE(doctor.out.find("not routed: OPENAI_BASE_URL, KIMI_BASE_URL\n"), std::string::npos) << doctor.out;
  const auto removed = h.run({"env", "remove"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out.find("removed  KIMI_BASE_URL"), std::string::npos) << removed.out;
  EXPECT_NE(removed.out.find("  left alone KIMI_BASE_URL  (your own value is in force; not ours to revert)\n"),
            std::string::npos)
      << removed.out;
  // Taking out the block must join the text above and below it with no byte gained or lost.
  EXPECT_EQ(UserHome::read(h.bashrc()), START + mine);
  EXPECT_EQ(h.shell("$KIMI_BASE_URL"), "https://api.example.org/v1\n");

  // --force takes effect over the user's line (the block moves below it),
  // and remove then gives the user's value back, byte for byte.
  const auto forced = h.run({"env", "apply", "--force"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_NE(forced.out.find("  set     KIMI_BASE_URL=http://localhost:8080/providers/kimi/v1  (was: "
                            "https://api.example.org/v1)\n"),
            std::string::npos)
      << forced.out;
  EXPECT_EQ(h.shell("$KIMI_BASE_URL"), "http://localhost:8080/providers/kimi/v1\n");
  ASSERT_EQ(h.run({"env", "remove"}).status, 0);
  EXPECT_EQ(UserHome::read(h.bashrc()), START + mine);
  EXPECT_EQ(h.shell("$KIMI_BASE_URL"), "https://api.example.org/v1\n");
}

// A value edited inside the block is the user's: remove moves the line out
// of the block, so that neither a later remove nor uninstall (both without
// a manifest by then) takes it, and new shells keep getting it.
TEST(EnvCommand, ALineEditedInsideTheBlockOutlivesRemoveAndUninstall) {
  EnvHome h;
  ASSERT_EQ(h.run({"env", "apply"}).status, 0);
  std::string text = UserHome::read(h.bashrc());
  // The exact line apply writes, with the value in single quotes. It has to match to the byte, as
  // the test finds and replaces it literally.
  const std::string ours = "export KIMI_BASE_URL='http://localhost:8080/providers/kimi/v1'";
  const std::string edited = "export KIMI_BASE_URL='https://mine.example/v1'";
  // Stops the test here if the line is absent; replace() would otherwise get npos as its position
  // and throw.
  ASSERT_NE(text.find(ours), std::string::npos) << text;
  text.replace(text.find(ours), ours.size(), edited);
  UserHome::write(h.bashrc(), text);

  const auto removed = h.run({"env", "remove"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_NE(removed.out.find("  left alone KIMI_BASE_URL  (your own line, kept outside the removed block)\n"),
            std::string::npos)
      << removed.out;
  // Looks for a second mention of the name. "left alone " is 11 characters and the name 13, so an
  // offset of 20 starts at the "_URL" of the first mention, which then cannot match again.
  EXPECT_EQ(removed.out.find("KIMI_BASE_URL", removed.out.find("left alone KIMI_BASE_URL") + 20), std::string::npos)
      << "one line for the name";
  // The edited line keeps its place below the user's text while the markers and the other exports
  // around it are gone.
  const std::string after = START + edited + "\n";
  EXPECT_EQ(UserHome::read(h.bashrc()), after);
  for (const std::vector<std::string>& again : {std::vector<std::string>{"env", "remove"},
                                                 std::vector<std::string>{"uninstall"}}) {
    const auto r = h.run(again);
    EXPECT_EQ(r.status, 0) << again[0] << ": " << r.err;
    EXPECT_EQ(UserHome::read(h.bashrc()), after) << again[0];
  }
  EXPECT_EQ(h.shell("$KIMI_BASE_URL"), "https://mine.example/v1\n");
}

// The bytes around the block come back exactly, whatever their line ends;
// a read-only profile is left alone and said to be; a FIFO is refused at
// once, without waiting on it.
TEST(EnvCommand, ProfilesComeBackByteForByte) {
  struct Case {
    const char* name;
    std::string profile;
  } cases[] = {
      {"CR LF", "alias ll='ls -l'\r\nexport EDITOR=vim\r\n"},
      {"a lone CR inside a line", "alias ll='ls -l'\rexport X=1\nexport EDITOR=vim\n"},
      {"no final line end", "alias ll='ls -l'\nexport EDITOR=vim"},
      {"blank lines at the end", "export EDITOR=vim\n\n\n"},
      {"empty", ""},
  };
  // A fresh home for each profile, so no manifest or block carries over. The shell check in the
  // middle matters most for the profile with no final line end: the block must start on a line of
  // its own, and remove must then take back the line end added for it.
  for (const auto& c : cases) {
    EnvHome h;
    UserHome::write(h.bashrc(), c.profile);
    ASSERT_EQ(h.run({"env", "apply"}).status, 0) << c.name;
    EXPECT_EQ(h.shell("$ANTHROPIC_BASE_URL"), "http://localhost:8080/providers/anthropic\n") << c.name;
    ASSERT_EQ(h.run({"env", "remove"}).status, 0) << c.name;
    EXPECT_EQ(UserHome::read(h.bashrc()), c.profile) << c.name;
  }

  // A read-only profile is named with what to do, the others are written,
  // and the apply ends with status 1.
  EnvHome ro;
  // Gives the apply a second bash file that it can write, to show that one refused profile does
  // not hold back the others.
  UserHome::write(ro.home() / ".profile", "export EDITOR=vim\n");
  fs::permissions(ro.bashrc(), fs::perms(0444));
  const auto applied = ro.run({"env", "apply"});
  EXPECT_EQ(applied.status, 1) << applied.err;
  EXPECT_NE(applied.out.find("  failed  " + ro.bashrc().string() + " is read-only: make it writable (chmod u+w " +
                             ro.bashrc().string() + "); then run `quillmere-scrivan env apply` again\n"),
            std::string::npos)
      << applied.out;
  EXPECT_EQ(UserHome::read(ro.bashrc()), START);
  EXPECT_EQ(mode_of(ro.bashrc()), 0444u);
  EXPECT_NE(UserHome::read(ro.home() / ".profile").find("tessary-orvo env BEGIN"), std::string::npos);
  ASSERT_EQ(ro.run({"env", "remove"}).status, 0) << "the read-only profile never held the block";
  EXPECT_EQ(UserHome::read(ro.home() / ".profile"), "export EDITOR=vim\n");

  EnvHome fifo;
  // mkfifo fails on a path that exists, so the profile made by the constructor has to go first.
  fs::remove(fifo.bashrc());
  ASSERT_EQ(::mkfifo(fifo.bashrc().c_str(), 0600), 0);
  // Opening a FIFO for reading blocks until something writes to it, so the kind of file has to be
  // checked before it is opened.
  const auto refused = fifo.run({"env", "apply"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("  failed  " + fifo.bashrc().string() + " is a FIFO, not a regular file"),
            std::string::npos)
      << refused.out;
  // The refused entry must still be a FIFO, not replaced by a regular file holding the block.
  EXPECT_TRUE(fs::is_fifo(fifo.bashrc()));
}

// Nothing is written for a tool that is not installed, and remove takes
// back everything apply made: the home is then exactly as before, folders
// included. An installed Codex gets the provider form its current release
// reads, and its own file comes back byte for byte, also when the user had
// a default provider of their own (kept, or set aside with --force).
TEST(EnvCommand, ToolFilesOnlyForInstalledToolsAndAllTakenBack) {
  EnvHome h;
  const auto before = h.snapshot();
  ASSERT_EQ(h.run({"env", "apply"}).status, 0);
  // The entries apply may add are struck out and the rest compared. Erasing a missing key does
  // nothing, so the same list serves machines without zsh or fish. Folder names need the final
  // slash that snapshot() gives them.
  auto applied = h.snapshot();
  for (const char* made : {".bashrc", ".tessary/", ".tessary/env_managed.json", ".zshenv", ".config/", ".config/fish/",
                           ".config/fish/conf.d/", ".config/fish/conf.d/quillmere-scrivan-env.fish"})
    applied.erase(made);
  auto unchanged = before;
  // The profile existed before but its content changed, so it is dropped from both sides; the
  // comparison after remove covers it again.
  unchanged.erase(".bashrc");
  EXPECT_EQ(applied, unchanged) << "only the shells' files and the manifest";
  ASSERT_EQ(h.run({"env", "remove"}).status, 0);
  EXPECT_EQ(h.snapshot(), before);

  h.tool("codex");
  ASSERT_EQ(h.run({"env", "apply"}).status, 0);
  const fs::path codex = h.home() / ".codex" / "config.toml";
  const std::string made = UserHome::read(codex);
  // The key has to be at the very top: in TOML a key after a table header belongs to that table,
  // so `model_provider` further down would no longer be a top-level setting.
  EXPECT_TRUE(made.starts_with("# >>> quillmere scrivan routing (managed) >>>\nmodel_provider = \"quillmere\"\n"))
      << made;
  for (const char* line : {"[model_providers.quillmere]\n", "base_url = \"http://localhost:8080/providers/openai/v1\"\n",
                           "wire_api = \"responses\"\n", "env_key = \"OPENAI_API_KEY\"\n", "[mcp_servers.quillmere]\n"})
    EXPECT_NE(made.find(line), std::string::npos) << line;
  EXPECT_EQ(made.find("[profiles.quillmere]"), std::string::npos) << "refused by current releases";
  ASSERT_EQ(h.run({"env", "remove"}).status, 0);
  EXPECT_EQ(h.snapshot(), before) << "the Codex file and folder made by the apply are gone";

  // CR LF line ends and a table after the top-level keys, so that the tool has to insert its lines
  // in the middle of the file and keep the user's line ends.
  const std::string own = "model = \"o3\"\r\nmodel_provider = \"openai\"\r\n\r\n[profiles.deep]\r\nmodel = \"o3-pro\"\r\n";
  UserHome::write(codex, own);
  const auto kept = h.run({"env", "apply"});
  EXPECT_NE(kept.out.find("  agent   codex: added Quillmere provider\n"
                          "          kept your own `model_provider = \"openai\"` (re-run with --force"),
            std::string::npos)
      << kept.out;
  EXPECT_NE(UserHome::read(codex).find("model_provider = \"openai\"\r\n"), std::string::npos);
  const auto forced = h.run({"env", "apply", "--force"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  const std::string set_aside = UserHome::read(codex);
  // TOML allows a key once per table, so the user's line is turned into a comment directly above
  // the new one. That comment keeps the original text, and both lines use the file's own CR LF.
  EXPECT_NE(set_aside.find("# quillmere set aside: model_provider = \"openai\"\r\nmodel_provider = \"quillmere\"\r\n"),
            std::string::npos)
      << set_aside;
  // A single remove has to undo the plain apply and the forced one together.
  ASSERT_EQ(h.run({"env", "remove"}).status, 0);
  EXPECT_EQ(UserHome::read(codex), own) << "byte for byte";
}

}  // namespace
