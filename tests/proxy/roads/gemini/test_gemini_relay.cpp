// The Gemini road's pieces that work on text alone: the reading of a
// stream's answers (usage and text, whatever the framing and wherever the
// transport cut it) and the model segment placed into the upstream path.
#include <gtest/gtest.h>

#include "common/pytext.hpp"
#include "proxy/roads/gemini/gemini.hpp"
#include "proxy/roads/gemini/gemini_relay.hpp"
#include "proxy/tokenizers/estimate_counter.hpp"

namespace {

using proxy::roads::GeminiStreamReader;

struct Read {
  std::optional<std::int64_t> prompt, output;
  std::int64_t cached = 0;
  std::int64_t counted_chars = 0;  // characters the counter was given
};

Read read_all(const std::vector<std::string>& pieces) {
  struct CharCounter final : proxy::tokenizers::TokenCounter {
    void add(std::string_view text) override { chars += static_cast<std::int64_t>(common::cp_len(text)); }
    std::int64_t total() const override { return chars; }
    void reset() override { chars = 0; }
    bool estimated() const override { return true; }
    std::int64_t chars = 0;
  } counter;
  GeminiStreamReader reader(counter);
  for (const auto& p : pieces) reader.feed(p);
  return {reader.prompt_tokens(), reader.output_tokens(), reader.cached_input_tokens(), counter.chars};
}

// Every split of `text` into two pieces reads as the whole.
void expect_split_invariant(const std::string& text, const Read& whole) {
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    const Read r = read_all({text.substr(0, cut), text.substr(cut)});
    ASSERT_EQ(r.prompt, whole.prompt) << cut;
    ASSERT_EQ(r.output, whole.output) << cut;
    ASSERT_EQ(r.cached, whole.cached) << cut;
    ASSERT_EQ(r.counted_chars, whole.counted_chars) << cut;
  }
}

}  // namespace

TEST(GeminiStreamReader, UsageAndTextOfEachFraming) {
  const std::string usage1 = R"("usageMetadata":{"promptTokenCount":10277,"candidatesTokenCount":3,"cachedContentTokenCount":2048})";
  const std::string usage2 =
      R"("usageMetadata":{"promptTokenCount":10277,"candidatesTokenCount":12,"thoughtsTokenCount":5,"cachedContentTokenCount":1024})";
  const std::string e1 = R"({"candidates":[{"content":{"parts":[{"text":"caf\u00e9 \"{x}\""}],"role":"model"}}],)" + usage1 + "}";
  const std::string e2 =
      R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"Read","args":{"file_path":"/a.py"}}}]}}],)" + usage2 + "}";
  const std::int64_t text_chars = 10 + 21;  // café "{x}" and {"file_path":"/a.py"}
  struct Case {
    const char* name;
    std::string body;
    Read expected;
  };
  const std::vector<Case> cases = {
      {"server-sent events, CR LF framed", "data: " + e1 + "\r\n\r\ndata: " + e2 + "\r\n\r\n", {10277, 17, 2048, text_chars}},
      {"streamed array", "[" + e1 + "\n,\r\n" + e2 + "]", {10277, 17, 2048, text_chars}},
      {"pretty-printed array element",
       "[{\n  \"candidates\": [{\"content\": {\"parts\": [{\"text\": \"ab\"}]}}],\n  \"usageMetadata\": {\n    "
       "\"promptTokenCount\" : 7,\n    \"candidatesTokenCount\": 2\n  }\n}\n]",
       {7, 2, 0, 2}},
      {"no usage: text only, never the framing", "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"hello\"}]}}]}\r\n\r\n",
       {std::nullopt, std::nullopt, 0, 5}},
      {"an error object and a broken one read nothing", "data: {\"error\":{\"code\":429}}\r\n\r\ndata: {\"candidates\": [}\r\n\r\n",
       {std::nullopt, std::nullopt, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Read r = read_all({c.body});
    EXPECT_EQ(r.prompt, c.expected.prompt);
    EXPECT_EQ(r.output, c.expected.output);
    EXPECT_EQ(r.cached, c.expected.cached);
    EXPECT_EQ(r.counted_chars, c.expected.counted_chars);
    expect_split_invariant(c.body, r);
  }
}

TEST(GeminiStreamReader, AnOversizedObjectIsPassedOverAndReadingGoesOn) {
  std::string huge = "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"";
  huge.append(GeminiStreamReader::MAX_OBJECT_BYTES, 'x');
  huge += "\"}]}}],\"usageMetadata\":{\"promptTokenCount\":99}}\r\n\r\n";
  const Read r = read_all({huge, "data: {\"usageMetadata\":{\"promptTokenCount\":5,\"candidatesTokenCount\":1}}\r\n\r\n"});
  EXPECT_EQ(r.prompt, 5);
  EXPECT_EQ(r.output, 1);
  EXPECT_EQ(r.counted_chars, 0);
}

TEST(GeminiModelSegment, NeverRewritesTheUpstreamRequest) {
  struct Case {
    std::string model;
    std::optional<std::string> segment;
  };
  const std::vector<Case> cases = {
      {"gemini-2.0-flash", "gemini-2.0-flash"},
      {"gemini-1.5-pro-latest", "gemini-1.5-pro-latest"},
      {"a#frag", "a%23frag"},
      {"a b", "a%20b"},
      {"100%", "100%25"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {"evil\r\nHost: x", std::nullopt},
      {std::string("nul\0byte", 8), std::nullopt},
      {"del\x7F", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(proxy::roads::upstream_model_segment(c.model), c.segment);
  }
}

TEST(GeminiUrl, QueryNeverLogged) {
  EXPECT_EQ(proxy::roads::url_without_query("http://h/v1beta/models/m:generateContent?key=SECRET&alt=sse"),
            "http://h/v1beta/models/m:generateContent");
  EXPECT_EQ(proxy::roads::url_without_query("http://h/p"), "http://h/p");
}
