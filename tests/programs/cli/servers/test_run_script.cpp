// tools/run.sh on a fresh home: the first run sets up in the terminal and
// keeps both servers in its foreground until Ctrl+C, also when the setup
// stops for want of a local model; a second run asks nothing; a port
// another user holds stops it.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "common/json_text.hpp"
#include "common/net/page_key.hpp"
#include "support/devtools_page.hpp"
#include "support/headless_browser.hpp"
#include "support/fake_ollama.hpp"
#include "support/loopback.hpp"
#include "support/other_user.hpp"
#include "support/other_user_server.hpp"
#include "support/proxy_process.hpp"
#include "support/pty_process.hpp"
#include "support/test_env.hpp"
#include "support/user_home.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::UserHome;

// Ends every process whose environment names `home` as HOME (the servers
// the setup started detached for this test, and nothing else).
void end_processes_of(const fs::path& home) {
  const std::string needle = "HOME=" + home.string();
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "environ", std::ios::binary);
    std::string env((std::istreambuf_iterator<char>(in)), {});
    std::size_t start = 0;
    for (auto end = env.find('\0'); end != std::string::npos; start = end + 1, end = env.find('\0', start))
      if (env.compare(start, end - start, needle) == 0) {
        ::kill(std::stoi(name), SIGTERM);
        break;
      }
  }
}

struct EndServers {
  fs::path home;
  ~EndServers() { end_processes_of(home); }
};

// A fresh home whose harness.toml points the proxy and the core at two free
// ports, with the servers it starts ended afterwards.
struct RunHome {
  testsupport::TempDir home;
  EndServers cleanup{home.path()};
  std::uint16_t core = testsupport::free_loopback_port();
  std::uint16_t proxy = other_port(core);

  RunHome() {
    UserHome::write(home.path() / ".quillmere-orvo" / "harness.toml",
                    "[harness]\nlisten_port = " + std::to_string(proxy) +
                        "\n\n[tessary]\ncore_url = \"http://127.0.0.1:" + std::to_string(core) + "\"\n");
  }

  // The environment tools/run.sh runs under, plus `extra`.
  std::vector<std::string> env(const std::vector<std::string>& extra) const {
    std::vector<std::string> out = {"HOME=" + home.path().string(), "QS_SKIP_BUILD=1", "QS_TEST_HARDWARE_TIER=minimum",
                                    "QS_BUILD_DIR=" + testsupport::binary_path().parent_path().string(),
                                    "PATH=/usr/bin:/bin"};
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  }

  static std::uint16_t other_port(std::uint16_t taken) {
    std::uint16_t port = testsupport::free_loopback_port();
    while (port == taken) port = testsupport::free_loopback_port();
    return port;
  }
};

// Skips the setup's last steps (cd hook, repository discovery, the
// dashboard) and waits until the script runs both servers.
bool skip_to_the_servers(testsupport::PtyProcess& p) {
  for (const char* question : {"Install cd-hook? [Y/n/s] ", "Discover existing Git repositories? [Y/h/s] ",
                               "      Choice [Y/f/s]: "}) {
    if (!p.wait_for(question)) return false;
    p.type("s\n");
  }
  return p.wait_for("Ctrl+C stops both.", std::chrono::seconds(60));
}

// The setup's completed path: it starts both servers in the background
// (to open the dashboard), and the script keeps them in its foreground: it
// shows what they write, `status` and `logs` see them, Ctrl+C stops both. A
// second run asks nothing, starts both itself, and `stop` ends them and the
// script.
TEST(RunScript, ACompletedSetupLeavesServersThatCtrlCAndStopEnd) {
  RunHome run;
  testsupport::FakeOllama ollama({"--model", "qwen2.5-coder:3b", "--model", "qwen2.5-coder:7b"});
  const auto& home = run.home;
  const std::uint16_t core = run.core, proxy = run.proxy;
  const std::string core_text = std::to_string(core), proxy_text = std::to_string(proxy);
  // The dashboard is found at the core's configured address.
  const std::vector<std::string> env = run.env({"TY_OLLAMA_URL=" + ollama.base_url()});
  const std::string script = (testsupport::source_dir() / "tools" / "run.sh").string();
  const auto both_alive = [&] {
    for (auto [port, path] : {std::pair{core, "/health"}, std::pair{proxy, "/"}}) {
      const std::string reply = testsupport::raw_exchange(
          port, std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
      EXPECT_EQ(testsupport::raw_status(reply), 200) << path;
      EXPECT_EQ(common::parse_json(testsupport::raw_body(reply))["status"], "alive") << path;
    }
  };
  const auto cli = [&](const std::string& command) {
    return testsupport::run_program(testsupport::binary_path(), {command}, env);
  };
  {
    testsupport::PtyProcess p({script}, env);
    ASSERT_TRUE(p.wait_for("[y/N]: ", std::chrono::seconds(20))) << p.output();
    p.type("y\n");
    ASSERT_TRUE(p.wait_for("sign in? [y/N]: ")) << p.output();
    p.type("n\n");
    ASSERT_TRUE(p.wait_for("      Choice: ", std::chrono::seconds(20))) << p.output();
    p.type("s\n");
    ASSERT_TRUE(skip_to_the_servers(p)) << p.output();
    EXPECT_NE(p.output().find("[OK] dashboard-tour"), std::string::npos) << p.output();
    EXPECT_EQ(p.output().find("already running"), std::string::npos) << p.output();
    // No browser opens here: the summary says under the step the address
    // that opens the tools page in one step, and the script the dashboard's.
    std::string key;
    std::getline(std::ifstream(home.path() / ".quillmere-orvo" / "page-keys" / ("core-" + core_text)), key);
    const std::string page = "http://" + common::net::page_host(key) + ":" + core_text + "/dashboard";
    const std::string said = "local service ready; the browser did not open\r\n";
    const auto step = p.output().rfind(said);
    ASSERT_NE(step, std::string::npos) << p.output();
    const auto under = p.output().find_first_not_of(' ', step + said.size());
    EXPECT_EQ(p.output().substr(under, p.output().find('\n', under) + 1 - under),
              "Open in your browser: " + page + "#/tools&k=" + key + "\r\n");
    EXPECT_NE(p.output().find("Dashboard: " + page + "#k=" + key + "\r\n"), std::string::npos) << p.output();
    // What the core started by the setup writes reaches this terminal.
    EXPECT_TRUE(p.wait_for("Starting the core API on http://127.0.0.1:" + core_text)) << p.output();
    both_alive();

    const auto status = cli("status");
    EXPECT_NE(status.out.find("process:   running on port " + proxy_text), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("core:      running at http://127.0.0.1:" + core_text), std::string::npos) << status.out;
    const auto logs = cli("logs");
    EXPECT_EQ(logs.status, 0) << logs.err;
    EXPECT_NE(logs.out.find("Core API log (" + (home.path() / ".quillmere-orvo" / "core.log").string() + ")"),
              std::string::npos)
        << logs.out;
    EXPECT_NE(logs.out.find("Starting the core API on http://127.0.0.1:" + core_text), std::string::npos) << logs.out;
    EXPECT_NE(logs.out.find("Proxy log ("), std::string::npos) << logs.out;

    p.interrupt();
    EXPECT_EQ(p.wait(std::chrono::seconds(30)), 130) << p.output();
    EXPECT_NE(p.output().find("Proxy stopped.\r\nCore API stopped (127.0.0.1:" + core_text + ")."),
              std::string::npos)
        << p.output();
    EXPECT_FALSE(testsupport::port_open(core));
    EXPECT_FALSE(testsupport::port_open(proxy));
  }
  const auto consent = common::parse_json(UserHome::read(home.path() / ".quillmere-orvo" / "consent.json"));
  EXPECT_EQ(consent.size(), 10u);
  for (const char* flag : {"terms_accepted", "privacy_acknowledged", "age_18_or_over"})
    EXPECT_EQ(consent[flag], true) << flag;
  EXPECT_TRUE(consent["accepted_at"].get<std::string>().ends_with("+00:00"));

  testsupport::PtyProcess again({script}, env);
  ASSERT_TRUE(again.wait_for("Ctrl+C stops both.", std::chrono::seconds(30))) << again.output();
  EXPECT_EQ(again.output().find("[y/N]"), std::string::npos) << again.output();
  both_alive();
  const auto stop = cli("stop");
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, "Proxy stopped.\nCore API stopped (127.0.0.1:" + core_text + ").\n") << stop.err;
  EXPECT_NE(again.wait(std::chrono::seconds(20)), -1) << again.output();
  EXPECT_FALSE(testsupport::port_open(core));
  EXPECT_FALSE(testsupport::port_open(proxy));
}

// A first run whose runtime has no model yet, downloaded in the setup: the
// first words say the setup starts (not that a server refused), and the
// summary says what holds at its end, not the runtime's state before the
// download.
TEST(RunScript, AFirstRunSaysWhatHappensAndTheSummaryWhatHolds) {
  RunHome run;
  testsupport::FakeOllama ollama;  // running, no model installed
  const std::vector<std::string> env = run.env({"TY_OLLAMA_URL=" + ollama.base_url()});
  testsupport::PtyProcess p({(testsupport::source_dir() / "tools" / "run.sh").string()}, env);
  ASSERT_TRUE(p.wait_for("[y/N]: ", std::chrono::seconds(20))) << p.output();
  EXPECT_EQ(p.output().find("refused"), std::string::npos) << p.output();
  // After the line that puts the command on PATH, the first words.
  EXPECT_NE(p.output().find("PATH=\"$HOME/.local/bin:$PATH\"), or run " +
                            fs::absolute(testsupport::binary_path()).lexically_normal().string() +
                            ".\r\nFirst run: the terms are not accepted yet, so the first-run setup starts now; the "
                            "core and the proxy start after it.\r\n"),
            std::string::npos)
      << p.output();
  p.type("y\n");
  ASSERT_TRUE(p.wait_for("sign in? [y/N]: ")) << p.output();
  p.type("n\n");
  ASSERT_TRUE(p.wait_for("[1] Download qwen2.5-coder:3b", std::chrono::seconds(20))) << p.output();
  ASSERT_TRUE(p.wait_for("      Choice: ")) << p.output();
  p.type("1\n");
  ASSERT_TRUE(p.wait_for("[s] Skip (default)", std::chrono::seconds(30))) << p.output();
  ASSERT_TRUE(p.wait_for("      Choice: ")) << p.output();
  p.type("s\n");
  ASSERT_TRUE(skip_to_the_servers(p)) << p.output();
  const std::string& transcript = p.output();
  EXPECT_NE(transcript.find("[OK] model-download"), std::string::npos) << transcript;
  EXPECT_EQ(transcript.find("running_no_models"), std::string::npos) << transcript;
  EXPECT_NE(transcript.find("[OK] ollama-setup       Ollama answers at " + ollama.base_url() + "\r\n"),
            std::string::npos)
      << transcript;
  p.interrupt();
  EXPECT_EQ(p.wait(std::chrono::seconds(30)), 130) << p.output();
}

// The README's commands put the program on PATH as `quillmere-scrivan`: a
// link in ~/.local/bin, made (with the folder) and said; one to another
// build is replaced; a file of the user's is left byte for byte. Where
// ~/.local/bin is not on PATH it says so.
TEST(RunScript, PutsTheCommandOnPathWithALinkItSays) {
  const fs::path bin = fs::absolute(testsupport::binary_path()).lexically_normal();
  const std::string script = (testsupport::source_dir() / "tools" / "run.sh").string();
  struct Case {
    const char* name;
    std::function<void(const fs::path& link)> before;
    bool on_path;
    std::string said;     // in the output
    bool linked;          // the link points to this build afterwards
  };
  const Case cases[] = {
      {"no ~/.local/bin", [](const fs::path&) {}, false,
       "Linked {link} -> {bin}: `quillmere-scrivan` runs this build.\n{dir} is not on PATH: add it", true},
      {"linked already, on PATH", [&](const fs::path& link) { fs::create_directories(link.parent_path()); fs::create_symlink(bin, link); },
       true, "", true},
      {"a link to another build",
       [](const fs::path& link) {
         fs::create_directories(link.parent_path());
         fs::create_symlink("/opt/old/build/quillmere-scrivan", link);
       },
       true, "Linked {link} -> {bin} (it pointed to /opt/old/build/quillmere-scrivan).\n", true},
      {"a file of the user's",
       [](const fs::path& link) { testsupport::UserHome::write(link, "#!/bin/sh\necho mine\n"); }, true,
       "{link} exists and is not a link to this build: left as it is. Run this build as {bin}.\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunHome run;
    const fs::path dir = run.home.path() / ".local" / "bin", link = dir / "quillmere-scrivan";
    c.before(link);
    const std::string user_file = fs::is_symlink(link) || !fs::exists(link) ? "" : UserHome::read(link);
    auto env = run.env({});
    if (c.on_path) env.push_back("PATH=" + dir.string() + ":/usr/bin:/bin");
    // No consent and no terminal: the script ends with status 2 after the link.
    const auto result = testsupport::run_program(script, {}, env);
    EXPECT_EQ(result.status, 2) << result.out << result.err;
    std::string said = c.said;
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{link}", link.string()},
                                     {"{bin}", bin.string()}, {"{dir}", dir.string()}})
      for (auto at = said.find(key); at != std::string::npos; at = said.find(key)) said.replace(at, key.size(), value);
    if (said.empty()) {
      EXPECT_EQ(result.out.find(link.string()), std::string::npos) << result.out;
      EXPECT_EQ(result.out.find("not on PATH"), std::string::npos) << result.out;
    } else {
      EXPECT_EQ(result.out.rfind(said, 0), 0u) << result.out;
    }
    if (c.linked) {
      EXPECT_EQ(fs::read_symlink(link), bin);
    } else {
      EXPECT_EQ(UserHome::read(link), user_file);
    }
  }
}

// Without a local model runtime the setup stops with status 4 and the script
// still starts both servers: the transcript says so, and never that nothing
// was launched.
TEST(RunScript, WithoutAModelRuntimeTheSetupStopsAndBothServersStart) {
  RunHome run;
  const auto& home = run.home;
  const std::uint16_t core = run.core, proxy = run.proxy;
  // No model runtime answers at this address.
  const std::vector<std::string> env =
      run.env({"TY_OLLAMA_URL=http://127.0.0.1:" + std::to_string(testsupport::free_loopback_port())});
  testsupport::PtyProcess p({(testsupport::source_dir() / "tools" / "run.sh").string()}, env);
  ASSERT_TRUE(p.wait_for("[y/N]: ", std::chrono::seconds(20))) << p.output();
  p.type("y\n");
  ASSERT_TRUE(p.wait_for("sign in? [y/N]: ")) << p.output();
  p.type("n\n");
  ASSERT_TRUE(p.wait_for("      Choice: ", std::chrono::seconds(20))) << p.output();
  p.type("s\n");
  ASSERT_TRUE(p.wait_for("Ctrl+C stops both.", std::chrono::seconds(30))) << p.output();
  const std::string& transcript = p.output();
  EXPECT_NE(transcript.find("Setup is incomplete"), std::string::npos) << transcript;
  EXPECT_NE(transcript.find("Setup stopped (no local model); the core and the proxy start anyway."), std::string::npos)
      << transcript;
  EXPECT_EQ(transcript.find("not launched"), std::string::npos) << transcript;
  // The setup says the servers run and what works without the model.
  for (const char* untrue : {"required before Scrivan can be activated", "Required: legal consent, a running Ollama"})
    EXPECT_EQ(transcript.find(untrue), std::string::npos) << untrue << "\n" << transcript;
  EXPECT_NE(transcript.find("  not done. tools/run.sh starts the core and the proxy now.\r\n"
                            "  Without the local model the relay, the context block"),
            std::string::npos)
      << transcript;
  // The model step says why it is skipped, the stop choice says what it
  // leaves undone, and the last lines say where the dashboard is and how
  // terminal tools reach the proxy (the stopped setup never offered it).
  EXPECT_NE(transcript.find("[3/8] AI model setup\r\n      Skipped: setup was stopped at an earlier step. Run "
                            "`quillmere-scrivan init` again to continue.\r\n"),
            std::string::npos)
      << transcript;
  EXPECT_NE(transcript.find("[s] Stop setup for now (the steps after this one are not done)"), std::string::npos)
      << transcript;
  EXPECT_EQ(transcript.find("will not be activated"), std::string::npos) << transcript;
  // The dashboard's address is the one `status` prints: at the host of this
  // start of the core, with its key, so that it opens in one step.
  std::string key;
  std::getline(std::ifstream(home.path() / ".quillmere-orvo" / "page-keys" / ("core-" + std::to_string(core))), key);
  ASSERT_FALSE(key.empty());
  const std::string address = "http://" + common::net::page_host(key) + ":" + std::to_string(core) + "/dashboard#k=" + key;
  EXPECT_NE(transcript.find("Dashboard: " + address + "\r\n"), std::string::npos) << transcript;
  if (!testsupport::headless_browser_program().empty()) {
    testsupport::DevToolsPage page(address);
    ASSERT_TRUE(page.ready()) << page.failure();
    EXPECT_TRUE(page.wait_until("document.getElementById('status-line').textContent.indexOf('Updated') === 0"))
        << page.evaluate("document.body.innerText")->dump();
  }
  // The proxy's own banner may come between the script's lines: it prints
  // it once it listens, and the script goes on as soon as the port is open.
  const auto hint = transcript.find("quillmere-scrivan env apply\r\n");
  const auto last = transcript.find("\r\nCore API on port " + std::to_string(core) + ", proxy on port " +
                                    std::to_string(proxy) + "; Ctrl+C stops both.");
  EXPECT_NE(hint, std::string::npos) << transcript;
  EXPECT_NE(last, std::string::npos) << transcript;
  EXPECT_LT(hint, last) << transcript;
  EXPECT_EQ(transcript.find("ended with status"), std::string::npos) << transcript;
  // The core's health address, and the proxy's.
  for (auto [port, path] : {std::pair{core, "/health"}, std::pair{proxy, "/health/detail"}}) {
    const std::string reply = testsupport::raw_exchange(
        port, std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(testsupport::raw_status(reply), 200) << path << " " << reply;
  }
  p.interrupt();
  EXPECT_NE(p.wait(), -1) << p.output();
  EXPECT_FALSE(fs::exists(home.path() / ".quillmere-orvo" / "onboarding.json"));
}

}  // namespace

// A port another user holds is no server of ours: on 127.0.0.1 the script
// says so and stops, on [::1] the core refuses to start and names the
// holder; neither run reports the servers as running.
TEST(RunScript, APortHeldByAnotherUserStopsTheScript) {
  if (!testsupport::can_act_as_other_user()) GTEST_SKIP() << "needs root to act as another user";
  struct Case {
    const char* name;
    bool v6;
    std::string said;
  };
  for (const auto& c : {Case{"127.0.0.1", false, "is held by a program of another user (uid 65534)"},
                        Case{"[::1]", true, "a program of user nobody (uid 65534) holds it"}}) {
    SCOPED_TRACE(c.name);
    RunHome run;
    testsupport::record_consent_in(run.home.path());
    testsupport::OtherUserServer other(c.v6 ? "::1" : "127.0.0.1", run.core);
    const std::string script = (testsupport::source_dir() / "tools" / "run.sh").string();
    const auto result = testsupport::run_program(script, {}, run.env({}));
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_NE(result.err.find(c.said), std::string::npos) << result.err;
    EXPECT_EQ(result.out.find("already running"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("Ctrl+C stops both"), std::string::npos) << result.out;
  }
}
