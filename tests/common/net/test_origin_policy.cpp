// The Host and Origin policy on its own, without a server: the verdict for
// each kind of request (served, refused, answered as a preflight) and the
// exact refusal bodies a server sends back.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/net/origin_policy.hpp"
#include "support/other_user.hpp"

using common::net::OriginPolicy;
using common::net::Request;
using testsupport::ListeningChild;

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
  ListeningChild v4;
  ListeningChild v6;
  explicit Server(bool twin_as_other_user = false)
      : v4(false, 0, false), v6(true, v4.port(), twin_as_other_user) {}
  std::string port() const { return std::to_string(v4.port()); }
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

TEST(OriginPolicy, ALoopbackPageCountsOnlyWhereThisUserHoldsItsSockets) {
  if (!testsupport::can_act_as_other_user()) GTEST_SKIP() << "needs root to act as another user";
  // This server's twin is another user's: "localhost" may reach that
  // user's page. Siblings: up as this user; down with another user on
  // 127.0.0.1; this user on 127.0.0.1 beside another user's twin; this
  // user on 127.0.0.1 alone.
  const Server server(true);
  const Server sibling;
  const ListeningChild down(false, 0, true);
  const Server taken_twin(true);
  const ListeningChild alone(false, 0, false);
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
