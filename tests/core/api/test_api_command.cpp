// The `api` command as the tray, the proxy and a browser meet it: the real
// executable in a private home, driven over loopback.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/net/http.hpp"
#include "common/local_user/listener_owner.hpp"
#include "common/net/page_key.hpp"
#include "core/storage/db.hpp"
#include "support/api_process.hpp"
#include "support/fake_ollama.hpp"
#include "support/loopback.hpp"
#include "support/other_user.hpp"
#include "support/other_user_server.hpp"
#include "support/python_fake.hpp"
#include "support/test_env.hpp"

namespace {

using testsupport::ApiProcess;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Sends one request through the blocking client and hands back the whole answer. A redirect must
// come back as it is, not be followed: the /mcp check below reads the 307 and its location itself.
common::net::ClientResponse call(const ApiProcess& api, const std::string& method, const std::string& path,
                                 const std::string& body = {}, common::net::Headers headers = {}) {
  common::net::ClientRequest req;
  req.method = method;
  req.url = api.url(path);
  req.headers = std::move(headers);
  // A body without a type is labelled JSON. A caller's own Content-Type wins, and a request
  // without a body gets none.
  if (!body.empty() && !req.headers.contains("content-type")) req.headers.add("Content-Type", "application/json");
  req.body = body;
  return common::net::fetch_blocking(std::move(req));
}

// Writes the request by hand so that the Host header can differ from the address connected to,
// which is loopback at the core's port whatever `host` says. Each line in `extra_headers` must end
// in \r\n, because the Connection header follows it directly.
std::string raw_get(const ApiProcess& api, const std::string& path, const std::string& host,
                    const std::string& extra_headers = {}) {
  return testsupport::raw_exchange(api.port(), "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra_headers +
                                                   "Connection: close\r\n\r\n");
}

// Polls every 20 ms, so `pred` must bear being run many times. A call already under way is not cut
// short by the deadline, so a slow `pred` can stretch the wait past `timeout`.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look after the deadline: a condition that came true during the final sleep still
  // counts, and a timeout of zero still tests once.
  return pred();
}

TEST(ApiCommand, WithoutConsentRefusesAndListensNowhere) {
  // This process is meant to end by itself, so the test waits for its exit status and not for
  // readiness. Status 2 sets a refusal for missing consent apart from the 1 of a database that
  // cannot be opened.
  ApiProcess api(ApiProcess::Options{.consent = false, .wait_ready = false});
  EXPECT_EQ(api.wait(), 2);
  EXPECT_NE(api.log().find("api refused: run `quillmere-scrivan init` and accept the current terms/privacy first."),
            std::string::npos)
      << api.log();
  EXPECT_FALSE(testsupport::port_open(api.port()));
}

TEST(ApiCommand, ADamagedDatabaseStopsTheStartNamingTheFileAndTheNextStep) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> damage;
  };
  // Each case damages a different part: in the first the file lacks the header SQLite looks for,
  // in the second the main file is fine and its write-ahead log cannot be used. Both must end in
  // the same message.
  const std::vector<Case> cases{
      {"garbage in place of the database",
       [](const std::filesystem::path& db) { std::ofstream(db) << std::string(8192, 'x'); }},
      {"a directory in place of its log", [](const std::filesystem::path& db) {
         // An empty file is a valid empty database to SQLite, so the file itself is no obstacle
         // here. The directory standing where the log belongs is what makes the start fail.
         std::ofstream(db).close();
         std::filesystem::create_directories(db.string() + "-wal");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApiProcess api(ApiProcess::Options{.wait_ready = false, .prepare = c.damage});
    EXPECT_EQ(api.wait(), 1);
    const std::string log = api.log();
    // The match ends at the opening bracket because the reason inside it may differ from case to
    // case.
    EXPECT_NE(log.find("the core database " + api.db_path().string() + " cannot be opened ("), std::string::npos)
        << log;
    EXPECT_NE(log.find("move it aside (with its -wal and -shm files) and start again"), std::string::npos) << log;
    // Nothing listened, so nothing said it would.
    EXPECT_EQ(api.output().find("Starting the core API"), std::string::npos);
    EXPECT_FALSE(testsupport::port_open(api.port()));
  }
}

TEST(ApiCommand, SystemRoutesAndTheAnswerConventions) {
  ApiProcess api;
  auto health = call(api, "GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"alive","version":"0.6.11"})");
  EXPECT_EQ(health.headers.get("content-type").value_or(""), "application/json");

  auto nope = call(api, "GET", "/nope");
  EXPECT_EQ(nope.status, 404);
  EXPECT_EQ(nope.body, R"({"detail":"Not Found"})");

  // The path exists but not for GET, so the answer is 405; the unknown path above gets 404.
  auto wrong_method = call(api, "GET", "/system/shutdown");
  EXPECT_EQ(wrong_method.status, 405);
  EXPECT_EQ(wrong_method.body, R"({"detail":"Method Not Allowed"})");

  // 307 obliges a client to repeat the same method and body at the new address, so a POST sent to
  // the path without its slash stays a POST.
  auto mcp = call(api, "POST", "/mcp", "{}");
  EXPECT_EQ(mcp.status, 307);
  EXPECT_EQ(mcp.headers.get("location").value_or(""), api.url("/mcp/"));
  // The start hook installed an MCP server behind the mount.
  auto mcp_slash = call(api, "POST", "/mcp/", R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_EQ(mcp_slash.status, 200);
  EXPECT_EQ(mcp_slash.body, R"({"jsonrpc":"2.0","id":1,"result":{}})");

  // Two answers of one process: same start and pid, growing uptime.
  auto first = json::parse(call(api, "GET", "/system/daemon-info").body);
  // The uptime comparison below is strict, so some time has to pass between the two answers.
  std::this_thread::sleep_for(5ms);
  auto second = json::parse(call(api, "GET", "/system/daemon-info").body);
  EXPECT_EQ(first["version"], "0.6.11");
  EXPECT_EQ(first["pid"], api.pid());
  EXPECT_EQ(first["started_at"], second["started_at"]);
  EXPECT_EQ(first["pid"], second["pid"]);
  EXPECT_GT(second["uptime_seconds"].get<double>(), first["uptime_seconds"].get<double>());
  const std::string started = first["started_at"];
  // The last six characters must be a numeric UTC offset: a time ending in "10:00:00+00:00"
  // passes, one ending in "10:00:00Z" does not.
  EXPECT_EQ(started.substr(started.size() - 6), "+00:00") << started;
}

TEST(ApiCommand, HostAndOriginPolicyComesBeforeRouting) {
  ApiProcess api;
  // /health would answer 200 under an accepted host, so a 400 shows that the host is judged before
  // the route runs. A foreign origin under a good host gets 403 instead.
  auto evil_host = raw_get(api, "/health", "evil.example:8000");
  EXPECT_EQ(testsupport::raw_status(evil_host), 400);
  EXPECT_EQ(testsupport::raw_body(evil_host), R"({"detail":"Invalid host header"})");

  const std::string host = "127.0.0.1:" + std::to_string(api.port());
  auto evil_get = raw_get(api, "/system/daemon-info", host, "Origin: https://evil.example\r\n");
  EXPECT_EQ(testsupport::raw_status(evil_get), 403);
  EXPECT_EQ(testsupport::raw_status(raw_get(api, "/mcp/", host, "Origin: https://evil.example\r\n")), 403);

  common::net::Headers evil;
  evil.add("Origin", "https://evil.example");
  // The body is a valid confirmation, so the origin is the only thing left to refuse. With an
  // empty body, a 400 from the route could hide a missing origin check.
  auto evil_stop = call(api, "POST", "/system/shutdown", R"({"confirmed":true})", evil);
  EXPECT_EQ(evil_stop.status, 403);

  // Its own pages are served when they carry the key the core left for its
  // user, at the host name of this start (reached as "localhost" is: the
  // core holds both loopback addresses); another loopback port is another
  // user's, and a plain loopback name may show another user's leftover page.
  const std::string port = std::to_string(api.port());
  // The host name is derived from the page key, so it changes with each start. It only travels in
  // the Host and Origin headers; the connection still goes to loopback, and no name is looked up.
  const std::string page_host = common::net::page_host(api.page_key()) + ":" + port;
  const std::string own = "http://" + page_host;
  const std::string key = "X-Quillmere-Page-Key: " + api.page_key() + "\r\n";
  auto local = raw_get(api, "/health", page_host, "Origin: " + own + "\r\n" + key);
  EXPECT_EQ(testsupport::raw_status(local), 200);
  // The allowed origin must be echoed exactly, since a browser compares it with the page's own
  // origin before letting the page read the answer.
  EXPECT_NE(local.find("access-control-allow-origin: " + own), std::string::npos) << local;
  // Without it, the core's own origin gets nothing, a read nor a change.
  for (const std::string& path : {std::string("/health"), std::string("/system/daemon-info")}) {
    auto keyless = raw_get(api, path, page_host, "Origin: " + own + "\r\n");
    EXPECT_EQ(testsupport::raw_status(keyless), 403) << path;
    EXPECT_NE(testsupport::raw_body(keyless).find("without the page key"), std::string::npos) << keyless;
  }
  common::net::Headers own_page;
  own_page.add("Origin", own);
  EXPECT_EQ(call(api, "POST", "/system/shutdown", R"({"confirmed":true})", own_page).status, 403);
  // Host and key are both right here, so the foreign port in the origin is the sole reason for the
  // 403.
  EXPECT_EQ(testsupport::raw_status(raw_get(api, "/health", page_host, "Origin: http://localhost:3000\r\n" + key)), 403);
  // Host and Origin agree and the key is valid in each round, so what is refused is the plain
  // loopback name itself, in its IPv4, named and IPv6 forms.
  for (const std::string plain : {"127.0.0.1", "localhost", "[::1]"})
    EXPECT_EQ(testsupport::raw_status(raw_get(api, "/health", plain + ":" + port,
                                              "Origin: http://" + plain + ":" + port + "\r\n" + key)),
              403)
        << plain;
  if (testsupport::can_act_as_other_user()) {
    // The core holds the IPv6 loopback address as well. Otherwise another user's server could take
    // the same port there and answer a browser that resolves "localhost" to ::1.
    EXPECT_THROW(testsupport::OtherUserServer("::1", api.port()), std::runtime_error);
  }

  std::this_thread::sleep_for(700ms);  // a shutdown that got through would have begun
  EXPECT_EQ(call(api, "GET", "/health").status, 200);
}

// Each start makes a key of its own, written for the user alone once the
// port is held; a start that finds the port taken leaves the key of the
// core that holds it.
TEST(ApiCommand, EachStartLeavesAFreshPageKeyOnceItHoldsThePort) {
  ApiProcess first;
  const std::string key = first.page_key();
  ASSERT_TRUE(common::net::is_page_key_form(key)) << key;
  // The later starts share the first one's home and port, so they would write the same key file.
  // With another home, an unchanged key would prove nothing.
  const std::vector<std::string> env = {"HOME=" + first.home().string(),
                                        "TY_DATA_DIR=" + (first.home() / "data").string(),
                                        "TY_DB_PATH=",
                                        "QUILLMERE_DISABLE_PRICING_SYNC=1",
                                        "TY_OLLAMA_URL=http://127.0.0.1:9",
                                        "DBUS_SESSION_BUS_ADDRESS=disabled:"};
  const std::string port = std::to_string(first.port());
  const auto refused = testsupport::run_binary({"api", "--port", port}, env);
  EXPECT_NE(refused.status, 0) << "a second core started on a held port";
  EXPECT_EQ(first.page_key(), key) << "a start that found the port taken replaced the key";
  // The port has to be free before the next start, so the test goes no further unless this core
  // has ended with status 0.
  ASSERT_EQ(first.stop(SIGTERM), 0);

  testsupport::ChildProcess again({testsupport::binary_path().string(), "api", "--port", port}, env,
                                  first.home() / "again.log");
  std::string second;
  // Waits up to 1000 times 10 ms, about 10 s, for the new core to write its key. Until then the
  // read gives the old key or nothing, and both count as not yet there. If time runs out, the
  // checks below fail on that leftover value.
  for (int i = 0; i < 1000 && (second.empty() || second == key); ++i) {
    second = first.page_key();
    if (second.empty() || second == key) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(common::net::is_page_key_form(second)) << second;
  EXPECT_NE(second, key) << "a restart kept the key of the earlier start";
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait(), 0);
}

TEST(ApiCommand, ShutdownRouteChecksItsBodyThenStopsInOrder) {
  ApiProcess api;
  // A value of the wrong type fails validation with 422, while the empty object below is well
  // formed but confirms nothing and gets 400. Neither may start a shutdown, which the log check
  // after them confirms.
  auto typed = call(api, "POST", "/system/shutdown", R"({"confirmed":[1]})");
  EXPECT_EQ(typed.status, 422);
  auto detail = json::parse(typed.body)["detail"];
  ASSERT_EQ(detail.size(), 1u) << typed.body;
  EXPECT_EQ(detail[0]["loc"], json::array({"body", "confirmed"}));
  EXPECT_EQ(detail[0]["type"], "bool_type");

  auto empty = call(api, "POST", "/system/shutdown", "{}");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, R"({"detail":"shutdown requires confirmed=true"})");
  EXPECT_EQ(api.log().find("shutdown requested via API"), std::string::npos);

  auto stop = call(api, "POST", "/system/shutdown", R"({"confirmed":true})");
  // The clock starts once the answer has arrived, so the 2 s limit covers the stop alone. The wait
  // allows 5 s, so a stop that takes 3 s still ends and is then reported as too slow.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(stop.status, 202);
  EXPECT_EQ(stop.body, R"({"status":"shutdown_scheduled"})");
  EXPECT_EQ(api.wait(5000ms), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2000ms);
  EXPECT_FALSE(testsupport::port_open(api.port()));

  const std::string log = api.log();
  EXPECT_NE(log.find("shutdown requested via API (source=unknown, pid=" + std::to_string(api.pid()) + ")"),
            std::string::npos)
      << log;
  // Each step is searched for from the place where the previous one was found, so the right lines
  // in the wrong order fail too. If the poller were cancelled before ingestion stopped, its line
  // would lie behind `at` and not be found.
  std::size_t at = 0;
  for (const char* step : {"shutdown: stopping ingestion", "shutdown: stopping the embedding worker",
                           "[embedding_worker] Stopped", "shutdown: cancelling the Ollama poller"}) {
    auto found = log.find(step, at);
    ASSERT_NE(found, std::string::npos) << step << "\n" << log;
    at = found;
  }
  const std::string out = api.output();
  EXPECT_EQ(out.find("Orvo overlay not mounted"), std::string::npos) << out;
  EXPECT_NE(log.find("Orvo overlay mounted"), std::string::npos) << log;
  EXPECT_NE(out.find("Starting the core API on http://127.0.0.1:" +
                     std::to_string(api.port()) + "\nPress Ctrl+C to stop.\n"),
            std::string::npos)
      << out;
}

TEST(ApiCommand, InterruptStopsCleanlyWithStatusOne) {
  ApiProcess api;
  // An interrupt ends with status 1, unlike SIGTERM and the shutdown route, which end with 0. The
  // embedding worker must be stopped in order all the same.
  EXPECT_EQ(api.stop(SIGINT), 1);
  EXPECT_NE(api.log().find("[embedding_worker] Stopped"), std::string::npos) << api.log();
}

TEST(ApiCommand, OllamaStatusIsUnknownUntilTheFirstRoundThenReady) {
  {
    const testsupport::HeldPort silent;  // the first round stays open for its 2 s time-out
    ApiProcess api(ApiProcess::Options{.extra_env = {"TY_OLLAMA_URL=http://127.0.0.1:" + std::to_string(silent.port())}});
    // Asked while the first round is still open, so no result exists yet: the model name is empty
    // and the time of the last check is null.
    EXPECT_EQ(call(api, "GET", "/system/ollama-status").body,
              R"({"status":"unknown","configured_model":"","installed_models":[],"error_detail":null,"last_checked_at":null})")
        << silent.port() << "\n" << api.log();
  }
  testsupport::FakeOllama ollama({"--model", "qwen2.5-coder:7b"});
  ApiProcess api(ApiProcess::Options{.extra_env = {"TY_OLLAMA_URL=" + ollama.base_url(),
                                                   "TY_LOCAL_LLM_MODEL=qwen2.5-coder:7b"}});
  // Declared outside the lambda so that the answer which ended the wait is the one examined below.
  json status;
  ASSERT_TRUE(eventually([&] {
    status = json::parse(call(api, "GET", "/system/ollama-status").body);
    return status["status"] == "ready";
  }));
  EXPECT_EQ(status["configured_model"], "qwen2.5-coder:7b");
  EXPECT_EQ(status["installed_models"], json::array({"qwen2.5-coder:7b"}));
  EXPECT_TRUE(status["error_detail"].is_null());
  const std::string checked = status["last_checked_at"];
  EXPECT_EQ(checked.substr(checked.size() - 6), "+00:00") << checked;
}

TEST(ApiCommand, PriceSyncSwitchIsExactlyOne) {
  testsupport::TempDir dir;
  const auto routes = dir.path() / "routes.json";
  // The body is itself JSON text inside a JSON string, an empty list of models. The test only asks
  // whether the request is made, not what the core does with the prices.
  std::ofstream(routes) << R"({"/api/v1/models": {"status": 200, "body": "{\"data\": []}"}})";
  struct Case {
    const char* value;
    bool syncs;
  };
  // Only the exact text "1" turns the sync off. "true" is not read as a yes, and "0" leaves the
  // sync on like any other value.
  for (const auto& c : {Case{"1", false}, Case{"true", true}, Case{"0", true}}) {
    SCOPED_TRACE(c.value);
    // One log for each value, so that a request made in one round cannot count for another.
    const auto log = dir.path() / (std::string("requests-") + c.value + ".jsonl");
    testsupport::PythonFake prices("fake_price_services.py", {routes.string(), log.string()});
    ApiProcess api(ApiProcess::Options{.extra_env = {std::string("QUILLMERE_DISABLE_PRICING_SYNC=") + c.value,
                                                     "QUILLMERE_OPENROUTER_BASE_URL=" + prices.base_url()}});
    // Reads the log afresh at each call. A file that does not exist yet reads as empty text, so
    // this can be polled before the first request arrives.
    auto requested = [&] {
      std::ifstream in(log);
      std::string text((std::istreambuf_iterator<char>(in)), {});
      return text.find("/api/v1/models") != std::string::npos;
    };
    if (c.syncs) {
      EXPECT_TRUE(eventually(requested));
    } else {
      // That no request is made can only be watched for over a set time: the core is up and
      // answering, and 300 ms later the log must still be without one.
      EXPECT_EQ(call(api, "GET", "/health").status, 200);
      std::this_thread::sleep_for(300ms);
      EXPECT_FALSE(requested());
    }
  }
}

TEST(ApiCommand, QueuedChatTurnsGetVectorsFromOllama) {
  testsupport::FakeOllama ollama;
  ApiProcess api(ApiProcess::Options{
      .extra_env = {"TY_OLLAMA_URL=" + ollama.base_url()},
      .prepare = [](const std::filesystem::path& db) {
        // The tables are made here because the turns must be queued before the core starts. The
        // core then meets an existing database with work waiting.
        core::Connection conn = core::storage::open_core_file(db);
        core::storage::init_db(conn);
        for (const char* text : {"how do I rename a branch?", "git branch -m old new"}) {
          conn.execute("INSERT INTO telemetry_session_timeline (session_id, turn_id, project_id, role, text) "
                       "VALUES ('s1', 1, 'default', 'user', ?)",
                       {std::string(text)});
          // The row id is read while the arguments are built, before this insert runs, so it is
          // the id of the timeline row just added. Each queue entry thus points at its own turn.
          conn.execute("INSERT INTO embedding_queue (timeline_id) VALUES (?)", {conn.last_insert_rowid()});
        }
        // The connection closes when this lambda ends, and SQLite rolls back a transaction that is
        // still open at that point.
        conn.commit();
      }});
  // Opens a new connection at each poll, so it sees what the core has committed since the last
  // one. Both entries must be completed, not just one.
  auto done = [&] {
    core::Connection conn = core::storage::open_core_file(api.db_path());
    auto n = conn.scalar("SELECT COUNT(*) FROM embedding_queue WHERE completed_at IS NOT NULL");
    return n && n->as_int() == 2;
  };
  EXPECT_TRUE(eventually(done)) << api.log();
  // At least one and not exactly two, because a single request may carry both turns.
  EXPECT_GE(ollama.stats()["embed_requests"].get<int>(), 1);
}

}  // namespace

namespace {

namespace fs = std::filesystem;

// The line of `status` that names the dashboard's address.
std::string status_dashboard_line(const ApiProcess& core) {
  // The command gets the core's own home, where the page key lies, and the core's address, so it
  // reports on this process and not on one at the default port.
  const auto status = testsupport::run_binary(
      {"status"}, {"HOME=" + core.home().string(), "QS_TEST_CORE_URL=" + core.url(""),
                   "DBUS_SESSION_BUS_ADDRESS=disabled:", "TY_HARNESS_SKIP_USER_CONFIG="});
  // The leading newline ties the match to the start of a line. The pattern is 12 characters long,
  // so "\ndashboard: n/a\n" gives "n/a". When the line is missing, the whole output is returned,
  // so that a failing check shows it.
  const auto at = status.out.find("\ndashboard: ");
  if (at == std::string::npos) return "<no dashboard line in>\n" + status.out;
  return status.out.substr(at + 12, status.out.find('\n', at + 12) - at - 12);
}

// Follows links, so a linked folder reports the mode of the folder it leads to. A path that cannot
// be read gives 01000000, which is above the largest masked value, 07777, and so never equals an
// expected mode.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 01000000;
}

}  // namespace

// Whoever may change the folder of the page keys can replace or remove a
// key file (status then prints a key that opens nothing, or the launchers'
// hand-off page is swapped after it is written). A folder of the user's
// that others may change (the key folder or the configuration folder above
// it) is made 0700; one of another user's, or a link, is refused with a
// message saying what to do, and no key is left there.
TEST(ApiCommand, TheKeyFolderIsTheUsersAlone) {
  // Declared before the cases because two of them capture it by reference. It stays the user's own
  // folder throughout; only the "theirs" folder below it is given away.
  testsupport::TempDir elsewhere;
  struct Case {
    const char* name;
    std::function<void(const fs::path& config)> make;
    bool refused;
    // Giving a folder to another user takes rights an ordinary account lacks. Such cases are
    // passed over, not failed, where the test has no such rights.
    bool needs_root = false;
  } cases[] = {
      {"the key folder left 0777",
       [](const fs::path& config) {
         // The mode is set in a second step because the umask would take bits away from a folder
         // created with it.
         fs::create_directories(config / "page-keys");
         ::chmod((config / "page-keys").c_str(), 0777);
       },
       false},
      {"the configuration folder left 0777", [](const fs::path& config) { ::chmod(config.c_str(), 0777); }, false},
      {"the key folder another user's",
       [](const fs::path& config) {
         fs::create_directories(config / "page-keys");
         ::chmod((config / "page-keys").c_str(), 0777);
         ASSERT_EQ(::chown((config / "page-keys").c_str(), testsupport::OTHER_UID, testsupport::OTHER_GID), 0);
       },
       true, true},
      // A link counts for the folder it leads to.
      {"the key folder a link to a folder of the user's that anyone may change",
       [&](const fs::path& config) {
         ::chmod(elsewhere.path().c_str(), 0777);
         fs::create_directory_symlink(elsewhere.path(), config / "page-keys");
       },
       false},
      {"the key folder a link to a folder of another user's",
       [&](const fs::path& config) {
         fs::create_directories(elsewhere.path() / "theirs");
         ::chmod((elsewhere.path() / "theirs").c_str(), 0777);
         ASSERT_EQ(::chown((elsewhere.path() / "theirs").c_str(), testsupport::OTHER_UID, testsupport::OTHER_GID), 0);
         fs::create_directory_symlink(elsewhere.path() / "theirs", config / "page-keys");
       },
       true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !testsupport::can_act_as_other_user()) continue;
    // The preparation gets only the database path, which lies one folder below the home. From
    // <home>/data/core.db, two steps up lead to <home>, so this is the same configuration folder
    // that is examined below through core.home().
    ApiProcess core({.prepare = [&](const fs::path& db) {
      const fs::path config = db.parent_path().parent_path() / ".quillmere-orvo";
      fs::create_directories(config);
      c.make(config);
    }});
    const fs::path config = core.home() / ".quillmere-orvo";
    const fs::path folder = config / "page-keys";
    // The port is part of the file name, so cores on different ports under one home keep separate
    // keys.
    const fs::path key_file = folder / ("core-" + std::to_string(core.port()));
    if (!c.refused) {
      // Both folders are checked in each accepted case, whichever of them was left open, since
      // write access to the upper one is enough to swap the lower one.
      EXPECT_EQ(mode_of(config), 0700u);
      EXPECT_EQ(mode_of(folder), 0700u);
      EXPECT_EQ(mode_of(key_file), 0600u);
      EXPECT_NE(status_dashboard_line(core).find("#k=" + core.page_key()), std::string::npos);
      continue;
    }
    EXPECT_FALSE(fs::exists(key_file)) << "a key was left where another user may change it";
    const std::string log = core.log();
    // The log must name the folder by its path in the configuration folder, even when that is a
    // link, since that is the entry the user has to move away.
    EXPECT_NE(log.find(folder.string()), std::string::npos) << log;
    EXPECT_NE(log.find("move it away, so that it is made anew as a folder of yours alone"), std::string::npos) << log;
    // The core serves all the same (agents need no key); status prints no
    // key and says why.
    EXPECT_EQ(call(core, "GET", "/health").status, 200);
    const std::string line = status_dashboard_line(core);
    EXPECT_EQ(line.find("#k="), std::string::npos) << line;
    // The whole line is compared, so both the port and the reason are fixed. The owner's
    // description comes from the same helper and not from a fixed name, as accounts differ between
    // machines.
    EXPECT_EQ(line, "n/a (your core runs on port " + std::to_string(core.port()) + " but no key of it can be read from " +
                        key_file.string() + " (the folder belongs to " +
                        common::local_user::describe_user(testsupport::OTHER_UID) + "; the core's log says what to do))");
  }
}
