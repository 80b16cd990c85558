// The Host and Origin policy on its own, without a server: the verdict for
// each kind of request (served, refused, answered as a preflight) and the
// exact refusal bodies a server sends back.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/net/origin_policy.hpp"
#include "common/net/page_headers.hpp"
#include "support/async_run.hpp"
#include "support/loopback.hpp"
#include "support/other_user.hpp"
#include "support/other_user_server.hpp"

using common::net::OriginPolicy;
using common::net::Request;

namespace {

Request request(std::string method, std::optional<std::string> host, std::optional<std::string> origin,
                bool preflight = false, std::optional<std::string> second_origin = std::nullopt) {
  Request r;
  r.method = std::move(method);
  r.target = r.path = "/v1/messages";
  if (host) r.headers.add("Host", *host);
  if (origin) r.headers.add("Origin", *origin);
  if (second_origin) r.headers.add("origin", *second_origin);
  if (preflight) {
    r.headers.add("Access-Control-Request-Method", "POST");
    r.headers.add("Access-Control-Request-Headers", "x-api-key");
  }
  return r;
}

// A server of this user (when `twin_as_other_user` is false) on 127.0.0.1
// and [::1] at one port; with it true, another user holds the [::1] twin.
struct Server {
  std::optional<testsupport::HeldPort> v4;
  std::optional<testsupport::HeldPort> v6;
  std::optional<testsupport::OtherUserServer> foreign_v6;
  explicit Server(bool twin_as_other_user = false) {
    testsupport::hold_with_twin(v4, [&](std::uint16_t port) {
      if (twin_as_other_user) foreign_v6.emplace("::1", port);
      else v6.emplace(true, true, port);
    });
  }
  std::string port() const { return std::to_string(v4->port()); }
};

}  // namespace

TEST(OriginPolicy, VerdictPerRequest) {
  // The proxy and the core (its sibling), each holding both loopback
  // addresses at its port.
  const Server proxy, core;
  const std::string p = proxy.port(), core_port = core.port();
  const OriginPolicy policy({"https://Tools.Example.com/", "http://localhost:3000"}, {"http://127.0.0.1:" + core_port});
  struct Case {
    const char* name;
    Request request;
    std::optional<int> refusal;  // status of the reply that ends the request
    std::string body;            // its body
    bool cors;                   // permission headers for the eventual reply
  };
  const std::vector<Case> cases{
      {"no origin", request("POST", "127.0.0.1:" + p, std::nullopt), std::nullopt, "", false},
      {"its own page", request("POST", "127.0.0.1:" + p, "http://127.0.0.1:" + p), std::nullopt, "", true},
      {"its own page under another loopback name", request("POST", "localhost:" + p, "http://[::1]:" + p),
       std::nullopt, "", true},
      {"its own page on port 80", request("POST", "127.0.0.1", "http://127.0.0.1"), std::nullopt, "", true},
      // Nothing of this user listens on port 80: any user may serve it there.
      {"a page of localhost on port 80, where this user holds nothing", request("POST", "localhost", "http://LOCALHOST"),
       403, R"({"detail":"Origin not allowed"})", false},
      {"the sibling's page", request("POST", "127.0.0.1:" + p, "http://localhost:" + core_port), std::nullopt, "", true},
      {"a loopback page the user listed", request("POST", "127.0.0.1:" + p, "http://localhost:3000/"), std::nullopt, "",
       true},
      // Any local user can serve a page on a loopback port.
      {"a loopback page on another port", request("POST", "127.0.0.1:" + p, "http://127.0.0.1:8081"), 403,
       R"({"detail":"Origin not allowed"})", false},
      {"a loopback page on port 80 beside a server elsewhere", request("POST", "127.0.0.1:" + p, "http://127.0.0.1"),
       403, R"({"detail":"Origin not allowed"})", false},
      {"its port over https", request("POST", "127.0.0.1:" + p, "https://127.0.0.1:" + p), 403,
       R"({"detail":"Origin not allowed"})", false},
      {"its port on a foreign name", request("POST", "127.0.0.1:" + p, "http://evil.example:" + p), 403,
       R"({"detail":"Origin not allowed"})", false},
      {"a loopback preflight from another port", request("OPTIONS", "127.0.0.1:" + p, "http://localhost:5173", true),
       400, R"({"detail":"Disallowed CORS origin"})", false},
      {"listed origin", request("GET", "[::1]:" + core_port, "https://tools.example.com"), std::nullopt, "", true},
      {"no host", request("GET", std::nullopt, std::nullopt), 400, R"({"detail":"Invalid host header"})", false},
      {"foreign host", request("GET", "localhost.evil.example", std::nullopt), 400,
       R"({"detail":"Invalid host header"})", false},
      {"foreign origin", request("POST", "localhost", "https://evil.example"), 403,
       R"({"detail":"Origin not allowed"})", false},
      {"null origin", request("POST", "localhost", "null"), 403, R"({"detail":"Origin not allowed"})", false},
      {"loopback host, websocket scheme", request("POST", "localhost", "ws://localhost"), 403,
       R"({"detail":"Origin not allowed"})", false},
      {"loopback host, ftp scheme", request("POST", "localhost", "ftp://127.0.0.1"), 403,
       R"({"detail":"Origin not allowed"})", false},
      {"foreign preflight", request("OPTIONS", "localhost", "https://evil.example", true), 400,
       R"({"detail":"Disallowed CORS origin"})", false},
      // Whichever Origin a reader takes, two of them are refused.
      {"loopback origin, then a foreign one", request("POST", "127.0.0.1", "http://127.0.0.1", false, "https://evil.example"),
       400, R"({"detail":"Multiple Origin headers"})", false},
      {"the same loopback origin twice", request("POST", "127.0.0.1", "http://127.0.0.1", false, "http://127.0.0.1"),
       400, R"({"detail":"Multiple Origin headers"})", false},
      {"preflight with two origins", request("OPTIONS", "localhost", "vscode-webview://1", true, "https://evil.example"),
       400, R"({"detail":"Multiple Origin headers"})", false},
  };
  for (const auto& c : cases) {
    auto verdict = policy.check(c.request);
    ASSERT_EQ(verdict.reply.has_value(), c.refusal.has_value()) << c.name;
    if (c.refusal) {
      EXPECT_EQ(verdict.reply->status, *c.refusal) << c.name;
      EXPECT_EQ(verdict.reply->body, c.body) << c.name;
      EXPECT_EQ(verdict.reply->headers.get("content-type"), "application/json") << c.name;
    }
    EXPECT_EQ(verdict.cors_headers.contains("access-control-allow-origin"), c.cors) << c.name;
  }
}

TEST(OriginPolicy, APageUnderLocalhostCountsOnlyAtTheNameOfTheCurrentStart) {
  // This server's pages live at `own_host`, its sibling's at the name its
  // current start left (asked each time); both servers hold both loopback
  // addresses at their port.
  const Server server, sibling;
  const std::string own = server.port(), core = sibling.port();
  const std::string own_host = "0123456789abcdef0123.localhost";
  std::optional<std::string> sibling_host = "fedcba9876543210fedc.localhost";
  const OriginPolicy policy({}, {"http://127.0.0.1:" + core}, {}, own_host,
                            [&](std::uint16_t port) -> std::optional<std::string> {
                              if (std::to_string(port) != core) return std::nullopt;
                              return sibling_host;
                            });
  struct Case {
    const char* name;
    std::string host;
    std::optional<std::string> origin;
    int status;  // 0: served
  };
  const std::vector<Case> cases{
      {"the start's own page", own_host + ":" + own, "http://" + own_host + ":" + own, 0},
      {"a navigation to it", own_host + ":" + own, std::nullopt, 0},
      {"its name in capitals", "0123456789ABCDEF0123.LOCALHOST:" + own, "http://0123456789ABCDEF0123.localhost:" + own, 0},
      {"another name under localhost as Host", "aaaa.localhost:" + own, std::nullopt, 400},
      {"the previous start's name", "fedcba9876543210fedc.localhost:" + own, std::nullopt, 400},
      {"a page of another such name", own_host + ":" + own, "http://aaaa.localhost:" + own, 403},
      {"the own name at another port", own_host + ":" + own, "http://" + own_host + ":" + core, 403},
      {"the own name, called at 127.0.0.1", "127.0.0.1:" + own, "http://" + own_host + ":" + own, 403},
      {"the plain own page as before", "127.0.0.1:" + own, "http://127.0.0.1:" + own, 0},
      {"the sibling's current page", "127.0.0.1:" + own, "http://" + *sibling_host + ":" + core, 0},
      {"the sibling's port at another name", "127.0.0.1:" + own, "http://" + own_host + ":" + core, 403},
      {"a name under localhost at a port of no sibling", "127.0.0.1:" + own, "http://" + *sibling_host + ":1", 403},
  };
  for (const auto& c : cases) {
    auto verdict = policy.check(request("POST", c.host, c.origin));
    EXPECT_EQ(verdict.reply ? verdict.reply->status : 0, c.status) << c.name;
  }
  // A sibling whose start left no name: none of its names counts.
  sibling_host.reset();
  EXPECT_TRUE(policy.check(request("POST", "127.0.0.1:" + own, "http://fedcba9876543210fedc.localhost:" + core)).reply);
  // A server with no name of its own takes none as Host.
  EXPECT_EQ(OriginPolicy().check(request("GET", own_host + ":" + own, std::nullopt)).reply->status, 400);
}

TEST(OriginPolicy, ALoopbackPageCountsOnlyWhereThisUserHoldsItsSockets) {
  if (!testsupport::can_act_as_other_user()) GTEST_SKIP() << "needs root to act as another user";
  // This server's twin is another user's: "localhost" may reach that
  // user's page. Siblings: up as this user; down with another user on
  // 127.0.0.1; this user on 127.0.0.1 beside another user's twin; this
  // user on 127.0.0.1 alone.
  const Server server(true);
  const Server sibling;
  const testsupport::OtherUserServer down("127.0.0.1");
  const Server taken_twin(true);
  const testsupport::HeldPort alone;
  const std::string own = server.port(), up = sibling.port(), foreign = std::to_string(down.port()),
                    half = taken_twin.port(), single = std::to_string(alone.port());
  const OriginPolicy policy({}, {"http://127.0.0.1:" + up, "http://localhost:" + foreign, "http://[::1]:" + half,
                                 "http://127.0.0.1:" + single});
  struct Case {
    std::string origin;
    bool allowed;
  };
  const std::vector<Case> cases{
      {"http://127.0.0.1:" + own, true},
      {"http://[::1]:" + own, false},
      {"http://localhost:" + own, false},
      {"http://127.0.0.1:" + up, true},
      {"http://[::1]:" + up, true},
      {"http://localhost:" + up, true},
      {"http://127.0.0.1:" + foreign, false},
      {"http://localhost:" + foreign, false},
      {"http://127.0.0.1:" + half, true},
      {"http://[::1]:" + half, false},
      {"http://localhost:" + half, false},
      {"http://localhost:" + single, true},
      {"http://[::1]:" + single, false},
  };
  for (const auto& c : cases) {
    auto verdict = policy.check(request("POST", "127.0.0.1:" + own, c.origin));
    EXPECT_EQ(!verdict.reply, c.allowed) << c.origin;
    EXPECT_EQ(verdict.cors_headers.contains("access-control-allow-origin"), c.allowed) << c.origin;
  }
}

TEST(OriginPolicy, PreflightOfAnAllowedOriginIsAnsweredHere) {
  const OriginPolicy policy;
  auto verdict = policy.check(request("OPTIONS", "127.0.0.1", "vscode-webview://1a2b", true));
  ASSERT_TRUE(verdict.reply);
  EXPECT_EQ(verdict.reply->status, 200);
  EXPECT_EQ(verdict.reply->headers.get("access-control-allow-origin"), "vscode-webview://1a2b");
  EXPECT_EQ(verdict.reply->headers.get("access-control-allow-headers"), "x-api-key");
  EXPECT_FALSE(verdict.reply->headers.contains("access-control-allow-credentials"));
}

// Who holds a loopback socket, told by a table instead of the kernel: a
// page on an address whose holder cannot be told is not trusted, and
// neither is "localhost" when its twin's holder cannot be told. The
// server's own 127.0.0.1 page is never asked about (the request reached
// the server there).
TEST(OriginPolicy, APageWhoseSocketsHolderCannotBeToldIsNotTrusted) {
  using common::local_user::LoopbackAddress;
  using Owners = std::optional<std::vector<uid_t>>;
  const uid_t self = ::geteuid(), other = self + 1;
  const Owners unreadable, nobody = std::vector<uid_t>{}, mine = std::vector<uid_t>{self},
                           theirs = std::vector<uid_t>{other}, shared = std::vector<uid_t>{self, other};
  const std::uint16_t own = 48011, sibling = 48012;
  struct Case {
    const char* name;
    Owners v4, v6;
    bool localhost, v6_page, v4_page;
  };
  const std::vector<Case> cases = {
      {"the twin's holder cannot be told", mine, unreadable, false, false, true},
      {"nobody on the twin", mine, nobody, true, false, true},
      {"both ours", mine, mine, true, true, true},
      {"the twin another user's", mine, theirs, false, false, true},
      {"the twin shared with another user", mine, shared, false, false, true},
      {"127.0.0.1's holder cannot be told", unreadable, mine, false, true, false},
      {"neither holder can be told", unreadable, unreadable, false, false, false},
      {"nobody anywhere", nobody, nobody, false, false, false},
  };
  for (const auto& c : cases) {
    std::vector<std::uint16_t> asked;
    const OriginPolicy policy({}, {"http://127.0.0.1:" + std::to_string(sibling)},
                              [&](LoopbackAddress address, std::uint16_t port) {
                                asked.push_back(port);
                                return address == LoopbackAddress::v4 ? c.v4 : c.v6;
                              });
    const std::string host = "127.0.0.1:" + std::to_string(own);
    const auto allowed = [&](const std::string& origin) { return !policy.check(request("POST", host, origin)).reply; };
    for (const std::uint16_t port : {own, sibling}) {
      const std::string p = std::to_string(port);
      EXPECT_EQ(allowed("http://localhost:" + p), c.localhost) << c.name << ", port " << p;
      EXPECT_EQ(allowed("http://[::1]:" + p), c.v6_page) << c.name << ", port " << p;
    }
    EXPECT_TRUE(allowed("http://127.0.0.1:" + std::to_string(own))) << c.name;
    EXPECT_EQ(allowed("http://127.0.0.1:" + std::to_string(sibling)), c.v4_page) << c.name;
    EXPECT_FALSE(allowed("http://localhost:" + std::to_string(own + 2))) << c.name << ": a foreign port";
    for (const auto port : asked) EXPECT_TRUE(port == own || port == sibling) << c.name << ": asked of port " << port;
  }
}

namespace {

// Keeps the head of what a CorsWriter passes on.
class HeadRecorder final : public common::net::ResponseWriter {
 public:
  common::net::Task<bool> send(common::net::Response response) override {
    fields = response.headers.fields();
    co_return true;
  }
  common::net::Task<bool> begin_stream(int, common::net::Headers headers) override {
    fields = headers.fields();
    co_return true;
  }
  common::net::Task<bool> write(std::string_view) override { co_return true; }
  common::net::Task<bool> end_stream() override { co_return true; }
  void abort_stream() override {}
  bool started() const override { return false; }
  bool client_gone() const override { return false; }
  std::vector<common::net::Headers::Field> fields;
};

}  // namespace

// The CORS permission, then the marks every answer carries, go onto each
// answer, whole or streamed, in that order, each in place of a field of the
// handler's of the same name; an answer that drops the marks keeps its own.
TEST(CorsWriter, AddsThePermissionThenTheMarks) {
  using common::net::Headers;
  Headers cors;
  cors.add("access-control-allow-origin", "vscode-webview://x");
  Headers marks;
  common::net::mark_not_a_page(marks);
  const std::string sandbox = "default-src 'none'; frame-ancestors 'none'; sandbox";
  struct Case {
    const char* name;
    bool stream, drop_marks;
    std::vector<Headers::Field> expect;
  };
  const std::vector<Case> cases = {
      {"whole", false, false,
       {{"content-type", "text/html"}, {"content-security-policy", sandbox}, {"x-a", "1"},
        {"access-control-allow-origin", "vscode-webview://x"}, {"x-content-type-options", "nosniff"}}},
      {"streamed", true, false,
       {{"content-type", "text/html"}, {"content-security-policy", sandbox}, {"x-a", "1"},
        {"access-control-allow-origin", "vscode-webview://x"}, {"x-content-type-options", "nosniff"}}},
      {"marks dropped", false, true,
       {{"content-type", "text/html"}, {"content-security-policy", "default-src 'self'"}, {"x-a", "1"},
        {"access-control-allow-origin", "vscode-webview://x"}}},
  };
  for (const Case& c : cases) {
    HeadRecorder inner;
    common::net::CorsWriter writer(inner, cors, &marks);
    if (c.drop_marks) writer.drop_marks();
    Headers own;
    own.add("content-type", "text/html");
    own.add("Content-Security-Policy", "default-src 'self'");
    own.add("x-a", "1");
    testsupport::run_with_client<bool>([&](common::net::HttpClient&) -> common::net::Task<bool> {
      if (c.stream) co_return co_await writer.begin_stream(200, own);
      common::net::Response response;
      response.headers = own;
      co_return co_await writer.send(std::move(response));
    });
    std::vector<Headers::Field> got = inner.fields;
    for (auto& field : got)
      std::transform(field.first.begin(), field.first.end(), field.first.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    EXPECT_EQ(got, c.expect) << c.name;
  }
}
