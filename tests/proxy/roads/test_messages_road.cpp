// The Anthropic Messages routes through the real executable against the
// scripted fake: provider resolution, the forwarded headers and body, the
// buffered and streamed relays, and the failure answers.
#include <gtest/gtest.h>

#include "common/net/http.hpp"
#include "proxy/roads/messages.hpp"
#include "road_fixture.hpp"

using nlohmann::json;
using roadtest::header_of;
using roadtest::Road;
using testsupport::FakeProvider;
using testsupport::raw_body;
using testsupport::raw_status;

namespace {

const std::string kBody =
    R"({"model":"claude-sonnet-4","max_tokens":64,"system":"Be brief.","tools":[{"name":"t","input_schema":{"type":"object"},"cache_control":{"type":"ephemeral"}}],"messages":[{"role":"user","content":[{"type":"text","text":"hi","cache_control":{"type":"ephemeral"}}]}]})";
const std::string kAnswer =
    R"({"id":"msg_1","type":"message","role":"assistant","content":[{"type":"text","text":"Hello"}],"usage":{"input_tokens":12,"output_tokens":3}})";

TEST(MessagesDelta, AppendedToTheNewestUserTurnAfterItsBreakpoints) {
  struct Case {
    const char* name;
    std::string messages;
    std::string expected;
  };
  const Case cases[] = {
      {"blocks with a breakpoint",
       R"([{"role":"user","content":"q"},{"role":"assistant","content":"a"},{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"x","cache_control":{"type":"ephemeral"}}]}])",
       R"([{"role":"user","content":"q"},{"role":"assistant","content":"a"},{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"x","cache_control":{"type":"ephemeral"}},{"type":"text","text":"D"}]}])"},
      {"a text content", R"([{"role":"user","content":"q"}])",
       R"([{"role":"user","content":[{"type":"text","text":"q"},{"type":"text","text":"D"}]}])"},
      {"a reply begun by the client", R"([{"role":"user","content":"q"},{"role":"assistant","content":"Sure:"}])",
       R"([{"role":"user","content":[{"type":"text","text":"q"},{"type":"text","text":"D"}]},{"role":"assistant","content":"Sure:"}])"},
      {"no user message", R"([])", R"([{"role":"user","content":[{"type":"text","text":"D"}]}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proxy::providers::ParsedRequest parsed;
    parsed.system = nlohmann::ordered_json("own");
    parsed.messages = nlohmann::ordered_json::parse(c.messages);
    proxy::roads::add_user_turn_delta_block(parsed, "D");
    EXPECT_EQ(parsed.messages.dump(), c.expected);
    EXPECT_EQ(parsed.system, nlohmann::ordered_json("own"));  // the system field is left alone
  }
}

TEST(MessagesRoad, BufferedAnswerRelayedWithReceipts) {
  Road road({"anthropic"});
  road.fake.script_one("/v1/messages", {{"body", kAnswer},
                                        {"headers", json::array({json::array({"Content-Type", "application/json"}),
                                                                 json::array({"x-request-id", "req_9"}),
                                                                 json::array({"anthropic-ratelimit-requests-limit", "50"}),
                                                                 json::array({"set-cookie", "a=b"})})}});
  auto raw = road.exchange("POST", "/v1/messages", kBody,
                           {{"x-api-key", "sk-ant-client"},
                            {"anthropic-version", "2023-06-01"},
                            {"anthropic-beta", "tools-2024"},
                            {"Cookie", "session=1"},
                            {"Content-Type", "application/json; charset=utf-8"}});
  EXPECT_EQ(raw_status(raw), 200);
  EXPECT_EQ(raw_body(raw), kAnswer);
  EXPECT_EQ(header_of(raw, "content-type"), "application/json");
  EXPECT_EQ(header_of(raw, "x-request-id"), "req_9");
  EXPECT_EQ(header_of(raw, "anthropic-ratelimit-requests-limit"), "50");
  EXPECT_EQ(header_of(raw, "set-cookie"), std::nullopt);
  EXPECT_EQ(header_of(raw, "x-quillmere-answer-assurance"), "measured-risk-unverified");
  EXPECT_EQ(header_of(raw, "x-quillmere-route"), "anthropic");
  EXPECT_EQ(header_of(raw, "x-quillmere-protocol"), "anthropic-messages");

  auto sent = road.fake.wait_requests("/v1/messages", 1);
  EXPECT_EQ(FakeProvider::header(sent[0], "x-api-key"), "sk-ant-client");
  EXPECT_EQ(FakeProvider::header(sent[0], "anthropic-version"), "2023-06-01");
  EXPECT_EQ(FakeProvider::header(sent[0], "anthropic-beta"), "tools-2024");
  EXPECT_EQ(FakeProvider::header(sent[0], "cookie"), std::nullopt);
  EXPECT_EQ(FakeProvider::header(sent[0], "content-type"), "application/json");
  auto forwarded = roadtest::sent_body(sent[0]);
  // The client's cache breakpoints on tools and message blocks stay (two of
  // them and the block's are within the provider's four).
  EXPECT_EQ(forwarded["messages"].dump(),
            R"([{"role":"user","content":[{"type":"text","text":"hi","cache_control":{"type":"ephemeral"}}]}])");
  EXPECT_EQ(forwarded["tools"].dump(),
            R"([{"name":"t","input_schema":{"type":"object"},"cache_control":{"type":"ephemeral"}}])");
  EXPECT_EQ(forwarded["max_tokens"], 64);
  EXPECT_EQ(forwarded["model"], "claude-sonnet-4");
}

TEST(MessagesRoad, ProviderResolutionAndEndpointJoin) {
  Road road({"anthropic", "kimi-code"}, {}, "/v1");
  road.fake.script_one("/v1/messages", {{"body", kAnswer}});
  struct Case {
    std::string target;
    std::string model;
    std::string route;
  };
  for (const auto& c : std::vector<Case>{{"/providers/auto/v1/messages", "Kimi-K2", "kimi-code"},
                                         {"/providers/AUTO/v1/messages", "k3-mini", "kimi-code"},
                                         {"/projects/p1/providers/auto/v1/messages", "moonshot-v1", "kimi-code"},
                                         {"/providers/auto/v1/messages", "claude-opus", "anthropic"},
                                         {"/projects/p1/v1/messages", "claude-opus", "anthropic"},
                                         {"/providers/%20Kimi-Code%20/v1/messages", "x", "kimi-code"}}) {
    SCOPED_TRACE(c.target + " " + c.model);
    auto raw = road.exchange("POST", c.target, R"({"model":")" + c.model + R"(","messages":[]})");
    EXPECT_EQ(raw_status(raw), 200);
    EXPECT_EQ(header_of(raw, "x-quillmere-route"), c.route);
  }
  // Every request went to ".../v1/messages", never ".../v1/v1/messages".
  EXPECT_EQ(road.fake.requests("/v1/messages").size(), 6u);
  EXPECT_TRUE(road.fake.requests("/v1/v1/messages").empty());

  auto raw = road.exchange("POST", "/providers/nope/v1/messages", kBody);
  EXPECT_EQ(raw_status(raw), 400);
  EXPECT_EQ(raw_body(raw),
            R"({"detail":{"error":{"message":"Unknown Quillmere provider 'nope'; configure it in harness.toml first","type":"invalid_request_error"}}})");
  raw = road.exchange("POST", "/v1/messages", "[]");
  EXPECT_EQ(raw_status(raw), 400);
  EXPECT_EQ(road.fake.requests("/v1/messages").size(), 6u);
}

TEST(MessagesRoad, StreamRelayedByteForByte) {
  Road road({"anthropic"});
  const std::vector<std::string> pieces = {
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":25,\"cache_read_input_tokens\":10}}}\n\n",
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"Hel",
      "lo\"}}\n\nevent: message_delta\ndata: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":2}}\n\n",
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"};
  road.fake.script_one("/v1/messages", {{"chunks", pieces}, {"headers", {{"Content-Type", "text/event-stream; charset=utf-8"}}}});
  std::string body = kBody;
  body.insert(1, "\"stream\":true,");
  auto raw = road.exchange("POST", "/v1/messages", body, {{"x-api-key", "sk-ant-client"}});
  EXPECT_EQ(raw_status(raw), 200);
  EXPECT_EQ(raw_body(raw), pieces[0] + pieces[1] + pieces[2] + pieces[3]);
  EXPECT_TRUE(roadtest::ended_cleanly(raw));
  EXPECT_EQ(header_of(raw, "content-type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(header_of(raw, "x-quillmere-protocol"), "anthropic-messages");
  EXPECT_EQ(header_of(raw, "x-quillmere-answer-assurance"), "measured-risk-unverified");
  auto forwarded = roadtest::sent_body(road.fake.wait_requests("/v1/messages", 1).at(0));
  EXPECT_EQ(forwarded["stream"], true);
}

TEST(MessagesRoad, FailureAnswers) {
  Road road({"anthropic"});
  road.fake.script("/v1/messages",
                   json::array({{{"status", 401}, {"body", R"({"type":"error","error":{"type":"authentication_error"}})"},
                                 {"headers", {{"Content-Type", "application/json"}}}},
                                {{"chunks", {"event: ping\ndata: {}\n\n", "event: content_block_delta\n"}},
                                 {"drop_after", 1}}}));
  auto raw = road.exchange("POST", "/v1/messages", kBody);
  EXPECT_EQ(raw_status(raw), 401);
  EXPECT_EQ(raw_body(raw), R"({"type":"error","error":{"type":"authentication_error"}})");
  EXPECT_EQ(header_of(raw, "x-quillmere-answer-assurance"), "measured-risk-unverified");
  EXPECT_EQ(header_of(raw, "x-quillmere-route"), "anthropic");
  EXPECT_NE(road.proxy.log().find("Upstream returned 401 (unauthorised) for " + road.fake.base_url() + "/v1/messages"),
            std::string::npos);

  std::string streamed = kBody;
  streamed.insert(1, "\"stream\":true,");
  raw = road.exchange("POST", "/v1/messages", streamed);
  EXPECT_EQ(raw_status(raw), 200);
  EXPECT_NE(raw.find("event: ping"), std::string::npos);
  EXPECT_FALSE(roadtest::ended_cleanly(raw));

  const auto closed = testsupport::free_loopback_port();
  testsupport::ProxyProcess proxy(
      testsupport::harness_toml("http://127.0.0.1:1", {{"anthropic", "http://127.0.0.1:" + std::to_string(closed)}}));
  common::net::ClientRequest req;
  req.method = "POST";
  req.url = proxy.url("/v1/messages");
  req.headers.add("Content-Type", "application/json");
  req.body = kBody;
  auto res = common::net::fetch_blocking(req);
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(res.body,
            R"({"error": {"message": "Upstream request failed (ConnectError). Check the provider URL, network connection, and stored credential.", "type": "connection_error"}})");
  EXPECT_EQ(res.headers.get("x-quillmere-route"), "anthropic");
  EXPECT_EQ(res.headers.get("x-quillmere-protocol"), "anthropic-messages");
  EXPECT_EQ(res.headers.get("x-quillmere-answer-assurance"), std::nullopt);
}

}  // namespace
