// `install`, `status`, `stop` and `uninstall` through the real binary with a
// private home and a stand-in systemctl first on PATH: the unit written and
// enabled, the refusals, a failing enable, the status lines, and the
// clean-up of every managed edit with its fault cases.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>

#include "support/other_user.hpp"
#include "support/proxy_process.hpp"
#include "support/test_env.hpp"
#include "support/user_home.hpp"
#include "engine/projects/shell_hook.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::UserHome;

struct ServiceHome {
  // The body may use `home()` and `state()` although `dir` is declared last, because all members
  // are initialised before a constructor body runs. With `consent` false the home has no consent
  // record, which is the case `install` has to refuse.
  explicit ServiceHome(bool consent = true) {
    fs::create_directories(state());
    if (consent) testsupport::record_consent_in(home());
  }
  fs::path home() const { return dir.path() / "home"; }
  fs::path state() const { return dir.path() / "systemctl"; }
  fs::path log() const { return dir.path() / "systemctl.log"; }
  fs::path unit() const { return home() / ".config" / "systemd" / "user" / "quillmere-scrivan.service"; }
  // Cursor, Google Antigravity, Codex and Grok Build on PATH, and a
  // Continue session file: every tool the apply configures is installed.
  void install_tools() const {
    for (const char* name : {"cursor", "antigravity", "codex", "grok"}) {
      UserHome::write(dir.path() / "bin" / name, "#!/bin/sh\nexit 0\n");
      // Without the execute bit a PATH search would pass over these scripts, and the tools would
      // not count as installed.
      fs::permissions(dir.path() / "bin" / name, fs::perms(0755));
    }
    UserHome::write(home() / ".continue" / "sessions" / "sessions.json", "[]");
  }
  std::vector<std::string> env(const std::vector<std::string>& more = {}) const {
    std::vector<std::string> out = {"HOME=" + home().string(), "SHELL=/bin/bash",
                                    "PATH=" + (dir.path() / "bin").string() + ":" +
                                        (testsupport::source_dir() / "tests" / "fakes" / "bin").string() +
                                        ":/usr/bin:/bin",
                                    "FAKE_SYSTEMCTL_LOG=" + log().string(), "FAKE_SYSTEMCTL_STATE=" + state().string()};
    out.insert(out.end(), more.begin(), more.end());
    return out;
  }
  testsupport::RunResult run(const std::vector<std::string>& args, const std::vector<std::string>& more = {}) const {
    return testsupport::run_binary(args, env(more));
  }
  // The same as the home's owner: dropped from root to the other user, who
  // must own the directory by then.
  testsupport::RunResult run_as_owner(const std::vector<std::string>& args) const {
    // A test that is not run as root already owns the files it made, so no change of user is
    // needed.
    if (::geteuid() != 0) return run(args);
    // The prefix is a command line: its first word names a program in /usr/bin and the rest are
    // that program's arguments. The name is copied into `program` before it is erased, then the
    // binary and its own arguments follow, so the helper drops root and starts the binary.
    std::vector<std::string> words = testsupport::as_other_user_prefix();
    const fs::path program = fs::path("/usr/bin") / words.front();
    words.erase(words.begin());
    words.push_back(testsupport::binary_path().string());
    words.insert(words.end(), args.begin(), args.end());
    return testsupport::run_program(program, words, env());
  }
  // A log that does not exist reads as "no calls made" instead of failing the read.
  std::string calls() const { return fs::exists(log()) ? UserHome::read(log()) : ""; }
  testsupport::TempDir dir;
};

// The record may lie in either of two folders; the first one found wins. An empty result means
// that no record exists, and the refusal test relies on that.
std::string consent_text(const ServiceHome& h) {
  for (const auto& candidate : {h.home() / ".quillmere-orvo" / "consent.json", h.home() / ".tessary-orvo" / "consent.json"})
    if (fs::exists(candidate)) return UserHome::read(candidate);
  return "";
}

TEST(InstallCommand, RegistersTheUnitAndRecordsTheOptIn) {
  ServiceHome h;
  const auto r = h.run({"install", "--yes-start-at-login", "--port", "9090"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Takes the folder from the output and supplies the file name itself. The substring starts after
  // the 12 characters of "Executable: " and runs to the end of the output, so it also holds the
  // closing line. That line has no slash, so it belongs to the last path component, and
  // `parent_path()` drops it together with the name.
  const fs::path exe = fs::path(r.out.substr(r.out.find("Executable: ") + 12)).parent_path() / "quillmere-scrivan";
  EXPECT_EQ(r.out, "Proxy registered as a service that starts at login (port 9090).\nExecutable: " + exe.string() +
                       "\nRun `quillmere-scrivan status` to confirm.\n");
  // The comparison above takes its folder from the output itself, so it would also hold for a
  // relative path; this check rules that out.
  EXPECT_TRUE(exe.is_absolute());
  const std::string unit = UserHome::read(h.unit());
  EXPECT_NE(unit.find("Description=Quillmere Scrivan Harness\n"), std::string::npos);
  EXPECT_NE(unit.find("Environment=QUILLMERE_PRODUCT=scrivan\nExecStart=" + exe.string() + " start --port 9090\n"),
            std::string::npos)
      << unit;
  EXPECT_TRUE(unit.ends_with("WantedBy=default.target\n"));
  // Pins the length of the unit, so a line added or lost elsewhere fails even though the searches
  // above still match.
  EXPECT_EQ(std::count(unit.begin(), unit.end(), '\n'), 15);
  // The whole log is compared, so order and number count: first a probe that the user manager
  // answers, then a reload so that systemd reads the new unit file, then the enable that also
  // starts it.
  EXPECT_EQ(h.calls(), "--user show-environment\n--user daemon-reload\n--user enable --now quillmere-scrivan\n");
  EXPECT_NE(consent_text(h).find("\"start_at_login_opt_in\": true"), std::string::npos) << consent_text(h);

  // Without --port the configured listen port is registered.
  UserHome::write(h.home() / ".quillmere-orvo" / "harness.toml", "[harness]\nlisten_port = 8181\n");
  // This installs over the registration made above, so the unit has to change from 9090 to 8181.
  // The newline in the search text keeps a longer number such as 81810 from matching.
  ASSERT_EQ(h.run({"install", "--yes-start-at-login"}).status, 0);
  EXPECT_NE(UserHome::read(h.unit()).find(" start --port 8181\n"), std::string::npos);
}

// A launcher found in a folder whose name holds blanks, quotes and a "%" is
// registered as one systemd word that names it, and reported as found.
TEST(InstallCommand, ALauncherPathThatNeedsQuoting) {
  ServiceHome h;
  // The expected ExecStart below contains this folder's path unescaped, which is right only while
  // the path has no character that needs quoting. An assertion stops the test here, before such a
  // path could look like a quoting error.
  ASSERT_EQ(h.dir.path().string().find_first_of(" \"\\%$"), std::string::npos) << "a plain temporary folder";
  const fs::path folder = h.dir.path() / "my apps \"q\" 100%";
  fs::create_directories(folder);
  const fs::path launcher = folder / "quillmere-scrivan";
  fs::create_symlink(testsupport::binary_path(), launcher);
  std::vector<std::string> env = h.env();
  for (auto& entry : env)
    if (entry.starts_with("PATH=")) entry = "PATH=" + folder.string() + ":" + entry.substr(5);

  const auto r = testsupport::run_binary({"install", "--yes-start-at-login", "--port", "9090"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  // The message shows the path as it is on disk, without the escapes that the unit needs, and
  // names the link rather than the binary it points to.
  EXPECT_NE(r.out.find("\nExecutable: " + launcher.string() + "\n"), std::string::npos) << r.out;
  const std::string unit = UserHome::read(h.unit());
  // In the unit the path is one quoted word, because of its blanks. Each inner quote gets a
  // backslash, and "%" is doubled because systemd reads a single one as the start of a specifier:
  // `my apps "q" 100%` becomes `my apps \"q\" 100%%`.
  EXPECT_NE(unit.find("\nExecStart=\"" + h.dir.path().string() +
                      "/my apps \\\"q\\\" 100%%/quillmere-scrivan\" start --port 9090\n"),
            std::string::npos)
      << unit;
  EXPECT_EQ(h.calls(), "--user show-environment\n--user daemon-reload\n--user enable --now quillmere-scrivan\n");
}

TEST(InstallCommand, RefusalsAndAFailingEnable) {
  ServiceHome none(false);
  const auto refused = none.run({"install", "--yes-start-at-login"});
  // Status 2 marks a refusal, where the user still has to agree to something; the failures further
  // down, where the system did not cooperate, end with 1.
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err,
            "install refused: complete `quillmere-scrivan init` and accept the current terms/privacy first.\n");
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(consent_text(none), "");

  ServiceHome h;
  // The record is kept as text and compared whole after each attempt, so an opt-in written too
  // early, or any other change to it, shows up.
  const std::string before = consent_text(h);
  const auto no_flag = h.run({"install"});
  EXPECT_EQ(no_flag.status, 2);
  EXPECT_EQ(no_flag.err,
            "install refused: start-at-login is optional and disabled by default.\n"
            "It is recommended to avoid manual restarts. Re-run with --yes-start-at-login to opt in.\n");
  EXPECT_EQ(consent_text(h), before);
  EXPECT_FALSE(fs::exists(h.unit()));

  // A failing enable takes the unit (and the folders made for it) back and
  // records no opt-in; so does a machine without a user service manager,
  // which is said in one line before anything is written.
  const auto failed = h.run({"install", "--yes-start-at-login", "--port", "9090"}, {"FAKE_SYSTEMCTL_FAIL=enable:1"});
  EXPECT_EQ(failed.status, 1);
  // Only the two ends of the message are fixed; the reason between them may vary.
  EXPECT_TRUE(failed.err.starts_with("install failed: ")) << failed.err;
  EXPECT_TRUE(failed.err.ends_with("; the registration was taken back, nothing was left behind.\n")) << failed.err;
  EXPECT_FALSE(fs::exists(h.unit()));
  EXPECT_FALSE(fs::exists(h.home() / ".config")) << "made for the unit, empty again";
  EXPECT_EQ(consent_text(h), before);

  const auto no_bus = h.run({"install", "--yes-start-at-login"}, {"FAKE_SYSTEMCTL_NO_BUS=1"});
  EXPECT_EQ(no_bus.status, 1);
  EXPECT_EQ(no_bus.err,
            "install: start at login is not available on this system: `systemctl --user` cannot reach the user "
            "service manager (Failed to connect to bus: No medium found); nothing was registered or changed.\n");
  EXPECT_EQ(no_bus.out, "");
  // The failed run above left no `.config` either, so a folder found here could only come from
  // this attempt.
  EXPECT_FALSE(fs::exists(h.home() / ".config"));
  EXPECT_EQ(consent_text(h), before);
  EXPECT_NE(h.run({"status"}, {"FAKE_SYSTEMCTL_NO_BUS=1"}).out.find("not installed"), std::string::npos);
}

TEST(InstallCommand, StatusFollowsTheUnitAndThePort) {
  ServiceHome h;
  // Narrows the output to the text from "Service" to the end of that line, so that "running" or
  // "stopped" elsewhere in the status cannot satisfy a check. Without a closing newline the length
  // is larger than the rest of the text, and `substr` simply stops at the end.
  const auto line = [&](const std::string& out) {
    const auto at = out.find("Service");
    return at == std::string::npos ? out : out.substr(at, out.find('\n', at) - at);
  };
  // No unit and no systemctl at all.
  const auto bare = testsupport::run_binary({"status"}, {"HOME=" + h.home().string(), "PATH=/nonexistent"});
  EXPECT_NE(bare.out.find("not installed  (run `quillmere-scrivan install --yes-start-at-login`)"), std::string::npos) << bare.out;

  ASSERT_EQ(h.run({"install", "--yes-start-at-login", "--port", "1"}).status, 0);
  UserHome::write(h.home() / ".quillmere-orvo" / "harness.toml", "[harness]\nlisten_port = 1\n");
  const auto stopped = h.run({"status"});
  EXPECT_NE(stopped.out.find("systemd user service"), std::string::npos) << stopped.out;
  EXPECT_NE(line(stopped.out).find("stopped"), std::string::npos) << stopped.out;

  testsupport::ProxyProcess proxy(testsupport::harness_toml("http://127.0.0.1:9", {}));
  // Only the configuration changes: the unit still registers port 1, and the test started this
  // proxy itself. The line turning to "running" therefore shows that status looks at the
  // configured port, not at the one in the unit.
  UserHome::write(h.home() / ".quillmere-orvo" / "harness.toml",
                  "[harness]\nlisten_port = " + std::to_string(proxy.port()) + "\n");
  const auto running = h.run({"status"});
  EXPECT_NE(line(running.out).find("running"), std::string::npos) << running.out;
}

TEST(UninstallCommand, TakesBackEveryManagedEdit) {
  ServiceHome h;
  // This has to come before `env apply`, which configures the tools it finds installed; without it
  // there would be few edits to take back.
  h.install_tools();
  const fs::path bashrc = h.home() / ".bashrc";
  const std::string own = "alias ll='ls -l'\n";
  UserHome::write(bashrc, own);
  const fs::path continue_json = h.home() / ".continue" / "config.json";
  // Compared byte for byte after the uninstall, so putting back equivalent JSON with other spacing
  // or without the last newline would fail.
  const std::string continue_text =
      "{\"models\": [{\"title\": \"GPT\", \"provider\": \"openai\", \"model\": \"gpt-4o\", \"apiKey\": \"k\"}]}\n";
  UserHome::write(continue_json, continue_text);
  ASSERT_EQ(h.run({"install", "--yes-start-at-login", "--port", "9090"}).status, 0);
  const auto applied = h.run({"env", "apply"});
  ASSERT_EQ(applied.status, 0) << applied.err;
  // Written after the apply, so `.bashrc` holds two kinds of managed text around the user's alias.
  // Both have to go, and the alias line has to remain exactly as it was.
  engine::projects::write_hook("bash", bashrc);

  const auto first = h.run({"uninstall"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_TRUE(first.out.starts_with("Proxy service registration removed.\nManaged tool configuration removed: "
                                    "environment:ANTHROPIC_BASE_URL, "))
      << first.out;
  for (const char* label : {"Cursor MCP", "Google Antigravity MCP", "Continue MCP", "codex profile",
                            "grok-build profile", "Continue:config.json"})
    EXPECT_NE(first.out.find(label), std::string::npos) << label << "\n" << first.out;
  // The search text runs from the hook's label across the line end into the next section, which
  // makes the hook the last item in the list of removals.
  EXPECT_NE(first.out.find(", shell hook:" + bashrc.string() + "\nLeft in place (uninstall deletes no data):\n"),
            std::string::npos)
      << first.out;
  EXPECT_FALSE(fs::exists(h.unit()));
  // A search instead of a full comparison, since the log already holds the calls of the install
  // above.
  EXPECT_NE(h.calls().find("--user disable --now quillmere-scrivan\n--user daemon-reload\n"), std::string::npos);
  EXPECT_EQ(UserHome::read(continue_json), continue_text);
  EXPECT_EQ(UserHome::read(bashrc), own);

  // For Continue only `mcpServers` is expected to go: `.continue` itself holds the sessions and
  // config.json that the test wrote as the user's.
  for (const char* made : {".cursor", ".gemini", ".codex", ".grok", ".continue/mcpServers", ".tessary"})
    EXPECT_FALSE(fs::exists(h.home() / made)) << made << ": made by the apply, holding nothing of the user's";

  // Repeating the uninstall is no error: it ends with 0 and says for both parts that nothing was
  // left to remove.
  const auto second = h.run({"uninstall"});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(second.out.starts_with(
      "No proxy service was registered; there was no registration to remove.\nNo managed tool configuration "
      "was left to remove (proxy "
      "variables, MCP entries, Codex, Grok Build and Continue settings, shell hooks).\n"))
      << second.out;
  const auto help = h.run({"--help"});
  EXPECT_NE(help.out.find("undo env apply"), std::string::npos) << help.out;
}

// What uninstall leaves (the memory, the settings and logs, the profile's
// backup) it names with its size, and it says the command that removes it,
// which does; a home without them hears of none.
TEST(UninstallCommand, SaysWhatItLeavesAndHowToRemoveIt) {
  ServiceHome h;
  const fs::path data = h.home() / ".quillmere", config = h.home() / ".quillmere-orvo",
                 backup = h.home() / ".bashrc.ty-backup";
  // The size is counted in units of 1024: 3 * 1024 * 1024 bytes are reported as "3.0 MB", while
  // the 7 characters of the backup, newline included, appear as "7 bytes".
  UserHome::write(data / "core.db", std::string(3 * 1024 * 1024, 'x'));
  UserHome::write(config / "core.log", "a log line\n");
  UserHome::write(backup, "# mine\n");
  // The live profile has the same text as its backup, but only the backup may appear in the list
  // and in the removal command.
  UserHome::write(h.home() / ".bashrc", "# mine\n");
  const fs::path link = h.home() / ".local" / "bin" / "quillmere-scrivan";
  fs::create_directories(link.parent_path());
  fs::create_symlink("/src/build/quillmere-scrivan", link);
  const auto r = h.run({"uninstall"}, {"TY_DATA_DIR=", "TY_DB_PATH="});
  EXPECT_EQ(r.status, 0) << r.err;
  // The line for the settings folder is checked in two pieces, before and after the size, because
  // the folder also holds the consent record, whose length this test does not fix.
  for (const std::string& line : std::vector<std::string>{
       "Left in place (uninstall deletes no data):\n",
        "  " + data.string() + " (3.0 MB): the core database: memory, indexed code and recorded turns\n",
        "  " + config.string() + " (",
        "): settings, your consent record, logs and reports\n",
        "  " + backup.string() + " (7 bytes): the copy of " + (h.home() / ".bashrc").string() +
            " that the cd hook kept\n",
        "  " + link.string() + " (a link to /src/build/quillmere-scrivan): the link that puts `quillmere-scrivan` on PATH\n",
        "  provider keys you stored stay in the Secret Service (service \"quillmere\")\n",
        "To remove the files too, stop the servers (quillmere-scrivan stop), then run:\n  rm -rf -- " +
            data.string() + " " + config.string() + " " + backup.string() + " " + link.string() + "\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  // Takes the printed command itself, without its two blanks of indentation and up to the line
  // end, and hands it to a shell as a user would paste it. This tests that the advice works, not
  // just its wording.
  const auto removal = r.out.substr(r.out.find("  rm -rf -- ") + 2);
  ASSERT_EQ(testsupport::run_program("/bin/sh", {"-c", removal.substr(0, removal.find('\n'))}).status, 0);
  // `symlink_status` looks at the link itself. A plain `exists` follows it, so a link whose target
  // is absent would count as removed while it is still there.
  for (const auto& path : {data, config, backup, link}) EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;

  const auto again = h.run({"uninstall"}, {"TY_DATA_DIR=", "TY_DB_PATH="});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out.find("rm -rf"), std::string::npos) << again.out;
  EXPECT_EQ(again.out.find("Left in place"), std::string::npos) << again.out;
}

// One item that cannot be undone, after `env apply` and with the clean-up run
// by the home's owner (not root, for whom permissions mean nothing): the
// status is 1 and the item's error is listed, the item's file stays exactly
// as it is, and the items the failure does not stop are still undone. A
// profile that cannot be rewritten stops the clean-up at its first step and
// keeps the manifest, so a later uninstall finishes the work.
TEST(UninstallCommand, ItemsThatCannotBeUndone) {
  if (::geteuid() == 0 && !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "no setpriv to drop root";
  // One fault case. The steps run in a fixed order: `before_apply` prepares the user's files, `env
  // apply` edits them, `plant` brings in the fault, and then the uninstall runs. `before_apply` is
  // called for every row, so a row without preparation gives an empty lambda; an unset
  // `std::function` would throw.
  struct Row {
    const char* name;
    std::function<void(const ServiceHome&)> before_apply;
    std::function<fs::path(const ServiceHome&)> plant;  // returns the file that must stay as it is
    std::string error_line;  // its start, after "  "
    std::vector<std::string> still_undone;
    bool finished_later;  // a second uninstall, once the fault is gone, undoes the rest
  };
  const std::string own = "alias ll='ls -l'\n";
  const auto dotfiles = [](const ServiceHome& h) { return h.home() / "dotfiles"; };
  const Row rows[] = {
      {"Cursor file that does not parse", [](const ServiceHome&) {},
       [](const ServiceHome& h) {
         // Replaces what the apply put there with a lone brace, which is not valid JSON.
         UserHome::write(h.home() / ".cursor" / "mcp.json", "{");
         return h.home() / ".cursor" / "mcp.json";
       },
       "Cursor MCP: ", {"environment:ANTHROPIC_BASE_URL", "Google Antigravity MCP", "codex profile"}, false},
      {"Continue file edited after the apply",
       [](const ServiceHome& h) {
         // Present before the apply, so that there is a config.json for it to take over; its label
         // is expected among the items still undone, while the config.yaml edited below is the one
         // left alone.
         UserHome::write(h.home() / ".continue" / "config.json",
                         R"({"models": [{"title": "GPT", "provider": "openai", "model": "gpt-4o"}]})");
       },
       [](const ServiceHome& h) {
         const fs::path yaml = h.home() / ".continue" / "config.yaml";
         UserHome::write(yaml, UserHome::read(yaml) + "  - name: Mine\n    provider: anthropic\n");
         return yaml;
       },
       "Continue: config changed after Quillmere setup; left untouched",
       {"environment:ANTHROPIC_BASE_URL", "Cursor MCP", "codex profile", "Continue:config.json"}, false},
      {".bashrc that cannot be rewritten",
       [&](const ServiceHome& h) {
         UserHome::write(dotfiles(h) / "bashrc", own);
         // The profile is a link into a folder of its own, so that folder can be locked while the
         // home stays writable and the other items can still be undone.
         fs::create_symlink(dotfiles(h) / "bashrc", h.home() / ".bashrc");
       },
       [&](const ServiceHome& h) {
         // Takes the write permission from the folder, not from the file: the text stays readable,
         // but no new file can be created or renamed into place beside it. It happens after the
         // apply, which still had to edit the profile.
         fs::permissions(dotfiles(h), fs::perms(0500));
         return dotfiles(h) / "bashrc";
       },
       "", {"Cursor MCP", "codex profile"}, true},
  };
  for (const auto& row : rows) {
    ServiceHome h;
    h.install_tools();
    row.before_apply(h);
    const auto applied = h.run({"env", "apply"});
    ASSERT_EQ(applied.status, 0) << row.name << ": " << applied.err;
    const fs::path kept = row.plant(h);
    const std::string kept_text = UserHome::read(kept);
    // Ownership passes on only now, after the apply and the planted fault, so that the files made
    // by both belong to the user who runs the uninstall. Otherwise other items could fail for lack
    // of permission too.
    if (::geteuid() == 0) testsupport::give_to_other_user(h.dir.path());

    const auto r = h.run_as_owner({"uninstall"});
    EXPECT_EQ(r.status, 1) << row.name;
    // Nothing was registered in these homes: none was removed.
    EXPECT_TRUE(r.out.starts_with("No proxy service was registered; there was no registration to remove.\n"))
        << row.name << ": " << r.out;
    for (const auto& label : row.still_undone)
      EXPECT_NE(r.out.find(label), std::string::npos) << row.name << ": " << label << "\n" << r.out;
    // The item's error has to come directly after the heading, so an unexpected failure listed
    // before it is noticed as well.
    EXPECT_TRUE(r.err.starts_with("Managed configuration cleanup was incomplete:\n  " + row.error_line))
        << row.name << ": " << r.err;
    EXPECT_EQ(UserHome::read(kept), kept_text) << row.name;
    if (!row.finished_later) continue;

    // The profile is named with the reason; its variables stay, and so
    // are said to; the steps after it are still done.
    EXPECT_NE(r.err.find((h.home() / ".bashrc").string() + " could not be written ("), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(kept.string()), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("  environment:ANTHROPIC_BASE_URL stays set by a profile that could not be edited\n"),
              std::string::npos)
        << r.err;
    // Variables that are still set must not be listed as removed.
    EXPECT_EQ(r.out.find("environment:"), std::string::npos) << r.out;
    fs::permissions(kept.parent_path(), fs::perms(0700));
    const auto later = h.run_as_owner({"uninstall"});
    EXPECT_EQ(later.status, 0) << row.name << ": " << later.err;
    EXPECT_NE(later.out.find("environment:ANTHROPIC_BASE_URL"), std::string::npos) << row.name << "\n" << later.out;
    // The first uninstall had to leave the profile with the apply's edits in it; now it must be
    // back to the text from before the apply, and at the link's target.
    EXPECT_EQ(UserHome::read(kept), own) << row.name;
  }
}

// Taking the registration away leaves a proxy that runs now running.
TEST(UninstallCommand, ARunningProxyKeepsAnswering) {
  ServiceHome h;
  testsupport::ProxyProcess proxy(testsupport::harness_toml("http://127.0.0.1:9", {}));
  ASSERT_EQ(h.run({"uninstall"}).status, 0);
  // curl throws the body away and prints just the status code, so the output is exactly "200" if
  // the proxy still answers after the uninstall.
  EXPECT_EQ(testsupport::run_program("/usr/bin/curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", proxy.url("/")}).out,
            "200");
}

}  // namespace
