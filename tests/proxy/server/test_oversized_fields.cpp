// One oversized header or trailer field, from a client, a provider or the
// core, ends that one exchange: the client gets 431 for its header section
// and 400 for a trailer, each on a closed connection; a provider's answer
// 502; the core's answer counts as a miss (the request goes on without
// context); and the proxy keeps serving, another client's stream included.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "proxy/roads/road_fixture.hpp"

using nlohmann::json;
using roadtest::Road;
using testsupport::raw_status;
using namespace std::chrono_literals;

namespace {

const std::string kChat = R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}]})";
const std::string kChatStream = R"({"model":"gpt-4o","stream":true,"messages":[{"role":"user","content":"hi"}]})";
const std::string kBig(100 * 1024, 'a');
const std::string kTrailer(70 * 1000, 'b');

json answer_chunks(bool stream) {
  if (!stream) return json::array({testsupport::openai_completion("ok", 3, 1).dump()});
  return json::array({"data: {\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\n\n", "data: [DONE]\n\n"});
}

// The proxy still answers, and a stream another client started before the
// fault ends cleanly.
void expect_still_serving(Road& road, std::future<std::string>& other) {
  EXPECT_EQ(raw_status(road.exchange("GET", "/")), 200) << road.proxy.log();
  ASSERT_EQ(other.wait_for(20s), std::future_status::ready);
  const std::string raw = other.get();
  EXPECT_EQ(raw_status(raw), 200) << raw;
  EXPECT_TRUE(roadtest::ended_cleanly(raw)) << raw;
}

std::future<std::string> slow_stream(Road& road) {
  return std::async(std::launch::async, [&road] {
    return road.exchange("POST", "/providers/slow/v1/chat/completions", kChatStream,
                         {{"Authorization", "Bearer sk-client"}});
  });
}

struct Fixture {
  testsupport::FakeProvider slow_fake;  // serves the other client's stream
  Road road{{"openai"}, "\n[provider.slow]\nupstream_url = \"" + slow_fake.base_url() + "\"\n"};
};

TEST(OversizedFields, FromAProviderOrTheCoreEndOnlyThatExchange) {
  struct Case {
    const char* name;
    bool stream;
    json provider;      // the provider's answer
    json core;          // the core's context answer (null: none scripted)
    int status;         // what the client gets
    bool clean_end;     // a streamed answer ends with its terminating chunk
  };
  const json context = {{"block_text", "ctx"}, {"block_hash", "abc"}, {"block_built_at", "2026-01-01T00:00:00Z"},
                        {"token_count", 4}, {"expiry_hint_s", 0}, {"raw_codebase_tokens", 10}};
  const std::vector<Case> cases = {
      {"provider header, whole", false, {{"headers", {{"X-Big", kBig}}}, {"chunks", answer_chunks(false)}}, nullptr, 502, true},
      {"provider header, streamed", true, {{"headers", {{"X-Big", kBig}}}, {"chunks", answer_chunks(true)}}, nullptr, 502, true},
      {"provider trailer, whole", false, {{"trailers", {{"X-Pad", kTrailer}}}, {"chunks", answer_chunks(false)}}, nullptr, 502, true},
      // Without "[DONE]" the relay reads on into the trailer: the answer
      // breaks off there (no terminating chunk).
      {"provider trailer, streamed", true,
       {{"trailers", {{"X-Pad", kTrailer}}}, {"chunks", json::array({answer_chunks(true)[0]})}}, nullptr, 200, false},
      {"core trailer", false, {{"chunks", answer_chunks(false)}},
       {{"chunks", json::array({context.dump()})}, {"headers", {{"Content-Type", "application/json"}}},
        {"trailers", {{"X-Pad", kTrailer}}}}, 200, true},
      {"core header", false, {{"chunks", answer_chunks(false)}},
       {{"body_json", context}, {"headers", {{"Content-Type", "application/json"}, {"X-Big", kBig}}}}, 200, true},
  };
  Fixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.road.fake.reset();
    f.slow_fake.reset();
    f.slow_fake.script_one("/v1/chat/completions", {{"chunks", answer_chunks(true)}, {"chunk_delay", 0.4}});
    json provider = c.provider;
    provider["headers"]["Content-Type"] = c.stream ? "text/event-stream" : "application/json";
    f.road.fake.script_one("/v1/chat/completions", provider);
    if (!c.core.is_null()) f.road.fake.script_one("/context/injection", c.core);
    auto other = slow_stream(f.road);
    ASSERT_EQ(f.slow_fake.wait_requests("/v1/chat/completions", 1).size(), 1u);

    const std::string raw = f.road.exchange("POST", "/v1/chat/completions", c.stream ? kChatStream : kChat,
                                            {{"Authorization", "Bearer sk-client"}});
    EXPECT_EQ(raw_status(raw), c.status) << raw.substr(0, 400) << f.road.proxy.log();
    if (c.stream && c.status == 200) {
      EXPECT_EQ(roadtest::ended_cleanly(raw), c.clean_end) << raw.substr(0, 400);
    }
    if (!c.core.is_null()) {
      // The core's answer was a miss: forwarded without a block.
      const auto sent = f.road.fake.wait_requests("/v1/chat/completions", 1);
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0]["body"].get<std::string>().find("ty:hash="), std::string::npos);
    }
    expect_still_serving(f.road, other);
  }
}

TEST(OversizedFields, FromAClientEndOnlyThatConnection) {
  Fixture f;
  f.road.fake.script_one("/v1/chat/completions", {{"body_json", testsupport::openai_completion("ok", 3, 1)}});
  f.slow_fake.script_one("/v1/chat/completions", {{"chunks", answer_chunks(true)}, {"chunk_delay", 0.4}});
  struct Case {
    const char* name;
    std::string head_extra;  // header lines
    std::string trailer;     // trailer lines of a chunked body
    int status;              // an oversized head is 431; a trailer fails the body's read
  };
  const std::vector<Case> cases = {
      {"trailer field of 65,600 bytes", "", "X-Pad: " + std::string(65600, 'c') + "\r\n", 400},
      {"trailer field of 1 MB", "", "X-Pad: " + std::string(1000000, 'c') + "\r\n", 400},
      {"many trailer fields", "", [] {
         std::string t;
         for (int i = 0; i < 200; ++i) t += "X-Pad-" + std::to_string(i) + ": " + std::string(60000, 'd') + "\r\n";
         return t;
       }(), 400},
      {"header field of 70 KB", "X-Big: " + std::string(70000, 'e') + "\r\n", "", 431},
      {"many header fields", [] {
         std::string h;
         for (int i = 0; i < 40; ++i) h += "X-Many-" + std::to_string(i) + ": " + std::string(2000, 'f') + "\r\n";
         return h;
       }(), "", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto other = slow_stream(f.road);
    ASSERT_EQ(f.slow_fake.wait_requests("/v1/chat/completions", 1).size(), 1u);
    char size[16];
    std::snprintf(size, sizeof size, "%zx", kChat.size());
    const std::string request = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Authorization: Bearer sk-client\r\nContent-Type: application/json\r\n" +
                                c.head_extra + "Transfer-Encoding: chunked\r\n\r\n" + size + "\r\n" + kChat +
                                "\r\n0\r\n" + c.trailer + "\r\n";
    const auto sent = std::chrono::steady_clock::now();
    const std::string raw = testsupport::raw_exchange(f.road.proxy.port(), request, 30s);
    const int status = raw_status(raw);
    EXPECT_EQ(status, c.status) << raw.substr(0, 300) << f.road.proxy.log();
    // The refusal is the connection's last answer: it says so, and the proxy
    // closes the connection instead of reading on (the read would wait out
    // its long time limit).
    const std::string head = raw.substr(0, raw.find("\r\n\r\n"));
    EXPECT_NE(head.find("\r\nConnection: close"), std::string::npos) << head;
    EXPECT_EQ(raw.find("HTTP/1.1 ", 1), std::string::npos) << raw.substr(0, 600);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 10s) << "the connection stayed open";
    expect_still_serving(f.road, other);
    f.slow_fake.reset();
    f.slow_fake.script_one("/v1/chat/completions", {{"chunks", answer_chunks(true)}, {"chunk_delay", 0.4}});
  }
  EXPECT_TRUE(f.road.fake.requests("/v1/chat/completions").empty());
}

}  // namespace
