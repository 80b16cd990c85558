// `quillmere init` and `uninit-cd-hook`, and the provider-key check.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "programs/core_cli/cd_hook.hpp"
#include "programs/core_cli/cli_support.hpp"
#include "programs/core_cli/key_wizard.hpp"
#include "support/pty_process.hpp"
#include "support/python_fake.hpp"
#include "support/user_home.hpp"

namespace {

namespace fs = std::filesystem;
using quillmere_cli_test::run_quillmere;
using testsupport::TempDir;
using testsupport::UserHome;

// Runs the program with piped answers and checks three things per case: what it printed, which
// shell profile exists afterwards, and that this profile holds exactly the expected block.
TEST(QuillmereInit, AnswersDecideDirectoryModelAndHook) {
  struct Case {
    const char* name;
    // One line per question, in the order data directory, model, hook, shell. An empty line takes
    // the default.
    std::string input;
    const char* shell_env;
    std::vector<std::string> extra_args;
    std::vector<std::string> out_has;
    std::vector<std::string> out_lacks;
    std::optional<std::string> profile;  // expected to hold the block of this shell
  };
  const std::string detected_bash = "      [2] bash (detected)\n";
  // The table shows how loosely answers are read. " NO " declines despite its blanks and capitals,
  // while "nope" does not count as a no, so the hook stays enabled. A shell answer of 7 or "abc"
  // falls back to the detected shell. With --enable-cd-hook the third question is dropped, so "2"
  // on the third line already answers the fourth.
  const Case cases[] = {
      {"all defaults", "\n\n\n\n", "/bin/bash", {},
       {detected_bash, "Configuring...\n  \u2713 Created <H>/.quillmere/\n  \u2713 Wrote <H>/.bashrc cd-hook\n"
                       "  \u2713 Base model: Local (Ollama)\n\nQuillmere is ready. Run `quillmere api` to start.\n\n"},
       {"Created backup"}, ".bashrc"},
      {"skip answer 5", "\n\n\n5\n", "/bin/bash", {}, {"  - Skipping cd-hook (no shell selected)\n"}, {"Wrote"},
       std::nullopt},
      {"nothing detected", "\n\n\n\n", "/bin/tcsh", {},
       {"      [5] Skip \u2014 I'll register projects manually (detected)\n", "  - Skipping cd-hook"}, {},
       std::nullopt},
      {"out of range takes the detected", "\n\n\n7\n", "/usr/bin/zsh", {}, {"  \u2713 Wrote <H>/.zshrc cd-hook\n"},
       {}, ".zshrc"},
      {"not a number takes the detected", "\n\n\nabc\n", "/usr/bin/fish", {},
       {"  \u2713 Wrote <H>/.config/fish/config.fish cd-hook\n"}, {}, ".config/fish/config.fish"},
      {"hook declined", "\n\n NO \n", "/bin/bash", {}, {"  \u2713 Base model: Local (Ollama)\n"},
       {"[4/4]", "Skipping", "Wrote"}, std::nullopt},
      {"nope enables", "\n\nnope\n1\n", "/bin/bash", {}, {"  \u2713 Wrote <H>/.zshrc cd-hook\n"}, {}, ".zshrc"},
      {"answer 4 is local", "\n4\n\n5\n", "/bin/bash", {}, {"  \u2713 Base model: Local (Ollama)\n"},
       {"API key"}, std::nullopt},
      {"flag skips question 3", "\n\n2\n", "/bin/bash", {"--enable-cd-hook"}, {"[4/4]", "  \u2713 Wrote <H>/.bashrc"},
       {"[3/4]"}, ".bashrc"},
      {"data directory with ~", "~/data/q\n\n\n5\n", "/bin/bash", {}, {"  \u2713 Created <H>/data/q/\n"}, {},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an empty home, since the checks below rely on which profiles exist.
    TempDir home;
    const std::string h = home.path().string();
    // Puts the real home in place of each "<H>". The search restarts at the beginning after a
    // replacement, so the loop ends only because the home path does not contain the placeholder
    // itself.
    auto subst = [&](std::string s) {
      for (auto p = s.find("<H>"); p != std::string::npos; p = s.find("<H>")) s.replace(p, 3, h);
      return s;
    };
    std::vector<std::string> args = {"init"};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    // PSModulePath is passed empty, so that SHELL is the only shell clue a case gives.
    auto r = run_quillmere(home.path(), args, {std::string("SHELL=") + c.shell_env, "PSModulePath="}, c.input);
    EXPECT_EQ(r.status, 0) << r.err;
    for (const auto& s : c.out_has) EXPECT_NE(r.out.find(subst(s)), std::string::npos) << subst(s) << "\n" << r.out;
    for (const auto& s : c.out_lacks) EXPECT_EQ(r.out.find(s), std::string::npos) << s;
    // All three profiles are looked at in each case, so a block written to the wrong shell's file
    // is caught as well as a missing one.
    for (const char* p : {".bashrc", ".zshrc", ".config/fish/config.fish"}) {
      const bool expected = c.profile && *c.profile == p;
      EXPECT_EQ(fs::exists(home.path() / p), expected) << p;
    }
    if (c.profile) {
      // Only the three profile names from the table can arrive here, which is why everything else
      // may stand for fish.
      const std::string shell = *c.profile == ".bashrc" ? "bash" : *c.profile == ".zshrc" ? "zsh" : "fish";
      // The profile did not exist before, so the whole file must equal the block.
      EXPECT_EQ(UserHome::read(home.path() / *c.profile), programs::core_cli::hook_for_shell(shell));
    }
  }
}

// Shows which failures stop the setup and which do not: a data directory that cannot be created
// and input that ends early give status 1, while a failed hook write is only reported.
TEST(QuillmereInit, FailuresAfterTheQuestions) {
  TempDir home;
  // A data path that is a file: status 1 after "Configuring...", no hook.
  UserHome::write(home.path() / "taken", "x");
  auto r = run_quillmere(home.path(), {"init"}, {"SHELL=/bin/bash"}, "~/taken\n\n\n\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Configuring...\n"), std::string::npos);
  // The hook comes after the data directory, so a failure there leaves the profile untouched.
  EXPECT_FALSE(fs::exists(home.path() / ".bashrc"));

  // A hook write that fails is reported and the rest goes on.
  UserHome::write(home.path() / "h2/.bashrc", "# >>> quillmere cd-hook >>>\n");
  auto broken = run_quillmere(home.path() / "h2", {"init"}, {"SHELL=/bin/bash"}, "\n\n\n\n");
  EXPECT_EQ(broken.status, 0);
  EXPECT_NE(broken.err.find("  ! cd-hook write failed: "), std::string::npos) << broken.err;
  EXPECT_NE(broken.out.find("Quillmere is ready."), std::string::npos);

  // Input ending early is an error, nothing written.
  auto eof = run_quillmere(home.path() / "h3", {"init"}, {"SHELL=/bin/bash"}, "\n");
  EXPECT_EQ(eof.status, 1);
  EXPECT_FALSE(fs::exists(home.path() / "h3/.quillmere"));
}

TEST(QuillmereUninit, RemovesTheBlockAndReportsThePath) {
  TempDir home;
  const std::string h = home.path().string();
  // The block follows "a" directly, with no line break put in by the test. After the removal the
  // file must be "a\n", as the last check states.
  UserHome::write(home.path() / ".zshrc", "a" + programs::core_cli::hook_for_shell("zsh"));
  struct Case {
    std::vector<std::string> args;
    const char* shell_env;
    int status;
    std::string out;
    std::string err;
  };
  // The option wins over SHELL in the fish case. No fish profile exists there, yet the command
  // reports success and must not create one. With tcsh there is no supported shell to fall back
  // on, so it ends with status 1.
  const Case cases[] = {
      {{"uninit-cd-hook"}, "/bin/zsh", 0, "Removed quillmere cd-hook from " + h + "/.zshrc\n", ""},
      {{"uninit-cd-hook", "--shell", "fish"}, "/bin/zsh", 0,
       "Removed quillmere cd-hook from " + h + "/.config/fish/config.fish\n", ""},
      {{"uninit-cd-hook"}, "/bin/tcsh", 1, "",
       "Could not detect shell. Specify with --shell bash|zsh|fish|powershell\n"},
  };
  for (const auto& c : cases) {
    auto r = run_quillmere(home.path(), c.args, {std::string("SHELL=") + c.shell_env, "PSModulePath="});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(UserHome::read(home.path() / ".zshrc"), "a\n");
  EXPECT_FALSE(fs::exists(home.path() / ".config/fish/config.fish"));
}

// Makes a throwaway certificate for the HTTPS fakes. The member order matters: the paths are built
// from dir, so dir has to be declared, and thus initialised, first.
struct TlsFixture {
  TempDir dir;
  fs::path cert = dir.path() / "cert.pem";
  fs::path key = dir.path() / "key.pem";
  fs::path log = dir.path() / "requests.jsonl";
  std::string pem;
  TlsFixture() {
    // The certificate is self-signed, so it can serve as its own trust anchor, and it names
    // localhost, which the test URLs must therefore use as host. The key has no passphrase, so the
    // server can load it unattended. The paths are in single quotes and must not contain one.
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                            "-subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout '" +
                            key.string() + "' -out '" + cert.string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed");
    pem = UserHome::read(cert);
  }
  // The certificate and key come first as positional arguments, then the log, then the options of
  // the case. All servers started from one fixture share the same log file.
  std::vector<std::string> flags(std::vector<std::string> extra) const {
    std::vector<std::string> f = {cert.string(), key.string(), "--log", log.string()};
    f.insert(f.end(), extra.begin(), extra.end());
    return f;
  }
};

TEST(KeyCheck, OnlyStatus200IsValidAndSilenceIsUndetermined) {
  using programs::core_cli::KeyCheck;
  TlsFixture tls;
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    const char* provider;
    KeyCheck expected;
  };
  // Success is exactly 200: even 201 is a refusal, and a redirect is judged by its own status
  // instead of being followed. A server that says nothing gives no verdict, which is a different
  // result from a refusal.
  const Case cases[] = {
      {"200", {}, "openai", KeyCheck::valid},
      {"201", {"--status", "201"}, "anthropic", KeyCheck::refused},
      {"401", {"--status", "401"}, "openai", KeyCheck::refused},
      {"302 not followed", {"--status", "302"}, "openai", KeyCheck::refused},
      {"silence", {"--silent"}, "openai", KeyCheck::undetermined},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::PythonFake fake("tls_server.py", tls.flags(c.flags));
    // The target is process-wide state and each fake has a port of its own, so it must be set
    // again for every server.
    programs::core_cli::set_key_check_target("https://localhost:" + std::to_string(fake.port()), tls.pem);
    // The short limit matters for the silent server, which would otherwise hold the test up for
    // the default time.
    EXPECT_EQ(programs::core_cli::_validate_api_key(c.provider, "sk-test", std::chrono::milliseconds(500)), c.expected);
  }
  // Unknown provider: no request at all; an unverifiable peer: undetermined.
  std::ofstream(tls.log, std::ios::trunc).close();
  EXPECT_EQ(programs::core_cli::_validate_api_key("mistral", "k"), KeyCheck::undetermined);
  testsupport::PythonFake fake("tls_server.py", tls.flags({}));
  programs::core_cli::set_key_check_target("https://localhost:" + std::to_string(fake.port()), "");
  EXPECT_EQ(programs::core_cli::_validate_api_key("openai", "k"), KeyCheck::undetermined);
  programs::core_cli::set_key_check_target("https://localhost:" + std::to_string(fake.port()), tls.pem);
  EXPECT_EQ(programs::core_cli::_validate_api_key("anthropic", "sk-ant"), KeyCheck::valid);
  EXPECT_EQ(programs::core_cli::_validate_api_key("openai", "sk-oai"), KeyCheck::valid);
  programs::core_cli::set_key_check_target("", "");
  std::ifstream in(tls.log);
  std::string line;
  std::vector<nlohmann::json> requests;
  while (std::getline(in, line))
    if (!line.empty()) requests.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(requests.size(), 2u);  // the unverified peer never got a request
  // The log keeps the order of the calls, so entry 0 is Anthropic and entry 1 is OpenAI. Each key
  // must travel only in its provider's own header; the negative checks catch a client that sends
  // both forms.
  EXPECT_EQ(requests[0]["path"], "/v1/models");
  EXPECT_EQ(requests[0]["headers"]["x-api-key"], "sk-ant");
  EXPECT_EQ(requests[0]["headers"]["anthropic-version"], "2023-06-01");
  EXPECT_FALSE(requests[0]["headers"].contains("Authorization"));
  EXPECT_EQ(requests[1]["headers"]["Authorization"], "Bearer sk-oai");
  EXPECT_FALSE(requests[1]["headers"].contains("x-api-key"));
  EXPECT_FALSE(requests[1]["headers"].contains("anthropic-version"));
}

// Drives the program through a pseudo-terminal, because hiding the typed key depends on terminal
// settings that a pipe does not have.
TEST(KeyWizard, KeyReadWithoutEchoAndNeverShown) {
  TlsFixture tls;
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::string typed_after_key;
    std::vector<std::string> out_has;
    bool stored;  // the store was attempted (no keyring here: the warning)
  };
  // A bare Enter at the "[y/N]" question means no, so a refused key is kept only after an explicit
  // yes.
  const Case cases[] = {
      {"valid", {}, "", {"  \u2713 Key validated successfully."}, true},
      {"refused, stored anyway", {"--status", "401"}, "Y\r",
       {"  ! Key validation failed. The key may be invalid or the service is unreachable.",
        "  Store it anyway? [y/N] "},
       true},
      {"refused, not stored", {"--status", "401"}, "\r", {"  Store it anyway? [y/N] "}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::PythonFake fake("tls_server.py", tls.flags(c.flags));
    TempDir home;
    // The D-Bus address leads to a socket that does not exist, so an attempt to store the key
    // cannot succeed and shows up as a warning. That warning is how the test tells an attempt from
    // none.
    testsupport::PtyProcess init(
        {quillmere_cli_test::quillmere_binary().string(), "init"},
        {"HOME=" + home.path().string(), "SHELL=/bin/bash", "TY_DB_PATH=", "TY_DATA_DIR=",
         "QUILLMERE_TEST_KEY_CHECK_URL=https://localhost:" + std::to_string(fake.port()),
         "QUILLMERE_TEST_KEY_CHECK_CA=" + tls.cert.string(), "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent",
         "DISPLAY="});
    ASSERT_TRUE(init.wait_for("[default: "));
    init.type("\r");
    ASSERT_TRUE(init.wait_for("Choice: "));
    init.type("3\r");
    // Waiting for the prompt matters most here: a key typed before echo is off would be echoed by
    // the terminal and appear in the output.
    ASSERT_TRUE(init.wait_for("  Openai API key: ")) << init.output();
    init.type("  sk-secret-123  \r");
    if (!c.typed_after_key.empty()) {
      ASSERT_TRUE(init.wait_for("[y/N] "));
      init.type(c.typed_after_key);
    }
    ASSERT_TRUE(init.wait_for("[Y/n] ")) << init.output();
    init.type("n\r");
    EXPECT_EQ(init.wait(), 0) << init.output();
    const std::string out = init.output();
    // The terminal turns each "\n" the program writes into "\r\n", so the expected text has to
    // contain both.
    EXPECT_NE(out.find("  To get a Openai API key, visit:\r\n  https://platform.openai.com/api-keys\r\n"),
              std::string::npos)
        << out;
    for (const auto& s : c.out_has) EXPECT_NE(out.find(s), std::string::npos) << s;
    EXPECT_EQ(out.find("sk-secret"), std::string::npos) << "the key was shown";
    EXPECT_EQ(out.find("  ! Warning: ") != std::string::npos, c.stored) << out;
    // The model choice holds in all three cases, even when the key was not stored.
    EXPECT_NE(out.find("  \u2713 Base model: OpenAI"), std::string::npos);
    // With the key store out of reach, the program must not fall back to writing the key into a
    // file under the home folder.
    for (const auto& entry : fs::recursive_directory_iterator(home.path()))
      if (entry.is_regular_file()) {
        EXPECT_EQ(UserHome::read(entry.path()).find("sk-secret"), std::string::npos);
      }
  }
}

// Asks the shell to look the name up and reports whether it was found. The name is pasted into the
// command line unquoted, so it has to be a single plain word.
bool have_program(const char* name) {
  return std::system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0;
}

// The validated key reaches the Secret Service and nothing else. Runs the
// program in a private D-Bus session with an unlocked gnome-keyring.
TEST(KeyWizard, ValidatedKeyIsKeptInTheSecretService) {
  if (!have_program("dbus-run-session") || !have_program("gnome-keyring-daemon") || !have_program("secret-tool"))
    GTEST_SKIP() << "no private Secret Service available";
  TlsFixture tls;
  testsupport::PythonFake fake("tls_server.py", tls.flags({}));
  // The looked-up key is written to the second folder, because the first one is searched for the
  // key at the end and would otherwise contain it.
  TempDir home, outside;
  fs::create_directories(home.path() / "run");
  // XDG_RUNTIME_DIR will point to this folder, which by convention must be accessible to its owner
  // alone.
  fs::permissions(home.path() / "run", fs::perms::owner_all);
  const std::string key = "sk-live-0123456789abcdefghijklmn";
  // The program's path arrives as $0, the first argument after the script. Its status is saved in
  // rc before the lookup runs, as the lookup would overwrite $?. Status 97 marks a keyring daemon
  // that did not start.
  const std::string script =
      "printf 'qs-test-password' | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 97; "
      "\"$0\" init; rc=$?; secret-tool lookup service quillmere username api_key:openai > \"$QS_TEST_OUT/lookup\"; "
      "exit $rc";
  // The whole script runs inside one bus session, so the daemon, the program and the lookup all
  // talk to the same Secret Service.
  testsupport::PtyProcess p(
      {"dbus-run-session", "--", "sh", "-c", script, quillmere_cli_test::quillmere_binary().string()},
      {"HOME=" + home.path().string(), "XDG_RUNTIME_DIR=" + (home.path() / "run").string(), "SHELL=/bin/bash",
       "QS_TEST_OUT=" + outside.path().string(), "TY_DB_PATH=", "TY_DATA_DIR=",
       "QUILLMERE_TEST_KEY_CHECK_URL=https://localhost:" + std::to_string(fake.port()),
       "QUILLMERE_TEST_KEY_CHECK_CA=" + tls.cert.string()});
  ASSERT_TRUE(p.wait_for("[default: ")) << p.output();
  p.type("\n");
  ASSERT_TRUE(p.wait_for("Choice: "));
  p.type("3\n");
  ASSERT_TRUE(p.wait_for("  Openai API key: "));
  p.type(key + "\n");
  ASSERT_TRUE(p.wait_for("[Y/n] ")) << p.output();
  p.type("n\n");
  const int status = p.wait(std::chrono::seconds(30));
  if (status == 97) GTEST_SKIP() << "gnome-keyring-daemon could not start here";
  EXPECT_EQ(status, 0) << p.output();
  const std::string out = p.output();
  EXPECT_NE(out.find("  \u2713 Key validated successfully.\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  \u2713 API key stored in OS keychain (provider: openai)\r\n"), std::string::npos) << out;
  EXPECT_EQ(out.find(key), std::string::npos);
  // The value is read back with a separate tool, so the test does not rely on the program's own
  // message that the key was stored.
  EXPECT_EQ(UserHome::read(outside.path() / "lookup"), key);
  for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
    // The runtime folder lies under this home and may hold sockets, which cannot be read like
    // files.
    if (entry.is_regular_file()) {
      EXPECT_EQ(UserHome::read(entry.path()).find(key), std::string::npos) << entry.path();
    }
  }
}

TEST(KeyWizard, CtrlCAtTheKeyPromptRestoresEcho) {
  TempDir home;
  testsupport::PtyProcess init({quillmere_cli_test::quillmere_binary().string(), "init"},
                               {"HOME=" + home.path().string(), "SHELL=/bin/bash"});
  ASSERT_TRUE(init.wait_for("[default: "));
  init.type("\r");
  ASSERT_TRUE(init.wait_for("Choice: "));
  init.type("2\r");
  ASSERT_TRUE(init.wait_for("  Anthropic API key: ")) << init.output();
  // The prompt is on screen and the program is waiting, so echo must already be off at this
  // moment.
  EXPECT_FALSE(init.settings().c_lflag & ECHO);
  init.interrupt();
  init.wait(std::chrono::seconds(10));
  // The settings belong to the terminal and outlive the program. If they were not restored, the
  // user's shell would go on without showing what is typed.
  EXPECT_TRUE(init.settings().c_lflag & ECHO);
  EXPECT_FALSE(fs::exists(home.path() / ".quillmere"));
}

}  // namespace
