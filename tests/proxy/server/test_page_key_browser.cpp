// The proxy trusts a browser page for the proxy's key, not for its address.
// In a real browser: another local user serves a page on the proxy's port
// while the proxy is down, the user's browser opens it at 127.0.0.1 and at
// localhost, the other user's server quits and the user's proxy starts on
// that port. The page, same-origin with the proxy now, gets no relay of
// /v1/chat/completions (the provider hears nothing, so no stored key and no
// memory go anywhere) and no health report; a page request that carries
// the proxy's key is relayed as before.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/devtools_page.hpp"
#include "support/fake_provider.hpp"
#include "support/headless_browser.hpp"
#include "support/loopback.hpp"
#include "support/other_user.hpp"
#include "support/other_user_server.hpp"
#include "support/page_attempts.hpp"
#include "support/proxy_process.hpp"

namespace {

using json = nlohmann::json;

const std::string CHAT = R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}]})";

std::vector<testsupport::PageAttempt> proxy_attempts() {
  return {
      {"chat with the stored key", "POST", "/v1/chat/completions", CHAT,
       {{"Content-Type", "application/json"}, {"Authorization", "Bearer quillmere-keychain"}}},
      {"chat with a key of its own", "POST", "/v1/chat/completions", CHAT,
       {{"Content-Type", "application/json"}, {"Authorization", "Bearer sk-page"}}},
      {"chat as a simple request", "POST", "/v1/chat/completions", CHAT, {{"Content-Type", "text/plain"}}},
      {"health report", "GET", "/health/detail", "", {}},
  };
}

TEST(ProxyPageKeyBrowser, APageServedOnTheProxysPortBeforeItStartedGetsNoRelay) {
  if (testsupport::headless_browser_program().empty()) GTEST_SKIP() << "chromium-headless-shell is not installed";
  if (!testsupport::can_act_as_other_user()) GTEST_SKIP() << "needs root to act as another user";
  testsupport::FakeProvider provider;
  provider.script_one("/v1/chat/completions", {{"body_json", testsupport::openai_completion("ok", 3, 1)}});
  const std::uint16_t port = testsupport::free_loopback_port();
  const std::string p = std::to_string(port);
  std::vector<std::unique_ptr<testsupport::DevToolsPage>> pages;
  {
    testsupport::OtherUserServer squatter("127.0.0.1", port, testsupport::attacking_page_reply(proxy_attempts()));
    for (const std::string host : {"127.0.0.1", "localhost"}) {
      pages.push_back(std::make_unique<testsupport::DevToolsPage>("http://" + host + ":" + p + "/"));
      ASSERT_TRUE(pages.back()->ready()) << host << ": " << pages.back()->failure();
      ASSERT_TRUE(pages.back()->wait_until("typeof window.attack === 'function'")) << host;
    }
  }  // the other user's server quits
  const std::string closed_core = "http://127.0.0.1:" + std::to_string(testsupport::free_loopback_port());
  testsupport::ProxyProcess proxy(testsupport::harness_toml(closed_core, {{"openai", provider.base_url()}}), {}, false,
                                  {}, port);

  for (std::size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE(i == 0 ? "opened at 127.0.0.1" : "opened at localhost");
    const auto outcomes = pages[i]->evaluate("window.attack()");
    ASSERT_TRUE(outcomes) << "the page's attempts did not finish";
    for (const auto& attempt : proxy_attempts()) {
      const std::string outcome = (*outcomes)[attempt.name].get<std::string>();
      EXPECT_TRUE(outcome.starts_with("403 ")) << attempt.name << ": " << outcome;
    }
  }
  EXPECT_TRUE(provider.requests().empty()) << "a page's request reached the provider: " << provider.requests()[0].dump();

  // The same request with the proxy's key (as a page its user handed the
  // key would send it) is relayed.
  const auto relayed = pages[0]->evaluate(
      "fetch('/v1/chat/completions', {method: 'POST', headers: {'Content-Type': 'application/json', "
      "'Authorization': 'Bearer sk-page', 'X-Quillmere-Page-Key': " + json(proxy.page_key()).dump() +
      "}, body: " + json(CHAT).dump() + "}).then(function (r) { return r.status; })");
  ASSERT_TRUE(relayed);
  EXPECT_EQ(*relayed, json(200));
  EXPECT_EQ(provider.requests("/v1/chat/completions").size(), 1u);
}

}  // namespace
