// `init` as a user runs it: answers on a pipe or typed at a terminal, what
// it writes, and the provider key that never shows.
#include <gtest/gtest.h>

#include <termios.h>

#include <filesystem>
#include <fstream>

#include "support/fake_core.hpp"
#include "support/fake_ollama.hpp"
#include "support/pty_process.hpp"
#include "support/test_env.hpp"
#include "support/user_home.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::UserHome;

// Joins the bytes of the regular files at any depth below root into one string, so a single find()
// tells whether a secret reached the disk. File names are not part of the result, and a root that
// does not exist makes the iterator throw.
std::string all_files(const fs::path& root) {
  std::string all;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) all += UserHome::read(e.path());
  return all;
}

// Asks the shell with `command -v`, whose exit status is 0 only when the name is found. The lookup
// uses the PATH of the test process, not the one a test hands to its child. The name goes into the
// command line unquoted, so pass plain command names.
bool have_program(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(InitCommand, DeclinedOnAPipeEndsWithTwoAndWritesNoRecord) {
  testsupport::TempDir home;
  // The last argument is the child's standard input: one "n" line answers the consent question,
  // and then the input ends.
  auto r = testsupport::run_binary({"init"}, {"HOME=" + home.path().string()}, "n\n");
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.out.find("\n  [!!] legal-consent   declined or not accepted\n"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(home.path() / ".quillmere-orvo" / "consent.json"));
  EXPECT_FALSE(fs::exists(home.path() / ".quillmere-orvo" / "onboarding.json"));
  // The diagnostics live under .cache, apart from the records checked above, so a declined run
  // leaves no consent behind and still logs its finish, with the same code 2 as the exit status.
  const std::string events = UserHome::read(home.path() / ".cache/quillmere-orvo/diagnostics/events.jsonl");
  EXPECT_NE(events.find("\"event\":\"onboarding.finish\",\"return_code\":2"), std::string::npos) << events;
}

TEST(InitCommand, NoInputEndsWithOneErrorLineAndNothingWritten) {
  testsupport::TempDir home;
  // An empty input ends before any answer is read. That is status 1, an error, and not the 2 of a
  // user who said no.
  auto r = testsupport::run_binary({"init"}, {"HOME=" + home.path().string()}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  // Stricter than after a declined answer: here not even the settings folder may appear.
  EXPECT_FALSE(fs::exists(home.path() / ".quillmere-orvo"));
}

// The consent question accepts only "y" or "yes" (trimmed, any case). Any
// other answer stops the journey with status 2 before anything else runs.
TEST(InitCommand, ConsentAtATerminalAcceptsOnlyYesInAnyCase) {
  struct Case {
    const char* typed;
    bool accepted;
  };
  // "" is a bare Enter, which takes the default N. "yess" makes sure the whole word is compared
  // and not just its beginning.
  const std::vector<Case> cases = {
      {"y", true}, {"Y", true}, {" yes ", true}, {"YES", true},
      {"", false}, {"maybe", false}, {"ja", false}, {"yess", false}, {"n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("answer '") + c.typed + "'");
    testsupport::TempDir home;
    testsupport::PtyProcess p({testsupport::binary_path().string(), "init"},
                              {"HOME=" + home.path().string(), "TY_OLLAMA_URL=http://127.0.0.1:9",
                               "QUILLMERE_PRODUCT=scrivan", "QS_TEST_HARDWARE_TIER=minimum"});
    ASSERT_TRUE(p.wait_for("confirm age 18+? [y/N]: ")) << p.output();
    p.type(std::string(c.typed) + "\n");
    const fs::path consent = home.path() / ".quillmere-orvo" / "consent.json";
    if (c.accepted) {
      // The next question doubles as the signal that the consent step is over. By then the record
      // must be on disk, so the check below needs no waiting of its own.
      ASSERT_TRUE(p.wait_for("sign in? [y/N]: ")) << p.output();
      EXPECT_TRUE(fs::exists(consent));
      continue;  // the process is ended with the pty
    }
    // The process has to be gone before the checks for absent files: while it ran, a missing file
    // could simply be one not written yet.
    EXPECT_EQ(p.wait(), 2) << p.output();
    EXPECT_NE(p.output().find("[!!] legal-consent   declined or not accepted"), std::string::npos) << p.output();
    EXPECT_EQ(p.output().find("[Optional]"), std::string::npos) << p.output();
    EXPECT_FALSE(fs::exists(consent));
    EXPECT_FALSE(fs::exists(home.path() / ".quillmere-orvo" / "onboarding.json"));
  }
}

// The key typed at the terminal goes to the Secret Service only. Runs the
// binary in a private D-Bus session with an unlocked gnome-keyring.
TEST(InitCommand, ProviderKeyAtATerminalIsNeverEchoedNorWritten) {
  if (!have_program("dbus-run-session") || !have_program("gnome-keyring-daemon") || !have_program("secret-tool"))
    GTEST_SKIP() << "no private Secret Service available";
  // Two folders on purpose: `outside` receives the key in plain text from the lookup at the end of
  // the script, and inside `home` it would be found by the search for leaked keys.
  testsupport::TempDir home, outside;
  testsupport::FakeOllama ollama({"--model", "qwen2.5-coder:3b", "--model", "qwen2.5-coder:7b"});
  testsupport::FakeCore core;  // answers both health addresses
  core.route("GET /health", {{"json", {{"status", "alive"}}}});
  core.route("GET /", {{"json", {{"status", "alive"}}}});
  const std::string port = std::to_string(core.port());
  // The proxy's port and the core's address both lead to the one fake, which is why it needs a
  // route for each health address.
  UserHome::write(home.path() / ".quillmere-orvo" / "harness.toml",
                  "[harness]\nlisten_port = " + port + "\n\n[tessary]\ncore_url = \"http://127.0.0.1:" + port + "\"\n");
  fs::create_directories(home.path() / "bin");
  fs::create_directories(home.path() / "run");
  // XDG_RUNTIME_DIR points here, and the XDG specification wants that folder to be accessible to
  // its owner alone (mode 0700).
  fs::permissions(home.path() / "run", fs::perms::owner_all);
  // Stands in for the browser, as bin/ comes first in PATH, and records the address it was asked
  // to open. `echo` ends it with the newline expected below.
  UserHome::write(home.path() / "bin" / "xdg-open", "#!/bin/sh\necho \"$1\" > \"$QS_TEST_OUT/browser\"\n");
  fs::permissions(home.path() / "bin" / "xdg-open", fs::perms::owner_all);
  const std::string key = "sk-live-0123456789abcdefghijklmn";
  // `sh -c` takes the first argument after the script as $0, here the path of the binary. The
  // lookup has to run in this same script, since the private session ends with it, and rc keeps
  // the status of `init`, which secret-tool would otherwise replace.
  const std::string script =
      "printf 'qs-test-password' | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 97; "
      "\"$0\" init; rc=$?; secret-tool lookup service quillmere username api_key:openai > \"$QS_TEST_OUT/lookup\"; "
      "exit $rc";
  testsupport::PtyProcess p(
      {"dbus-run-session", "--", "sh", "-c", script, testsupport::binary_path().string()},
      {"HOME=" + home.path().string(), "XDG_RUNTIME_DIR=" + (home.path() / "run").string(),
       "PATH=" + (home.path() / "bin").string() + ":/usr/bin:/bin", "QS_TEST_OUT=" + outside.path().string(),
       "TY_OLLAMA_URL=" + ollama.base_url(), "TY_DASHBOARD_URL=http://127.0.0.1:" + port + "/dashboard",
       "QUILLMERE_PRODUCT=scrivan", "QS_TEST_HARDWARE_TIER=minimum"});
  ASSERT_TRUE(p.wait_for("[y/N]: ")) << p.output();
  p.type("y\n");
  ASSERT_TRUE(p.wait_for("sign in? [y/N]: ")) << p.output();
  p.type("n\n");
  ASSERT_TRUE(p.wait_for("      Choice: ", std::chrono::seconds(20))) << p.output();
  p.type("2\n");
  // Wait for the prompt before typing: a terminal echoes input as it arrives while echo is on, so
  // a key sent too early could show up in the output and fail the test for the wrong reason.
  ASSERT_TRUE(p.wait_for("Paste your openai API key: ")) << p.output();
  p.type(key + "\n");
  ASSERT_TRUE(p.wait_for("Install cd-hook? [Y/n/s] ")) << p.output();
  p.type("s\n");
  ASSERT_TRUE(p.wait_for("Discover existing Git repositories? [Y/h/s] ")) << p.output();
  p.type("s\n");
  ASSERT_TRUE(p.wait_for("      Choice [Y/f/s]: ")) << p.output();
  p.type("s\n");
  const int status = p.wait(std::chrono::seconds(30));
  if (status == 97) GTEST_SKIP() << "gnome-keyring-daemon could not start here";
  EXPECT_EQ(status, 0) << p.output();
  EXPECT_EQ(p.output().find(key), std::string::npos) << p.output();
  EXPECT_EQ(all_files(home.path()).find(key), std::string::npos);
  // The two searches above would also pass if the key had simply been lost. This one proves that
  // it was kept, unchanged, in the Secret Service.
  EXPECT_EQ(UserHome::read(outside.path() / "lookup"), key);
  EXPECT_EQ(UserHome::read(outside.path() / "browser"), "http://127.0.0.1:" + port + "/dashboard#/tools\n");
  EXPECT_NE(p.output().find("[OK] api-keys           openai API key stored in OS keychain"), std::string::npos);
  EXPECT_TRUE(fs::exists(home.path() / ".quillmere-orvo" / "onboarding.json"));
}

// Each step says what it did when it does it: start at login is registered
// (or said to be left off, and status then gives no advice to install), the
// chosen key is named and, without a Secret Service, said at once to be
// dropped, the hook names its file, the scan counts what it found.
TEST(InitCommand, EachStepSaysWhatItDidAsItDoesIt) {
  // `said` is looked for in what `init` shows on the terminal, `service_line` in what a later
  // `status` prints.
  struct Case {
    const char* start_at_login;
    std::string said;
    std::string service_line;
  };
  // The expected line ends differ because a terminal turns "\n" into "\r\n", while `status` writes
  // to a pipe and keeps the bare "\n".
  for (const auto& c : {Case{"y", "      Registered: the proxy starts at every sign-in", "service:   installed"},
                        Case{"n", "      Not registered: the servers start only when you start them.\r\n",
                             "service:   not installed  (start at login was declined in the setup)\n"}}) {
    SCOPED_TRACE(c.start_at_login);
    testsupport::TempDir home;
    testsupport::FakeOllama ollama({"--model", "qwen2.5-coder:3b", "--model", "qwen2.5-coder:7b"});
    testsupport::FakeCore core;  // answers both health addresses: nothing is started
    core.route("GET /health", {{"json", {{"status", "alive"}}}});
    core.route("GET /", {{"json", {{"status", "alive"}}}});
    const std::string port = std::to_string(core.port());
    UserHome::write(home.path() / ".quillmere-orvo" / "harness.toml",
                    "[harness]\nlisten_port = " + port + "\n\n[tessary]\ncore_url = \"http://127.0.0.1:" + port + "\"\n");
    // An empty .git folder is enough for the scan to count a repository, and it is the only one in
    // this home: hence "Found 1 repository" below.
    fs::create_directories(home.path() / "code" / "app" / ".git");
    fs::create_directories(home.path() / "systemctl");
    UserHome::write(home.path() / ".bashrc", "# mine\n");
    // The bus address leads nowhere, so no Secret Service can be reached and the key has to be
    // dropped. SHELL and the .bashrc above decide where the cd hook goes. `status` gets the same
    // list at the end, so it sees the same home and the same systemctl state.
    const std::vector<std::string> env = {
        "HOME=" + home.path().string(), "SHELL=/bin/bash", "TY_OLLAMA_URL=" + ollama.base_url(),
        "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus", "DISPLAY=", "WAYLAND_DISPLAY=",
        "PATH=" + (testsupport::source_dir() / "tests" / "fakes" / "bin").string() + ":/usr/bin:/bin",
        "FAKE_SYSTEMCTL_STATE=" + (home.path() / "systemctl").string(), "QUILLMERE_PRODUCT=scrivan",
        "QS_TEST_HARDWARE_TIER=minimum"};
    testsupport::PtyProcess p({testsupport::binary_path().string(), "init"}, env);
    ASSERT_TRUE(p.wait_for("[y/N]: ")) << p.output();
    p.type("y\n");
    ASSERT_TRUE(p.wait_for("sign in? [y/N]: ")) << p.output();
    p.type(std::string(c.start_at_login) + "\n");
    ASSERT_TRUE(p.wait_for("      Choice: ", std::chrono::seconds(20))) << p.output();
    // Checked while the following question is still open, which proves the message came with its
    // own step and not in a closing summary. The later checks on the output follow the same
    // pattern.
    EXPECT_NE(p.output().find(c.said), std::string::npos) << p.output();
    p.type("2\n");
    ASSERT_TRUE(p.wait_for("Paste your openai API key: ")) << p.output();
    EXPECT_NE(p.output().find("Storing an OpenAI API key"), std::string::npos) << p.output();
    p.type("sk-live-0123456789abcdefghijklmn\n");
    ASSERT_TRUE(p.wait_for("Install cd-hook? [Y/n/s] ")) << p.output();
    EXPECT_NE(p.output().find("      Not stored: "), std::string::npos) << "said at once, not only in the summary";
    EXPECT_NE(p.output().find("plain files. The key was not kept anywhere"), std::string::npos) << p.output();
    p.type("y\n");
    ASSERT_TRUE(p.wait_for("Discover existing Git repositories? [Y/h/s] ")) << p.output();
    EXPECT_NE(p.output().find("      Installed the cd hook in " + (home.path() / ".bashrc").string()), std::string::npos)
        << p.output();
    p.type("h\n");
    ASSERT_TRUE(p.wait_for("      Choice [Y/f/s]: ", std::chrono::seconds(20))) << p.output();
    EXPECT_NE(p.output().find("      Found 1 repository in "), std::string::npos) << p.output();
    EXPECT_NE(p.output().find("      registered "), std::string::npos) << p.output();
    p.type("s\n");
    // A key that could not be stored does not make the setup fail: the status is still 0.
    EXPECT_EQ(p.wait(std::chrono::seconds(30)), 0) << p.output();
    // The last words say how to stop and read the servers it leaves.
    EXPECT_NE(p.output().find("  The core API and the proxy are running: `quillmere-scrivan stop` stops both, and\r\n"
                              "  `quillmere-scrivan logs` shows what a server started in the background writes.\r\n"),
              std::string::npos)
        << p.output();
    // A separate process, so the answer about start at login must have outlived `init`.
    const auto status = testsupport::run_binary({"status"}, env);
    EXPECT_NE(status.out.find(c.service_line), std::string::npos) << status.out;
  }
}

TEST(InitCommand, CtrlCAtTheKeyPromptRestoresEchoAndRecordsNoFinish) {
  testsupport::TempDir home;
  testsupport::FakeOllama ollama({"--model", "qwen2.5-coder:3b", "--model", "qwen2.5-coder:7b"});
  testsupport::PtyProcess p({testsupport::binary_path().string(), "init"},
                            {"HOME=" + home.path().string(), "TY_OLLAMA_URL=" + ollama.base_url(),
                             "QUILLMERE_PRODUCT=scrivan", "QS_TEST_HARDWARE_TIER=minimum"});
  ASSERT_TRUE(p.wait_for("[y/N]: ")) << p.output();
  p.type("y\n");
  ASSERT_TRUE(p.wait_for("sign in? [y/N]: ")) << p.output();
  p.type("n\n");
  ASSERT_TRUE(p.wait_for("      Choice: ", std::chrono::seconds(20))) << p.output();
  p.type("1\n");
  ASSERT_TRUE(p.wait_for("Paste your anthropic API key: ")) << p.output();
  // No newline, so the prompt is still reading the key when the interrupt arrives.
  p.type("sk-half");
  p.interrupt();
  EXPECT_EQ(p.wait(), 1) << p.output();
  // The flags are read from the terminal after the process has ended. Had echo stayed off, the
  // user's shell would no longer show what is typed.
  EXPECT_NE(p.settings().c_lflag & ECHO, 0u);
  EXPECT_EQ(p.output().find("sk-half"), std::string::npos);
  const std::string events = UserHome::read(home.path() / ".cache/quillmere-orvo/diagnostics/events.jsonl");
  EXPECT_EQ(events.find("onboarding.finish"), std::string::npos) << events;
  // Shows that the log was really written, without which the missing finish event above would
  // prove nothing.
  EXPECT_NE(events.find("onboarding.start"), std::string::npos);
}

}  // namespace
