// The doctor's checks against a loopback fake that plays the proxy, the
// core and the local model runtime; the editor listing through a fake
// `code` and injected runners; the printed report as golden text; and the
// whole run with everything up and everything down (with its timings).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>

#include "core/pricing/ollama_health.hpp"
#include "support/table_server.hpp"
#include "support/loopback.hpp"
#include "support/scoped_env.hpp"
#include "support/user_home.hpp"
#include "engine/diagnostics/doctor.hpp"
#include "engine/tool_config/env_setup.hpp"

namespace {

namespace fs = std::filesystem;
using namespace engine::diagnostics;
using testsupport::UserHome;

// Besides serving as the fake's default answer, this body is the passing case of the routing test.
// It names a fourth protocol, `ollama`, next to the three the check asks for, so passing with it
// shows that extra protocols do no harm. The provider count in the check's detail comes from the
// length of `providers`, here 3.
const std::string ROUTING_OK =
    R"({"status": "ok", "providers": ["anthropic", "openai", "xai"], "protocols": ["anthropic-messages", "openai-chat", "openai-responses", "ollama"]})";

// The proxy, the core and the model runtime answering as when all is well;
// tests change single paths.
class FakeWorld : public testsupport::TableServer {
 public:
  // One port answers for three programs, told apart by path, so tests can hand `world.port()` over
  // as the proxy's port, the core's port and the runtime's URL. The tag list holds both the chat
  // model and the embedding model; dropping either would turn a healthy run into one with a
  // warning.
  FakeWorld() {
    set("/", 200, R"({"status": "alive", "version": "9.9"})");
    set("/health/routing", 200, ROUTING_OK);
    set("/health", 200, R"({"status": "alive"})");
    set("/api/tags", 200, R"({"models": [{"name": "qwen2.5-coder:7b"}, {"name": "nomic-embed-text:latest"}]})");
  }
};

// Calling this again for the same path replaces the script, which the launcher test uses to turn a
// working `code` into a failing one.
void write_executable(const fs::path& p, const std::string& script) {
  // The mode is set after the write because the file has to exist first. Without the execute bits
  // the script could not be run as a command found on PATH.
  UserHome::write(p, script);
  ::chmod(p.c_str(), 0755);
}

// Liveness and version are judged apart: a 200 is enough for "ok" whatever the body holds, and the
// body decides just how the version is shown. Valid JSON without a version gives `v?`, while a
// body that does not parse drops the parenthesis altogether.
TEST(DoctorChecks, Harness) {
  FakeWorld world;
  const std::string where = "127.0.0.1:" + std::to_string(world.port());
  // The padded case pins the read limit: its body is over 3000 bytes, so the part kept, 2048
  // bytes, ends inside the `pad` string and is no longer valid JSON. The version "1" at its start
  // is therefore not reported, yet the row stays "ok". The 204 case shows that a success code
  // other than 200 does not count as running.
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string result;
    std::string detail;
  } cases[] = {
      {"version", 200, R"({"version": "9.9"})", "ok", "running on " + where + " (proxy v9.9)"},
      {"no version", 200, R"({"status": "alive"})", "ok", "running on " + where + " (proxy v?)"},
      {"not JSON", 200, "alive", "ok", "running on " + where},
      {"cut at 2048 bytes", 200, R"({"version": "1", "pad": ")" + std::string(3000, 'x') + "\"}", "ok",
       "running on " + where},
      {"204", 204, "", "fail", "not reachable on " + where},
      {"500", 500, "{}", "fail", "not reachable on " + where},
  };
  for (const auto& c : cases) {
    // The one server lives through the whole loop, and each round replaces the answer at `/`, so
    // no case sees the one before it.
    world.set("/", c.status, c.body);
    const Check check = check_harness_running(world.port());
    EXPECT_EQ(check.status, c.result) << c.name;
    EXPECT_EQ(check.detail, c.detail) << c.name;
    // The expected hint follows from the result: a passing row carries none, and both kinds of
    // failure share the same advice.
    EXPECT_EQ(check.hint, c.result == "ok" ? "" : "Run `quillmere-scrivan start` or `quillmere-scrivan install --yes-start-at-login`.")
        << c.name;
  }
  // Nothing listens on this port, so the connection itself fails. The detail must read the same as
  // for a 500, since the user's next step is the same.
  const int closed = testsupport::free_loopback_port();
  EXPECT_EQ(check_harness_running(closed).detail, "not reachable on 127.0.0.1:" + std::to_string(closed));
}

// A 200 is not enough here, unlike in the harness check: the body must parse, be an object and
// name the three required protocols. Missing providers are tolerated and counted as 0.
TEST(DoctorChecks, RoutingSurface) {
  FakeWorld world;
  // Missing protocols are listed in alphabetical order whatever order the body used. With
  // `openai-chat` alone present, the detail names `anthropic-messages` and then
  // `openai-responses`. The second case lists all three in another order and passes, so order in
  // the body does not matter.
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string result;
    std::string detail;  // a prefix for the failures of unusable bodies
  } cases[] = {
      {"three protocols", 200, ROUTING_OK, "ok", "3 allow-listed providers; request receipts enabled"},
      {"no providers", 200, R"({"protocols": ["openai-responses", "openai-chat", "anthropic-messages"]})", "ok",
       "0 allow-listed providers; request receipts enabled"},
      {"only chat", 200, R"({"protocols": ["openai-chat"], "providers": []})", "fail",
       "invalid routing metadata: missing protocols: ['anthropic-messages', 'openai-responses']"},
      {"no protocols", 200, R"({"providers": ["a"]})", "fail",
       "invalid routing metadata: missing protocols: ['anthropic-messages', 'openai-chat', 'openai-responses']"},
      {"cut body", 200, R"({"protocols": ["openai-chat", "openai-responses", "anthropic-messages"], "pad": ")" +
                            std::string(3000, 'x') + "\"}",
       "fail", "invalid routing metadata: "},
      {"not an object", 200, "[1]", "fail", "invalid routing metadata: "},
      {"unavailable", 503, "{}", "fail", "routing health endpoint is unavailable"},
  };
  for (const auto& c : cases) {
    world.set("/health/routing", c.status, c.body);
    const Check check = check_routing_surface(world.port());
    EXPECT_EQ(check.name, "cloud-routing");
    EXPECT_EQ(check.status, c.result) << c.name;
    // Comparing by prefix leaves the parser's own wording out of the test, so the two unusable
    // bodies need to match just up to the colon. The name and the full text are printed on failure
    // because the tail is not pinned.
    EXPECT_TRUE(check.detail.starts_with(c.detail)) << c.name << ": " << check.detail;
    // The hint depends on the HTTP status and not on the result: a 200 with bad metadata fails
    // without a hint, while the 503 advises a restart.
    EXPECT_EQ(check.hint, c.status == 200 ? ""
                                          : "Restart the proxy (`quillmere-scrivan stop`, then `quillmere-scrivan "
                                            "start`): the program answering on its port is not this version's.")
        << c.name;
  }
  // With nothing on the port, the step is to start the proxy, not to upgrade.
  EXPECT_EQ(check_routing_surface(testsupport::free_loopback_port()).hint, "Start the proxy first (see the proxy row).");
}

// Each block has its own `UserHome`, because what `apply_proxy_env` writes in one would change the
// verdict in the next. The pattern is a round trip: the setup code writes the variables, then the
// check reads them back for a port.
TEST(DoctorChecks, ManagedEndpointVariables) {
  namespace env_setup = engine::tool_config;
  {
    UserHome home;
    // The host must be spelled `localhost` and the port must equal the one given to the check; the
    // last block shows that another spelling of the same address does not match.
    env_setup::apply_proxy_env("http://localhost:8080");
    EXPECT_EQ(check_managed_endpoint_env(8080),
              (Check{"client-endpoints", "ok", "6 documented endpoint variables match", ""}));
  }
  {
    UserHome home;
    // Starting from the full default set and erasing two entries gives a partial apply, so the
    // expected detail can name exactly the two left out. The other four must still be recognised
    // as routed.
    auto vars = env_setup::default_vars_for_daemon_url("http://localhost:8080");
    vars.erase("OPENAI_API_BASE");
    vars.erase("KIMI_BASE_URL");
    env_setup::apply_proxy_env("http://localhost:8080", vars);
    EXPECT_EQ(check_managed_endpoint_env(8080),
              (Check{"client-endpoints", "warn", "not routed: OPENAI_API_BASE, KIMI_BASE_URL",
                     "Run `quillmere-scrivan env apply`; then open a new terminal/IDE."}));
  }
  {
    // A value of the user's stays through a plain apply: the hint forces it.
    UserHome home;
    // With bash as the shell, the `.bashrc` written next is the startup file that counts, which is
    // how the export in it becomes a value of the user's own.
    home.env.set("SHELL", "/bin/bash");
    UserHome::write(home.path() / ".bashrc", "export OPENAI_BASE_URL=https://gw.example/v1\n");
    env_setup::apply_proxy_env("http://localhost:8080");
    EXPECT_EQ(check_managed_endpoint_env(8080),
              (Check{"client-endpoints", "warn", "not routed: OPENAI_BASE_URL",
                     "Your own values win: run `quillmere-scrivan env apply --force` (`env remove` gives them back); "
                     "then open a new terminal/IDE."}));
    // `std::nullopt` stands for the default variables, so this differs from the plain apply above
    // in the force flag alone. That flag is what moves the row from "warn" to "ok", proving that
    // the hint's advice works.
    env_setup::apply_proxy_env("http://localhost:8080", std::nullopt, /*force=*/true);
    EXPECT_EQ(check_managed_endpoint_env(8080).status, "ok");
  }
  {
    UserHome home;
    // The port is right and the address reaches the same machine, but the comparison is on the
    // text of the URL. The detail is checked by its first two names, enough to show that the list
    // starts from the beginning.
    env_setup::apply_proxy_env("http://127.0.0.1:8080");
    const Check check = check_managed_endpoint_env(8080);
    EXPECT_EQ(check.status, "warn") << "values built on 127.0.0.1 are not routed";
    EXPECT_TRUE(check.detail.starts_with("not routed: ANTHROPIC_BASE_URL, OPENAI_BASE_URL")) << check.detail;
  }
}

// Only agents installed here (their command on PATH) are checked: env apply
// writes nothing for the others, so advising it would change nothing.
TEST(DoctorChecks, AgentProfiles) {
  const std::string hint = "Run `quillmere-scrivan env apply` to add non-default named profiles.";
  // The first case has its Grok marker behind a `#` and still passes, so the marker is looked for
  // as text and not as a parsed TOML table. A file with the byte `\xff` is not valid UTF-8 and
  // counts as lacking its marker, even though the marker is in it.
  struct Case {
    const char* name;
    std::vector<const char*> installed;
    std::string codex;  // "-" : no file
    std::string grok;
    std::string status;
    std::string detail;
  } cases[] = {
      {"both", {"codex", "grok"}, "[model_providers.quillmere]\n", "# [model.quillmere-xai]\n", "ok",
       "Codex and Grok Build named routes present"},
      {"grok lacks its marker", {"codex", "grok"}, "[model_providers.quillmere]\n", "[model.other]\n", "warn",
       "missing: Grok Build"},
      {"neither file", {"codex", "grok"}, "-", "-", "warn", "missing: Codex, Grok Build"},
      {"codex not UTF-8", {"codex", "grok"}, "[model_providers.quillmere]\n\xff\n", "[model.quillmere-xai]\n", "warn",
       "missing: Codex"},
      {"neither installed", {}, "-", "-", "ok", "neither Codex nor Grok Build is installed here"},
      {"only codex installed, routed", {"codex"}, "[model_providers.quillmere]\n", "-", "ok",
       "Codex named routes present"},
      {"only grok installed, not routed", {"grok"}, "[model_providers.quillmere]\n", "-", "warn", "missing: Grok Build"},
  };
  for (const auto& c : cases) {
    UserHome home;
    // Detection goes by PATH, so it is narrowed to this home's `bin` and the system directories;
    // agents installed elsewhere on the machine running the test are then not found.
    home.env.set("PATH", (home.path() / "bin").string() + ":/usr/bin:/bin");
    fs::create_directories(home.path() / "bin");
    for (const char* tool : c.installed) {
      UserHome::write(home.path() / "bin" / tool, "#!/bin/sh\nexit 0\n");
      // A stub that is not executable would not pass for an installed command, and the row would
      // say that neither agent is here.
      fs::permissions(home.path() / "bin" / tool, fs::perms(0755));
    }
    // `-` leaves the file absent, which is a different condition from a file that exists without
    // the marker; both must end as "missing".
    if (c.codex != "-") UserHome::write(home.path() / ".codex/config.toml", c.codex);
    if (c.grok != "-") UserHome::write(home.path() / ".grok/config.toml", c.grok);
    const Check check = check_agent_profiles(home.path());
    EXPECT_EQ(check.status, c.status) << c.name;
    EXPECT_EQ(check.detail, c.detail) << c.name;
    EXPECT_EQ(check.hint, c.status == "ok" ? "" : hint) << c.name;
  }
}

TEST(DoctorChecks, CoreAndBuiltIns) {
  FakeWorld world;
  EXPECT_EQ(check_tovel_core(world.port()),
            (Check{"core", "ok", "running on 127.0.0.1:" + std::to_string(world.port()), ""}));
  // A core that fails gives "warn" and not "fail", because the proxy can go on with an empty
  // context. The report's count of failed checks therefore leaves it out.
  world.set("/health", 500, "{}");
  EXPECT_EQ(check_tovel_core(world.port()),
            (Check{"core", "warn", "not reachable on 127.0.0.1:" + std::to_string(world.port()),
                   "Run `quillmere-scrivan api` in another terminal, or accept the empty-context fallback."}));
  // This check takes no input and warns even with everything up, which is why a healthy run still
  // prints one WARN row.
  EXPECT_EQ(check_proprietary_ide_boundary().status, "warn");
}

TEST(DoctorChecks, VscodeExtensionWithInjectedRunner) {
  UserHome home;
  // The script's output does not matter here: it has to be found on PATH so that the check goes on
  // to the injected runner, which supplies the listing.
  write_executable(home.path() / "bin/code", "#!/bin/sh\nexit 0\n");
  home.env.set("PATH", (home.path() / "bin").string());
  // Builds a runner that returns a fixed result. The inner lambda captures by value because it is
  // stored in the case table and called long after these parameters are gone. Its expectations
  // also check each command: two words, the last being the listing flag.
  auto lists = [](std::string out, int code = 0, std::string err = "") {
    return [=](const std::vector<std::string>& cmd) {
      EXPECT_EQ(cmd.size(), 2u);
      EXPECT_EQ(cmd.back(), "--list-extensions");
      return ProcessResult{code, out, err};
    };
  };
  const std::string missing_hint = "Run `quillmere-scrivan init` step 7 or install from the Marketplace.";
  using Ids = std::optional<std::vector<std::string>>;
  // No ids means the built-in ones, whereas an empty list means that nothing can match. Lines are
  // trimmed and then compared exactly, so `\r` is harmless but a capital letter is not. For the
  // long error text, 2 blanks and 250 letters give 200 letters: trimming comes before the cut, or
  // 198 would remain.
  struct Case {
    const char* name;
    Ids ids;
    CommandRunner runner;
    Check expected;
  } cases[] = {
      {"current wins over legacy", std::nullopt, lists("tessary.tessary-orvo\nvantler.quillmere-scrivan\n"),
       {"vscode-extension", "ok", "vantler.quillmere-scrivan", ""}},
      {"one id given", Ids{{"quillmere.quillmere-orvo"}}, lists("vantler.quillmere-scrivan\n"),
       {"vscode-extension", "warn", "extension not installed", missing_hint}},
      {"empty sequence", Ids{std::vector<std::string>{}}, lists("vantler.quillmere-scrivan\n"),
       {"vscode-extension", "warn", "extension not installed", missing_hint}},
      {"other letter case", std::nullopt, lists("Vantler.quillmere-scrivan\n"),
       {"vscode-extension", "warn", "extension not installed", missing_hint}},
      {"blanks and carriage returns", std::nullopt, lists("\n  tessary.tessary-orvo \r\n\n"),
       {"vscode-extension", "ok", "tessary.tessary-orvo", ""}},
      {"exit 1, no error output", std::nullopt, lists("", 1), {"vscode-extension", "warn", "code exited 1", ""}},
      {"long error output", std::nullopt, lists("", 2, "  " + std::string(250, 'e') + "\n"),
       {"vscode-extension", "warn", "code exited 2", std::string(200, 'e')}},
      {"runner fails", std::nullopt,
       [](const std::vector<std::string>&) -> ProcessResult { throw std::runtime_error("timed out after 10 seconds"); },
       {"vscode-extension", "warn", "code --list-extensions failed: timed out after 10 seconds", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(check_vscode_extension(c.ids, c.runner), c.expected) << c.name;

  home.env.set("PATH", "/nonexistent-bin");
  // The flag tells a check that stopped at the missing launcher from one that ran the command and
  // then gave up; the comma expression in the lambda sets it and returns an empty result.
  bool called = false;
  EXPECT_EQ(check_vscode_extension(std::nullopt, [&](const std::vector<std::string>&) { return called = true, ProcessResult{}; }),
            (Check{"vscode-extension", "warn", "`code` not on PATH; can't probe.",
                   "If VS Code is installed, ensure the `code` CLI is enabled."}));
  EXPECT_FALSE(called) << "the runner is not called without a launcher";
}

TEST(DoctorChecks, VscodeExtensionThroughARealLauncher) {
  UserHome home;
  // Any other first argument makes the script exit with 9, so a wrongly built command would show
  // up as a failed listing. Another extension is printed first, so the match cannot rest on the
  // first line.
  write_executable(home.path() / "bin/code",
                   "#!/bin/sh\n[ \"$1\" = --list-extensions ] || exit 9\necho github.copilot\necho vantler.quillmere-scrivan\n");
  home.env.set("PATH", (home.path() / "bin").string());
  EXPECT_EQ(check_vscode_extension().detail, "vantler.quillmere-scrivan");
  // The error output travels through a real pipe here: its text becomes the hint, with the newline
  // that `echo` adds removed.
  write_executable(home.path() / "bin/code", "#!/bin/sh\necho 'no display' >&2\nexit 3\n");
  EXPECT_EQ(check_vscode_extension(), (Check{"vscode-extension", "warn", "code exited 3", "no display"}));
}

TEST(DoctorChecks, Ollama) {
  FakeWorld world;
  testsupport::ScopedEnv env;
  // A model name set in the developer's environment would replace the default `qwen2.5-coder:7b`,
  // on which the expected texts below depend, so it is unset.
  env.set("TY_OLLAMA_URL", "http://127.0.0.1:" + std::to_string(world.port())).unset("TY_LOCAL_LLM_MODEL");
  UserHome home;
  EXPECT_EQ(check_ollama(), (Check{"ollama", "ok", "reachable; configured model present (qwen2.5-coder:7b)", ""}));
  world.set("/api/tags", 200, R"({"models": []})");
  EXPECT_EQ(check_ollama(), (Check{"ollama", "warn", "reachable but no models installed",
                                   "Run: ollama pull qwen2.5-coder:7b"}));
  // Five models are offered and none is the configured one, so the detail shows the first three
  // and leaves out `d` and `e`.
  world.set("/api/tags", 200,
            R"({"models": [{"name": "a"}, {"name": "b"}, {"name": "c"}, {"name": "d"}, {"name": "e"}]})");
  EXPECT_EQ(check_ollama().detail, "reachable; configured model qwen2.5-coder:7b not present (have: a, b, c)");
  world.set("/api/tags", 500, "{}");
  EXPECT_EQ(check_ollama(),
            (Check{"ollama", "warn", "not reachable at " + core::pricing::DEFAULT_OLLAMA_URL(),
                   "Install Ollama (the local model runtime) and start it with `ollama serve`; then "
                   "`quillmere-scrivan init` sets up qwen2.5-coder:7b."}));
}

// The code recall's model: named with its command when the runtime lacks
// it, silent when it holds it or does not answer.
TEST(DoctorChecks, EmbeddingModel) {
  // The check returns an optional row, where `nullopt` means that there is nothing to print. That
  // differs from the other checks, which return a row even when all is well.
  FakeWorld world;
  testsupport::ScopedEnv env;
  env.set("TY_OLLAMA_URL", "http://127.0.0.1:" + std::to_string(world.port()));
  UserHome home;
  world.set("/api/tags", 200, R"({"models": [{"name": "qwen2.5-coder:7b"}]})");
  EXPECT_EQ(check_embedding_model(),
            (Check{"embedding-model", "warn",
                   "the code recall's embedding model nomic-embed-text is not installed in Ollama at " +
                       core::pricing::DEFAULT_OLLAMA_URL() + ": no block shows recalled code",
                   "Run: ollama pull nomic-embed-text"}));
  // The runtime lists the model with its `:latest` tag while the check looks for the plain name,
  // so the two must be treated as the same model.
  world.set("/api/tags", 200, R"({"models": [{"name": "qwen2.5-coder:7b"}, {"name": "nomic-embed-text:latest"}]})");
  EXPECT_EQ(check_embedding_model(), std::nullopt);
  world.set("/api/tags", 500, "{}");
  EXPECT_EQ(check_embedding_model(), std::nullopt) << "the ollama row says it is not reachable";
}

// Four statuses cover the branches: an "ok" row drops its hint, a failed row prints it on a line
// of its own, an empty hint adds no line, and an unknown status shows as `?`. Names are padded to
// 18 characters plus a blank, so `harness` is followed by 12 blanks. One of the four rows is
// "fail", hence the count of 1.
TEST(DoctorReport, PrintedReportGolden) {
  const std::vector<Check> checks{
      {"harness", "ok", "running on 127.0.0.1:8080 (v1)", "ignored: ok"},
      {"client-endpoints", "fail", "x", "do this"},
      {"vscode-extension", "warn", "", ""},
      {"odd", "maybe", "d", "h"},
  };
  std::ostringstream out;
  print_checks(checks, out);
  const std::string rule(56, '-');
  EXPECT_EQ(out.str(), "\nQuillmere Scrivan - doctor\n" + rule +
                           "\n"
                           "  [OK  ] harness            running on 127.0.0.1:8080 (v1)\n"
                           "  [FAIL] client-endpoints   x\n"
                           "                              do this\n"
                           "  [WARN] vscode-extension   \n"
                           "  [?   ] odd                d\n"
                           "                              h\n" +
                           rule + "\n  1 check(s) failed.\n\n");
  // With no rows at all, both rules and the closing line are still printed; nothing failed, so the
  // verdict is the passing one.
  std::ostringstream empty;
  print_checks({}, empty);
  EXPECT_EQ(empty.str(), "\nQuillmere Scrivan - doctor\n" + rule + "\n" + rule + "\n  All hard checks passing.\n\n");
}

std::string report_of(const std::vector<Check>& checks) {
  std::ostringstream out;
  print_checks(checks, out);
  return out.str();
}

TEST(DoctorReport, HealthyRunAndEverythingDown) {
  FakeWorld world;
  UserHome home;
  testsupport::ScopedEnv env;
  env.set("TY_OLLAMA_URL", "http://127.0.0.1:" + std::to_string(world.port())).unset("TY_LOCAL_LLM_MODEL");
  write_executable(home.path() / "bin/code", "#!/bin/sh\necho vantler.quillmere-scrivan\n");
  home.env.set("PATH", (home.path() / "bin").string());
  // The variables must name the fake's own port, since the doctor compares them with the harness
  // port it is given below.
  engine::tool_config::apply_proxy_env("http://localhost:" + std::to_string(world.port()));
  UserHome::write(home.path() / ".codex/config.toml", "[model_providers.quillmere]\n");
  UserHome::write(home.path() / ".grok/config.toml", "[model.quillmere-xai]\n");

  auto start = std::chrono::steady_clock::now();
  // Both ports are the same because the fake answers for the proxy and the core on different
  // paths.
  const auto healthy = run_doctor({.harness_port = world.port(), .tovel_core_port = world.port()});
  const auto up_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const std::string text = report_of(healthy);
  std::size_t ok_lines = 0;
  // Searching for the marker with its leading blanks and brackets counts rows and not mentions of
  // "ok" in a detail. Moving on by one character after each hit keeps the loop from finding the
  // same one again.
  for (std::size_t at = text.find("  [OK  ] "); at != std::string::npos; at = text.find("  [OK  ] ", at + 1)) ++ok_lines;
  // Seven passing rows and the one standing warning make eight; the embedding model is installed,
  // so it adds no row.
  EXPECT_EQ(ok_lines, 7u) << text;
  EXPECT_NE(text.find("  [WARN] ide-built-ins      Cursor/Copilot/Antigravity built-ins are not globally interceptable\n"
                      "                              Point their custom-model or provider setting at the proxy"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("  All hard checks passing.\n\n")) << text;

  const int closed = testsupport::free_loopback_port();
  start = std::chrono::steady_clock::now();
  // The runtime's URL still points at the fake, so its row stays up and the embedding check stays
  // silent. The variables still name the fake's port and no longer match, but that is a warning
  // and leaves the failure count at 2.
  const auto down = run_doctor({.harness_port = closed, .tovel_core_port = closed});
  const auto down_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // Asserting the size first stops the test before the indexed reads below could run past the end.
  ASSERT_EQ(down.size(), 8u);
  EXPECT_EQ(down[0].status, "fail");
  EXPECT_EQ(down[1].status, "fail");
  EXPECT_EQ(down[5].name, "core");
  EXPECT_EQ(down[5].status, "warn");
  EXPECT_TRUE(report_of(down).ends_with("  2 check(s) failed.\n\n"));
  std::printf("[ figures ] run_doctor: everything up with a fake `code` %.1f ms, proxy and core down %.1f ms\n", up_ms,
              down_ms);
  // The bounds are wide, meant for slow machines; a check that waited many seconds on a closed
  // port would still break them.
  EXPECT_LT(up_ms, 2000);
  EXPECT_LT(down_ms, 3000);
}

}  // namespace
