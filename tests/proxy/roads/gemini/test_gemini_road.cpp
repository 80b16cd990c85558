// The Gemini generate-content routes through the real executable against the
// scripted fake: buffered and streamed relays, the client's query and key
// headers, the refusals of paths and bodies, and the failure answers.
#include <gtest/gtest.h>

#include "common/net/http.hpp"
#include "proxy/roads/road_fixture.hpp"

using nlohmann::json;
using roadtest::header_of;
using roadtest::Road;
using testsupport::FakeProvider;
using testsupport::raw_body;
using testsupport::raw_status;

namespace {

const std::string kBody =
    R"({"contents":[{"role":"user","parts":[{"text":"What is 2+2?"}]}],"systemInstruction":{"parts":[{"text":"Be exact."}]},"generationConfig":{"temperature":0}})";

TEST(GeminiGenerate, BufferedAnswerWithKeyInQueryAndHeaders) {
  Road road({"gemini"});
  const std::string answer =
      R"({"candidates":[{"content":{"parts":[{"text":"4"}],"role":"model"}}],"usageMetadata":{"promptTokenCount":9,"candidatesTokenCount":1}})";
  road.fake.script_one("/v1beta/models/gemini-2.0-flash:generateContent",
                       {{"body", answer},
                        {"headers", json::array({json::array({"Content-Type", "application/json; charset=UTF-8"}),
                                                 json::array({"X-Goog-Request-Id", "r-1"}),
                                                 json::array({"Server-Timing", "gfet4t7; dur=5"}),
                                                 json::array({"Server-Timing", "x; dur=1"}),
                                                 json::array({"X-Internal", "hidden"})})}});
  auto raw = road.exchange("POST", "/v1beta/models/gemini-2.0-flash:generateContent?key=SECRET-KEY&alt=json", kBody,
                           {{"x-goog-api-key", "goog-key"},
                            {"x-goog-api-client", "genai-js/1.0"},
                            {"x-goog-user-project", ""},
                            {"Authorization", "Bearer other"},
                            {"User-Agent", "sdk"}});
  EXPECT_EQ(raw_status(raw), 200);
  EXPECT_EQ(raw_body(raw), answer);
  EXPECT_EQ(header_of(raw, "content-type"), "application/json; charset=UTF-8");
  EXPECT_EQ(header_of(raw, "x-goog-request-id"), "r-1");
  EXPECT_EQ(header_of(raw, "server-timing"), "gfet4t7; dur=5, x; dur=1");
  EXPECT_EQ(header_of(raw, "x-internal"), std::nullopt);
  EXPECT_EQ(header_of(raw, "x-quillmere-answer-assurance"), "measured-risk-unverified");
  EXPECT_EQ(header_of(raw, "x-quillmere-route"), "gemini");
  EXPECT_EQ(header_of(raw, "x-quillmere-protocol"), "gemini");

  auto sent = road.fake.wait_requests("/v1beta/models/gemini-2.0-flash:generateContent", 1);
  EXPECT_EQ(sent[0]["query"], "key=SECRET-KEY&alt=json");
  EXPECT_EQ(FakeProvider::header(sent[0], "x-goog-api-key"), "goog-key");
  EXPECT_EQ(FakeProvider::header(sent[0], "x-goog-api-client"), "genai-js/1.0");
  EXPECT_EQ(FakeProvider::header(sent[0], "x-goog-user-project"), std::nullopt);
  EXPECT_EQ(FakeProvider::header(sent[0], "authorization"), std::nullopt);
  EXPECT_EQ(FakeProvider::header(sent[0], "user-agent") == std::optional<std::string>("sdk"), false);
  EXPECT_EQ(FakeProvider::header(sent[0], "content-type"), "application/json");
  auto forwarded = roadtest::sent_body(sent[0]);
  EXPECT_EQ(forwarded["contents"].dump(), R"([{"role":"user","parts":[{"text":"What is 2+2?"}]}])");
  EXPECT_EQ(forwarded["systemInstruction"].dump(), R"({"parts":[{"text":"Be exact."}]})");
  EXPECT_EQ(forwarded["generationConfig"].dump(), R"({"temperature":0})");
  EXPECT_FALSE(forwarded.contains("_gemini_op"));
  EXPECT_FALSE(forwarded.contains("_gemini_model"));
}

TEST(GeminiGenerate, StreamedUnderProjectPrefixByteForByte) {
  Road road({"gemini"}, {}, "/");
  const std::vector<std::string> pieces = {
      "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"Hel\"}]}}]}\r\n\r\n",
      "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"lo \xE2\x9C",
      "\x93\"}]}}],\"usageMetadata\":{\"cachedContentTokenCount\":1200}}\r\n\r\n"};
  road.fake.script_one("/v1/models/gemini-1.5-pro:streamGenerateContent",
                       {{"chunks_b64", roadtest::base64_pieces(pieces)}, {"headers", {{"Content-Type", "text/event-stream"}}}});
  auto raw = road.exchange("POST", "/projects/p1/v1/models/gemini-1.5-pro:streamGenerateContent?alt=sse", kBody);
  EXPECT_EQ(raw_status(raw), 200);
  EXPECT_EQ(raw_body(raw), pieces[0] + pieces[1] + pieces[2]);
  EXPECT_TRUE(roadtest::ended_cleanly(raw));
  EXPECT_EQ(header_of(raw, "content-type"), "text/event-stream");
  EXPECT_EQ(header_of(raw, "x-quillmere-route"), "gemini");
  EXPECT_EQ(header_of(raw, "x-quillmere-answer-assurance"), "measured-risk-unverified");
  auto sent = road.fake.wait_requests("/v1/models/gemini-1.5-pro:streamGenerateContent", 1);
  EXPECT_EQ(sent[0]["query"], "alt=sse");
}

TEST(GeminiGenerate, StreamErrorsAndBreaks) {
  Road road({"gemini"});
  const std::string path = "/v1beta/models/m:streamGenerateContent";
  road.fake.script(path, json::array({{{"status", 400},
                                       {"body", R"({"error":{"code":400,"message":"bad","status":"INVALID_ARGUMENT"}})"},
                                       {"headers", {{"Content-Type", "application/json; charset=UTF-8"}}}},
                                      {{"chunks", {"[{\"a\":1}", ",{\"b\":2}", "]"}}, {"drop_after", 2}},
                                      {{"chunks", {"[", "]"}}}}));
  // An error status is streamed through as it came.
  auto raw = road.exchange("POST", path, kBody);
  EXPECT_EQ(raw_status(raw), 400);
  EXPECT_EQ(raw_body(raw), R"({"error":{"code":400,"message":"bad","status":"INVALID_ARGUMENT"}})");
  EXPECT_EQ(header_of(raw, "content-type"), "application/json; charset=UTF-8");
  EXPECT_EQ(header_of(raw, "x-quillmere-route"), "gemini");
  // An upstream that breaks off leaves the client's stream unterminated.
  raw = road.exchange("POST", path, kBody);
  EXPECT_EQ(raw_status(raw), 200);
  EXPECT_NE(raw.find("[{\"a\":1}"), std::string::npos);
  EXPECT_FALSE(roadtest::ended_cleanly(raw));
  // No content type upstream: event-stream.
  raw = road.exchange("POST", path, kBody);
  EXPECT_EQ(header_of(raw, "content-type"), "text/event-stream");
  EXPECT_EQ(raw_body(raw), "[]");
}

TEST(GeminiGenerate, RefusedPathsAndBodiesNeverReachTheProvider) {
  Road road({"gemini"});
  road.fake.script_one("*", {{"body", "{}"}});
  struct Case {
    std::string target;
    std::string body;
    int status;
    std::string reply;  // exact body, or a prefix of the detail message
  };
  const std::vector<Case> cases = {
      {"/v1beta/models/m:countTokens", kBody, 404,
       R"({"error": {"message": "Gemini path not handled by harness: /v1beta/models/m:countTokens", "type": "not_found"}})"},
      {"/v1/models/tuned/m:generateContent", kBody, 404,
       R"({"error": {"message": "Gemini path not handled by harness: /v1/models/tuned/m:generateContent", "type": "not_found"}})"},
      {"/v1beta/models/m%0D%0AX-Evil%20x:generateContent", kBody, 404, ""},
      {"/v1beta/models/m:generateContent?key=K", "{not json", 400, "Invalid JSON body: "},
      {"/v1beta/models/m:generateContent?key=K", "[1]", 400, "JSON body must be an object"},
      {"/v1beta/models/m:streamGenerateContent?key=K", "\"text\"", 400, "JSON body must be an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    auto raw = road.exchange("POST", c.target, c.body);
    EXPECT_EQ(raw_status(raw), c.status);
    if (c.status == 404) {
      if (!c.reply.empty()) {
        EXPECT_EQ(raw_body(raw), c.reply);
      }
      EXPECT_EQ(header_of(raw, "x-quillmere-route"), std::nullopt);
    } else {
      auto message = json::parse(raw_body(raw))["detail"]["error"]["message"].get<std::string>();
      EXPECT_EQ(message.rfind(c.reply, 0), 0u) << message;
    }
  }
  // Announced above the cap: refused unread.
  auto raw = road.exchange("POST", "/v1beta/models/m:generateContent", "",
                           {{"Content-Length", "33554433"}, {"Content-Type", "application/json"}});
  EXPECT_EQ(raw_status(raw), 413);
  EXPECT_TRUE(road.fake.requests().empty());

  // A model name that needs encoding stays one path segment upstream.
  raw = road.exchange("POST", "/v1beta/models/a%23b%20c:generateContent", kBody);
  EXPECT_EQ(raw_status(raw), 200);
  // (The fake also stands in for the core, which the implicit project
  // lookup asks; only provider paths count here.)
  json sent = json::array();
  for (const auto& r : road.fake.requests())
    if (r["path"].get<std::string>().rfind("/v1beta/", 0) == 0) sent.push_back(r);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["path"], "/v1beta/models/a%23b%20c:generateContent");
  EXPECT_EQ(sent[0]["query"], "");
}

TEST(GeminiGenerate, UnreachableProviderLogsNoKey) {
  const auto closed = testsupport::free_loopback_port();
  testsupport::ProxyProcess proxy(
      testsupport::harness_toml("http://127.0.0.1:1", {{"gemini", "http://127.0.0.1:" + std::to_string(closed)}}));
  for (const std::string op : {"generateContent", "streamGenerateContent"}) {
    common::net::ClientRequest req;
    req.method = "POST";
    req.url = proxy.url("/v1beta/models/m:" + op + "?key=SECRET-KEY-123");
    req.headers.add("Content-Type", "application/json");
    req.body = kBody;
    auto res = common::net::fetch_blocking(req);
    EXPECT_EQ(res.status, 502);
    auto body = json::parse(res.body);
    EXPECT_EQ(body["error"]["type"], "connection_error");
    EXPECT_EQ(body["error"]["message"],
              "Upstream request failed (ConnectError). Check the provider URL, network connection, and stored credential.");
    if (op == "generateContent") {
      EXPECT_NE(res.body.find("\"error\": {"), std::string::npos);  // spaced form
    }
  }
  const std::string log = proxy.log();
  EXPECT_NE(log.find("Could not reach upstream at http://127.0.0.1:" + std::to_string(closed) + "/v1beta/models/m:"),
            std::string::npos);
  EXPECT_EQ(log.find("SECRET-KEY-123"), std::string::npos);
}

}  // namespace
