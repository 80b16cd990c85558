// The proxy application over real sockets: routes and parameters, 404/405,
// the host and origin policy, the body reader and its cap, state built on
// demand, health reports, background tasks and their drain at shutdown.
#include <utility>

#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "common/net/page_headers.hpp"
#include "common/net/page_key.hpp"
#include "settings/page_key_file.hpp"

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/json_text.hpp"
#include "common/net/notifier.hpp"
#include "proxy/server/app.hpp"
#include "engine/memory/policy/bridges/frame.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.hpp"
#include "support/sanitizers.hpp"
#include "support/served_app.hpp"

using namespace proxy;
using namespace proxy::server;
using namespace std::chrono_literals;
using common::net::Headers;
using common::net::Request;
using common::net::ResponseWriter;
using common::net::Task;
using nlohmann::ordered_json;
using testsupport::raw_body;
using testsupport::raw_exchange;
using testsupport::raw_status;

namespace {

// Starts from an empty provider map, so the result has the given entries and no default ones. An
// empty address is kept as an entry, which the health report test uses.
settings::proxy_config::Config config_with(std::vector<std::pair<std::string, std::string>> providers) {
  settings::proxy_config::Config c;
  c.providers = settings::proxy_config::ProviderMap();
  for (auto& [name, url] : providers) c.providers.set(name, settings::proxy_config::ProviderConfig{url});
  return c;
}

// A ProxyApp served on loopback. Loads no user configuration.
struct Proxy {
  // Tests that need their own config loader, origins, grace period or thread count pass them here;
  // they have to be complete at this point, since the server is built from them at once.
  explicit Proxy(server::AppOptions options = default_options(), common::net::ServerOptions server_options = {})
      : server(std::move(options), std::move(server_options)) {}
  // The loader returns a default-built config in place of one read from disk, so results do not
  // depend on the machine the test runs on.
  static server::AppOptions default_options() {
    server::AppOptions o;
    o.state_sources.load_config = [] { return settings::proxy_config::Config{}; };
    return o;
  }
  // Each extra header must end in CRLF, since the text is pasted straight in front of the
  // Connection header; a missing one would merge two headers into one line.
  std::string get(const std::string& path, const std::string& extra_headers = "") {
    return raw_exchange(port(), "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) +
                                    "\r\n" + extra_headers + "Connection: close\r\n\r\n");
  }
  // The length is taken from the body, so it may hold zero bytes, as the UTF-16 case does. Extra
  // headers follow the same CRLF rule as in `get`.
  std::string post(const std::string& path, const std::string& body, const std::string& extra_headers = "") {
    return raw_exchange(port(), "POST " + path + " HTTP/1.1\r\nHost: localhost\r\n" + extra_headers +
                                    "Content-Length: " + std::to_string(body.size()) +
                                    "\r\nConnection: close\r\n\r\n" + body);
  }
  std::uint16_t port() const { return server.port(); }

  testsupport::ServedApp<server::ProxyApp> server;
  // Has to stay below `server`: members are initialized in the order they are declared, and this
  // one takes its address from the server.
  server::ProxyApp* const app = &server.app();
};

ordered_json json_of(const std::string& raw) { return common::parse_json(raw_body(raw)); }

// Finds a header whatever the case of its name and returns the first match. The text `<absent>`
// keeps a missing header apart from one sent with an empty value, so tests can compare for absence
// directly.
std::string header_of(const std::string& raw, std::string name) {
  auto end = raw.find("\r\n\r\n");
  // Cutting at the blank line keeps text in the body that looks like a header from being found.
  std::istringstream head(raw.substr(0, end));
  std::string line;
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Lines are split at `\n`, which leaves a `\r` at the end of each; the trimming below removes
  // it, so `Allow: POST\r` gives `POST`.
  while (std::getline(head, line)) {
    auto colon = line.find(':');
    // A status line such as `HTTP/1.1 200 OK` has no colon and is passed over here.
    if (colon == std::string::npos) continue;
    std::string n = line.substr(0, colon);
    for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (n == name) {
      std::string v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ')) v.erase(0, 1);
      while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.pop_back();
      return v;
    }
  }
  return "<absent>";
}

// Replaces the protocol handlers by probes that echo what they were called with.
void install_probes(server::ProxyApp& app) {
  // These names must match the ones the application's route table uses, since each probe takes the
  // place of the handler of that name.
  for (const char* name : {"certified_answer", "chat_completions", "responses", "messages", "ollama_tags",
                           "ollama_show", "ollama_chat", "ollama_generate", "gemini_v1beta", "gemini_v1"}) {
    std::string handler = name;
    // The name is captured by value, as the string it comes from ends with this pass of the loop
    // while the handler is called later.
    app.set_handler(name, [handler](server::RouteCall& call) -> Task<void> {
      ordered_json body;
      body["handler"] = handler;
      body["provider_id"] = call.provider_id;
      // A request without a project shows as JSON null, which the test can tell apart from an
      // empty id.
      body["project_id"] = call.project_id ? ordered_json(*call.project_id) : ordered_json(nullptr);
      body["model_path"] = call.model_path;
      auto reply = shared::json_response(200, body);
      co_await call.writer.send(std::move(reply));
    });
  }
}

}  // namespace

TEST(ProxyRoutes, ParametersFromPathThenQueryThenDefault) {
  Proxy proxy;
  install_probes(*proxy.app);
  struct Case {
    std::string method, target, handler, provider;
    std::optional<std::string> project;
    std::string model_path;
  };
  // The provider falls back to a default that depends on the road: openai for chat and responses,
  // anthropic for messages, and an empty string for the roads that take none. An escaped slash
  // does not split the path: `a%2Fb` is matched as one segment and reaches the handler as `a/b`.
  // The model path, in contrast, may span several segments.
  std::vector<Case> cases = {
      {"POST", "/v1/chat/completions", "chat_completions", "openai", std::nullopt, ""},
      {"POST", "/providers/deepseek/v1/chat/completions", "chat_completions", "deepseek", std::nullopt, ""},
      {"POST", "/projects/p1/providers/deepseek/v1/chat/completions", "chat_completions", "deepseek", "p1", ""},
      {"POST", "/v1/chat/completions?provider_id=xai&project_id=p2", "chat_completions", "xai", "p2", ""},
      {"POST", "/providers/kimi/v1/messages?project_id=p1", "messages", "kimi", "p1", ""},
      // The path wins over the query for a parameter it carries.
      {"POST", "/providers/kimi/v1/messages?provider_id=xai", "messages", "kimi", std::nullopt, ""},
      {"POST", "/v1/messages", "messages", "anthropic", std::nullopt, ""},
      // Under a provider prefix the Messages road is also served without "/v1".
      {"POST", "/providers/kimi/messages", "messages", "kimi", std::nullopt, ""},
      {"POST", "/projects/p1/providers/anthropic/messages", "messages", "anthropic", "p1", ""},
      {"POST", "/projects/a%20b/v1/responses", "responses", "openai", "a b", ""},
      {"POST", "/projects/a%2Fb/v1/responses", "responses", "openai", "a/b", ""},
      {"GET", "/api/tags", "ollama_tags", "", std::nullopt, ""},
      {"GET", "/projects/p1/api/tags", "ollama_tags", "", "p1", ""},
      {"POST", "/api/generate?project_id=q", "ollama_generate", "", "q", ""},
      {"POST", "/v1beta/models/gemini-2.0-flash:streamGenerateContent", "gemini_v1beta", "", std::nullopt,
       "gemini-2.0-flash:streamGenerateContent"},
      {"POST", "/v1/models/a/b:generateContent", "gemini_v1", "", std::nullopt, "a/b:generateContent"},
      {"POST", "/projects/p9/v1beta/models/tunedModels/x:generateContent", "gemini_v1beta", "", "p9",
       "tunedModels/x:generateContent"},
      {"POST", "/quillmere/v1/certified-answer", "certified_answer", "", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto raw = raw_exchange(proxy.port(), c.method + " " + c.target +
                                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    // Stops the test at the first bad status, because the checks below need the probe's JSON and
    // would only report confusing differences on an error reply.
    ASSERT_EQ(raw_status(raw), 200) << c.target << "\n" << raw;
    auto body = json_of(raw);
    EXPECT_EQ(body["handler"], c.handler) << c.target;
    EXPECT_EQ(body["provider_id"], c.provider) << c.target;
    EXPECT_EQ(body["project_id"], c.project ? ordered_json(*c.project) : ordered_json(nullptr)) << c.target;
    EXPECT_EQ(body["model_path"], c.model_path) << c.target;
  }
}

TEST(ProxyRoutes, UnknownPathsAndWrongMethods) {
  Proxy proxy;
  struct Case {
    std::string method, path;
    int status;
    std::string detail, allow;
  };
  // A known path with the wrong method gives 405 and names the right method in Allow; an unknown
  // path gives 404 without Allow. An empty provider id and a trailing slash both count as unknown,
  // and the short `/messages` exists under a provider prefix but not under a project alone.
  for (const auto& c : std::vector<Case>{
           {"GET", "/v1/chat/completions", 405, "Method Not Allowed", "POST"},
           {"POST", "/api/tags", 405, "Method Not Allowed", "GET"},
           {"POST", "/", 405, "Method Not Allowed", "GET"},
           {"POST", "/v2/chat/completions", 404, "Not Found", "<absent>"},
           {"POST", "/providers//v1/chat/completions", 404, "Not Found", "<absent>"},
           {"POST", "/v1/chat/completions/", 404, "Not Found", "<absent>"},
           {"POST", "/messages", 404, "Not Found", "<absent>"},
           {"POST", "/projects/p1/messages", 404, "Not Found", "<absent>"},
       }) {
    auto raw = raw_exchange(proxy.port(), c.method + " " + c.path +
                                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(raw_status(raw), c.status) << c.method << " " << c.path;
    EXPECT_EQ(json_of(raw), ordered_json({{"detail", c.detail}})) << c.path;
    EXPECT_EQ(header_of(raw, "allow"), c.allow) << c.path;
  }
  // Neither reached the application state.
  EXPECT_FALSE(proxy.app->state()._initialized);
}

TEST(ProxyRoutes, DescriptionRoutesListTheTable) {
  Proxy proxy;
  auto raw = proxy.get("/openapi.json");
  ASSERT_EQ(raw_status(raw), 200);
  auto doc = json_of(raw);
  EXPECT_EQ(doc["info"]["title"], "Quillmere Scrivan Harness");
  // The same version text is expected in the health report test, both in the liveness reply and in
  // the detailed one, so a version change touches all of them.
  EXPECT_EQ(doc["info"]["version"], "0.6.32");
  EXPECT_TRUE(doc["paths"].contains("/projects/{project_id}/providers/{provider_id}/v1/messages"));
  EXPECT_TRUE(doc["paths"].contains("/v1beta/models/{model_path}"));
  // Counts every method of every path, so a route added to or taken from the table changes the
  // expected number.
  std::size_t operations = 0;
  for (auto& [path, ops] : doc["paths"].items()) operations += ops.size();
  EXPECT_EQ(operations, 30u);
  for (const char* page : {"/docs", "/redoc", "/docs/oauth2-redirect"}) {
    auto html = proxy.get(page);
    EXPECT_EQ(raw_status(html), 200) << page;
    EXPECT_EQ(html.find("<script"), std::string::npos) << page;
    EXPECT_EQ(header_of(html, "x-frame-options"), "DENY") << page;
    const std::string policy = header_of(html, "content-security-policy");
    // The whole source list is compared, so any further source beside `'self'`, such as one that
    // permits inline scripts, fails the test. That fits the check above that the page has no
    // script tag with code or address of its own in it at all.
    EXPECT_EQ(testsupport::policy_sources(policy, "script-src"), std::vector<std::string>{"'self'"}) << page << ": "
                                                                                                   << policy;
    EXPECT_EQ(testsupport::policy_sources(policy, "frame-ancestors"), std::vector<std::string>{"'none'"}) << page;
  }
}

// The name is compared as a whole and without regard to case, so a longer name that merely begins
// with a loopback address is refused.
TEST(ProxyOrigin, HostMustBeLoopback) {
  Proxy proxy;
  struct Case {
    std::string host;
    int status;
  };
  // The port need not be the proxy's own, but it has to be a number from 1 to 65535: 65535 passes,
  // while 0, 65536, 99999 and `80x` are refused even on a loopback name.
  for (const auto& c : std::vector<Case>{{"127.0.0.1:8080", 200},
                                         {"localhost", 200},
                                         {"LocalHost:1", 200},
                                         {"[::1]:8080", 200},
                                         {"evil.example", 400},
                                         {"127.0.0.1.evil.example", 400},
                                         {"localhost.evil.example:8080", 400},
                                         {"localhost:80x", 400},
                                         {"127.0.0.1:65535", 200},
                                         {"127.0.0.1:99999", 400},
                                         {"localhost:65536", 400},
                                         {"[::1]:0", 400},
                                         {"10.0.0.7", 400}}) {
    auto raw = raw_exchange(proxy.port(), "GET / HTTP/1.1\r\nHost: " + c.host + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(raw_status(raw), c.status) << c.host;
    if (c.status == 400) {
      EXPECT_EQ(json_of(raw), ordered_json({{"detail", "Invalid host header"}})) << c.host;
    }
  }
  // HTTP/1.0 is used because a request of that version may leave out Host, so the refusal comes
  // from the host policy rather than from the rules of HTTP/1.1.
  auto no_host = raw_exchange(proxy.port(), "GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(raw_status(no_host), 400);
}

TEST(ProxyOrigin, PreflightAndCrossOriginPermission) {
  // The core of this user, on both loopback addresses of its port.
  testsupport::ServerThread core([](Request&, ResponseWriter& w) -> common::net::Task<void> {
    co_await w.send(common::net::Response{});
  });
  const std::string core_port = std::to_string(core.port());
  server::AppOptions options = Proxy::default_options();
  options.allowed_origins = {"https://Tools.Example.com/", "http://localhost:3000"};
  // The core is given by one address, yet its pages at `localhost` and `[::1]` on the same port
  // are expected to be allowed as well.
  options.core_url = "http://127.0.0.1:" + core_port;
  Proxy proxy(options);
  const std::string port = std::to_string(proxy.port());
  // Builds the question a browser asks before a cross-origin POST with extra headers. The Origin
  // is the one thing that varies, so a different result can come from nothing else.
  auto preflight = [&](const std::string& origin) {
    return raw_exchange(proxy.port(), "OPTIONS /v1/chat/completions HTTP/1.1\r\nHost: localhost:" + port +
                                          "\r\nOrigin: " + origin +
                                          "\r\nAccess-Control-Request-Method: POST\r\n"
                                          "Access-Control-Request-Headers: authorization, x-api-key\r\n"
                                          "Connection: close\r\n\r\n");
  };
  struct Case {
    std::string origin;
    bool allowed;
  };
  // The proxy's own pages are those on its port, and the core's on the
  // core's, on the loopback addresses each holds.
  for (const auto& c : std::vector<Case>{{"http://localhost:" + port, true},
                                         {"http://127.0.0.1:" + port, true},
                                         {"http://[::1]:" + port, true},
                                         {"http://[::1]:" + core_port, true},
                                         {"http://localhost:" + core_port, true},
                                         {"http://localhost:3000", true},
                                         {"http://127.0.0.1:5173", false},
                                         {"https://[::1]", false},
                                         {"http://localhost", false},
                                         {"vscode-webview://1a2b3c", true},
                                         {"https://tools.example.com", true},
                                         {"https://evil.example", false},
                                         {"http://localhost.evil.example", false},
                                         {"null", false},
                                         {"https://tools.example.com.evil.example", false}}) {
    auto raw = preflight(c.origin);
    if (c.allowed) {
      EXPECT_EQ(raw_status(raw), 200) << c.origin;
      // The reply repeats the origin that asked instead of using a wildcard, so the permission
      // holds for that page and no other.
      EXPECT_EQ(header_of(raw, "access-control-allow-origin"), c.origin);
      EXPECT_NE(header_of(raw, "access-control-allow-methods").find("POST"), std::string::npos);
      EXPECT_EQ(header_of(raw, "access-control-allow-headers"), "authorization, x-api-key");
    } else {
      EXPECT_EQ(raw_status(raw), 400) << c.origin;
      EXPECT_EQ(header_of(raw, "access-control-allow-origin"), "<absent>") << c.origin;
    }
    // Checked for both outcomes: even an allowed page is not given permission to send credentials
    // such as cookies.
    EXPECT_EQ(header_of(raw, "access-control-allow-credentials"), "<absent>") << c.origin;
  }

  // The core's pages of its current start live at the host made from the
  // key it left for this user; another name under localhost at its port
  // may be a page anyone left there, and so is the previous start's.
  const std::string core_key = common::net::new_page_key();
  // A well-formed key host that was never written to the key file, standing for a start of the
  // core that is over.
  const std::string earlier = common::net::page_host(common::net::new_page_key());
  // The key is written while the proxy is already running, so the rows below pass only if the
  // proxy looks the key up after its own start.
  settings::write_page_key(settings::KeyedServer::core, core.port(), core_key);
  // Host and port have to fit together: the last row has the right key host but the proxy's port,
  // and is refused.
  for (const auto& c : std::vector<Case>{{"http://" + common::net::page_host(core_key) + ":" + core_port, true},
                                         {"http://" + earlier + ":" + core_port, false},
                                         {"http://abc.localhost:" + core_port, false},
                                         {"http://" + common::net::page_host(core_key) + ":" + port, false}}) {
    auto raw = preflight(c.origin);
    EXPECT_EQ(raw_status(raw), c.allowed ? 200 : 400) << c.origin;
  }
  // Replacing the key must take effect at once: the host accepted a moment ago is refused on the
  // next request, so a key once read may not be kept for good.
  settings::write_page_key(settings::KeyedServer::core, core.port(), common::net::new_page_key());
  EXPECT_EQ(raw_status(preflight("http://" + common::net::page_host(core_key) + ":" + core_port)), 400)
      << "a start of the core that ended";

  const std::string own = "http://127.0.0.1:" + std::to_string(proxy.port());
  // The page key belongs to the running application and is asked from it here; it goes with the
  // Origin header, and the requests below leave out or change one of the two at a time.
  const std::string key = "X-Quillmere-Page-Key: " + proxy.app->page_key() + "\r\n";
  auto allowed = proxy.get("/", "Origin: " + own + "\r\n" + key);
  EXPECT_EQ(raw_status(allowed), 200);
  EXPECT_EQ(header_of(allowed, "access-control-allow-origin"), own);
  // A browser hides most response headers from a page of another origin unless they are named
  // here, so a new header that pages should read has to join this list.
  EXPECT_EQ(header_of(allowed, "access-control-expose-headers"),
            "X-Quillmere-Route, X-Quillmere-Protocol, x-quillmere-answer-assurance");

  // A page we do not trust gets no permission and never reaches a handler
  // (which could spend a stored key or build state).
  // Any local user can serve a loopback page on another port.
  for (const std::string& origin : {std::string("https://evil.example"), "http://127.0.0.1:" + std::to_string(proxy.port() + 1)}) {
    // The right key is sent along on purpose, so the refusal can only come from the origin. The
    // second origin differs from the proxy's own just by its port.
    auto refused = proxy.get("/health/detail", "Origin: " + origin + "\r\n" + key);
    EXPECT_EQ(raw_status(refused), 403) << origin;
    EXPECT_EQ(header_of(refused, "access-control-allow-origin"), "<absent>") << origin;
  }
  // Its own origin without the key is a page anyone may have served there.
  auto keyless = proxy.get("/health/detail", "Origin: " + own + "\r\n");
  EXPECT_EQ(raw_status(keyless), 403);
  EXPECT_NE(keyless.find("without the page key"), std::string::npos) << keyless;
  // `/health/detail` builds the state when it is answered, so an unbuilt state shows that both
  // refusals came before the handler.
  EXPECT_FALSE(proxy.app->state()._initialized);

  // Without an Origin header there is no page to give permission to, so the request is served and
  // the permission header is left out.
  auto no_origin = proxy.get("/");
  EXPECT_EQ(raw_status(no_origin), 200);
  EXPECT_EQ(header_of(no_origin, "access-control-allow-origin"), "<absent>");
}

// A browser request reaches no road and no health route without the
// proxy's page key, whatever its origin; the description pages (which hold
// nothing private) are served to it, and agents' requests are unaffected.
TEST(ProxyOrigin, BrowserRequestsNeedThePageKey) {
  Proxy proxy;
  // Counts the requests that got through to the handler; a status alone would not show whether a
  // refused request had already done work.
  int relayed = 0;
  ASSERT_TRUE(proxy.app->set_handler("chat_completions", [&relayed](server::RouteCall& call) -> common::net::Task<void> {
    ++relayed;
    common::net::Response answer;
    co_await call.writer.send(std::move(answer));
  }));
  const std::string own = "Origin: http://127.0.0.1:" + std::to_string(proxy.port()) + "\r\n";
  // Browsers send no Origin with a same-origin GET, so this header is what marks the health report
  // request below as coming from a page.
  const std::string same = "Sec-Fetch-Site: same-origin\r\n";
  const std::string key = "X-Quillmere-Page-Key: " + proxy.app->page_key() + "\r\n";
  const std::string chat = R"({"model":"gpt-4o","messages":[]})";
  // One request with the proxy's Host and `extra_headers` (each ending in CRLF).
  auto proxy_request = [&proxy](const std::string& method, const std::string& path, const std::string& extra_headers,
                                const std::string& body) {
    std::string raw = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(proxy.port()) + "\r\n" +
                      extra_headers;
    if (!body.empty())
      raw += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return raw + "Connection: close\r\n\r\n" + body;
  };
  // The rows pair up: the same chat is sent by an agent, by a page without the key and by a page
  // with it, so the key is what decides between 403 and 200. The upgrade row shows that a
  // WebSocket request is held to the same rule.
  struct Case {
    const char* name;
    std::string raw;
    int status;
  } cases[] = {
      {"an agent's chat", proxy_request("POST", "/v1/chat/completions", "", chat), 200},
      {"a page's chat without the key", proxy_request("POST", "/v1/chat/completions", own + same, chat), 403},
      {"a page's chat under a project", proxy_request("POST", "/projects/p/v1/chat/completions", own, chat), 403},
      {"a page's chat with the key", proxy_request("POST", "/v1/chat/completions", own + same + key, chat), 200},
      {"a same-origin GET of the health report", proxy_request("GET", "/health/detail", same, ""), 403},
      {"a WebSocket upgrade from a page",
       proxy_request("GET", "/v1/responses", own + "Upgrade: websocket\r\nConnection: Upgrade\r\n", ""), 403},
      {"the description page", proxy_request("GET", "/docs", same, ""), 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = raw_exchange(proxy.port(), c.raw);
    EXPECT_EQ(raw_status(out), c.status) << out;
    if (c.status == 403) {
      EXPECT_NE(raw_body(out).find("without the page key"), std::string::npos) << out;
      // The refusal itself is shown in the browser, so its policy forbids loading anything, being
      // framed and running scripts.
      EXPECT_EQ(header_of(out, "content-security-policy"), "default-src 'none'; frame-ancestors 'none'; sandbox");
    }
  }
  // The two are the agent's chat and the page's chat with the key; the refused chats must not have
  // reached the handler.
  EXPECT_EQ(relayed, 2);
  EXPECT_FALSE(proxy.app->state()._initialized) << "a refused page's request built the state";
}

namespace {

// A probe for the body reader: answers the object it read.
void install_body_probe(server::ProxyApp& app) {
  app.set_handler("chat_completions", [](server::RouteCall& call) -> Task<void> {
    // The probe has no branch for a bad body: the 400 and 413 replies the tests expect are made
    // outside it, when reading does not yield an object.
    auto body = co_await _read_json_body(call.request);
    ordered_json out;
    out["keys"] = body.size();
    // The first key of an empty object cannot be read, hence the check. With ordered JSON "first"
    // means first as sent, so `{"b":1,"a":2}` gives `b`.
    out["first_key"] = body.empty() ? "" : body.begin().key();
    auto reply = shared::json_response(200, out);
    co_await call.writer.send(std::move(reply));
  });
}

// Makes a valid object of exactly `size` bytes: six to open, two to close and `x` in between, so
// size 10 holds two of them. The size must be at least 8, because the subtraction is unsigned and
// would wrap below that.
std::string json_of_size(std::size_t size) {
  std::string body = "{\"a\":\"";
  body.append(size - body.size() - 2, 'x');
  body += "\"}";
  return body;
}

// The number in the message is the body cap of 32 MiB; the tests below send exactly that many
// bytes and one more, so all of them have to change together with the cap.
const ordered_json kTooLarge = {
    {"detail", {{"error", {{"message", "Request body exceeds 33554432 bytes"}, {"type", "invalid_request_error"}}}}}};

// Sends a chunked body of `total` bytes from a small buffer (so the sender
// holds no copy) and returns the reply.
std::string send_chunked(std::uint16_t port, std::size_t total) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  // One send may take just a part of the text, so it repeats until all is written. MSG_NOSIGNAL
  // turns a connection the server has closed into an error return; without it the SIGPIPE would
  // end the test program.
  auto send_all = [&](const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  };
  send_all("POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
  std::string head = "{\"a\":\"";
  // `total` counts the body after decoding, without the chunk sizes and line ends. Six bytes open
  // the object and two close it, so it must be at least 8.
  std::size_t filler = total - head.size() - 2;
  char size_line[32];
  // Chunk sizes are written in hexadecimal: the opening chunk of six bytes is announced as `6`, a
  // full piece of 1 MiB as `100000`.
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", head.size());
  bool ok = send_all(size_line + head + "\r\n");
  const std::string piece(1 << 20, 'x');
  // Stops as soon as a send fails, since the server may refuse the body and close before
  // everything is sent. At the cap of 33554432 bytes it sends 31 full pieces and one of 1048568.
  while (ok && filler > 0) {
    std::size_t n = std::min(filler, piece.size());
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
    ok = send_all(size_line + piece.substr(0, n) + "\r\n");
    filler -= n;
  }
  // The last data chunk holds the closing quote and brace, and the chunk of size zero ends the
  // body.
  if (ok) send_all("2\r\n\"}\r\n0\r\n\r\n");
  // The reply is read even when sending failed, because a refusal may have arrived before the
  // server closed.
  std::string reply;
  char buf[4096];
  // Without this limit a server that neither answers nor closes would block the test forever; each
  // wait for data ends after ten seconds.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A closed connection, an error and the time limit all end the reading, and whatever has
    // arrived by then is returned.
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

// Reads one figure of this process in kB, or -1 if the line is missing. `field` must include its
// colon: for `VmRSS:` the cut is one character further, past the tab, and `stol` skips the spaces
// and stops before the unit.
long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field) + 1));
  return -1;
}

}  // namespace

TEST(ProxyBody, CapAppliesWhileReading) {
  Proxy proxy;
  install_body_probe(*proxy.app);
  // The cap is inclusive: a body of exactly 33554432 bytes is read, and one byte more is refused.
  auto exact = proxy.post("/v1/chat/completions", json_of_size(33554432));
  EXPECT_EQ(raw_status(exact), 200);
  EXPECT_EQ(json_of(exact)["first_key"], "a");

  auto over = proxy.post("/v1/chat/completions", json_of_size(33554433));
  EXPECT_EQ(raw_status(over), 413);
  EXPECT_EQ(json_of(over), kTooLarge);

  // A chunked body announces no length, so here the cap can only be noticed by counting what has
  // been read.
  EXPECT_EQ(raw_status(send_chunked(proxy.port(), 33554432)), 200);
  auto chunked_over = send_chunked(proxy.port(), 33554433);
  EXPECT_EQ(raw_status(chunked_over), 413);
  EXPECT_EQ(json_of(chunked_over), kTooLarge);

  // An announced oversized body is refused unread.
  auto announced = raw_exchange(proxy.port(),
                                "POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nContent-Length: 99999999999\r\n\r\n{}");
  // Only two bytes of body were sent, so waiting for the announced length would keep the request
  // open without an answer.
  EXPECT_EQ(raw_status(announced), 413);
}

// Server and sender run in the same process, so the figures cover both; that is why the body is
// sent from a small buffer and not built as one string.
TEST(ProxyBody, RefusedStreamCostsFarLessMemoryThanTheBody) {
  Proxy proxy;
  install_body_probe(*proxy.app);
  // The stream is a temporary, so it is closed and its text written out at the end of this line,
  // before the memory is measured.
  std::ofstream("/proc/self/clear_refs") << "5";  // reset the peak
  long before = status_kb("VmRSS:");
  // 256 MiB is eight times the cap, so a reader that kept everything it received would stand out
  // clearly.
  auto reply = send_chunked(proxy.port(), 256u << 20);
  long peak = status_kb("VmHWM:");
  EXPECT_EQ(raw_status(reply), 413);
  // The reader keeps at most the cap (plus one read) in memory.
  if (testsupport::kResidentSetBoundsHold) {
    // Both figures are in kB, so the bound is 100 MiB: roomy for the 32 MiB cap and the growth of
    // buffers, yet well below the 256 MiB sent.
    EXPECT_LT(peak - before, 100 * 1024) << "peak grew by " << (peak - before) << " kB";
  }
}

TEST(ProxyBody, DecodingAndRefusalShapes) {
  Proxy proxy;
  install_body_probe(*proxy.app);
  struct Case {
    std::string name, body;
    int status;
    std::string message_prefix;
  };
  // The mark of little-endian UTF-16, given with its length. Each ASCII character then becomes two
  // bytes, itself and a zero; the braces build a two-character string, which keeps that zero.
  std::string utf16 = std::string("\xFF\xFE", 2);
  for (char c : std::string(R"({"u":1})")) utf16 += std::string{c, '\0'};
  // An empty body counts as an empty object and is accepted, while `null` is valid JSON but not an
  // object and is refused. For text that cannot be parsed just the start of the message is fixed,
  // so the parser may word the rest.
  for (const auto& c : std::vector<Case>{
           {"empty", "", 200, ""},
           {"object", R"({"b":1,"a":2})", 200, ""},
           {"utf16", utf16, 200, ""},
           {"array", "[]", 400, "JSON body must be an object"},
           {"string", R"("x")", 400, "JSON body must be an object"},
           {"null", "null", 400, "JSON body must be an object"},
           {"number", "3", 400, "JSON body must be an object"},
           {"truncated", "{", 400, "Invalid JSON body: "},
           {"bad utf-8", "{\"a\":\"\xC3\x28\"}", 400, "Invalid JSON body: "},
       }) {
    auto raw = proxy.post("/v1/chat/completions", c.body);
    EXPECT_EQ(raw_status(raw), c.status) << c.name;
    auto body = json_of(raw);
    if (c.status == 200) {
      if (c.name == "object") {
        EXPECT_EQ(body["first_key"], "b");
      }
      continue;
    }
    // The sizes are checked along with the values, so an extra field beside `detail`, `error`,
    // `message` or `type` fails the test. They are ASSERTs because the following lines read into
    // the object.
    ASSERT_EQ(body.size(), 1u) << c.name;
    const auto& error = body["detail"]["error"];
    ASSERT_EQ(body["detail"].size(), 1u) << c.name;
    ASSERT_EQ(error.size(), 2u) << c.name;
    EXPECT_EQ(error["type"], "invalid_request_error");
    EXPECT_EQ(error["message"].get<std::string>().rfind(c.message_prefix, 0), 0u)
        << c.name << ": " << error["message"];
  }
}

TEST(ProxyState, BuiltOnDemandOnceAndRetriedAfterFailure) {
  std::atomic<int> loads{0};
  std::atomic<bool> broken{true};
  server::AppOptions options;
  // The loader runs once for each attempt to build the state, so `loads` counts attempts,
  // including the one that throws.
  options.state_sources.load_config = [&] {
    ++loads;
    if (broken) throw common::ValueError("harness.toml: [harness] must be a table, not integer");
    return config_with({{"ollama", "http://127.0.0.1:9"}});
  };
  Proxy proxy(options);
  EXPECT_EQ(raw_status(proxy.get("/")), 200);
  EXPECT_EQ(loads, 0);  // liveness builds nothing

  EXPECT_EQ(raw_status(proxy.get("/health/detail")), 500);
  // A failed build must leave the state marked as not built; otherwise the next request would use
  // a half-made state instead of trying again.
  EXPECT_FALSE(proxy.app->state()._initialized);

  broken = false;
  EXPECT_EQ(raw_status(proxy.get("/health/detail")), 200);
  EXPECT_EQ(raw_status(proxy.get("/health/routing")), 200);
  // One failed and one successful load make two; the routing request that follows finds the state
  // built and adds none.
  EXPECT_EQ(loads, 2);  // built once after the failure, then reused
  // An "ollama" entry aims the shim at its address; without a "gemini"
  // entry the shim takes Gemini's public API.
  EXPECT_EQ(proxy.app->state().ollama_shim->upstream_url(), "http://127.0.0.1:9");
  EXPECT_EQ(proxy.app->state().gemini_shim->upstream_url(), providers::GEMINI_DEFAULT_UPSTREAM);
  // The address is kept so that the direct second build below can be seen to reuse the shim and
  // not replace it with an equal one.
  auto* shim_before = proxy.app->state().ollama_shim.get();
  _init_app_state(*proxy.app);
  EXPECT_EQ(proxy.app->state().ollama_shim.get(), shim_before);  // a second build keeps every object
}

TEST(ProxyHealth, Reports) {
  server::AppOptions options;
  // Hands the proxy the same function the test calls below, so both sides report the same
  // counters.
  options.decisions_report = engine::memory::bridges::decisions_snapshot;
  // Given out of order and with one empty address: the routing report is expected to sort the
  // names and leave out the entry that has no address.
  options.state_sources.load_config = [] {
    return config_with({{"zeta", "https://z.example"}, {"Alpha", "https://a.example"}, {"empty", ""},
                        {"beta", "https://b.example"}});
  };
  Proxy proxy(options);
  auto live = proxy.get("/");
  EXPECT_EQ(raw_body(live), R"({"status":"alive","version":"0.6.32"})");
  EXPECT_EQ(header_of(live, "content-type"), "application/json");

  auto detail = json_of(proxy.get("/health/detail"));
  // The decision counters are the process's own (the core serves the same).
  EXPECT_EQ(detail["decisions"], engine::memory::bridges::decisions_snapshot());
  // These counters belong to the whole process and depend on the tests that ran before, so they
  // are taken out before the exact comparison.
  detail.erase("decisions");
  // The whole text is compared, which fixes the names, their order and the starting value of every
  // counter. A new field in the report therefore has to be added here as well.
  EXPECT_EQ(common::dumps(detail),
            R"({"status":"alive","version":"0.6.32","sessions":0,"pending_tasks":0,"pending_task_limit":256,)"
            R"("dropped_tasks":0,)"
            R"("telemetry_queue":{"queued_rows":0,"queued_bytes":0,"byte_limit":16777216,)"
            R"("lost_rows":{"queue_full":0,"not_sent":0,"rejected":0,"at_stop":0},"lost_rows_unreported":0},)"
            R"("fail_open":{"counts":{},"last_ts":{},"last_detail":{},"total":0},)"
            R"("unknown_project_ids":{"counts":{},"total":0},"context_kept_unconfirmed":0})");

  auto routing = json_of(proxy.get("/health/routing"));
  EXPECT_EQ(routing["providers"], ordered_json({"Alpha", "beta", "zeta"}));
  EXPECT_EQ(routing["protocols"], ordered_json({"anthropic-messages", "openai-chat", "openai-responses", "ollama"}));
  std::vector<std::string> keys;
  for (auto& [k, v] : routing.items()) keys.push_back(k);
  // The order of the keys is part of the check, so they are collected into a list and not looked
  // up one by one.
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "providers", "protocols", "documented_hooks",
                                            "not_transparently_interceptable"}));
  EXPECT_EQ(common::dumps(routing["documented_hooks"]),
            R"({"codex":"profile","claude-code":"environment","continue":"config","aider":"environment",)"
            R"("kimi-code":"environment/provider-config","grok-build":"custom-model"})");
  EXPECT_EQ(routing["not_transparently_interceptable"].size(), 4u);
}

TEST(ProxyTasks, CountedLoggedAndDrainedAtShutdown) {
  // Created before the proxy so that the message of the failing task cannot be missed.
  testsupport::LogCapture log("harness.server");

  server::AppOptions options = Proxy::default_options();
  options.shutdown_grace = 300ms;
  Proxy proxy(options);
  std::atomic<bool> release{false};
  proxy.app->set_handler("chat_completions", [&](server::RouteCall& call) -> Task<void> {
    // This task throws a moment after it starts. Its failure has to end in the log and must not
    // reach the request, which still gets its 200.
    _spawn(call.app, []() -> Task<void> {
      co_await common::net::sleep_for(1ms);
      throw std::runtime_error("telemetry write refused");
    }());
    // The pointer is passed as an argument because a coroutine keeps its parameters in its own
    // frame; a capture would live in the temporary lambda, which is gone when the task resumes.
    _spawn(call.app, [](std::atomic<bool>* r) -> Task<void> {
      while (!*r) co_await common::net::sleep_for(5ms);
    }(&release));
    auto reply = shared::json_response(200, ordered_json::object());
    co_await call.writer.send(std::move(reply));
  });
  EXPECT_EQ(raw_status(proxy.post("/v1/chat/completions", "{}")), 200);
  // The failed task leaves the registry before its failure is logged.
  ASSERT_TRUE(log.wait_for("background task failed: telemetry write refused")) << log.text();
  // Two tasks were started; the failed one has left, so just the one waiting for `release` is
  // counted.
  EXPECT_EQ(json_of(proxy.get("/health/detail"))["pending_tasks"], 1);

  // Shutdown waits for the running task only up to the grace period.
  auto shutdown_result = [&] {
    // Shared between this function and the coroutine, which may finish after the function has
    // returned.
    auto done = std::make_shared<std::promise<bool>>();
    // Shutdown is a coroutine and runs on the server's own executor; the test thread waits for its
    // result through the future.
    common::net::spawn(proxy.server.executor(),
                       [](server::ProxyApp* app, std::shared_ptr<std::promise<bool>> out) -> Task<void> {
                         bool drained = co_await app->shutdown();
                         out->set_value(drained);
                       }(proxy.app, done));
    return done->get_future();
  };
  auto started = std::chrono::steady_clock::now();
  // False means a task was still running when the 300 ms were over. The upper bound of two seconds
  // checks that shutdown did not wait for that task.
  EXPECT_FALSE(shutdown_result().get());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  release = true;
  // Once the task is released, a second shutdown can drain the registry, so calling it again after
  // a failed drain works.
  EXPECT_TRUE(shutdown_result().get());
  EXPECT_EQ(proxy.app->pending_tasks().size(), 0u);
}

// A burst cannot leave unbounded work behind: past the limit a task is
// dropped without running, counted, and shown; once tasks end, new ones run.
TEST(ProxyTasks, PastTheLimitATaskIsDroppedAndCounted) {
  Proxy proxy(Proxy::default_options());
  std::atomic<bool> release{false};
  std::atomic<int> ran{0};
  std::vector<std::uint64_t> ids;
  const std::size_t limit = server::BACKGROUND_TASK_LIMIT;
  proxy.app->set_handler("chat_completions", [&](server::RouteCall& call) -> Task<void> {
    // Starts three more tasks than fit. None of them ends before `release` is set, so exactly the
    // last three find no room.
    for (std::size_t i = 0; i < limit + 3; ++i)
      ids.push_back(_spawn(call.app, [](std::atomic<bool>* r, std::atomic<int>* n) -> Task<void> {
        ++*n;
        while (!*r) co_await common::net::sleep_for(5ms);
      }(&release, &ran)));
    auto reply = shared::json_response(200, ordered_json::object());
    co_await call.writer.send(std::move(reply));
  });
  ASSERT_EQ(raw_status(proxy.post("/v1/chat/completions", "{}")), 200);
  auto detail = json_of(proxy.get("/health/detail"));
  EXPECT_EQ(detail["pending_tasks"], limit);
  EXPECT_EQ(detail["pending_task_limit"], limit);
  // The drops show in the report, while the request that caused them was still answered with 200.
  EXPECT_EQ(detail["dropped_tasks"], 3);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 0u), 3) << "a dropped task has no id";

  release = true;
  // Waits at most two seconds, 400 times 5 ms, for the tasks to notice the flag and leave the
  // registry.
  for (int i = 0; i < 400 && proxy.app->pending_tasks().size() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ran.load(), static_cast<int>(limit)) << "a dropped task never ran";
  // Reset only after the first batch has had time to leave; a task still waiting would see the
  // flag fall again and keep its place, spoiling the counts below.
  release = false;
  ids.clear();
  ASSERT_EQ(raw_status(proxy.post("/v1/chat/completions", "{}")), 200);
  detail = json_of(proxy.get("/health/detail"));
  EXPECT_EQ(detail["pending_tasks"], limit);
  // The count goes on over the life of the proxy: three drops from the first request and three
  // from this one.
  EXPECT_EQ(detail["dropped_tasks"], 6);
  // Lets the second batch end, since nothing else would stop these loops.
  release = true;
}

// A turn's telemetry record is never dropped for the number of tasks (its
// row's wait is bounded by bytes instead): with the limit reached by other
// work, records still start and run, and only the other work is dropped.
TEST(ProxyTasks, TurnRecordsRunPastTheLimitWhereOtherWorkIsDropped) {
  Proxy proxy(Proxy::default_options());
  std::atomic<bool> release{false};
  std::atomic<int> ran{0}, records_ran{0};
  std::vector<std::uint64_t> record_ids;
  const std::size_t limit = server::BACKGROUND_TASK_LIMIT;
  // Both kinds of work use the same waiting coroutine with different counters, so a difference in
  // the results comes from how they were started and not from what they do.
  const auto waiting = [](std::atomic<bool>* r, std::atomic<int>* n) -> Task<void> {
    ++*n;
    while (!*r) co_await common::net::sleep_for(5ms);
  };
  proxy.app->set_handler("chat_completions", [&](server::RouteCall& call) -> Task<void> {
    // One task more than the limit, so the registry is full and has already dropped one before the
    // first record is started.
    for (std::size_t i = 0; i < limit + 1; ++i) _spawn(call.app, waiting(&release, &ran));
    // A record is started with an explicit executor; here it is the loop that is serving this
    // request.
    auto executor = co_await common::net::current_executor();
    for (int i = 0; i < 3; ++i)
      record_ids.push_back(_spawn_turn_record(call.app, waiting(&release, &records_ran), executor));
    auto reply = shared::json_response(200, ordered_json::object());
    co_await call.writer.send(std::move(reply));
  });
  ASSERT_EQ(raw_status(proxy.post("/v1/chat/completions", "{}")), 200);
  auto detail = json_of(proxy.get("/health/detail"));
  // Records count as pending tasks like the rest, so the number may rise above the limit: 3 more
  // in this test.
  EXPECT_EQ(detail["pending_tasks"], limit + 3);
  // The one drop is the extra ordinary task; a dropped record would have raised this number too.
  EXPECT_EQ(detail["dropped_tasks"], 1);
  EXPECT_EQ(std::count(record_ids.begin(), record_ids.end(), 0u), 0) << "every record has an id";
  release = true;
  for (int i = 0; i < 400 && proxy.app->pending_tasks().size() > 0; ++i) std::this_thread::sleep_for(5ms);
  // Having an id is not enough; the records must also have run, though the registry was full when
  // they were started.
  EXPECT_EQ(records_ran.load(), 3);
  EXPECT_EQ(ran.load(), static_cast<int>(limit));
}

// One loop running every request's telemetry falls behind under load, and
// the tasks waiting there hold their requests' texts: a task stays on the
// loop that served its request.
TEST(ProxyTasks, ATaskLeftByARequestRunsOnTheLoopThatServedIt) {
  // Several loops are needed, because with one there would be no other loop for a task to land on.
  Proxy proxy(Proxy::default_options(), common::net::ServerOptions{.threads = 4});
  // Handlers and tasks on different threads write here at the same time, so each access takes the
  // mutex. `elsewhere` counts the tasks that ran on another thread than the one that served their
  // request.
  struct Seen {
    std::mutex mutex;
    std::set<std::thread::id> serving;
    int elsewhere = 0;
    int ran = 0;
  } seen;
  proxy.app->set_handler("chat_completions", [&seen](server::RouteCall& call) -> Task<void> {
    const auto here = std::this_thread::get_id();
    {
      std::lock_guard lock(seen.mutex);
      seen.serving.insert(here);
    }
    // The serving thread's id is handed over by value, because the task may run after the handler
    // has returned.
    _spawn(call.app, [](Seen* out, std::thread::id served_on) -> Task<void> {
      std::lock_guard lock(out->mutex);
      // The comparison adds 1 for a task on the wrong thread and 0 otherwise.
      out->elsewhere += std::this_thread::get_id() != served_on;
      ++out->ran;
      co_return;
    }(&seen, here));
    auto reply = shared::json_response(200, ordered_json::object());
    co_await call.writer.send(std::move(reply));
  });
  constexpr int kRequests = 32;
  // `post` opens a new connection each time, which gives the server 32 chances to spread them over
  // its loops.
  for (int i = 0; i < kRequests; ++i) ASSERT_EQ(raw_status(proxy.post("/v1/chat/completions", "{}")), 200);
  // A reply does not mean its task has run, so the test waits for all of them, but no longer than
  // five seconds.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    {
      std::lock_guard lock(seen.mutex);
      if (seen.ran == kRequests || std::chrono::steady_clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  std::lock_guard lock(seen.mutex);
  ASSERT_EQ(seen.ran, kRequests);
  // If one loop served everything, a task could not have gone astray and the check below would
  // pass without showing anything, so the test is reported as skipped.
  if (seen.serving.size() < 2) GTEST_SKIP() << "every connection went to the same loop";
  EXPECT_EQ(seen.elsewhere, 0);
}

TEST(ProxyShutdown, SignalLetsRequestsInProgressFinish) {
  server::AppOptions options = Proxy::default_options();
  // Longer than the 300 ms the handler takes, so the request can finish within the grace period.
  options.shutdown_grace = 3s;
  server::ProxyServer server(0, options);
  // Port 0 lets the system choose a free one, and `listen` returns the port it chose.
  auto port = server.listen();
  std::promise<void> handling;
  server.app().set_handler("chat_completions", [&handling](server::RouteCall& call) -> Task<void> {
    // Tells the test that the handler has started. A promise can be set once, so this handler
    // serves a single request.
    handling.set_value();
    co_await common::net::sleep_for(300ms);
    auto reply = shared::json_response(200, ordered_json{{"done", true}});
    co_await call.writer.send(std::move(reply));
  });
  std::promise<int> served;
  // The call blocks until a signal arrives and returns its number, so it needs a thread of its
  // own.
  std::thread loop([&] { served.set_value(server.serve_until_signal()); });
  while (!testsupport::port_open(port)) std::this_thread::sleep_for(5ms);
  std::string reply;
  std::thread client([&] {
    reply = raw_exchange(port, "POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n\r\n{}",
                         2000ms);
  });
  // Without this wait the signal could arrive before the request and the test would not cover a
  // request in progress.
  handling.get_future().wait();  // the request is in progress
  ::kill(::getpid(), SIGTERM);
  client.join();
  loop.join();
  EXPECT_EQ(served.get_future().get(), SIGTERM);
  EXPECT_EQ(raw_status(reply), 200) << reply;
  EXPECT_EQ(raw_body(reply), R"({"done":true})");
  // The open request was finished, but the listening port must be closed by the time the server
  // returns.
  EXPECT_FALSE(testsupport::port_open(port));
}

TEST(ProxyShutdown, SignalDuringTheStartHookEndsInACleanShutdown) {
  // The port is open while the state is still being built: a stop request
  // in that window must not kill the process but stop it cleanly.
  server::AppOptions options = Proxy::default_options();
  std::promise<void> building;
  options.state_sources.load_config = [&building] {
    // Marks the moment the state starts being built; the pause after it keeps the build going long
    // enough for the signal to fall inside it.
    building.set_value();
    std::this_thread::sleep_for(300ms);
    return settings::proxy_config::Config{};
  };
  server::ProxyServer server(0, options);
  auto port = server.listen();
  std::promise<int> served;
  std::thread loop([&] { served.set_value(server.serve_until_signal()); });
  // The signal must not be sent earlier, since the test is about the time in which the hook is
  // running.
  building.get_future().wait();
  ::kill(::getpid(), SIGTERM);
  loop.join();
  // The server returns the signal's number as it does when stopped while serving, though the
  // signal came before the start was complete.
  EXPECT_EQ(served.get_future().get(), SIGTERM);
  EXPECT_FALSE(testsupport::port_open(port));
}

TEST(ProxyShutdown, ASecondSignalDuringTheStartHookEndsAtOnce) {
  // A start hook that hangs must not make the process unstoppable.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The second signal is expected to end the whole process, so the server runs in a child and the
  // test program survives.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    server::AppOptions options = Proxy::default_options();
    options.state_sources.load_config = [&] {
      (void)!::write(ready[1], "x", 1);
      // Far longer than the three seconds allowed below, so a process that waited for the hook
      // would fail the time check.
      std::this_thread::sleep_for(10s);
      return settings::proxy_config::Config{};
    };
    server::ProxyServer server(0, options);
    server.listen();
    server.serve_until_signal();
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte;
  // Waits until the child is inside the hook. The parent has closed its own write end, so if the
  // child ends early the read returns 0 and fails the test instead of blocking.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  const auto started = std::chrono::steady_clock::now();
  ::kill(child, SIGTERM);
  // Two SIGTERMs that are pending together are delivered as one, so the child gets time to take
  // the first before the second is sent.
  std::this_thread::sleep_for(50ms);
  ::kill(child, SIGTERM);
  int status = 0;
  // Collects the child, which also keeps it from staying behind as a zombie process.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  // The child must have died from the signal itself; a normal exit, such as the `_exit(0)` after a
  // clean shutdown, does not count.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}
