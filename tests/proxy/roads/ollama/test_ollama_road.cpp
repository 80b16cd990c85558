// The Ollama routes through the real executable against the scripted fake:
// model listing and details relayed unchanged, chat and generate streamed
// (NDJSON byte for byte) and buffered, the failure answers, and many
// parallel streams.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/hashing.hpp"
#include "common/net/http.hpp"
#include "proxy/roads/road_fixture.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
using roadtest::header_of;
using roadtest::Road;
using testsupport::FakeProvider;
using testsupport::raw_body;
using testsupport::raw_status;

namespace {

TEST(OllamaMetadata, ListingAndDetailsRelayedUnchanged) {
  Road road({"ollama"});
  const std::string tags = R"({"models":[{"name":"llama3:8b","size":4661224676,"details":{"family":"llama"}}]})";
  road.fake.script_one("/api/tags", {{"body", tags}, {"headers", {{"Content-Type", "application/json; charset=utf-8"}}}});
  const std::string show = R"({"modelfile":"FROM llama3","parameters":"stop \"<|eot_id|>\"","template":"{{ .Prompt }}"})";
  road.fake.script("/api/show", json::array({{{"body", show}, {"headers", {{"Content-Type", "application/json"}}}},
                                             {{"status", 404}, {"body", R"({"error":"model 'nope' not found"})"},
                                              {"headers", {{"Content-Type", "application/json; charset=utf-8"}}}},
                                             {{"body", "plain"}}}));

  for (const std::string target : {"/api/tags?verbose=1", "/projects/p1/api/tags"}) {
    SCOPED_TRACE(target);
    auto raw = road.exchange("GET", target, {}, {{"Authorization", "Bearer sk-client"}, {"X-Project-Id", "p9"}});
    EXPECT_EQ(raw_status(raw), 200);
    EXPECT_EQ(raw_body(raw), tags);
    EXPECT_EQ(header_of(raw, "content-type"), "application/json");
    EXPECT_EQ(header_of(raw, "x-quillmere-route"), std::nullopt);
  }
  auto sent = road.fake.wait_requests("/api/tags", 2);
  for (const auto& r : sent) {
    EXPECT_EQ(r["method"], "GET");
    EXPECT_EQ(r["query"], "");
    EXPECT_EQ(r["body"], "");
    EXPECT_EQ(FakeProvider::header(r, "content-type"), "application/json");
    EXPECT_EQ(FakeProvider::header(r, "authorization"), std::nullopt);
    EXPECT_EQ(FakeProvider::header(r, "x-project-id"), std::nullopt);
  }

  const std::string ask = "{\"model\":  \"llama3:8b\",\n \"verbose\": false}";
  auto raw = road.exchange("POST", "/api/show", ask, {{"Content-Type", "application/json; charset=utf-8"}});
  EXPECT_EQ(raw_status(raw), 200);
  EXPECT_EQ(raw_body(raw), show);
  raw = road.exchange("POST", "/projects/p1/api/show", ask);
  EXPECT_EQ(raw_status(raw), 404);
  EXPECT_EQ(raw_body(raw), R"({"error":"model 'nope' not found"})");
  EXPECT_EQ(header_of(raw, "content-type"), "application/json");
  raw = road.exchange("POST", "/api/show", ask);
  EXPECT_EQ(header_of(raw, "content-type"), "application/json");  // upstream sent none
  sent = road.fake.wait_requests("/api/show", 3);
  EXPECT_EQ(sent[0]["body"], ask);  // byte for byte
  EXPECT_EQ(FakeProvider::header(sent[0], "content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(sent[1]["path"], "/api/show");
}

TEST(OllamaMetadata, TrailingSlashesAndUnreachableServer) {
  Road road({"ollama"}, {}, "//");
  road.fake.script_one("/api/tags", {{"body", "{}"}});
  EXPECT_EQ(raw_status(road.exchange("GET", "/api/tags")), 200);
  EXPECT_EQ(road.fake.wait_requests("/api/tags", 1).at(0)["path"], "/api/tags");

  const auto closed = testsupport::free_loopback_port();
  testsupport::ProxyProcess proxy(
      testsupport::harness_toml("http://127.0.0.1:1", {{"ollama", "http://127.0.0.1:" + std::to_string(closed)}}));
  common::net::ClientRequest req;
  req.url = proxy.url("/api/tags");
  auto res = common::net::fetch_blocking(req);
  EXPECT_EQ(res.status, 503);
  auto body = json::parse(res.body);
  ASSERT_EQ(body.size(), 1u);
  EXPECT_EQ(body["error"].get<std::string>().rfind("Ollama unavailable: ", 0), 0u);
}

TEST(OllamaChat, StreamRelayedByteForByte) {
  Road road({"ollama"});
  // Chunk boundaries inside JSON objects and inside a multi-byte character.
  const std::vector<std::string> pieces = {
      "{\"model\":\"llama3\",\"message\":{\"role\":\"assistant\",\"content\":\"Hel",
      "lo \xC3", "\xA9t\xC3\xA9\"},\"done\":false}\n{\"model\":\"llama3\",\"message\":{\"role\":\"assistant\",\"content\":\"!\"},\"done\":false}\n",
      "{\"model\":\"llama3\",\"message\":{\"role\":\"assistant\",\"content\":\"\"},\"done\":true,\"prompt_eval_count\":26,\"eval_count\":4}\n"};
  road.fake.script_one("/api/chat", {{"chunks_b64", roadtest::base64_pieces(pieces)}, {"headers", {{"Content-Type", "application/x-ndjson"}}}});
  const std::string body =
      R"({"model":"llama3","messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"Say hello"}],"options":{"temperature":0}})";
  auto raw = road.exchange("POST", "/api/chat", body, {{"Authorization", "Bearer nope"}});
  EXPECT_EQ(raw_status(raw), 200);
  std::string expected;
  for (const auto& p : pieces) expected += p;
  EXPECT_EQ(raw_body(raw), expected);
  EXPECT_TRUE(roadtest::ended_cleanly(raw));
  EXPECT_EQ(header_of(raw, "content-type"), "application/x-ndjson");
  EXPECT_EQ(header_of(raw, "x-quillmere-route"), "ollama");
  EXPECT_EQ(header_of(raw, "x-quillmere-protocol"), "ollama");
  EXPECT_EQ(header_of(raw, "x-quillmere-answer-assurance"), "measured-risk-unverified");

  auto sent = road.fake.wait_requests("/api/chat", 1);
  EXPECT_EQ(FakeProvider::header(sent[0], "content-type"), "application/json");
  EXPECT_EQ(FakeProvider::header(sent[0], "authorization"), std::nullopt);
  auto forwarded = roadtest::sent_body(sent[0]);
  EXPECT_EQ(forwarded["options"].dump(), R"({"temperature":0})");
  EXPECT_EQ(forwarded["model"], "llama3");
  EXPECT_EQ(forwarded["stream"], true);  // a body without "stream" streams
  ASSERT_TRUE(forwarded["messages"].is_array());
  EXPECT_EQ(forwarded["messages"].back().dump(), R"({"role":"user","content":"Say hello"})");
}

TEST(OllamaGenerate, BufferedAnswerAndErrorStatusesRelayed) {
  Road road({"ollama"});
  const std::string answer = R"({"model":"llama3","response":"4","done":true,"prompt_eval_count":9,"eval_count":1})";
  road.fake.script("/api/generate",
                   json::array({{{"body", answer}, {"headers", {{"Content-Type", "application/json; charset=utf-8"}}}},
                                {{"status", 404}, {"body", R"({"error":"model \"x\" not found, try pulling it first"})"},
                                 {"headers", {{"Content-Type", "application/json"}}}}}));
  for (const std::string stream_value : {"false", "0"}) {
    auto raw = road.exchange("POST", "/api/generate",
                             R"({"model":"llama3","prompt":"2+2=","system":"Math.","stream":)" + stream_value + "}");
    if (stream_value == "false") {
      EXPECT_EQ(raw_status(raw), 200);
      EXPECT_EQ(raw_body(raw), answer);
      EXPECT_EQ(header_of(raw, "content-type"), "application/json; charset=utf-8");
    } else {
      EXPECT_EQ(raw_status(raw), 404);
      EXPECT_EQ(raw_body(raw), R"({"error":"model \"x\" not found, try pulling it first"})");
    }
    EXPECT_EQ(header_of(raw, "transfer-encoding"), std::nullopt);
    EXPECT_EQ(header_of(raw, "x-quillmere-route"), "ollama");
    EXPECT_EQ(header_of(raw, "x-quillmere-answer-assurance"), "measured-risk-unverified");
  }
  auto sent = road.fake.wait_requests("/api/generate", 2);
  auto forwarded = roadtest::sent_body(sent[0]);
  EXPECT_EQ(forwarded["prompt"], "2+2=");
  EXPECT_EQ(forwarded["system"], "Math.");
  EXPECT_EQ(forwarded["stream"], false);
}

TEST(OllamaChat, StreamFailures) {
  Road road({"ollama"});
  const std::vector<std::string> pieces = {"{\"message\":{\"content\":\"a\"}}\n", "{\"message\":{\"content\":\"b\"}}\n",
                                           "{\"done\":true}\n"};
  road.fake.script("/api/chat",
                   json::array({{{"chunks", pieces}, {"drop_after", 2}},
                                {{"status", 500}, {"body", R"({"error":"boom"})"},
                                 {"headers", {{"Content-Type", "application/json; charset=utf-8"}}}}}));
  const std::string body = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";

  // The upstream breaks off: the client gets what came, and no terminating chunk.
  auto raw = road.exchange("POST", "/api/chat", body);
  EXPECT_EQ(raw_status(raw), 200);
  EXPECT_NE(raw.find(pieces[0] + "\r\n"), std::string::npos);
  EXPECT_NE(raw.find(pieces[1] + "\r\n"), std::string::npos);
  EXPECT_FALSE(roadtest::ended_cleanly(raw));
  common::net::ClientRequest req;
  req.method = "POST";
  req.url = road.proxy.url("/api/chat");
  req.body = body;
  req.headers.add("Content-Type", "application/json");

  // An error status opens no stream: status, body and content type as sent.
  raw = road.exchange("POST", "/api/chat", body);
  EXPECT_EQ(raw_status(raw), 500);
  EXPECT_EQ(raw_body(raw), R"({"error":"boom"})");
  EXPECT_EQ(header_of(raw, "content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(header_of(raw, "x-quillmere-route"), std::nullopt);

  // Nothing listening: 502 naming only the failure's kind.
  const auto closed = testsupport::free_loopback_port();
  testsupport::ProxyProcess proxy(
      testsupport::harness_toml("http://127.0.0.1:1", {{"ollama", "http://127.0.0.1:" + std::to_string(closed)}}));
  for (const std::string stream : {"true", "false"}) {
    req.url = proxy.url("/api/chat");
    req.body = R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":)" + stream + "}";
    auto res = common::net::fetch_blocking(req);
    EXPECT_EQ(res.status, 502);
    EXPECT_EQ(res.body,
              R"({"error":{"message":"Upstream request failed (ConnectError). Check the provider URL, network connection, and stored credential.","type":"connection_error"}})");
    EXPECT_EQ(res.headers.get("content-type"), "application/json");
  }
}

TEST(OllamaChat, ClientGoneClosesTheUpstream) {
  Road road({"ollama"});
  std::vector<std::string> pieces(40, "{\"message\":{\"content\":\"x\"}}\n");
  road.fake.script_one("/api/chat", {{"chunks", pieces}, {"chunk_delay", 0.1}});
  std::string req = "POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  const std::string body = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // Hangs up once the first line has arrived; 39 more are still to come.
  auto raw = roadtest::read_until_then_close(road.proxy.port(), req, "\"x\"}}\n");
  EXPECT_EQ(raw_status(raw), 200);
  auto sent = road.fake.wait_requests("/api/chat", 1, true);
  EXPECT_EQ(sent[0]["outcome"]["completed"], false);
  EXPECT_EQ(sent[0]["outcome"]["peer_closed"], true);
  // The turn is still recorded, and a client that left is no broken upstream.
  auto row = roadtest::telemetry_rows(road.fake, 1)[0];
  EXPECT_EQ(row["incomplete"], false);
  EXPECT_FALSE(row["latency_ms_ttft"].is_null());
}

TEST(OllamaChat, BrokenStreamIsRecordedIncompleteAndTypeDefaults) {
  Road road({"ollama"});
  road.fake.script("/api/chat", json::array({{{"chunks", {"{\"message\":{\"content\":\"abcdefg\"}}\n", "x"}},
                                              {"drop_after", 1}},
                                             {{"chunks", {"{\"done\":true,\"eval_count\":3}\n"}}}}));
  const std::string body = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
  EXPECT_FALSE(roadtest::ended_cleanly(road.exchange("POST", "/api/chat", body, {{"x-session-id", "s1"}})));
  auto raw = road.exchange("POST", "/api/chat", body, {{"x-session-id", "s2"}});
  EXPECT_EQ(header_of(raw, "content-type"), "application/x-ndjson");  // upstream sent none
  auto rows = roadtest::telemetry_rows(road.fake, 2);
  const auto& broken = rows[0]["session_id"] == "s1" ? rows[0] : rows[1];
  const auto& whole = rows[0]["session_id"] == "s1" ? rows[1] : rows[0];
  EXPECT_EQ(broken["incomplete"], true);
  EXPECT_EQ(broken["actual_output_tokens"], 2);  // the estimate of "abcdefg"
  EXPECT_EQ(whole["incomplete"], false);
  EXPECT_EQ(whole["actual_output_tokens"], 3);
}

// Where the network cuts the final line must not lose Ollama's counts.
TEST(OllamaChat, FinalLineSplitAcrossChunksKeepsItsCounts) {
  Road road({"ollama"});
  const std::string text_line = "{\"message\":{\"content\":\"abcdefg\"},\"done\":false}\n";
  const std::string final_line = "{\"done\":true,\"prompt_eval_count\":12,\"eval_count\":34}\n";
  // Cuts inside the key, inside each number, and before the closing brace
  // and the LF.
  const std::vector<std::size_t> cuts = {5, final_line.find("12") + 1, final_line.find("34") + 1,
                                         final_line.size() - 2, final_line.size() - 1};
  json script = json::array();
  for (std::size_t cut : cuts)
    script.push_back({{"chunks_b64", roadtest::base64_pieces({text_line + final_line.substr(0, cut), final_line.substr(cut)})}});
  road.fake.script("/api/chat", script);
  const std::string body = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    auto raw = road.exchange("POST", "/api/chat", body, {{"x-session-id", "s" + std::to_string(i)}});
    EXPECT_EQ(raw_body(raw), text_line + final_line);
  }
  for (const auto& row : roadtest::telemetry_rows(road.fake, cuts.size())) {
    SCOPED_TRACE(row["session_id"].dump());
    EXPECT_EQ(row["actual_output_tokens"], 34);
    EXPECT_EQ(row["actual_input_tokens"], 12);
  }
}

TEST(OllamaChat, RefusesBodiesItCannotRead) {
  Road road({"ollama"});
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{{"[1,2]", 400, "JSON body must be an object"},
                                         {R"({"messages":3})", 400, ""},
                                         {R"({"model":"m","messages":[1,"two"]})", 400, ""},
                                         {"{not json", 400, "Invalid JSON body: "}}) {
    SCOPED_TRACE(c.body);
    auto raw = road.exchange("POST", "/api/chat", c.body);
    EXPECT_EQ(raw_status(raw), c.status);
    auto detail = json::parse(raw_body(raw))["detail"]["error"]["message"].get<std::string>();
    EXPECT_EQ(detail.rfind(c.message, 0), 0u) << detail;
  }
  EXPECT_TRUE(road.fake.requests("/api/chat").empty());
}

TEST(OllamaChat, HundredParallelStreamsByteExact) {
  Road road({"ollama"});
  road.fake.script_one("/api/chat", {{"generate", {{"kind", "ndjson"}, {"total_bytes", 200000}, {"piece", 7001}}},
                                     {"headers", {{"Content-Type", "application/x-ndjson"}}}});
  constexpr int kStreams = 100;
  std::vector<std::future<std::string>> bodies;
  for (int i = 0; i < kStreams; ++i) {
    bodies.push_back(std::async(std::launch::async, [&road, i] {
      common::net::ClientRequest req;
      req.method = "POST";
      req.url = road.proxy.url("/api/chat");
      req.headers.add("Content-Type", "application/json");
      req.headers.add("x-session-id", "parallel-" + std::to_string(i));
      req.body = R"({"model":"m","messages":[{"role":"user","content":"go )" + std::to_string(i) + "\"}]}";
      req.timeouts.read = 30s;
      return common::net::fetch_blocking(req).body;
    }));
  }
  std::vector<std::string> received;
  for (auto& f : bodies) received.push_back(f.get());
  auto sent = road.fake.wait_requests("/api/chat", kStreams, true);
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(kStreams));
  const std::string expected = sent[0]["outcome"]["sha256"];
  for (const auto& r : sent) EXPECT_EQ(r["outcome"]["sha256"], expected);
  for (const auto& body : received) {
    EXPECT_GE(body.size(), 200000u);
    EXPECT_EQ(common::sha256_hex(body), expected);
  }
}

}  // namespace
