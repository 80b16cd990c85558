// Provider choice, the allow-list refusal, endpoint joins and per-request
// shims; and an unknown provider refused at the proxy before any upstream.
#include <gtest/gtest.h>

#include <atomic>

#include "common/json_text.hpp"
#include "proxy/server/app.hpp"
#include "proxy/providers/provider_resolution.hpp"
#include "support/loopback.hpp"
#include "support/served_app.hpp"

using namespace proxy;
using namespace proxy::server;
using namespace proxy::providers;
using nlohmann::ordered_json;

namespace {

// Starts from a default configuration and adds one "meta" entry. The muse rows of the table below
// give a different answer depending on whether that entry exists.
settings::proxy_config::Config with_meta() {
  settings::proxy_config::Config c;
  c.providers.set("meta", settings::proxy_config::ProviderConfig{"https://meta.example"});
  return c;
}

// Follows error.message inside the refusal's detail. Over the wire the same object sits one level
// deeper, under "detail", as the last test reads it.
std::string refusal_message(const shared::HTTPException& e) { return e.detail()["error"]["message"].get<std::string>(); }

}  // namespace

// Runs each row as requested name, model id and protocol. "auto", in any case and with spaces
// around it, lets protocol and model decide; another name comes back lower-cased, and an empty one
// stays empty rather than counting as "auto".
TEST(ProviderResolution, AutoPicksByModelId) {
  const settings::proxy_config::Config plain;
  const settings::proxy_config::Config meta = with_meta();
  struct Case {
    std::string requested, model, protocol, expected;
    // Defaults to false so that most rows can leave it out. The muse-1 rows differ just in this
    // flag and go to openai without the entry, to meta with it.
    bool meta_configured = false;
  };
  // The protocol changes how a model is read: deepseek-chat goes to deepseek under "openai" but
  // stays with anthropic under "anthropic", while moonshot-v1 gives kimi-code there. An id with no
  // match, or an empty one, falls back to the provider named like the protocol.
  const std::vector<Case> cases = {
      {"auto", "deepseek-chat", "openai", "deepseek"},
      {"auto", "openrouter/deepseek/deepseek-r1", "openai", "deepseek"},
      {"auto", "grok-4", "openai", "xai"},
      {"auto", "x-ai/grok-3", "openai", "xai"},
      {"auto", "kimi-k2", "openai", "kimi"},
      {"auto", "moonshot-v1-8k", "openai", "kimi"},
      {"auto", "moonshotai/kimi-k2", "openai", "kimi"},
      {"auto", "vendor/moonshot-v1", "openai", "openai"},  // only the prefix "moonshot" counts
      {"auto", "gpt-4o", "openai", "openai"},
      {"auto", "", "openai", "openai"},
      {"auto", "  DeepSeek-Chat ", "openai", "deepseek"},
      {"auto", "muse-1", "openai", "openai"},
      {"auto", "muse-1", "openai", "meta", true},
      {"auto", "router/muse-2", "openai", "meta", true},
      {"auto", "kimi-for-coding", "anthropic", "kimi-code"},
      {"auto", "k3-preview", "anthropic", "kimi-code"},
      {"auto", "moonshot-v1", "anthropic", "kimi-code"},
      {"auto", "claude-sonnet-4", "anthropic", "anthropic"},
      {"auto", "deepseek-chat", "anthropic", "anthropic"},
      {"  AUTO ", "grok-4", "openai", "xai"},
      {"Auto", "grok-4", "openai", "xai"},
      {"DeepSeek", "gpt-4o", "openai", "deepseek"},  // explicit names ignore the model
      {"nope", "gpt-4o", "openai", "nope"},         // and are not checked here
      {"", "deepseek-chat", "openai", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_resolve_provider_id(c.meta_configured ? meta : plain, c.requested, c.model, c.protocol), c.expected)
        << c.requested << " / " << c.model << " / " << c.protocol;
}

TEST(ProviderResolution, UpstreamComesOnlyFromTheTable) {
  settings::proxy_config::Config cfg;
  // Three trailing slashes, so that removing just one of them would fail the check below.
  cfg.providers.set("deepseek", settings::proxy_config::ProviderConfig{"https://api.deepseek.com/v1///"});
  cfg.providers.set("empty", settings::proxy_config::ProviderConfig{""});
  cfg.providers.set("Meta", settings::proxy_config::ProviderConfig{"https://meta.example"});
  // The asked name is trimmed and lower-cased before the lookup: "  DeepSeek " finds the key
  // "deepseek".
  EXPECT_EQ(_provider_upstream(cfg, "  DeepSeek "), "https://api.deepseek.com/v1");

  struct Refused {
    std::string name, quoted;
  };
  // The stored key "Meta" cannot be reached, because the lookup asks for "meta". In the last row
  // the quote, carriage return and line feed come back as escapes, which keeps the message on one
  // line.
  for (const auto& c : std::vector<Refused>{
           {"nope", "'nope'"},
           {" Foo ", "' Foo '"},  // quoted as passed: spaces and capitals kept
           {"empty", "'empty'"},  // in the table, but without an address
           {"Meta", "'Meta'"},    // table keys are not lower-cased
           {"it's\r\nx", "'it\\'s\\r\\nx'"},
       }) {
    // The failure line is reached when the call returns normally. An exception of another type
    // passes this catch and fails the test through the framework.
    try {
      _provider_upstream(cfg, c.name);
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const shared::HTTPException& e) {
      EXPECT_EQ(e.status_code(), 400);
      EXPECT_EQ(refusal_message(e), "Unknown Quillmere provider " + c.quoted + "; configure it in harness.toml first");
      EXPECT_EQ(e.detail()["error"]["type"], "invalid_request_error");
    }
  }
}

// A "/v1" ending the upstream path and a "/v1/" starting the endpoint merge into one. The match is
// on the whole segment and its case, so "/v1beta" and "/V1" keep both parts.
TEST(ProviderResolution, EndpointJoins) {
  const std::string B = "https://host.example";
  struct Case {
    std::string upstream, endpoint, expected;
  };
  // Slashes are settled before the merge: "/v1/" joined with "v1/messages" gives a single
  // "/v1/messages". An endpoint of just "/v1" has nothing after the version and is appended whole,
  // giving "/v1/v1".
  for (const auto& c : std::vector<Case>{
           {B, "/v1/chat/completions", B + "/v1/chat/completions"},
           {B + "/v1", "/v1/chat/completions", B + "/v1/chat/completions"},
           {B + "/v1/", "v1/messages", B + "/v1/messages"},
           {B + "/api/v1", "/v1/responses", B + "/api/v1/responses"},
           {B + "/coding", "/v1/messages", B + "/coding/v1/messages"},
           {B + "/v1beta", "/v1/messages", B + "/v1beta/v1/messages"},
           {B + "/V1", "/v1/messages", B + "/V1/v1/messages"},
           {B + "/v1", "/v1", B + "/v1/v1"},
           {B + "//", "//v1/messages", B + "/v1/messages"},
       })
    EXPECT_EQ(_join_provider_endpoint(c.upstream, c.endpoint), c.expected) << c.upstream << " + " << c.endpoint;
}

TEST(ProviderResolution, ShimsAreNewPerRequestAndFollowTheConfiguration) {
  settings::proxy_config::Config cfg;
  cfg.providers.set("openai", settings::proxy_config::ProviderConfig{"https://api.openai.com/"});
  // Built while rung 2 still has its default settings, which the next checks pin down as off and
  // without a model.
  auto first = _request_openai_shim(cfg, "openai");
  EXPECT_EQ(first.upstream_url(), "https://api.openai.com");
  EXPECT_FALSE(first.rung2_enabled());
  EXPECT_FALSE(first.rung2_model().has_value());  // an empty model is none

  // Changes the same configuration object between two calls. A shim cached from the first call
  // would still report the old values below.
  cfg.rung2.enabled = true;
  cfg.rung2.model = "big-model";
  cfg.rung2.threshold = 0.25;
  auto second = _request_openai_shim(cfg, "OpenAI");
  EXPECT_TRUE(second.rung2_enabled());
  EXPECT_EQ(second.rung2_model(), "big-model");
  EXPECT_DOUBLE_EQ(second.rung2_threshold(), 0.25);

  // This test adds no anthropic entry, so the address is one that a default configuration already
  // provides.
  EXPECT_EQ(_request_anthropic_shim(cfg, "anthropic").upstream_url(), "https://api.anthropic.com");
  EXPECT_THROW(_request_anthropic_shim(cfg, "nope"), shared::HTTPException);
  EXPECT_THROW(_request_openai_shim(cfg, "nope"), shared::HTTPException);
}

// Null, empty and missing models all read as empty text, and a number is turned into its text, so
// callers get a string for each of these bodies.
TEST(ProviderResolution, ModelTextOfTheBody) {
  EXPECT_EQ(model_text(ordered_json::parse(R"({"model": "gpt-4o"})")), "gpt-4o");
  EXPECT_EQ(model_text(ordered_json::parse(R"({"model": null})")), "");
  EXPECT_EQ(model_text(ordered_json::parse(R"({"model": ""})")), "");
  EXPECT_EQ(model_text(ordered_json::parse(R"({})")), "");
  EXPECT_EQ(model_text(ordered_json::parse(R"({"model": 7})")), "7");
}

// Every provider points at one listener that counts what reaches it.
TEST(ProviderResolution, UnknownProviderIsRefusedBeforeAnyUpstream) {
  // The listener's handler increments this on the server's side while the test reads it, hence the
  // atomic. It is declared before the listener that refers to it, so it is destroyed after it.
  std::atomic<int> upstream_hits{0};
  testsupport::ServerThread upstream([&](common::net::Request&, common::net::ResponseWriter& w) -> common::net::Task<void> {
    ++upstream_hits;
    common::net::Response r;
    r.body = "{}";
    co_await w.send(std::move(r));
  });
  server::AppOptions options;
  const std::string upstream_url = upstream.url("");
  // The URL is captured by value, so the loader does not depend on this scope's variable when the
  // app calls it.
  options.state_sources.load_config = [upstream_url] {
    settings::proxy_config::Config c;
    settings::proxy_config::ProviderMap providers;
    // Keeps the default provider names and swaps in the listener's address. "nope" stays unknown,
    // while a request wrongly passed to a known provider would be counted.
    for (const auto& name : c.providers.names()) providers.set(name, settings::proxy_config::ProviderConfig{upstream_url});
    c.providers = providers;
    c.tessary.core_url = upstream_url;  // the core too: nothing may be asked
    return c;
  };
  // Declared after the listener, so the proxy is torn down first.
  testsupport::ServedApp<server::ProxyApp> proxy(options);

  const std::string body = R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}]})";
  // Covers a provider in the path for three endpoints, one of them under a project and with
  // capitals, and a provider in the query string. The chat body is sent to each, since the refusal
  // does not depend on it.
  for (const std::string path : {"/providers/nope/v1/chat/completions", "/providers/nope/v1/responses",
                                 "/projects/p1/providers/NoPe/v1/messages", "/v1/chat/completions?provider_id=nope"}) {
    // Content-Length is computed from the body, so editing the body needs no change here.
    auto raw = testsupport::raw_exchange(proxy.port(), "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                       "Authorization: Bearer quillmere-keychain\r\n"
                                                       "Content-Length: " + std::to_string(body.size()) +
                                                       "\r\nConnection: close\r\n\r\n" + body);
    // An assertion rather than an expectation: with another status the body may not have the shape
    // read next.
    ASSERT_EQ(testsupport::raw_status(raw), 400) << path << "\n" << raw;
    auto reply = common::parse_json(testsupport::raw_body(raw));
    // The handler's name is the resolved (trimmed, lower-cased) one.
    EXPECT_EQ(reply["detail"]["error"]["message"],
              "Unknown Quillmere provider 'nope'; configure it in harness.toml first")
        << path;
  }
  // Read after the four replies have arrived, so it covers every path in the loop.
  EXPECT_EQ(upstream_hits.load(), 0);
}
