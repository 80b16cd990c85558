// Hostile client requests against the real executable: framings that could
// smuggle a second request past the proxy, non-finite numbers, and chat
// bodies whose "messages" is not a list. Each is refused before anything
// reaches the provider.
#include <gtest/gtest.h>

#include <map>

#include "proxy/roads/road_fixture.hpp"

using nlohmann::json;
using roadtest::Road;
using testsupport::raw_body;
using testsupport::raw_status;

namespace {

// 62 bytes long, and every framing case sends it, so a refusal there comes from the header lines
// and not from the JSON. The length and chunk size helpers measure it rather than hard-code the
// number.
const std::string kChat = R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}]})";

// A complete second request with its own key, as a smuggler appends it.
std::string smuggled(std::uint16_t port) {
  // It asks for no close and is well framed on its own, so a proxy that took the bytes after the
  // first body as a new request would answer it as well. That shows up as a second status line or
  // a request at the provider.
  return "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nAuthorization: Bearer sk-smuggled\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(kChat.size()) + "\r\n\r\n" + kChat;
}

// Wraps the body as one chunk and the closing zero chunk. kChat has 62 bytes, so it becomes "3e",
// CRLF, the body, CRLF, then "0" and two CRLFs, 73 bytes in all. The body must not be empty: its
// size line would already read as the closing chunk and leave a stray one behind.
std::string chunked(const std::string& body) {
  char size[32];
  // Chunk sizes are hexadecimal, without a prefix; a 64-bit size takes at most 16 digits, which
  // the buffer holds.
  std::snprintf(size, sizeof size, "%zx", body.size());
  return std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
}

// The trailing space matters: a status line has one after the version, while a request line ends
// there with CRLF, so request text quoted in an answer is not counted.
std::size_t responses_in(const std::string& raw) { return roadtest::occurrences(raw, "HTTP/1.1 "); }

TEST(RequestFraming, AmbiguousFramingIsRefusedAndTheConnectionClosed) {
  struct Case {
    const char* name;
    std::string fields;  // header lines after Host, each ending in CRLF
    // Tells how the bytes are really sent, whatever the fields claim: "chunked not final" names
    // chunked but sends the plain body.
    bool chunked_body;
    // Repeated Transfer-Encoding fields read as one list, so "chunked" then "identity" leaves
    // chunked not last and gives 400. In the 501 cases chunked comes once and last, so the end of
    // the body is known, but a coding before it is not supported.
    int status;
  };
  // Right for the plain body only. Beside a chunked one, a reader going by length would stop after
  // 62 of the 73 bytes and take the remaining 11 for the next request.
  const std::string length = "Content-Length: " + std::to_string(kChat.size()) + "\r\n";
  const std::vector<Case> cases = {
      {"chunked not final", "Transfer-Encoding: chunked, identity\r\n" + length, false, 400},
      {"unknown coding named like chunked", "Transfer-Encoding: xchunked\r\n" + length, false, 400},
      {"gzip with a length", "Transfer-Encoding: gzip\r\n" + length, false, 400},
      {"gzip alone", "Transfer-Encoding: gzip\r\n", false, 400},
      {"chunked twice in one field", "Transfer-Encoding: chunked, chunked\r\n", true, 400},
      {"chunked then identity fields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", true, 400},
      {"chunked with a length", "Transfer-Encoding: chunked\r\n" + length, true, 400},
      {"length with chunked", length + "Transfer-Encoding: chunked\r\n", true, 400},
      {"unsupported coding before chunked", "Transfer-Encoding: gzip, chunked\r\n", true, 501},
      {"identity then chunked fields", "Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n", true, 501},
      {"two Host fields", "Host: 127.0.0.1\r\n" + length, false, 400},
  };
  Road road({"openai"});
  road.fake.script_one("/v1/chat/completions", {{"body_json", testsupport::openai_completion("ok", 3, 1)}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no recorded requests, so one that slips through is reported under its
    // own name; the answer is scripted again after the reset.
    road.fake.reset();
    road.fake.script_one("/v1/chat/completions", {{"body_json", testsupport::openai_completion("ok", 3, 1)}});
    // No "Connection: close" is sent, so closing after the refusal has to be the proxy's own
    // doing.
    const std::string request = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(road.proxy.port()) + "\r\nAuthorization: Bearer sk-client\r\n" +
                                "Content-Type: application/json\r\n" + c.fields + "\r\n" +
                                (c.chunked_body ? chunked(kChat) : kChat) + smuggled(road.proxy.port());
    const std::string raw = testsupport::raw_exchange(road.proxy.port(), request);
    EXPECT_EQ(raw_status(raw), c.status) << raw;
    EXPECT_EQ(responses_in(raw), 1u) << raw;  // the connection closed after the refusal
    // Covers both requests, since the smuggled one goes to the same path.
    EXPECT_TRUE(road.fake.requests("/v1/chat/completions").empty());
  }
  // The sound framings still pass, each once.
  for (bool use_chunked : {false, true}) {
    road.fake.reset();
    road.fake.script_one("/v1/chat/completions", {{"body_json", testsupport::openai_completion("ok", 3, 1)}});
    // The capital in "Chunked" is deliberate: coding names are case-insensitive, so strict framing
    // checks must still accept it.
    const std::string request = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                "Authorization: Bearer sk-client\r\nContent-Type: application/json\r\n" +
                                std::string(use_chunked ? "Transfer-Encoding: Chunked\r\n\r\n" + chunked(kChat)
                                                        : "Content-Length: " + std::to_string(kChat.size()) +
                                                              "\r\n\r\n" + kChat);
    const std::string raw = testsupport::raw_exchange(road.proxy.port(), request);
    EXPECT_EQ(raw_status(raw), 200) << raw;
    EXPECT_EQ(road.fake.requests("/v1/chat/completions").size(), 1u);
  }
}

struct RoadCase {
  const char* name;
  const char* provider;
  const char* target;
  const char* upstream_path;
  // Exactly one `%` is expected, as only the first is replaced.
  std::string body;  // with a `%` where the hostile value goes
};

// Takes the body by value, so the shared table keeps its placeholder for the next value. A body
// without `%` makes replace throw std::out_of_range.
std::string with_value(std::string body, const std::string& value) {
  return body.replace(body.find('%'), 1, value);
}

const std::vector<RoadCase>& road_cases() {
  static const std::vector<RoadCase> cases = {
      {"chat", "openai", "/v1/chat/completions", "/v1/chat/completions",
       R"({"model":"gpt-4o","temperature":%,"messages":[{"role":"user","content":"hi"}]})"},
      {"chat stream", "openai", "/v1/chat/completions", "/v1/chat/completions",
       R"({"model":"gpt-4o","stream":true,"messages":[{"role":"user","content":"hi","x":[1,%]}]})"},
      {"responses", "openai", "/v1/responses", "/v1/responses", R"({"model":"gpt-4o","input":"hi","top_p":%})"},
      {"messages", "anthropic", "/v1/messages", "/v1/messages",
       R"({"model":"claude-sonnet-4","max_tokens":%,"messages":[{"role":"user","content":"hi"}]})"},
      {"ollama", "ollama", "/api/chat", "/api/chat",
       R"({"model":"llama3","options":{"temperature":%},"messages":[{"role":"user","content":"hi"}]})"},
      {"gemini", "gemini", "/v1beta/models/gemini-2.0-flash:generateContent",
       "/v1beta/models/gemini-2.0-flash:generateContent",
       R"({"generationConfig":{"temperature":%},"contents":[{"role":"user","parts":[{"text":"hi"}]}]})"},
  };
  return cases;
}

// An ASSERT that fails here leaves only this function, and the caller goes on with its next case.
void expect_refusal(const std::string& raw, int status) {
  EXPECT_EQ(raw_status(raw), status) << raw;
  EXPECT_EQ(roadtest::header_of(raw, "content-type"), "application/json") << raw;
  // With exceptions off, a body that is not JSON yields a discarded value, which the object check
  // below reports as a failure.
  const auto body = json::parse(raw_body(raw), nullptr, false);
  ASSERT_TRUE(body.is_object()) << raw;
  ASSERT_EQ(body.size(), 1u) << raw;
  EXPECT_EQ(body["detail"]["error"]["type"], "invalid_request_error") << raw;
  EXPECT_TRUE(body["detail"]["error"]["message"].is_string()) << raw;
}

TEST(HostileBodies, NonFiniteNumbersAreRefusedOnEveryRoad) {
  Road road({"openai", "anthropic", "ollama", "gemini"});
  road.fake.script_one("*", {{"body_json", testsupport::openai_completion("ok", 3, 1)}});
  for (const auto& c : road_cases()) {
    // The first three are no JSON tokens, though some parsers take them. "1e999" is valid JSON
    // grammar but overflows a double, whose largest value is about 1.8e308, so refusing bad tokens
    // alone would miss it.
    for (const char* value : {"NaN", "Infinity", "-Infinity", "1e999"}) {
      SCOPED_TRACE(std::string(c.name) + " with " + value);
      const auto raw = road.exchange("POST", c.target, with_value(c.body, value),
                                     {{"Authorization", "Bearer sk-client"}, {"x-api-key", "sk-client"},
                                      {"x-goog-api-key", "g-client"}});
      expect_refusal(raw, 400);
    }
    // The same body with a finite value goes through.
    const auto raw = road.exchange("POST", c.target, with_value(c.body, "0.5"),
                                   {{"Authorization", "Bearer sk-client"}, {"x-api-key", "sk-client"},
                                    {"x-goog-api-key", "g-client"}});
    EXPECT_EQ(raw_status(raw), 200) << c.name << raw;
  }
  // Only the finite bodies reached the provider, one per case.
  std::map<std::string, std::size_t> expected;
  // The two chat rows share a path, so it expects 2 requests and the other four paths 1 each. The
  // fake is not reset between rows, so one hostile body let through makes a count too high.
  for (const auto& c : road_cases()) ++expected[c.upstream_path];
  for (const auto& [path, count] : expected) EXPECT_EQ(road.fake.requests(path).size(), count) << path;
}

TEST(HostileBodies, MessagesThatAreNotAListAreRefused) {
  Road road({"openai", "anthropic", "ollama"});
  road.fake.script_one("*", {{"body_json", testsupport::openai_completion("ok", 3, 1)}});
  const std::vector<RoadCase> roads = {
      {"chat", "openai", "/v1/chat/completions", "/v1/chat/completions", R"({"model":"gpt-4o","messages":%})"},
      {"chat stream", "openai", "/v1/chat/completions", "/v1/chat/completions",
       R"({"model":"gpt-4o","stream":true,"messages":%})"},
      {"messages", "anthropic", "/v1/messages", "/v1/messages",
       R"({"model":"claude-sonnet-4","max_tokens":5,"messages":%})"},
      {"ollama", "ollama", "/api/chat", "/api/chat", R"({"model":"llama3","messages":%})"},
  };
  for (const auto& c : roads) {
    // One value of each JSON type other than a list; the object is a valid message lacking only
    // its brackets.
    for (const char* value : {R"("hello")", "42", R"({"role":"user","content":"hi"})", "null", "true"}) {
      // Messages reads a null "messages" as an absent one (its provider
      // refuses an empty conversation itself).
      if (std::string(c.name) == "messages" && std::string(value) == "null") continue;
      SCOPED_TRACE(std::string(c.name) + " with messages " + value);
      expect_refusal(road.exchange("POST", c.target, with_value(c.body, value), {{"x-api-key", "sk-client"}}), 400);
    }
  }
  for (const auto& c : roads) EXPECT_TRUE(road.fake.requests(c.upstream_path).empty()) << c.name;
  // The refusal must also come before the context is asked for, not just before the provider is
  // called.
  EXPECT_TRUE(road.fake.requests("/context/injection").empty());
}

}  // namespace
