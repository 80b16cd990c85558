// `doctor`, `diagnose` and `support-bundle` as the executable runs them, in
// a temporary home with nothing of this system running (every address it
// probes is a closed loopback port) and with loopback fakes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/pytext.hpp"
#include "settings/proxy_config/onboarding_record.hpp"
#include "core/sqlite_compat.hpp"
#include "support/table_server.hpp"
#include "support/loopback.hpp"
#include "engine/consent.hpp"
#include "support/test_env.hpp"
#include "support/user_home.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::UserHome;
using json = nlohmann::ordered_json;

// One loopback server playing the proxy, the core (with its MCP endpoint),
// the local model runtime and the public legal pages.
using FakeWorld = testsupport::TableServer;

// The ports start out closed, so a plain `run` sees a machine with nothing up. A test brings
// servers up by pointing the port members at a fake. `environment` reads the members afresh at
// each run, but the proxy's port is also written in harness.toml, so a change of `harness_port`
// needs `configure` again.
class DiagnosticCommands : public ::testing::Test {
 protected:
  // The member initializers below have run by now, so `home` and `harness_port` hold their values
  // when the file is written.
  DiagnosticCommands() { configure(); }
  void configure() {
    UserHome::write(home / ".quillmere-orvo" / "harness.toml",
                    "[harness]\nlisten_port = " + std::to_string(harness_port) + "\n");
  }
  /// The executable with the closed ports, no `code` on PATH and no data
  /// folder override.
  testsupport::RunResult run(const std::vector<std::string>& args, std::vector<std::string> extra = {}) {
    return testsupport::run_binary(args, environment(std::move(extra)));
  }
  std::vector<std::string> environment(std::vector<std::string> extra = {}) const {
    // The home's own bin folder comes first on PATH, so a test installs a fake `code`, `codex` or
    // `grok` by writing a script there.
    std::vector<std::string> env = {"HOME=" + home.string(),
                                    "QS_TEST_CORE_URL=http://127.0.0.1:" + std::to_string(core_port),
                                    "QS_TEST_MCP_URL=http://127.0.0.1:" + std::to_string(core_port) + "/mcp/",
                                    "QS_TEST_HARNESS_PORT=" + std::to_string(harness_port),
                                    "TY_OLLAMA_URL=http://127.0.0.1:" + std::to_string(ollama_port),
                                    "TY_DB_PATH=" + db_path,
                                    "QS_TEST_TERMS_URL=" + terms_url,
                                    "QS_TEST_PRIVACY_URL=" + privacy_url,
                                    "TY_DATA_DIR=",
                                    "XDG_CONFIG_HOME=",
                                    "XDG_CACHE_HOME=",
                                    "QUILLMERE_PRODUCT=",
                                    "PATH=" + (home / "bin").string() + ":/usr/bin:/bin"};
    // Extras go after the defaults, so a test that passes its own PATH has it behind the default
    // entry of the same name.
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
  // Must be declared before `home`, since members are initialized in declaration order and `home`
  // is computed from it. The same holds for `terms_url` and `privacy_url` below.
  UserHome user;
  // Symbolic links are resolved here, so the paths built from it for comparison with printed ones
  // contain none.
  const fs::path home = fs::canonical(user.path());
  std::uint16_t harness_port = testsupport::free_loopback_port();
  std::uint16_t core_port = testsupport::free_loopback_port();
  std::uint16_t ollama_port = testsupport::free_loopback_port();
  std::string db_path;
  // Nothing listens on this port either, so both legal pages are unreachable until a test replaces
  // the two addresses.
  std::string terms_url = "http://127.0.0.1:" + std::to_string(testsupport::free_loopback_port()) + "/terms";
  std::string privacy_url = terms_url + "/privacy";
};

// The core and the model runtime are down as well, but the count stays at two: only the proxy and
// cloud-routing rows fail the command.
TEST_F(DiagnosticCommands, DoctorWithNothingRunningFailsOnTheProxyRows) {
  auto result = run({"doctor"});
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  EXPECT_NE(result.out.find("\nQuillmere Scrivan - doctor\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("  [FAIL] proxy "), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("  [FAIL] cloud-routing "), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("  2 check(s) failed.\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(std::to_string(harness_port)), std::string::npos) << "the configured port is probed";
}

TEST_F(DiagnosticCommands, DoctorWithEverythingUpPasses) {
  FakeWorld world;
  // One fake answers for all three servers, which works because the paths they are asked for
  // differ. The proxy's port changed, so the configuration file has to be written again.
  harness_port = core_port = ollama_port = world.port();
  configure();
  world.set("GET /", 200, R"({"status": "alive", "version": "0.6.32"})")
      .set("GET /health/routing", 200,
           R"({"providers": ["openai"], "protocols": ["anthropic-messages", "openai-chat", "openai-responses"]})")
      .set("GET /health", 200, R"({"status": "ok"})")
      .set("GET /api/tags", 200, R"({"models": [{"name": "qwen2.5-coder:7b"}, {"name": "nomic-embed-text:latest"}]})");
  UserHome::write(home / "bin" / "code", "#!/bin/sh\necho vantler.quillmere-scrivan\n");
  ::chmod((home / "bin" / "code").c_str(), 0755);
  // env apply writes the agents' files only for agents installed here.
  for (const char* agent : {"codex", "grok"}) {
    // These scripts do nothing but exist and be executable, which is enough for the agent to count
    // as installed.
    UserHome::write(home / "bin" / agent, "#!/bin/sh\nexit 0\n");
    ::chmod((home / "bin" / agent).c_str(), 0755);
  }
  // Has to come before doctor, whose client-endpoints and agent-profiles rows judge what this
  // command wrote. Both runs name the same shell.
  auto applied = run({"env", "apply"}, {"SHELL=/bin/bash"});
  ASSERT_EQ(applied.status, 0) << applied.out << applied.err;
  auto result = run({"doctor"}, {"SHELL=/bin/bash"});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  // The output has 15 line ends. Six belong to the lines around the table, which leaves nine: the
  // seven OK rows, the ide-built-ins warning and one hint. A new row or hint changes this number.
  EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n') - 6, 9) << "eight rows and one hint";
  for (const char* name : {"proxy", "cloud-routing", "client-endpoints", "agent-profiles", "core", "ollama",
                           "vscode-extension"})
    EXPECT_NE(result.out.find("  [OK  ] " + std::string(name) + " "), std::string::npos) << name << "\n" << result.out;
  // A warning does not count as a failure: the exit status above is still 0.
  EXPECT_NE(result.out.find("  [WARN] ide-built-ins "), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("  All hard checks passing.\n"), std::string::npos) << result.out;
}

TEST_F(DiagnosticCommands, DiagnoseJsonWithNothingRunning) {
  // No shell is involved, so the tilde reaches the executable as it is and the program itself has
  // to expand it to the home folder.
  auto result = run({"diagnose", "--json", "-o", "~/ev/r.json"});
  EXPECT_EQ(result.status, 1) << result.err;
  // The parser throws on text after the document, so a stray line on standard output would fail
  // the test.
  const json report = json::parse(result.out);  // exactly one document
  EXPECT_EQ(result.out.back(), '\n');
  EXPECT_EQ(result.out.find("Evidence:"), std::string::npos);
  EXPECT_EQ(report["overall"], "fail");
  EXPECT_EQ(report["platform"], "posix");
  std::vector<std::string> ids;
  for (const auto& row : report["checks"]) ids.push_back(row["id"]);
  // The order of the rows is part of what is checked, so a new check placed among these has to be
  // added here at the same place.
  const std::vector<std::string> head = {"dependencies.core-version",
                                         "dependencies.product-version",
                                         "dependencies.watchdog",
                                         "product.scrivan",
                                         "consent.current",
                                         "onboarding.complete",
                                         "runtime.ollama-model",
                                         "runtime.harness",
                                         "runtime.routing",
                                         "runtime.core",
                                         "dashboard.state",
                                         "dashboard.sessions",
                                         "projects.registry",
                                         "integrations.health",
                                         "mcp.initialize",
                                         "projects.live-watcher",
                                         "integration.quillmere-daemon",
                                         "integration.qwen---ollama"};
  // Guards the slices below: with at least three more rows than `head`, both ranges lie inside the
  // vector and do not overlap. Rows between the two are not compared.
  ASSERT_GE(ids.size(), head.size() + 3);
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + head.size()), head);
  EXPECT_EQ(std::vector<std::string>(ids.end() - 3, ids.end()),
            (std::vector<std::string>{"database.present", "legal.terms", "legal.privacy"}));
  // The two version rows and the watchdog row pass even with nothing running, since they do not
  // depend on a server.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(report["checks"][i]["status"], "pass");
  // The last row is legal.privacy. An unreachable page only warns, so it is not what makes the
  // report fail.
  EXPECT_EQ(report["checks"][ids.size() - 1]["status"], "warn") << "no page answered: advisory";

  const fs::path evidence = home / "ev" / "r.json";
  EXPECT_EQ(testsupport::read_file(evidence), result.out) << "the same report, written as printed";
  struct stat st{};
  ASSERT_EQ(::stat(evidence.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions: the report is readable and
  // writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DiagnosticCommands, DiagnoseEverythingUpPasses) {
  // The proxy, the core, the model runtime and the legal pages on one fake.
  FakeWorld world;
  // As in the doctor test, the new proxy port reaches harness.toml only through `configure`. The
  // legal addresses are passed in the environment and need no such step.
  harness_port = core_port = ollama_port = world.port();
  configure();
  terms_url = world.url("/terms");
  privacy_url = world.url("/privacy");
  fs::create_directories(home / "proj");
  // The same path has to appear in the fake's project list, in the database row and behind
  // `--project ~/proj`, or the required project would not be found.
  const std::string project = (home / "proj").string();
  world.set("GET /", 200, R"({"status": "alive", "version": "0.6.32"})")
      .set("GET /health/routing", 200, R"({"providers": [], "protocols": []})")
      .set("GET /health", 200, R"({"status": "ok"})")
      .set("GET /api/dashboard/state", 200,
           R"({"coding_saved_usd": 1, "total_saved_usd": 1, "total_tokens_saved_est": 5, "injected_turns": 1})")
      .set("GET /api/dashboard/sessions", 200, R"({"sessions": []})")
      .set("GET /api/projects", 200,
           R"({"count": 1, "projects": [{"project_path": ")" + project + R"(", "enabled": true, "watching": true}]})")
      .set("GET /api/integrations", 200, R"({"integrations": []})")
      .set("POST /mcp/", 200, R"({"jsonrpc": "2.0", "id": 1, "result": {"protocolVersion": "2025-03-26"}})")
      .set("GET /api/tags", 200, R"({"models": [{"name": "qwen2.5-coder:7b"}]})")
      .set("GET /terms", 200, "<html>terms</html>")
      .set("GET /privacy", 200, "<html>privacy</html>");
  // These two calls run in the test process, not in the executable. They must write to the same
  // home that `run` passes on, or the consent and onboarding rows would not see them.
  engine::record_required_consent(true);
  settings::proxy_config::mark_onboarding_complete("scrivan");
  // Set before `run`, because `environment` copies the path into TY_DB_PATH at each call.
  db_path = (home / "core.db").string();
  {
    // The inner block closes the connection before the executable opens the same file.
    core::Connection conn(db_path);
    // The two timeline rows differ only in turn id and date. With `--since 2026-01-01` the turn of
    // June 2026 counts and the one of June 2025 does not.
    conn.executescript(
        "CREATE TABLE managed_code_projects (project_id TEXT, project_path TEXT, enabled INTEGER);"
        "CREATE TABLE core_code_chunks (id INTEGER PRIMARY KEY, project_id TEXT);"
        "CREATE TABLE provider_pricing (provider TEXT, model TEXT, fetched_at TEXT);"
        "CREATE TABLE telemetry_session_timeline (provider TEXT, model TEXT, session_id TEXT, user_turn_id TEXT,"
        " is_user_turn_start INTEGER, injected INTEGER, incomplete INTEGER, saved_input_cost_usd REAL,"
        " saved_cache_cost_usd REAL, actual_input_tokens INTEGER, baseline_full_repo INTEGER, recorded_at TEXT);"
        "INSERT INTO core_code_chunks (project_id) VALUES ('proj');"
        "INSERT INTO telemetry_session_timeline VALUES ('openai', 'gpt-4o', 's', 't', 1, 1, 0, 0.01, 0, 900, 0,"
        " '2026-06-01 00:00:00.000000');"
        "INSERT INTO telemetry_session_timeline VALUES ('openai', 'gpt-4o', 's', 'old', 1, 1, 0, 0.01, 0, 900, 0,"
        " '2025-06-01 00:00:00.000000');");
    // The path is bound as a parameter, so it needs no quoting inside the statement. The commit
    // makes the row visible to the other process.
    conn.execute("INSERT INTO managed_code_projects VALUES ('proj', ?, 1)", {project});
    conn.commit();
  }
  auto result = run({"diagnose", "--require-provider", "openai", "--since", "2026-01-01T00:00:00Z", "--project",
                     "~/proj", "-o", (home / "evidence.json").string()});
  // Status 0 needs each required check to pass, including the two that the options add: the named
  // provider and the named project.
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("\nOVERALL PASS \u2014 0 required failure(s)\nEvidence: " + (home / "evidence.json").string() + "\n"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("[OK  ] telemetry.provider.openai"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("[OK  ] projects.required-project"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("[OK  ] legal.terms"), std::string::npos) << result.out;

  // A provider that was never measured fails the sweep after its wait.
  auto missing = run({"diagnose", "--require-provider", "openai", "--since", "2027-01-01", "-o",
                      (home / "evidence.json").string()});
  // The database still holds both turns, but they are older than 2027-01-01, so for this sweep the
  // provider counts as unmeasured.
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.out.find("[FAIL] telemetry.provider.openai"), std::string::npos) << missing.out;
}

TEST_F(DiagnosticCommands, SupportBundle) {
  // Replaces the fixture's file with one that also holds a key, so that there is a secret to look
  // for in the bundle.
  UserHome::write(home / ".quillmere-orvo" / "harness.toml",
                  "[harness]\nlisten_port = " + std::to_string(harness_port) + "\n[tessary]\napi_key = \"sk-zzz\"\n");
  auto result = run({"support-bundle", "-o", "~/b/x.zip"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "Support bundle: " + (home / "b" / "x.zip").string() +
                            "\nContents are sanitized \u2014 review before sending if you want extra confidence.\n");
  struct stat st{};
  ASSERT_EQ(::stat((home / "b" / "x.zip").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testsupport::read_file(home / "b" / "x.zip").find("sk-zzz"), std::string::npos);

  // Ordinary files cannot be created in /proc, even by root, so the write fails whoever runs the
  // test.
  auto refused = run({"support-bundle", "-o", "/proc/x.zip"});
  EXPECT_EQ(refused.status, 1);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // system's reason after the colon is left open.
  EXPECT_EQ(refused.err.rfind("support-bundle: failed to write /proc/x.zip: ", 0), 0u) << refused.err;
}

// Run inside the user's repository, neither command leaves a file in it:
// the report and the bundle go to the reports folder beside the logs, and
// each command says where (with --json on standard error, so that standard
// output stays one document).
TEST_F(DiagnosticCommands, ReportsLandInTheDataFolderNotInTheRepository) {
  const fs::path repo = home / "code" / "proj";
  fs::create_directories(repo);
  const auto in_repo = [&](const std::string& command) {
    // Made absolute because the shell changes folder before it starts the executable, and a
    // relative path would then point elsewhere.
    const std::string bin = fs::absolute(testsupport::binary_path()).string();
    // The command is left unquoted so that "diagnose --json" splits into two arguments. `exec`
    // replaces the shell, so the status and output are the command's own.
    return testsupport::run_program("/bin/sh", {"-c", "cd '" + repo.string() + "' && exec '" + bin + "' " + command},
                                    environment());
  };
  ASSERT_EQ(testsupport::run_program("/usr/bin/git", {"init", "-q", repo.string()}).status, 0);
  const fs::path reports = home / ".quillmere-orvo" / "reports";
  struct Case {
    const char* command;
    const char* stream;  // where the path is said
    const char* said;
    const char* prefix;
  };
  for (const auto& c : {Case{"diagnose", "out", "Evidence: ", "quillmere-scrivan-diagnostics-"},
                        Case{"diagnose --json", "err", "Evidence: ", "quillmere-scrivan-diagnostics-"},
                        Case{"support-bundle", "out", "Support bundle: ", "quillmere-scrivan-support-bundle-"}}) {
    SCOPED_TRACE(c.command);
    // Each case starts without the folder, so the single file expected below can only come from
    // the command just run. The program has to create the folder itself.
    fs::remove_all(reports);
    const auto result = in_repo(c.command);
    const std::string& said = std::string(c.stream) == "out" ? result.out : result.err;
    // Label, folder and file prefix are searched as one string, so the path must follow its label
    // directly and on the right stream.
    const auto at = said.find(c.said + reports.string() + "/" + c.prefix);
    EXPECT_NE(at, std::string::npos) << result.out << result.err;
    std::vector<fs::path> written;
    // Iterating over a folder that is not there would throw. With this check it gives an empty
    // list, and the assertion below prints the command's output.
    if (fs::is_directory(reports))
      for (const auto& e : fs::directory_iterator(reports)) written.push_back(e.path());
    // An assertion, not an expectation, because `written[0]` is read right after it.
    ASSERT_EQ(written.size(), 1u) << result.out << result.err;
    EXPECT_TRUE(written[0].filename().string().starts_with(c.prefix)) << written[0];
    // The search above may have failed without ending the test, and arithmetic on `npos` would
    // give a meaningless position.
    if (at != std::string::npos) {
      EXPECT_EQ(said.substr(at + std::strlen(c.said), written[0].string().size()), written[0].string());
    }
    // Ignored files are listed too, so a report hidden by an ignore rule would still show up. The
    // porcelain form prints nothing for a clean tree.
    const auto git = testsupport::run_program("/usr/bin/git", {"-C", repo.string(), "status", "--porcelain", "--ignored"});
    EXPECT_EQ(git.out, "") << "left in the repository";
  }
}

}  // namespace

namespace {

// What doctor says of a row of its report: "[TAG ] name detail" and the
// hint below it, if any.
std::pair<std::string, std::string> doctor_row(const std::string& out, const std::string& name) {
  // The closing bracket of the tag and the space after the name pin the match to a whole row name,
  // so the name inside a longer one or in a hint does not count.
  const auto at = out.find("] " + name + " ");
  if (at == std::string::npos) return {};
  // When the row is on the first line no line end is found, and `npos` plus one wraps to 0, the
  // start of the text.
  const auto start = out.rfind('\n', at) + 1;
  const auto end = out.find('\n', at);
  const std::string row = out.substr(start, end - start);
  const auto next_end = out.find('\n', end + 1);
  const std::string next = out.substr(end + 1, next_end - end - 1);
  // A following line counts as the hint only if it begins with nine spaces or a tab. The next row
  // begins with two spaces and a bracket, so it gives an empty hint.
  return {row, next.starts_with("         ") || next.starts_with("\t") ? std::string(common::strip(next)) : ""};
}

}  // namespace

// Doctor's advice is a step that changes its verdict: following it turns
// the row OK; an agent that is not installed draws no advice at all, and a
// value of the user's that a plain apply keeps is answered with --force.
TEST_F(DiagnosticCommands, DoctorAdvisesOnlyStepsThatChangeItsVerdict) {
  // A value set by the user before anything was applied. It is what plain `env apply` keeps and
  // `--force` replaces.
  UserHome::write(home / ".bashrc", "export OPENAI_BASE_URL=https://gw.example/v1\n");
  const std::vector<std::string> bash = {"SHELL=/bin/bash"};
  auto first = run({"doctor"}, bash);
  const auto agents = doctor_row(first.out, "agent-profiles");
  EXPECT_TRUE(agents.first.starts_with("  [OK  ] agent-profiles ")) << first.out;
  EXPECT_NE(agents.first.find("neither Codex nor Grok Build is installed here"), std::string::npos) << first.out;

  // Keeping the user's value is not an error: the command ends with 0, and only the doctor run
  // after it shows that the variable is not routed.
  ASSERT_EQ(run({"env", "apply"}, bash).status, 0);
  auto after_apply = run({"doctor"}, bash);
  const auto endpoints = doctor_row(after_apply.out, "client-endpoints");
  EXPECT_NE(endpoints.first.find("not routed: OPENAI_BASE_URL"), std::string::npos) << after_apply.out;
  EXPECT_NE(after_apply.out.find("env apply --force"), std::string::npos) << after_apply.out;
  ASSERT_EQ(run({"env", "apply", "--force"}, bash).status, 0);
  auto forced = run({"doctor"}, bash);
  EXPECT_TRUE(doctor_row(forced.out, "client-endpoints").first.starts_with("  [OK  ] client-endpoints "))
      << forced.out;

  // Codex appears only after both applies, which wrote nothing for an agent that was not
  // installed. That is why the row turns from OK to a warning.
  UserHome::write(home / "bin" / "codex", "#!/bin/sh\nexit 0\n");
  ::chmod((home / "bin" / "codex").c_str(), 0755);
  auto installed = run({"doctor"}, bash);
  const auto missing = doctor_row(installed.out, "agent-profiles").first;
  // Ending in "missing: Codex" also shows that Grok Build, still not installed, is not asked for.
  EXPECT_TRUE(missing.starts_with("  [WARN] agent-profiles ") && missing.ends_with(" missing: Codex")) << installed.out;
  EXPECT_NE(installed.out.find("Run `quillmere-scrivan env apply`"), std::string::npos) << installed.out;
  // A plain apply is enough this time, since there is no value of the user's in the way of the new
  // agent's file.
  ASSERT_EQ(run({"env", "apply"}, bash).status, 0);
  auto routed = run({"doctor"}, bash);
  const auto present = doctor_row(routed.out, "agent-profiles").first;
  EXPECT_TRUE(present.starts_with("  [OK  ] agent-profiles ") && present.ends_with(" Codex named routes present"))
      << routed.out;
}

// What the commands advise is the next true step: with the proxy down,
// start it (not an upgrade); with no project, add one (inotify is there);
// with nothing registered, uninstall removed no registration.
TEST_F(DiagnosticCommands, TheAdviceIsTheNextTrueStep) {
  const auto doctor = run({"doctor"});
  // The spaces are part of the match: the detail starts in a fixed column and the hint is indented
  // to the same one.
  EXPECT_NE(doctor.out.find("  [FAIL] cloud-routing      routing health endpoint is unavailable\n"
                            "                              Start the proxy first (see the proxy row).\n"),
            std::string::npos)
      << doctor.out;
  EXPECT_EQ(doctor.out.find("upgrading"), std::string::npos) << doctor.out;

  FakeWorld world;
  // Only the core comes up. Its address goes through the environment, so harness.toml needs no
  // rewrite and the proxy stays down.
  core_port = world.port();
  world.set("GET /api/projects", 200, R"({"count": 0, "projects": []})");
  const auto diagnose = run({"diagnose", "--json", "-o", (home / "r.json").string()});
  const json report = json::parse(diagnose.out);
  json watcher;
  for (const auto& row : report["checks"])
    if (row["id"] == "projects.live-watcher") watcher = row;
  // `watcher` stays null if no row has that id, so this stops the test before the remediation is
  // looked up.
  ASSERT_TRUE(watcher.is_object()) << diagnose.out;
  EXPECT_EQ(watcher["remediation"],
            "No project is registered yet: run `quillmere-scrivan project add <folder>` (or Add & watch in the "
            "dashboard's Projects tab).")
      << watcher.dump();

  // The fakes folder on this PATH supplies the service manager command, and its state is kept in a
  // file inside the temporary home, so the real services of the machine are not involved.
  const auto uninstall = run({"uninstall"}, {"PATH=" + (testsupport::source_dir() / "tests" / "fakes" / "bin").string() +
                                                 ":/usr/bin:/bin",
                                             "FAKE_SYSTEMCTL_STATE=" + (home / "systemctl-state").string()});
  // Having nothing to remove is a success, so uninstall can be run again without an error.
  EXPECT_EQ(uninstall.status, 0) << uninstall.err;
  EXPECT_TRUE(uninstall.out.starts_with("No proxy service was registered; there was no registration to remove.\n"))
      << uninstall.out;
}

// `uninstall --help` says what it takes back and what it leaves.
TEST_F(DiagnosticCommands, UninstallHelpSaysWhatItTakesBackAndWhatItLeaves) {
  const auto help = run({"uninstall", "--help"});
  EXPECT_EQ(help.status, 0);
  // Each term is looked for separately, so sentences may be reworded as long as these words stay
  // in the help.
  for (const char* item : {"Takes back:", "autostart entry", "proxy variables", "MCP entries", "Codex",
                           "Continue settings", "cd hooks", "Leaves as it is:", "consent record", "harness.toml",
                           "core database", "provider keys", ".ty-backup"})
    EXPECT_NE(help.out.find(item), std::string::npos) << item << "\n" << help.out;
}
