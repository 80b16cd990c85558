// The proxy serves only the local user who runs it: another user's client
// gets one 403 on its health route and on a model road, and the provider
// (with the stored keys it would be called with) never hears of it; the
// user who runs it is served as before, whether that is root or another
// user. Acting as another user needs root (as in CI).
#include <gtest/gtest.h>

#include "support/fake_provider.hpp"
#include "support/loopback.hpp"
#include "support/other_user.hpp"
#include "support/proxy_process.hpp"

using nlohmann::json;
using testsupport::FakeProvider;

namespace {

// The exchange of a client of the proxy's own user, and of the other one.
using Exchange = std::string (*)(std::uint16_t port, const std::string& bytes);
std::string as_root(std::uint16_t port, const std::string& bytes) { return testsupport::raw_exchange(port, bytes); }
std::string as_other(std::uint16_t port, const std::string& bytes) {
  return testsupport::raw_exchange_as_other_user(port, bytes);
}

}  // namespace

// Whichever of the two runs the proxy (root, or nobody), the other one's
// client is refused on both roads and the provider never hears of it.
TEST(OwnUserOnly, TheProxyRefusesAnotherUserOnEveryRoad) {
  if (!testsupport::can_act_as_other_user()) GTEST_SKIP() << "needs root to act as another user";
  struct Side {
    const char* runner;
    bool proxy_as_other_user;
    Exchange own, other;
  } sides[] = {{"root", false, as_root, as_other}, {"nobody", true, as_other, as_root}};
  for (const auto& side : sides) {
    SCOPED_TRACE(std::string("a proxy run by ") + side.runner);
    FakeProvider provider;
    provider.script_one("/v1/chat/completions", {{"body_json", testsupport::openai_completion("ok", 3, 1)}});
    const std::string closed_core = "http://127.0.0.1:" + std::to_string(testsupport::free_loopback_port());
    testsupport::ProxyProcess proxy(testsupport::harness_toml(closed_core, {{"openai", provider.base_url()}}), {},
                                    side.proxy_as_other_user);
    struct Road {
      const char* name;
      std::string request;
    } roads[] = {
        {"health", testsupport::raw_get("/")},
        {"chat", "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer sk-client\r\n"
                 "Content-Type: application/json\r\nContent-Length: 62\r\nConnection: close\r\n\r\n"
                 R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}]})"},
    };
    for (const auto& road : roads) {
      const std::string refused = side.other(proxy.port(), road.request);
      EXPECT_EQ(testsupport::raw_status(refused), 403) << road.name << "\n" << refused;
      EXPECT_EQ(testsupport::raw_body(refused), R"({"detail":"connection from another local user refused"})");
    }
    EXPECT_TRUE(provider.requests().empty()) << "the refused road reached the provider";
    for (const auto& road : roads) {
      const std::string served = side.own(proxy.port(), road.request);
      EXPECT_EQ(testsupport::raw_status(served), 200) << road.name << "\n" << served.substr(0, 300);
    }
    EXPECT_EQ(provider.requests().size(), 1u);
  }
}
