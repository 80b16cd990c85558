// Operator warnings (log text, the diagnostic event, no secret from an
// error's text), receipt headers and the context-hash test.
#include <gtest/gtest.h>

#include <fstream>

#include "common/json_text.hpp"
#include "common/net/background.hpp"
#include "proxy/providers/anthropic.hpp"
#include "proxy/providers/openai.hpp"
#include "proxy/upstream/operator_warnings.hpp"
#include "support/log_capture.hpp"
#include "support/user_home.hpp"

using namespace proxy;
using namespace proxy::upstream;
using nlohmann::ordered_json;

namespace {

// The event is written on the worker pool: wait for it first.
std::vector<std::string> event_lines(const testsupport::UserHome& home) {
  common::net::wait_background();
  std::ifstream in(home.cache_dir() / "diagnostics" / "events.jsonl");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class BrokenShim final : public providers::ProviderShim {
 public:
  std::string_view name() const override { return "broken"; }
  const std::string& upstream_url() const override { return url_; }
  bool detect(std::string_view) const override { return true; }
  providers::ParsedRequest parse_request(const providers::Json&) const override { return {}; }
  providers::ParsedRequest inject_context(const providers::ParsedRequest& p, std::string_view,
                                          std::string_view) const override {
    return p;
  }
  providers::Json serialize_request(const providers::ParsedRequest&) const override {
    throw providers::ShapeError("cannot serialise");
  }
  providers::Json wrap_for_cache(std::string_view content) const override { return std::string(content); }

 private:
  std::string url_ = "http://x";
};

}  // namespace

TEST(OperatorWarnings, MessagesAsTheOperatorSeesThem) {
  testsupport::LogCapture log("harness.server", "%l|%v");
  _warn_core_offline(std::runtime_error("Tessary core unreachable at http://127.0.0.1:8000. Start the core with: quillmere-scrivan api"));
  _warn_core_auth(std::runtime_error("core refused the key"));
  _warn_upstream_401("https://user:pw@api.example/v1/chat/completions?key=abc");
  EXPECT_EQ(log.text(),
            "error|\n  [Quillmere Scrivan] Tessary core unreachable at http://127.0.0.1:8000. Start the core with: quillmere-scrivan api\n"
            "  Forwarding request to upstream without context injection.\n"
            "error|\n  [Quillmere Scrivan] core refused the key\n"
            "  Forwarding request to upstream without context injection.\n"
            "error|\n  [Quillmere Scrivan] Upstream returned 401 (unauthorised) for https://api.example/v1/chat/completions.\n"
            "  Fix: check the coding agent credential or the provider key you explicitly\n"
            "  stored in the OS keychain during onboarding. Keys are never written to\n"
            "  harness.toml or logs.\n\n");
}

TEST(OperatorWarnings, UnreachableUpstreamNamesOnlyTheErrorKind) {
  testsupport::UserHome home;
  testsupport::LogCapture log("harness.server", "%l|%v");
  const std::string secret = "sk-live-SECRET-0123456789abcdef";
  common::net::HttpClientError connect("ConnectError", "cannot connect (authorization: Bearer " + secret + ")");
  _warn_upstream_unreachable("https://api.example/v1/chat/completions", connect);
  _warn_upstream_unreachable("https://api.example/v1/chat/completions",
                             common::net::HttpClientError("ReadTimeout", "timed out " + secret));
  const std::string text = log.text();
  EXPECT_NE(text.find("error|\n  [Quillmere Scrivan] Could not reach upstream at https://api.example/v1/chat/completions.\n"
                      "  Check your network connection and the configured upstream URL.\n"
                      "  Error: Upstream request failed (ConnectError). Check the provider URL, network connection, "
                      "and stored credential.\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("(ReadTimeout)"), std::string::npos);
  EXPECT_EQ(text.find("SECRET"), std::string::npos);
  EXPECT_EQ(_safe_upstream_error_message(connect),
            "Upstream request failed (ConnectError). Check the provider URL, network connection, and stored credential.");

  auto lines = event_lines(home);
  ASSERT_EQ(lines.size(), 2u);
  auto event = common::parse_json(lines[0]);
  EXPECT_EQ(event["event"], "upstream.request");
  EXPECT_EQ(event["status"], "error");
  EXPECT_EQ(event["component"], "harness");
  EXPECT_EQ(event["detail"], _safe_upstream_error_message(connect));
  for (const auto& line : lines) EXPECT_EQ(line.find("SECRET"), std::string::npos);
}

TEST(OperatorWarnings, UnwritableEventLogStillWarns) {
  testsupport::UserHome home;
  // The cache directory is a file: the event cannot be written.
  testsupport::UserHome::write(home.path() / ".cache", "not a directory");
  testsupport::LogCapture log("harness.server", "%l|%v");
  EXPECT_NO_THROW(_warn_upstream_unreachable("http://127.0.0.1:9/v1/messages",
                                             common::net::HttpClientError("ConnectError", "refused")));
  EXPECT_NE(log.text().find("Could not reach upstream at http://127.0.0.1:9/v1/messages."), std::string::npos);
  common::net::wait_background();
}

TEST(OperatorWarnings, ReceiptHeaders) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  auto plain = _receipt_headers("deepseek", "openai-chat");
  EXPECT_EQ(Fields(plain.begin(), plain.end()),
            (Fields{{"X-Quillmere-Route", "deepseek"}, {"X-Quillmere-Protocol", "openai-chat"}}));
  auto measured = _receipt_headers("ollama", "ollama", true);
  EXPECT_EQ(Fields(measured.begin(), measured.end()),
            (Fields{{"X-Quillmere-Route", "ollama"},
                    {"X-Quillmere-Protocol", "ollama"},
                    {"x-quillmere-answer-assurance", "measured-risk-unverified"}}));
}

TEST(OperatorWarnings, ContextHashIsFoundWhereverTheBlockSits) {
  const std::string hash = "0123456789abcdef";
  const std::string block = "Règles du projet: ünïcödé — 日本語";
  providers::OpenAIShim openai("https://api.openai.com");
  auto parsed = openai.parse_request(ordered_json::parse(R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}]})"));
  auto injected = openai.inject_context(parsed, block, hash);
  EXPECT_TRUE(_serialized_request_has_context_hash(openai, injected, hash));
  EXPECT_TRUE(_serialized_request_has_context_hash(openai, injected, hash.substr(0, 8)));  // a prefix matches
  EXPECT_FALSE(_serialized_request_has_context_hash(openai, injected, "fedcba9876543210"));
  EXPECT_FALSE(_serialized_request_has_context_hash(openai, parsed, hash));  // the client dropped the block

  providers::AnthropicShim anthropic;
  auto parsed_a = anthropic.parse_request(
      ordered_json::parse(R"({"model":"claude","system":"be brief","messages":[{"role":"user","content":"hi"}]})"));
  auto injected_a = anthropic.inject_context(parsed_a, block, hash);
  EXPECT_TRUE(_serialized_request_has_context_hash(anthropic, injected_a, hash));

  // A delta marker names the hash differently and never matches.
  auto delta = ordered_json::parse(R"({"messages":[{"role":"system","content":"<!-- ty:delta from_hash=aa to_hash=bb -->"}]})");
  EXPECT_FALSE(body_has_context_hash(delta, "bb"));
  auto nested = ordered_json::parse(R"({"a":[[[{"b":"x <!-- ty:hash=bb ts=1 -->"}]]]})");
  EXPECT_TRUE(body_has_context_hash(nested, "bb"));

  EXPECT_FALSE(_serialized_request_has_context_hash(BrokenShim(), parsed, hash));
}

TEST(OperatorWarnings, ContextHashIsFoundWhereverAStringOrKeyHoldsIt) {
  struct Case {
    const char* body;
    bool found;
  } cases[] = {
      {R"({"m":"ty:hash=bb"})", true},                      // the whole string
      {R"({"m":"long text before <!-- ty:hash=bb"})", true},  // at the very end
      {R"({"m":"ty:hash=b"})", false},                      // shorter than the marker
      {R"({"ty:hash=bb":1})", true},                        // a key
      {R"({"m":["x", {"n": "ty:hash=bb ts=1"}]})", true},
      {R"({"m":"ty:hash=b b", "n": 7})", false},
      {R"({"m":"ty:hash\u003dbb"})", true},  // the decoded text counts, not the escape
      {"{\"m\":\"\u00e9ty:hash=bb\u00e9\"}", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(body_has_context_hash(ordered_json::parse(c.body), "bb"), c.found) << c.body;
}
