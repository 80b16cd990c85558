// Pages that are not the proxy's, in a real browser (chromium-headless-shell):
// an answer relayed from whoever listens on an upstream's port, opened as a
// top-level page of the proxy's origin, runs no script (a navigation has no
// page key, so it is not even relayed); and a page that
// another local user serves on [::1] at the core's port (where "localhost"
// lands first) gets no cross-origin answer from the proxy.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "road_fixture.hpp"
#include "support/devtools_page.hpp"
#include "support/headless_browser.hpp"
#include "support/other_user.hpp"
#include "support/other_user_server.hpp"

using nlohmann::json;
using roadtest::Road;
using namespace std::chrono_literals;

namespace {

class ProxyPages : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testsupport::headless_browser_program().empty()) GTEST_SKIP() << "chromium-headless-shell is not installed";
  }
};

// A page that reads what it can of the proxy and writes it into itself.
std::string reading_page(const std::string& proxy) {
  return "<!DOCTYPE html><html><body><script>\n"
         "document.body.setAttribute('data-ran', 'yes');\n"
         "window.outcomes = {};\n"
         "function attempt(name, path, init) {\n"
         "  return fetch('" + proxy + "' + path, init).then(function (r) { return r.text(); })\n"
         "    .then(function (t) { window.outcomes[name] = 'read: ' + t; }, function () { window.outcomes[name] = 'refused'; });\n"
         "}\n"
         "window.done = Promise.all([\n"
         "  attempt('health', '/health/detail', {}),\n"
         "  attempt('chat', '/v1/chat/completions', {method: 'POST', headers: {'Content-Type': 'application/json'},\n"
         "          body: JSON.stringify({model: 'gpt-4o', messages: [{role: 'user', content: 'hi'}]})})\n"
         "]).then(function () { document.body.setAttribute('data-outcomes', JSON.stringify(window.outcomes)); return true; });\n"
         "</script></body></html>";
}

}  // namespace

TEST_F(ProxyPages, ARelayedPageOpenedAtTheProxyRunsNoScript) {
  Road road({"ollama", "openai"});
  const std::string proxy = "http://127.0.0.1:" + std::to_string(road.proxy.port());
  road.fake.script_one("/api/tags", {{"body", reading_page(proxy)}, {"headers", {{"Content-Type", "text/html"}}}});
  const auto shown = testsupport::dump_dom(proxy + "/api/tags", 3000ms);
  ASSERT_EQ(shown.status, 0) << shown.log;
  // The serialized body carries the attributes the script would have set.
  EXPECT_EQ(shown.dom.find("data-ran=\"yes\""), std::string::npos) << shown.dom;
  EXPECT_EQ(shown.dom.find("data-outcomes="), std::string::npos) << shown.dom;
  EXPECT_TRUE(road.fake.requests("/v1/chat/completions").empty()) << "the page sent a chat upstream";
  // A browser's navigation carries no page key: it is refused before the
  // relay, and the upstream never hears of it. (A browser that sends no
  // fetch metadata gets the relayed bytes, under the policy above.)
  EXPECT_NE(shown.dom.find("without the page key"), std::string::npos) << shown.dom;
  EXPECT_TRUE(road.fake.requests("/api/tags").empty()) << "a browser's navigation was relayed";
}

TEST_F(ProxyPages, AnotherUsersPageOnTheCoresIPv6AddressGetsNothing) {
  if (!testsupport::can_act_as_other_user()) GTEST_SKIP() << "needs root to act as another user";
  // The core is down; another user holds [::1] at its port and serves a
  // page there, which the user's browser opens as http://[::1]:CORE (or
  // http://localhost:CORE).
  std::uint16_t core_port = 0;
  {
    const testsupport::HeldPort probe(true, true);  // a port free on [::1]
    core_port = probe.port();
  }
  Road road({"openai"}, {}, {}, "http://localhost:" + std::to_string(core_port));
  const std::string proxy = "http://127.0.0.1:" + std::to_string(road.proxy.port());
  road.fake.script_one("/v1/chat/completions",
                       {{"body", R"({"choices":[{"message":{"role":"assistant","content":"ok"}}]})"},
                        {"headers", {{"Content-Type", "application/json"}}}});
  const std::string page = reading_page(proxy);
  testsupport::OtherUserServer attacker("::1", core_port,
                                        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                            std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page);
  testsupport::DevToolsPage browser("http://[::1]:" + std::to_string(core_port) + "/");
  ASSERT_TRUE(browser.ready()) << browser.failure();
  ASSERT_TRUE(browser.wait_until("window.done !== undefined && Object.keys(window.outcomes).length === 2"));
  const auto outcomes = browser.evaluate("window.outcomes");
  ASSERT_TRUE(outcomes);
  EXPECT_EQ((*outcomes)["health"], "refused") << outcomes->dump();
  EXPECT_EQ((*outcomes)["chat"], "refused") << outcomes->dump();
  EXPECT_TRUE(road.fake.requests("/v1/chat/completions").empty()) << "a chat of the foreign page went upstream";
}
