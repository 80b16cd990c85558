/*
 * Tests the check that tells whether an Ollama server is up and has the configured model. The
 * parsing and classification tests need no server. The others run the check twice against a fake,
 * once through the blocking function and once through the coroutine, and expect equal results in
 * the common cases. The two differ on redirects and on how they word an HTTP error, and separate
 * assertions cover that.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "common/hashing.hpp"
#include "common/net/http.hpp"
#include "core/pricing/ollama_health.hpp"
#include "core/pricing/test_pricing_fakes.hpp"
#include "support/fake_ollama.hpp"

namespace pricing = core::pricing;
using pricing::OllamaHealth;
using pricing::OllamaStatus;

namespace {

// Runs the coroutine to its end on a private event loop, so a test can call it like a normal
// function. options is passed on by reference and outlives the loop, because run() returns first.
OllamaHealth check_async(const pricing::OllamaCheckOptions& options) {
  boost::asio::io_context ioc;
  std::optional<OllamaHealth> out;
  std::exception_ptr error;
  boost::asio::co_spawn(ioc, pricing::check_ollama_async(options),
                        [&](std::exception_ptr e, OllamaHealth h) {
                          // An exception thrown here would leave through run(), so the error is
                          // stored and raised again afterwards.
                          error = e;
                          out = std::move(h);
                        });
  ioc.run();
  // Has to come before out is used: after a failure the handler still receives an OllamaHealth,
  // but one that carries no result.
  if (error) std::rethrow_exception(error);
  return *out;
}

// The blocking result is at index 0 and the event-loop one at index 1. Both see the same server
// state, since they run one after the other.
std::vector<OllamaHealth> both_checks(const pricing::OllamaCheckOptions& options) {
  return {pricing::check_ollama_sync(options), check_async(options)};
}

}  // namespace

// Whatever cannot be read as a list of named models gives an empty list, never an error. Bad
// entries are skipped one by one, and duplicates and order are kept: six entries with two usable
// "a" names give two.
TEST(PricingOllamaTags, PayloadForms) {
  struct Case {
    std::string body;
    std::vector<std::string> names;
  } cases[] = {
      {"{}", {}},
      {R"({"models": null})", {}},
      {R"({"models": {"name": "a"}})", {}},
      {R"([{"name": "a"}])", {}},
      {"not json", {}},
      {"", {}},
      {"\xef\xbb\xbf{\"models\": [{\"name\": \"a\"}]}", {}},  // a byte-order mark makes it unparseable
      {R"({"models": [{"name": "a"}, {}, {"name": ""}, {"name": 5}, "a", {"name": "a"}]})", {"a", "a"}},
      {R"({"models": [{"name": "qwen2.5-coder:7b", "size": 1}, {"name": "llama3:latest"}], "x": 1})",
       {"qwen2.5-coder:7b", "llama3:latest"}},
      // Each invalid sequence becomes one U+FFFD.
      {"{\"models\": [{\"name\": \"m\xff\xe2\x82x\"}]}", {"m\xef\xbf\xbd\xef\xbf\xbdx"}},
      {std::string(100000, '[') + std::string(100000, ']'), {}},
  };
  // The text is cut because the deeply nested case is 200,000 characters long.
  for (const auto& c : cases) EXPECT_EQ(pricing::parse_tags_payload(c.body), c.names) << c.body.substr(0, 60);
}

// The name must match byte for byte, tag included, so "llama3" and "llama3:latest" differ in both
// directions. An empty list is decided before the name is looked at, which is why an empty name
// gives two different states below.
TEST(PricingOllamaTags, Classification) {
  using V = std::vector<std::string>;
  struct Case {
    V installed;
    std::string configured;
    OllamaStatus status;
  } cases[] = {
      {{"a", "qwen2.5-coder:7b"}, "qwen2.5-coder:7b", OllamaStatus::READY},
      {{"Qwen2.5-Coder:7B"}, "qwen2.5-coder:7b", OllamaStatus::RUNNING_WRONG_MODEL},
      {{"qwen2.5-coder:7b-instruct"}, "qwen2.5-coder:7b", OllamaStatus::RUNNING_WRONG_MODEL},
      {{"llama3:latest"}, "llama3", OllamaStatus::RUNNING_WRONG_MODEL},
      {{"llama3"}, "llama3:latest", OllamaStatus::RUNNING_WRONG_MODEL},
      {{"a"}, "", OllamaStatus::RUNNING_WRONG_MODEL},
      {{}, "", OllamaStatus::RUNNING_NO_MODELS},
      {{}, "qwen2.5-coder:7b", OllamaStatus::RUNNING_NO_MODELS},
  };
  for (const auto& c : cases) EXPECT_EQ(pricing::classify(c.installed, c.configured), c.status) << c.configured;
  EXPECT_EQ(pricing::to_string(OllamaStatus::RUNNING_NO_MODELS), "running_no_models");
  EXPECT_EQ(pricing::to_string(OllamaStatus::UNKNOWN), "unknown");
}

class PricingOllamaHealth : public ::testing::Test {
 protected:
  // Each test starts its own fake, so overrides and request counts begin afresh.
  testsupport::FakeOllama fake{{"--model", "llama3:latest", "--model", "qwen2.5-coder:7b"}};
  pricing::OllamaCheckOptions options(const std::string& suffix = "", const std::string& model = "qwen2.5-coder:7b") {
    return {fake.base_url() + suffix, model, 2.0};
  }
  void tags(int status, const std::string& body, const nlohmann::json& headers = nlohmann::json::object()) {
    // The body travels as hex because the control message is JSON and could not carry a byte such
    // as 0xff. The override stays in force, so one call serves both checks.
    fake.control({{"tags_status", status}, {"tags_body_hex", common::to_hex(body)}, {"tags_headers", headers}});
  }
};

TEST_F(PricingOllamaHealth, ReachableForms) {
  for (const auto& h : both_checks(options()))
    EXPECT_EQ(h, (OllamaHealth{OllamaStatus::READY, "qwen2.5-coder:7b", {"llama3:latest", "qwen2.5-coder:7b"}, {}}));
  // The configured model is missing.
  for (const auto& h : both_checks(options("", "mistral")))
    EXPECT_EQ(h, (OllamaHealth{OllamaStatus::RUNNING_WRONG_MODEL, "mistral", {"llama3:latest", "qwen2.5-coder:7b"}, {}}));
  // "llama3:latest" is installed, but the short name does not match it over HTTP either.
  for (const auto& h : both_checks(options("", "llama3")))
    EXPECT_EQ(h.status, OllamaStatus::RUNNING_WRONG_MODEL);
  fake.control({{"models", nlohmann::json::array()}});
  for (const auto& h : both_checks(options()))
    EXPECT_EQ(h, (OllamaHealth{OllamaStatus::RUNNING_NO_MODELS, "qwen2.5-coder:7b", {}, {}}));
  // An answer with status 200 that is not JSON still proves the server is running, so the state is
  // "no models" and not "unreachable".
  tags(200, "<html>not json</html>");
  for (const auto& h : both_checks(options()))
    EXPECT_EQ(h, (OllamaHealth{OllamaStatus::RUNNING_NO_MODELS, "qwen2.5-coder:7b", {}, {}}));
  // The model list was emptied above, so this name can only come from the overridden body.
  tags(200, "{\"models\": [{\"name\": \"m\xff\"}]}");
  for (const auto& h : both_checks(options()))
    EXPECT_EQ(h.installed_models, (std::vector<std::string>{"m\xef\xbf\xbd"}));
}

TEST_F(PricingOllamaHealth, TrailingSlashesRequestTheSameAddress) {
  for (const char* suffix : {"", "/", "//"}) {
    for (const auto& h : both_checks(options(suffix))) EXPECT_EQ(h.status, OllamaStatus::READY) << suffix;
  }
  // Three suffixes times two checks. A check that asked for a path with a doubled slash would not
  // be counted as a tags request or would not be ready.
  EXPECT_EQ(fake.stats()["tags_requests"], 6);
  EXPECT_EQ(pricing::tags_url("http://h:1/base//"), "http://h:1/base/api/tags");
}

TEST_F(PricingOllamaHealth, StatusForms) {
  const std::string url = fake.base_url() + "/api/tags";
  // 204 is a success code in HTTP, yet neither check accepts it as an answer.
  tags(204, "");
  for (const auto& h : both_checks(options()))
    EXPECT_EQ(h, (OllamaHealth{OllamaStatus::UNREACHABLE, "qwen2.5-coder:7b", {}, "HTTP 204 from " + url}));

  // 404: the event-loop check reports the status; the blocking client treats
  // it as a failure of the exchange.
  tags(404, "no such route");
  EXPECT_EQ(check_async(options()).error_detail, "HTTP 404 from " + url);
  auto blocking = pricing::check_ollama_sync(options());
  EXPECT_EQ(blocking.status, OllamaStatus::UNREACHABLE);
  EXPECT_TRUE(blocking.installed_models.empty());
  // Only the start is compared, since the remaining text comes from the client.
  EXPECT_EQ(blocking.error_detail.value_or("").rfind("HTTPError: HTTP Error 404", 0), 0u) << *blocking.error_detail;
}

// A redirect: followed by the blocking check, a status for the event-loop one.
TEST(PricingOllamaHealthRedirect, OnlyTheBlockingCheckFollows) {
  // The target of the redirect names the configured model, so READY proves that the blocking check
  // went there. The other check must name the first address in its detail.
  pricing_test::ScriptedServer server;
  server.route("/api/tags", 307, "", {{"Location", "/real/api/tags"}});
  server.route("/real/api/tags", 200, R"({"models": [{"name": "qwen2.5-coder:7b"}]})");
  pricing::OllamaCheckOptions opts{server.base_url(), "qwen2.5-coder:7b", 2.0};
  EXPECT_EQ(pricing::check_ollama_sync(opts).status, OllamaStatus::READY);
  EXPECT_EQ(check_async(opts).error_detail, "HTTP 307 from " + server.base_url() + "/api/tags");
}

TEST(PricingOllamaHealthDown, FailureForms) {
  const std::string down = pricing_test::closed_port_url();
  // With nobody listening, both checks must report through the result and not throw. The
  // configured name is still filled in, and the model list stays empty.
  for (const auto& h : both_checks({down, "m", 1.0})) {
    EXPECT_EQ(h.status, OllamaStatus::UNREACHABLE);
    EXPECT_EQ(h.configured_model, "m");
    EXPECT_TRUE(h.installed_models.empty());
    ASSERT_TRUE(h.error_detail);
    EXPECT_EQ(h.error_detail->rfind("ConnectError: ", 0), 0u) << *h.error_detail;
  }
  // An empty address has no scheme.
  for (const auto& h : both_checks({"", "m", 1.0})) {
    EXPECT_EQ(h.status, OllamaStatus::UNREACHABLE);
    ASSERT_TRUE(h.error_detail);
    // The exact wording is left open. The detail must have the "kind: message" form and must not
    // fall into the wording for an unexpected error.
    EXPECT_EQ(h.error_detail->find("unexpected"), std::string::npos) << *h.error_detail;
    EXPECT_NE(h.error_detail->find(": "), std::string::npos) << *h.error_detail;
  }
}
