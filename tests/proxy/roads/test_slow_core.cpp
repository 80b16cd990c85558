// A slow core against the real executable: one that trickles its context
// answer cannot hold a request past the context step's deadline (the core's
// read time-out, 30 s, as a total), one that trickles its answer to the
// session's registration holds no request at all, and a client that leaves while the core
// is still thinking gets nothing sent to its provider, while the core
// connection closes at once.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "road_fixture.hpp"

using nlohmann::json;
using roadtest::Road;
using testsupport::FakeProvider;
using testsupport::raw_status;
using namespace std::chrono_literals;

namespace {

const std::vector<std::pair<std::string, std::string>> kKeys = {{"Authorization", "Bearer sk-client"},
                                                                 {"x-api-key", "sk-client"},
                                                                 {"x-goog-api-key", "g-client"}};

struct RoadCase {
  const char* name;
  const char* target;
  const char* upstream_path;
  const char* body;
};

const std::vector<RoadCase> kRoads = {
    {"chat", "/v1/chat/completions", "/v1/chat/completions",
     R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}]})"},
    {"responses", "/v1/responses", "/v1/responses", R"({"model":"gpt-4o","input":"hi"})"},
    {"messages", "/v1/messages", "/v1/messages",
     R"({"model":"claude-sonnet-4","max_tokens":5,"messages":[{"role":"user","content":"hi"}]})"},
    {"ollama", "/api/chat", "/api/chat", R"({"model":"llama3","stream":false,"messages":[{"role":"user","content":"hi"}]})"},
    {"gemini", "/v1beta/models/gemini-2.0-flash:generateContent", "/v1beta/models/gemini-2.0-flash:generateContent",
     R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})"},
};

TEST(SlowCore, ATricklingContextAnswerFailsOpenAtTheStepDeadline) {
  Road road({"openai"});
  road.fake.script_one("/v1/chat/completions", {{"body_json", testsupport::openai_completion("ok", 3, 1)}});
  // A valid payload, one piece every 12 s: each wait stays under the read
  // time-out, the whole answer takes 48 s.
  const std::string payload = json{{"block_text", "ctx"},       {"block_hash", "abc"},
                                   {"block_built_at", "2026-01-01T00:00:00Z"}, {"token_count", 4},
                                   {"expiry_hint_s", 0},        {"raw_codebase_tokens", 10}}
                                  .dump();
  const std::size_t quarter = payload.size() / 4;
  road.fake.script_one("/context/injection",
                       {{"headers", {{"Content-Type", "application/json"}}},
                        {"chunks", json::array({payload.substr(0, quarter), payload.substr(quarter, quarter),
                                                payload.substr(2 * quarter, quarter), payload.substr(3 * quarter, quarter),
                                                payload.substr(4 * quarter)})},
                        {"chunk_delay", 12}});
  const auto started = std::chrono::steady_clock::now();
  const std::string body = kRoads[0].body;
  const std::string request = std::string("POST ") + kRoads[0].target +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: Bearer sk-client\r\n"
                              "Content-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  const auto raw = testsupport::raw_exchange(road.proxy.port(), request, 60s);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(raw_status(raw), 200) << raw;
  EXPECT_GE(took, 29s);
  EXPECT_LT(took, 36s);
  const auto sent = road.fake.requests("/v1/chat/completions");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["body"].get<std::string>().find("ty:hash="), std::string::npos);  // without context
  const auto health = json::parse(testsupport::raw_body(road.exchange("GET", "/health/detail")));
  EXPECT_EQ(health["fail_open"]["counts"]["core_offline:inject"], 1) << health.dump();
}

TEST(SlowCore, ATricklingSessionRegistrationHoldsNoRequestAndEndsAtItsDeadline) {
  Road road({"openai"});
  road.fake.script_one("*", {{"body_json", testsupport::openai_completion("ok", 3, 1)}});
  const json payload = {{"block_text", "ctx"},       {"block_hash", "abc"},
                        {"block_built_at", "2026-01-01T00:00:00Z"}, {"token_count", 4},
                        {"expiry_hint_s", 0},        {"raw_codebase_tokens", 10}};
  road.fake.script_one("/context/injection", {{"body_json", payload}, {"headers", {{"Content-Type", "application/json"}}}});
  // The context comes at once; the registration's answer one byte every
  // 4 s (each wait under the registration's own 5 s time-outs): 48 s.
  json pieces = json::array();
  for (const char c : json{{"session_id", "cs_watch"}}.dump().substr(0, 13)) pieces.push_back(std::string(1, c));
  road.fake.script_one("/sessions", {{"headers", {{"Content-Type", "application/json"}}},
                                     {"chunks", pieces},
                                     {"chunk_delay", 4}});
  // The chat road and Responses, at once, in two sessions.
  std::vector<std::future<std::pair<std::string, std::chrono::steady_clock::duration>>> answers;
  for (std::size_t i = 0; i < 2; ++i) {
    const RoadCase* c = &kRoads[i];
    answers.push_back(std::async(std::launch::async, [&road, c, body = std::string(kRoads[i].body)] {
      const auto started = std::chrono::steady_clock::now();
      const std::string request = std::string("POST ") + c->target +
                                  " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: Bearer sk-client\r\n"
                                  "X-Session-Id: s-" + c->name + "\r\nContent-Type: application/json\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body;
      auto raw = testsupport::raw_exchange(road.proxy.port(), request, 60s);
      return std::make_pair(std::move(raw), std::chrono::steady_clock::now() - started);
    }));
  }
  const auto started = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(kRoads[i].name);
    const auto [raw, took] = answers[i].get();
    EXPECT_EQ(raw_status(raw), 200) << raw;
    // The registration goes on beside the request, which does not wait
    // for it.
    EXPECT_LT(took, 4s);
    const auto sent = road.fake.requests(kRoads[i].upstream_path);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0]["body"].get<std::string>().find("ty:hash=abc"), std::string::npos);
  }
  // The registrations were closed at their deadline (the core client's 30
  // s), not waited out, and no miss is counted.
  EXPECT_EQ(road.fake.wait_requests("/sessions", 2, /*ended=*/true, 45000ms).size(), 2u);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 25s);
  EXPECT_LT(took, 40s);
  const auto health = json::parse(testsupport::raw_body(road.exchange("GET", "/health/detail")));
  EXPECT_FALSE(health["fail_open"]["counts"].contains("core_offline:inject")) << health.dump();
  EXPECT_FALSE(health["fail_open"]["counts"].contains("core_offline:responses")) << health.dump();
}

TEST(SlowCore, AClientThatLeavesDuringTheContextStepGetsNothingSentUpstream) {
  Road road({"openai", "anthropic", "ollama", "gemini"});
  for (const auto& c : kRoads) {
    SCOPED_TRACE(c.name);
    road.fake.reset();
    road.fake.script_one("*", {{"body_json", testsupport::openai_completion("ok", 3, 1)}});
    road.fake.script_one("/context/injection", {{"hang", "before_head"}});
    std::chrono::system_clock::time_point left;
    {
      const std::string body = c.body;
      std::string request = std::string("POST ") + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
      for (const auto& [n, v] : kKeys) request += n + ": " + v + "\r\n";
      request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(road.proxy.port());
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
      // The core holds the context request: the client gives up.
      ASSERT_EQ(road.fake.wait_requests("/context/injection", 1).size(), 1u) << road.proxy.log();
      ::close(fd);
      left = std::chrono::system_clock::now();
    }
    const auto core = road.fake.wait_requests("/context/injection", 1, /*ended=*/true, 5000ms);
    ASSERT_EQ(core.size(), 1u);
    EXPECT_TRUE(core[0]["outcome"].value("peer_closed", false)) << core[0].dump();
    const double closed_after =
        core[0]["outcome"]["ended_at"].get<double>() -
        std::chrono::duration<double>(left.time_since_epoch()).count();
    EXPECT_LT(closed_after, 1.2);
    // Had the proxy gone on, the provider would hold the request by now.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(road.fake.requests(c.upstream_path).empty());
  }
}

}  // namespace
