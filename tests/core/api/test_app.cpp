// The core application in-process: answer conventions, the per-request
// connection, the cohort dependency, the overlay's route seam, the /mcp
// mount and the origin policy in front of all of it.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "core/api/app.hpp"
#include "core/storage/db.hpp"
#include "support/loopback.hpp"
#include "support/test_env.hpp"

namespace {

namespace api = core::api;
namespace net = common::net;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Members are destroyed in reverse order, so `server` goes before the `app` its handler calls;
// declaring them the other way round would let a late request reach a dead app. The handler holds
// `this`, so an instance has to stay where it was built.
struct AppServer {
  explicit AppServer(api::CoreAppOptions options = {})
      : app(std::move(options)),
        server([this](net::Request& r, net::ResponseWriter& w) { return app.handle(r, w); }) {}
  // `head` is the request line plus any header lines, each ended by CRLF and without the closing
  // blank line, because Host, Connection and Content-Length are appended after it. An empty body
  // sends no Content-Length at all.
  std::string exchange(const std::string& head, const std::string& body = {}) {
    // `host` is read on each call, so a test can change it between requests to speak to the same
    // server under another name.
    std::string bytes = head + "Host: " + host + ":" + std::to_string(server.port()) + "\r\nConnection: close\r\n";
    if (!body.empty()) bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return testsupport::raw_exchange(server.port(), bytes + "\r\n" + body);
  }
  api::CoreApp app;
  testsupport::ServerThread server;
  /// The Host requests name (the pages' own: app.page_host()).
  std::string host = "127.0.0.1";
};

// Builds a route with a plain handler and leaves every other option at its default; a test that
// needs a connection or the cohort sets those flags on the result before adding it.
api::Route route(std::string method, std::string path, api::PlainHandler handler) {
  api::Route r{.method = std::move(method), .path = std::move(path), .name = "test"};
  r.plain = std::move(handler);
  return r;
}

TEST(CoreApp, AnswerConventions) {
  AppServer s;
  s.app.add_route(route("GET", "/ok", [](api::RouteCall&) -> api::Reply { return json{{"a", "é"}}; }));
  s.app.add_route(route("GET", "/refused", [](api::RouteCall&) -> api::Reply {
    throw api::HTTPException(409, "taken");
  }));
  s.app.add_route(route("GET", "/broken", [](api::RouteCall&) -> api::Reply { throw std::runtime_error("boom"); }));
  // nlohmann's own dump would write NaN as null; the case below expects a 500 instead, so a value
  // JSON cannot express never reaches the client in disguise.
  s.app.add_route(route("GET", "/nan", [](api::RouteCall&) -> api::Reply { return json{{"x", std::nan("")}}; }));
  api::Route created{.method = "POST", .path = "/made", .name = "made", .status = 202};
  // The string "3" arrives at the handler as the integer 3: the declared field type converts the
  // value before the handler reads `call.body`. The same field sent as text/plain ends in a 422.
  created.body = std::vector<api::Field>{{.name = "n", .type = api::FieldType::Integer, .required = true}};
  created.async = [](api::RouteCall& call) -> net::Task<api::Reply> { co_return json{{"n", call.body["n"]}}; };
  s.app.add_route(std::move(created));

  struct Case {
    std::string head;
    std::string body;
    int status;
    // Left empty where only the status is checked, as for the 422.
    std::string reply_body;
  };
  // A path that exists under another method gives 405, a path no route has gives 404; GET on /made
  // and GET on /elsewhere keep the two apart.
  const std::vector<Case> cases = {
      {"GET /ok HTTP/1.1\r\n", "", 200, "{\"a\":\"é\"}"},
      {"GET /refused HTTP/1.1\r\n", "", 409, R"({"detail":"taken"})"},
      {"GET /broken HTTP/1.1\r\n", "", 500, "Internal Server Error"},
      {"GET /nan HTTP/1.1\r\n", "", 500, "Internal Server Error"},
      {"POST /made HTTP/1.1\r\nContent-Type: application/json\r\n", R"({"n":"3"})", 202, R"({"n":3})"},
      {"POST /made HTTP/1.1\r\nContent-Type: text/plain\r\n", R"({"n":3})", 422, ""},
      {"GET /made HTTP/1.1\r\n", "", 405, R"({"detail":"Method Not Allowed"})"},
      {"GET /elsewhere HTTP/1.1\r\n", "", 404, R"({"detail":"Not Found"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    auto out = s.exchange(c.head, c.body);
    EXPECT_EQ(testsupport::raw_status(out), c.status) << out;
    if (!c.reply_body.empty()) {
      EXPECT_EQ(testsupport::raw_body(out), c.reply_body);
    }
  }
  // The 405 also has to name the method the path does accept. The search is case-sensitive, so it
  // pins the lowercase header name as well.
  EXPECT_NE(s.exchange("GET /made HTTP/1.1\r\n").find("allow: POST"), std::string::npos);
  // Only /ok is registered, so the trailing slash leads to a redirect rather than a 404. The
  // target repeats the host and port of the request and keeps the query; 307 makes the client
  // repeat its method.
  auto redirect = s.exchange("GET /ok/?x=1 HTTP/1.1\r\n");
  EXPECT_EQ(testsupport::raw_status(redirect), 307);
  EXPECT_NE(redirect.find("location: http://127.0.0.1:" + std::to_string(s.server.port()) + "/ok?x=1"),
            std::string::npos)
      << redirect;
}

TEST(CoreApp, PathParametersAreMatchedAndDecoded) {
  AppServer s;
  // The result of `find_param` is dereferenced unchecked, which holds because a route matches only
  // when its placeholder was filled.
  s.app.add_route(route("POST", "/sessions/{session_id}/close", [](api::RouteCall& call) -> api::Reply {
    return json{{"session_id", *common::net::find_param(call.path_params, "session_id")}};
  }));
  struct Case {
    const char* head;
    int status;
    const char* body;
  };
  // %20 is decoded after the match, so "s%201" becomes "s 1". A placeholder takes exactly one
  // non-empty segment: neither "//" nor "a/b" fits, and both end in 404.
  for (const auto& c : {Case{"POST /sessions/s%201/close HTTP/1.1\r\n", 200, R"({"session_id":"s 1"})"},
                        Case{"GET /sessions/abc/close HTTP/1.1\r\n", 405, R"({"detail":"Method Not Allowed"})"},
                        Case{"POST /sessions//close HTTP/1.1\r\n", 404, R"({"detail":"Not Found"})"},
                        Case{"POST /sessions/a/b/close HTTP/1.1\r\n", 404, R"({"detail":"Not Found"})"}}) {
    SCOPED_TRACE(c.head);
    auto out = s.exchange(c.head);
    EXPECT_EQ(testsupport::raw_status(out), c.status);
    EXPECT_EQ(testsupport::raw_body(out), c.body);
  }
}

TEST(CoreApp, BodiesAreCappedWhileRead) {
  AppServer s;
  api::Route r{.method = "POST", .path = "/b", .name = "b"};
  // An empty field list still declares a body, so it is read and counted against the cap, while
  // the undeclared key "k" is accepted.
  r.body = std::vector<api::Field>{};
  r.plain = [](api::RouteCall&) -> api::Reply { return json::object(); };
  s.app.add_route(std::move(r));
  // The wrapping {"k":" and "} take 6 + 2 = 8 bytes, so the filler of MAX_BODY_BYTES - 8 brings
  // the body to exactly the cap, which is still accepted.
  auto at_cap = s.exchange("POST /b HTTP/1.1\r\n", "{\"k\":\"" + std::string(api::MAX_BODY_BYTES - 8, 'x') + "\"}");
  EXPECT_EQ(testsupport::raw_status(at_cap), 200);
  // One byte over the cap. Spaces alone are not valid JSON either, so a 413 shows that the size
  // decides and not the parser.
  auto over = s.exchange("POST /b HTTP/1.1\r\n", std::string(api::MAX_BODY_BYTES + 1, ' '));
  EXPECT_EQ(testsupport::raw_status(over), 413);
}

// Each request gets its own connection, off the loop; nothing the handler
// left uncommitted survives, also when it raised.
TEST(CoreApp, ConnPerRequestIsNeverCommittedForTheHandler) {
  // Declared first so that it is destroyed last, after the server and every connection that has
  // the database file open.
  testsupport::TempDir dir;
  const auto db = dir.path() / "core.db";
  {
    // The table is committed and this connection closed before the server starts, so the
    // connections made per request find it.
    core::Connection conn(db.string());
    conn.execute("CREATE TABLE t (v INTEGER)");
    conn.commit();
  }
  // Atomic because the factory runs on the server's side while the test thread reads the count.
  std::atomic<int> opened{0};
  AppServer s(api::CoreAppOptions{.conn_factory = [&] {
    ++opened;
    return core::Connection(db.string());
  }});
  std::mutex mu;
  std::set<std::thread::id> threads;
  // Makes a handler that inserts one row and then commits, returns or throws. `commit` and `fail`
  // are captured by value since they are gone once `writer` returns; the mutex and the set belong
  // to the test and are shared by reference.
  auto writer = [&](bool commit, bool fail) {
    return [&, commit, fail](api::RouteCall& call) -> api::Reply {
      {
        std::lock_guard lock(mu);
        threads.insert(std::this_thread::get_id());
      }
      call.db().execute("INSERT INTO t (v) VALUES (1)");
      if (commit) call.db().commit();
      if (fail) throw std::runtime_error("after the write");
      return json::object();
    };
  };
  api::Route keep = route("POST", "/commit", writer(true, false));
  keep.uses_conn = true;
  api::Route forget = route("POST", "/forget", writer(false, false));
  forget.uses_conn = true;
  api::Route raise = route("POST", "/raise", writer(false, true));
  raise.uses_conn = true;
  for (auto* r : {&keep, &forget, &raise}) s.app.add_route(std::move(*r));
  // Without `uses_conn` the handler gets a null `conn` and the factory is not called, which the
  // count of opened connections confirms.
  s.app.add_route(route("GET", "/none", [](api::RouteCall& call) -> api::Reply {
    return json{{"has_conn", call.conn != nullptr}};
  }));

  EXPECT_EQ(testsupport::raw_status(s.exchange("POST /commit HTTP/1.1\r\n")), 200);
  EXPECT_EQ(testsupport::raw_status(s.exchange("POST /forget HTTP/1.1\r\n")), 200);
  EXPECT_EQ(testsupport::raw_status(s.exchange("POST /raise HTTP/1.1\r\n")), 500);
  EXPECT_EQ(testsupport::raw_body(s.exchange("GET /none HTTP/1.1\r\n")), R"({"has_conn":false})");
  // One connection each for /commit, /forget and /raise, none for /none.
  EXPECT_EQ(opened, 3);
  core::Connection check(db.string());
  // Three inserts ran, but only the row from /commit remains. The count is taken through a fresh
  // connection, so it sees committed data only.
  EXPECT_EQ(check.scalar("SELECT COUNT(*) FROM t")->as_int(), 1);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

// A cohort with fixed answers that ignore the connection: only "p1" is in the window, 4 days
// remain, and the stats are 2.0 and 300.0. It keeps no state, so requests can share one instance.
class CountingCohort final : public api::CohortApi {
 public:
  void ensure_table(core::Connection&) const override {}
  bool is_in_baseline_window(const std::string& p, core::Connection&) const override { return p == "p1"; }
  std::optional<long long> days_remaining(const std::string&, core::Connection&) const override { return 4; }
  void compute_and_close_baseline(const std::string&, core::Connection&) const override {}
  std::optional<std::pair<double, double>> get_baseline_stats(const std::string&,
                                                              core::Connection&) const override {
    return std::pair{2.0, 300.0};
  }
};

TEST(CoreApp, CohortDependencyFollowsTheStateAndRoutesCanBeReplaced) {
  testsupport::TempDir dir;
  AppServer s(api::CoreAppOptions{.conn_factory = [&] { return core::Connection(":memory:"); }});
  // `call.cohort` is used without a null check even before a cohort is set: `uses_cohort` supplies
  // a default, which answers false and two empty optionals.
  api::Route status = route("GET", "/baseline", [](api::RouteCall& call) -> api::Reply {
    auto days = call.cohort->days_remaining("p1", call.db());
    auto stats = call.cohort->get_baseline_stats("p1", call.db());
    // Both branches of each conditional must be json for it to compile, and an empty optional
    // becomes null. The ordered json type keeps the keys as written, so the body can be compared
    // as a plain string.
    return json{{"in", call.cohort->is_in_baseline_window("p1", call.db())},
                {"days", days ? json(*days) : json(nullptr)},
                {"stats", stats ? json::array({stats->first, stats->second}) : json(nullptr)}};
  });
  status.uses_conn = status.uses_cohort = true;
  s.app.add_route(std::move(status));
  EXPECT_EQ(testsupport::raw_body(s.exchange("GET /baseline HTTP/1.1\r\n")),
            R"({"in":false,"days":null,"stats":null})");
  // The route is not registered again: the cohort is looked up per request, so the next call
  // already gets the new answers.
  s.app.state().cohort_api.set(std::make_shared<CountingCohort>());
  EXPECT_EQ(testsupport::raw_body(s.exchange("GET /baseline HTTP/1.1\r\n")),
            R"({"in":true,"days":4,"stats":[2.0,300.0]})");

  s.app.add_route(route("GET", "/context/injection", [](api::RouteCall&) -> api::Reply { return json{{"by", "core"}}; }));
  // Gives the path a second method, so the replacement below has two routes to deal with.
  s.app.add_route(route("HEAD", "/context/injection", [](api::RouteCall&) -> api::Reply { return json::object(); }));
  // Replacing goes by path and not by method: the GET and HEAD routes both go and the single new
  // one stays, hence the count of 1 below.
  s.app.replace_route(route("GET", "/context/injection", [](api::RouteCall&) -> api::Reply {
    return json{{"by", "overlay"}};
  }));
  EXPECT_EQ(testsupport::raw_body(s.exchange("GET /context/injection HTTP/1.1\r\n")), R"({"by":"overlay"})");
  std::size_t same_path = 0;
  for (const auto& r : s.app.routes()) same_path += r.path == "/context/injection";
  EXPECT_EQ(same_path, 1u);
}

TEST(CoreApp, McpMountDispatchesBelowSlashMcp) {
  AppServer s;
  // With no transports set the mount exists but answers 503, and the bare /mcp is still redirected
  // to /mcp/.
  EXPECT_EQ(testsupport::raw_status(s.exchange("POST /mcp/ HTTP/1.1\r\n", "{}")), 503);
  auto mcp = s.exchange("GET /mcp HTTP/1.1\r\n");
  EXPECT_EQ(testsupport::raw_status(mcp), 307);
  EXPECT_NE(mcp.find("/mcp/\r\n"), std::string::npos) << mcp;

  // Each stub replies with its own name and the sub-path it was given, so one body shows both
  // which transport was chosen and what was left of the target. `name` lives in the lambda and not
  // in the coroutine frame, so the transport has to outlive the task it returns.
  auto stub = [](std::string name) -> api::McpTransport {
    return [name](net::Request&, net::ResponseWriter& w, std::string sub) -> net::Task<void> {
      net::Response r;
      r.body = name + " " + sub;
      co_await w.send(std::move(r));
    };
  };
  s.app.mcp().set_apps(stub("http"), stub("sse"));
  struct Case {
    const char* target;
    const char* served_by;
  };
  // The /mcp prefix is cut off and the query is not part of the sub-path:
  // "/mcp/messages/?session_id=1" arrives as "/messages/". The sse transport takes whole segments
  // only, so "/ssex" goes to http.
  for (const auto& c : {Case{"/mcp/", "http /"}, Case{"/mcp/sse", "sse /sse"}, Case{"/mcp/ssex", "http /ssex"},
                        Case{"/mcp/messages", "sse /messages"}, Case{"/mcp/messages/?session_id=1", "sse /messages/"},
                        Case{"/mcp/other", "http /other"}}) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(testsupport::raw_body(s.exchange(std::string("POST ") + c.target + " HTTP/1.1\r\n", "{}")), c.served_by);
  }
  // Without an sse transport its paths fall through to http.
  s.app.mcp().set_apps(stub("http"), nullptr);
  EXPECT_EQ(testsupport::raw_body(s.exchange("GET /mcp/sse HTTP/1.1\r\n")), "http /sse");
  // The http stub would answer this GET with its own body, so the 403 shows that the upgrade is
  // refused before any transport is called.
  auto ws = s.exchange("GET /mcp/ HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n");
  EXPECT_EQ(testsupport::raw_status(ws), 403);
}

TEST(CoreApp, OriginPolicyRunsBeforeRoutingAndNamesTheOrigin) {
  AppServer s(api::CoreAppOptions{.allowed_origins = {"https://dash.example"}});
  std::atomic<int> ran{0};
  s.app.add_route(route("POST", "/telemetry/session", [&](api::RouteCall&) -> api::Reply {
    ++ran;
    return json::object();
  }));
  // No OPTIONS route is registered, so the answers to this come from the origin policy and not
  // from routing.
  const std::string preflight = "OPTIONS /telemetry/session HTTP/1.1\r\nAccess-Control-Request-Method: POST\r\n";
  // The core's own pages: http on a loopback name at its port.
  const std::string own = "http://localhost:" + std::to_string(s.server.port());
  auto allowed = s.exchange(preflight + "Origin: " + own + "\r\n");
  EXPECT_EQ(testsupport::raw_status(allowed), 200);
  // The reply repeats the asking origin rather than a wildcard, and grants no credentials.
  EXPECT_NE(allowed.find("access-control-allow-origin: " + own), std::string::npos) << allowed;
  EXPECT_EQ(allowed.find("access-control-allow-credentials"), std::string::npos);
  EXPECT_EQ(testsupport::raw_status(s.exchange(preflight + "Origin: https://evil.example\r\n")), 400);
  // The host name alone is not enough: localhost on a port other than the server's counts as
  // foreign.
  EXPECT_EQ(testsupport::raw_status(s.exchange(preflight + "Origin: http://localhost:3000\r\n")), 400);

  // An allowed origin is served only with the page key (at the host of
  // this start's pages); a refused one is refused with it too.
  struct Case {
    std::string origin;
    int status;
  };
  s.host = s.app.page_host();
  const std::string key = "X-Quillmere-Page-Key: " + s.app.page_key() + "\r\n";
  for (const auto& c : {Case{"https://evil.example", 403}, Case{"null", 403}, Case{"vscode-webview://abc", 200},
                        Case{"https://dash.example", 200}, Case{"http://[::1]:5173", 403},
                        Case{"http://127.0.0.1:" + std::to_string(s.server.port()), 403},
                        Case{"http://" + s.app.page_host() + ":" + std::to_string(s.server.port()), 200}}) {
    SCOPED_TRACE(c.origin);
    auto out = s.exchange("POST /telemetry/session HTTP/1.1\r\nOrigin: " + c.origin + "\r\n" + key);
    EXPECT_EQ(testsupport::raw_status(out), c.status);
    auto keyless = s.exchange("POST /telemetry/session HTTP/1.1\r\nOrigin: " + c.origin + "\r\n");
    EXPECT_EQ(testsupport::raw_status(keyless), 403);
  }
  // Of the seven origins three pass with the key, and none of the keyless requests gets to the
  // handler.
  EXPECT_EQ(ran, 3);
  // Sent raw because `exchange` would add its own Host header. There is no Origin here, so the
  // Host name alone earns the 400.
  auto rebinding = testsupport::raw_exchange(
      s.server.port(), "GET /mcp/ HTTP/1.1\r\nHost: attacker.example\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(testsupport::raw_status(rebinding), 400);
}

// A browser request (Origin or Sec-Fetch-Site) reaches a route, the MCP
// mount or even a 404 only with the app's page key; page shells are the
// exception, and requests without browser headers are unaffected.
TEST(CoreApp, BrowserRequestsNeedThePageKeyExceptForPageShells) {
  AppServer s;
  std::atomic<int> ran{0};
  s.app.add_route(route("POST", "/memory/delete-all", [&](api::RouteCall&) -> api::Reply {
    ++ran;
    return json{{"deleted", true}};
  }));
  // `page_shell` exempts the route from the key: the page has to load before anything on it can
  // send one.
  api::Route shell{.method = "GET", .path = "/page", .name = "page", .page_shell = true};
  shell.plain = [](api::RouteCall&) -> api::Reply { return json{{"shell", true}}; };
  s.app.add_route(std::move(shell));
  s.host = s.app.page_host();
  const std::string own = "Origin: http://" + s.host + ":" + std::to_string(s.server.port()) + "\r\n";
  const std::string same = "Sec-Fetch-Site: same-origin\r\n";
  const std::string key = "X-Quillmere-Page-Key: " + s.app.page_key() + "\r\n";
  std::string wrong_key = key;
  // "X-Quillmere-Page-Key: " is 22 characters long, so index 22 is the first character of the key.
  // Switching between A and B guarantees a different key of the same length.
  wrong_key[22] = wrong_key[22] == 'A' ? 'B' : 'A';
  // A missing key hides what routing would have said: /nowhere gives 403 and not 404, and POST
  // /page gives 403 and not 405, since the exemption covers the shell's own method only.
  struct Case {
    const char* name;
    std::string head;
    int status;
  } cases[] = {
      {"an agent's request", "POST /memory/delete-all HTTP/1.1\r\n", 200},
      {"the page's POST without the key", "POST /memory/delete-all HTTP/1.1\r\n" + own + same, 403},
      {"a same-origin GET without the key", "GET /page/nope HTTP/1.1\r\n" + same, 403},
      {"a wrong key", "POST /memory/delete-all HTTP/1.1\r\n" + own + same + wrong_key, 403},
      {"the key", "POST /memory/delete-all HTTP/1.1\r\n" + own + same + key, 200},
      {"the MCP mount without the key", "POST /mcp/ HTTP/1.1\r\n" + own + same, 403},
      {"a path no route serves", "GET /nowhere HTTP/1.1\r\n" + same, 403},
      {"a page shell without the key", "GET /page HTTP/1.1\r\n" + same, 200},
      {"a page shell by another method", "POST /page HTTP/1.1\r\n" + own, 403},
      {"a navigation the user typed, to a shell", "GET /page HTTP/1.1\r\nSec-Fetch-Site: none\r\n", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = s.exchange(c.head);
    EXPECT_EQ(testsupport::raw_status(out), c.status) << out;
    // A wrong key gets the same message as an absent one.
    if (c.status == 403) {
      EXPECT_NE(testsupport::raw_body(out).find("without the page key"), std::string::npos) << out;
    }
  }
  // The agent's request and the one with the right key; the refused POSTs never ran the handler.
  EXPECT_EQ(ran, 2);
  // A preflight carries no key (the browser asks whether it may send it):
  // the policy answers it, and nothing runs.
  auto preflight = s.exchange("OPTIONS /memory/delete-all HTTP/1.1\r\n" + own +
                              "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: "
                              "x-quillmere-page-key\r\n");
  EXPECT_EQ(testsupport::raw_status(preflight), 200) << preflight;
  EXPECT_EQ(ran, 2);
  // A key given to the app is the one it asks for.
  AppServer given(api::CoreAppOptions{.page_key = std::string(43, 'k')});
  EXPECT_EQ(given.app.page_key(), std::string(43, 'k'));
  // Without a given key each app generates its own, so two instances differ. The page host is
  // derived from the key, which is why it changes along with it.
  EXPECT_NE(AppServer().app.page_key(), s.app.page_key());
  EXPECT_EQ(given.app.page_host(), net::page_host(std::string(43, 'k')));
}

// A browser at a plain loopback name ("127.0.0.1:PORT") may show a page
// another user left there while the core was down: the key counts only at
// the host of this start's pages, and every answer at a plain name tells
// the browser to drop what it keeps for that origin (404s for a leftover
// worker's script too), while the pages' own origin keeps its storage.
TEST(CoreApp, TheKeyCountsOnlyAtTheStartsOwnHostAndPlainNamesClearTheOrigin) {
  AppServer s;
  std::atomic<int> ran{0};
  s.app.add_route(route("GET", "/api/dashboard/state", [&](api::RouteCall&) -> api::Reply {
    ++ran;
    return json::object();
  }));
  api::Route shell{.method = "GET", .path = "/dashboard", .name = "dashboard", .page_shell = true};
  shell.plain = [](api::RouteCall&) -> api::Reply { return json{{"shell", true}}; };
  s.app.add_route(std::move(shell));
  const std::string port = std::to_string(s.server.port());
  const std::string key = "X-Quillmere-Page-Key: " + s.app.page_key() + "\r\n";
  const std::string same = "Sec-Fetch-Site: same-origin\r\n";
  // `host` is the name sent in the Host header, and `clears` says whether the answer must carry
  // the header that empties the origin's cache and storage.
  struct Case {
    const char* name;
    std::string host;
    std::string head;
    int status;
    bool clears;
  } cases[] = {
      {"the page's request at its own host", s.app.page_host(), "GET /api/dashboard/state HTTP/1.1\r\n" + same + key, 200,
       false},
      {"the key at 127.0.0.1", "127.0.0.1", "GET /api/dashboard/state HTTP/1.1\r\n" + same + key, 403, true},
      {"the key at localhost", "localhost", "GET /api/dashboard/state HTTP/1.1\r\nOrigin: http://localhost:" + port +
                                               "\r\n" + key, 403, true},
      {"the page shell at 127.0.0.1", "127.0.0.1", "GET /dashboard HTTP/1.1\r\nSec-Fetch-Site: none\r\n", 200, true},
      {"a leftover worker's script", "127.0.0.1", "GET /sw.js HTTP/1.1\r\n" + same, 403, true},
      {"a foreign page's request", "127.0.0.1", "GET /api/dashboard/state HTTP/1.1\r\nOrigin: http://127.0.0.1:1\r\n",
       403, true},
      {"the page shell at its own host", s.app.page_host(), "GET /dashboard HTTP/1.1\r\nSec-Fetch-Site: none\r\n", 200,
       false},
      {"an agent (no browser headers)", "127.0.0.1", "GET /api/dashboard/state HTTP/1.1\r\n", 200, false},
      // A dashboard tab kept open across a restart, reloaded: what to do,
      // and its origin's data (the dead key) dropped.
      {"the page host of an earlier start", net::page_host(net::new_page_key()),
       "GET /dashboard HTTP/1.1\r\nSec-Fetch-Site: none\r\n", 410, true},
      {"a request there with that start's key", "abc.localhost", "GET /api/dashboard/state HTTP/1.1\r\n" + same + key,
       410, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.host = c.host;
    const auto out = s.exchange(c.head);
    EXPECT_EQ(testsupport::raw_status(out), c.status) << out;
    // Checked in both directions, so a clearing header on the pages' own origin fails the test
    // just as its absence at a plain name does.
    EXPECT_EQ(out.find("clear-site-data: \"cache\", \"storage\"\r\n") != std::string::npos, c.clears) << out;
    if (c.status == 410) {
      EXPECT_NE(testsupport::raw_body(out).find(std::string(net::EARLIER_START_NOTICE)), std::string::npos) << out;
      EXPECT_NE(out.find("x-frame-options: DENY\r\n"), std::string::npos) << out;
    }
  }
  // The page's own request and the agent's; the shells that answered 200 have a separate handler
  // that does not count.
  EXPECT_EQ(ran, 2);
}

}  // namespace
