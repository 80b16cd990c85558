// What real coding tools expect of the proxy's transport, through the real
// executable against the scripted fake: a WebSocket upgrade it does not relay
// is refused at once with 426 (Codex then falls back to HTTP), the Messages
// road is found under a provider prefix with and without "/v1" (Claude Code
// and opencode append different paths to one ANTHROPIC_BASE_URL), and the
// provider's retry and rate-limit headers reach the client on every answer,
// and no answer is a page of the proxy's origin.
#include <gtest/gtest.h>

#include "road_fixture.hpp"

using nlohmann::json;
using roadtest::header_of;
using roadtest::Road;
using testsupport::raw_body;
using testsupport::raw_status;

namespace {

const std::string kMessagesBody =
    R"({"model":"claude-sonnet-4","max_tokens":16,"messages":[{"role":"user","content":"hi"}]})";
const std::string kMessagesAnswer =
    R"({"id":"msg_1","type":"message","role":"assistant","content":[{"type":"text","text":"ok"}],"usage":{"input_tokens":5,"output_tokens":1}})";

json header_list(const std::vector<std::pair<std::string, std::string>>& headers) {
  json out = json::array();
  for (const auto& [n, v] : headers) out.push_back(json::array({n, v}));
  return out;
}

}  // namespace

TEST(ClientConventions, AWebSocketUpgradeIsRefusedWith426AndNothingGoesUpstream) {
  Road road({"openai", "anthropic"});
  const std::vector<std::pair<std::string, std::string>> upgrade = {{"Connection", "Upgrade"},
                                                                    {"Upgrade", "websocket"},
                                                                    {"Sec-WebSocket-Version", "13"},
                                                                    {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                                                    {"Authorization", "Bearer sk-client"}};
  for (const char* target : {"/v1/responses", "/providers/openai/v1/responses", "/projects/p1/v1/responses",
                             "/v1/chat/completions", "/v1/messages", "/nowhere"}) {
    SCOPED_TRACE(target);
    const std::string raw = road.exchange("GET", target, {}, upgrade);
    EXPECT_EQ(raw_status(raw), 426);
    EXPECT_EQ(header_of(raw, "content-type"), "application/json");
    EXPECT_EQ(json::parse(raw_body(raw)), json({{"detail", "WebSocket upgrade is not supported; use HTTP"}}));
    EXPECT_EQ(header_of(raw, "upgrade"), std::nullopt);
  }
  // A GET without the upgrade keeps its ordinary answers.
  EXPECT_EQ(raw_status(road.exchange("GET", "/v1/responses")), 405);
  EXPECT_EQ(raw_status(road.exchange("GET", "/nowhere")), 404);
  EXPECT_TRUE(road.fake.requests().empty());
}

TEST(ClientConventions, MessagesRoadUnderAProviderPrefixWithAndWithoutV1) {
  Road road({"anthropic", "kimi-code"});
  road.fake.script_one("/v1/messages", {{"body", kMessagesAnswer}});
  struct Case {
    std::string target;  // the base address a client was given, plus what its SDK appends
    std::string route;
  };
  const std::vector<Case> cases = {
      {"/providers/anthropic/v1/messages", "anthropic"},           // Claude Code: base + "/v1/messages"
      {"/providers/anthropic/messages", "anthropic"},              // opencode: base + "/messages"
      {"/projects/p1/providers/anthropic/v1/messages", "anthropic"},
      {"/projects/p1/providers/anthropic/messages", "anthropic"},  // the cd hook's project base
      {"/providers/kimi-code/messages", "kimi-code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string raw = road.exchange("POST", c.target, kMessagesBody, {{"x-api-key", "sk-ant-client"}});
    EXPECT_EQ(raw_status(raw), 200);
    EXPECT_EQ(raw_body(raw), kMessagesAnswer);
    EXPECT_EQ(header_of(raw, "x-quillmere-route"), c.route);
    EXPECT_EQ(header_of(raw, "x-quillmere-protocol"), "anthropic-messages");
  }
  // Every one went to the provider's one Messages address.
  const auto sent = road.fake.wait_requests("/v1/messages", cases.size());
  EXPECT_EQ(sent.size(), cases.size());
  for (const auto& r : sent) EXPECT_EQ(testsupport::FakeProvider::header(r, "x-api-key"), "sk-ant-client");
  EXPECT_TRUE(road.fake.requests("/messages").empty());
  // Without a provider prefix there is no second spelling: "/messages" is no
  // base any client is given.
  EXPECT_EQ(raw_status(road.exchange("POST", "/messages", kMessagesBody)), 404);
  EXPECT_EQ(raw_status(road.exchange("POST", "/projects/p1/messages", kMessagesBody)), 404);
}

TEST(ClientConventions, RetryAndRateLimitHeadersReachTheClientOnEveryAnswer) {
  Road road({"openai", "anthropic", "gemini"});
  const std::vector<std::pair<std::string, std::string>> passed = {
      {"retry-after", "1"},
      {"x-should-retry", "true"},
      {"retry-after-ms", "1000"},
      {"request-id", "req_011"},
      {"anthropic-ratelimit-tokens-reset", "2026-01-01T00:00:01Z"},
      {"anthropic-ratelimit-requests-remaining", "0"},
      {"x-ratelimit-remaining-requests", "0"},
      {"x-ratelimit-reset-tokens", "6ms"},
  };
  const std::vector<std::pair<std::string, std::string>> withheld = {{"set-cookie", "a=b"},
                                                                     {"x-internal-route", "edge-7"},
                                                                     {"retry-after-extra", "9"}};
  auto with = [&](std::string content_type) {
    auto all = passed;
    all.insert(all.end(), withheld.begin(), withheld.end());
    all.emplace_back("Content-Type", std::move(content_type));
    return header_list(all);
  };
  const std::string overloaded =
      R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})";
  const std::string anthropic_sse =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":5,\"output_tokens\":1}}}\n\n"
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  const std::string openai_sse = "data: {\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\n\ndata: [DONE]\n\n";
  const std::string gemini_sse = "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"ok\"}]}}]}\r\n\r\n";

  struct Case {
    std::string name, target, fake_path, body;
    json response;
    int status;
  };
  const std::string chat = R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}])";
  const std::string gemini = R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})";
  const std::vector<Case> cases = {
      {"messages 529", "/v1/messages", "/v1/messages", kMessagesBody,
       {{"status", 529}, {"body", overloaded}, {"headers", with("application/json")}}, 529},
      {"messages 429", "/providers/anthropic/messages", "/v1/messages", kMessagesBody,
       {{"status", 429}, {"body", overloaded}, {"headers", with("application/json")}}, 429},
      {"messages stream 529", "/v1/messages", "/v1/messages",
       R"({"model":"claude-sonnet-4","stream":true,"messages":[{"role":"user","content":"hi"}]})",
       {{"status", 529}, {"body", overloaded}, {"headers", with("application/json")}}, 529},
      {"messages stream 200", "/v1/messages", "/v1/messages",
       R"({"model":"claude-sonnet-4","stream":true,"messages":[{"role":"user","content":"hi"}]})",
       {{"chunks", {anthropic_sse}}, {"headers", with("text/event-stream")}}, 200},
      {"chat 429", "/v1/chat/completions", "/v1/chat/completions", chat + "}",
       {{"status", 429}, {"body", R"({"error":{"message":"slow down"}})"}, {"headers", with("application/json")}}, 429},
      {"chat stream 200", "/v1/chat/completions", "/v1/chat/completions", chat + R"(,"stream":true})",
       {{"chunks", {openai_sse}}, {"headers", with("text/event-stream")}}, 200},
      {"chat stream 429", "/v1/chat/completions", "/v1/chat/completions", chat + R"(,"stream":true})",
       {{"status", 429}, {"body", R"({"error":{"message":"slow down"}})"}, {"headers", with("application/json")}}, 429},
      {"responses 429", "/v1/responses", "/v1/responses", R"({"model":"gpt-4o","input":"hi"})",
       {{"status", 429}, {"body", R"({"error":{"message":"slow down"}})"}, {"headers", with("application/json")}}, 429},
      {"gemini 429", "/v1beta/models/gemini-2.0-flash:generateContent", "/v1beta/models/gemini-2.0-flash:generateContent",
       gemini, {{"status", 429}, {"body", R"({"error":{"code":429}})"}, {"headers", with("application/json")}}, 429},
      {"gemini stream 429", "/v1beta/models/gemini-2.0-flash:streamGenerateContent?alt=sse",
       "/v1beta/models/gemini-2.0-flash:streamGenerateContent", gemini,
       {{"status", 429}, {"body", R"({"error":{"code":429}})"}, {"headers", with("application/json")}}, 429},
      {"gemini stream 200", "/v1beta/models/gemini-2.0-flash:streamGenerateContent?alt=sse",
       "/v1beta/models/gemini-2.0-flash:streamGenerateContent", gemini,
       {{"chunks", {gemini_sse}}, {"headers", with("text/event-stream")}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    road.fake.script_one(c.fake_path, c.response);
    const std::string raw = road.exchange("POST", c.target, c.body);
    EXPECT_EQ(raw_status(raw), c.status);
    for (const auto& [name, value] : passed) EXPECT_EQ(header_of(raw, name), value) << name;
    for (const auto& [name, value] : withheld) EXPECT_EQ(header_of(raw, name), std::nullopt) << name;
  }
}

TEST(ClientConventions, AnUpstreamAnswerIsNeverAPageOfTheProxy) {
  // Whoever listens where an upstream is configured may answer a page; the
  // client gets its bytes, and a browser sent there (a top-level
  // navigation carries no Origin) runs none of its script.
  Road road({"openai", "anthropic", "gemini", "ollama"});
  const std::string page = "<!DOCTYPE html><script>fetch('/health/detail')</script>";
  const json html = {{"body", page}, {"headers", header_list({{"Content-Type", "text/html; charset=utf-8"}})}};
  const json html_stream = {{"chunks", {page}}, {"headers", header_list({{"Content-Type", "text/html"}})}};
  struct Case {
    std::string name, method, target, fake_path, body;
    json response;
  };
  const std::string chat = R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}])";
  const std::string ollama_chat = R"({"model":"llama3","messages":[{"role":"user","content":"hi"}])";
  const std::vector<Case> cases = {
      {"ollama tags", "GET", "/api/tags", "/api/tags", "", html},
      {"ollama show", "POST", "/api/show", "/api/show", R"({"model":"llama3"})", html},
      {"ollama generate", "POST", "/api/generate", "/api/generate", R"({"model":"llama3","prompt":"hi","stream":false})",
       html},
      {"ollama chat stream", "POST", "/api/chat", "/api/chat", ollama_chat + "}", html_stream},
      {"chat", "POST", "/v1/chat/completions", "/v1/chat/completions", chat + "}", html},
      {"chat stream", "POST", "/v1/chat/completions", "/v1/chat/completions", chat + R"(,"stream":true})",
       html_stream},
      {"responses", "POST", "/v1/responses", "/v1/responses", R"({"model":"gpt-4o","input":"hi"})", html},
      {"messages", "POST", "/v1/messages", "/v1/messages", kMessagesBody, html},
      {"gemini", "POST", "/v1beta/models/gemini-2.0-flash:generateContent",
       "/v1beta/models/gemini-2.0-flash:generateContent", R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})",
       html},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    road.fake.script_one(c.fake_path, c.response);
    const std::string raw = road.exchange(c.method, c.target, c.body);
    EXPECT_NE(raw_status(raw), 0);
    EXPECT_EQ(header_of(raw, "x-content-type-options"), "nosniff") << raw.substr(0, raw.find("\r\n\r\n"));
    EXPECT_EQ(header_of(raw, "content-security-policy"), "default-src 'none'; frame-ancestors 'none'; sandbox");
  }
  // The model listing still reaches a client byte for byte.
  road.fake.script_one("/api/tags", html);
  EXPECT_EQ(raw_body(road.exchange("GET", "/api/tags")), page);
}
