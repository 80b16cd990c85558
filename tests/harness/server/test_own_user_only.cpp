// The proxy serves only the local user who runs it: another user's client
// gets one 403 on its health route and on a model road, and the provider
// (with the stored keys it would be called with) never hears of it; the
// user who runs it is served as before. Acting as another user needs root
// (as in CI).
#include <gtest/gtest.h>

#include "support/fake_provider.hpp"
#include "support/loopback.hpp"
#include "support/other_user.hpp"
#include "support/proxy_process.hpp"

using nlohmann::json;
using testsupport::FakeProvider;

TEST(OwnUserOnly, TheProxyRefusesAnotherUserOnEveryRoad) {
  if (!testsupport::can_act_as_other_user()) GTEST_SKIP() << "needs root to act as another user";
  FakeProvider provider;
  provider.script_one("/v1/chat/completions", {{"body_json", testsupport::openai_completion("ok", 3, 1)}});
  const std::string closed_core = "http://127.0.0.1:" + std::to_string(testsupport::free_loopback_port());
  testsupport::ProxyProcess proxy(testsupport::harness_toml(closed_core, {{"openai", provider.base_url()}}));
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
    const std::string refused = testsupport::raw_exchange_as_other_user(proxy.port(), road.request);
    EXPECT_EQ(testsupport::raw_status(refused), 403) << road.name << "\n" << refused;
    EXPECT_EQ(testsupport::raw_body(refused), R"({"detail":"connection from another local user refused"})");
  }
  EXPECT_TRUE(provider.requests().empty()) << "the refused road reached the provider";
  for (const auto& road : roads) {
    const std::string served = testsupport::raw_exchange(proxy.port(), road.request);
    EXPECT_EQ(testsupport::raw_status(served), 200) << road.name << "\n" << served.substr(0, 300);
  }
  EXPECT_EQ(provider.requests().size(), 1u);
}
