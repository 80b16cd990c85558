// Token estimates for answers without usage, with the documented examples.
#include <gtest/gtest.h>

#include "proxy/tokenizers/anthropic_counter.hpp"
#include "proxy/upstream/token_estimates.hpp"

using namespace proxy;
using namespace proxy::upstream;
using nlohmann::ordered_json;

namespace {

ordered_json J(const char* text) { return ordered_json::parse(text); }

// Records what it was given; can fail or report a negative total.
class ProbeCounter final : public tokenizers::TokenCounter {
 public:
  enum class Mode { chars, fail_add, negative };
  explicit ProbeCounter(Mode mode = Mode::chars) : mode_(mode) {}
  void add(std::string_view text) override {
    if (mode_ == Mode::fail_add) throw std::runtime_error("tokenizer unavailable");
    seen += text;
    total_ += static_cast<std::int64_t>(text.size());
  }
  std::int64_t total() const override { return mode_ == Mode::negative ? -4 : total_; }
  void reset() override { total_ = 0; }
  bool estimated() const override { return true; }
  std::string seen;

 private:
  Mode mode_;
  std::int64_t total_ = 0;
};

}  // namespace

TEST(TokenEstimates, StreamInputCountsTheCompactSortedBody) {
  ProbeCounter probe;
  const auto body = J(R"({"b": 1, "a": "é"})");
  _estimate_stream_input_tokens(body, probe);
  EXPECT_EQ(probe.seen, "{\"a\":\"\xC3\xA9\",\"b\":1}");
  EXPECT_EQ(probe.total(), 0);  // left reset

  ProbeCounter failing(ProbeCounter::Mode::fail_add);
  EXPECT_EQ(_estimate_stream_input_tokens(body, failing), 3);  // 15 characters / 4

  ProbeCounter probe2;
  const auto chat = J(R"({"model": "m", "messages": [{"role": "user", "content": "hi"}]})");
  _estimate_stream_input_tokens(chat, probe2);
  EXPECT_EQ(probe2.seen, R"({"messages":[{"content":"hi","role":"user"}],"model":"m"})");
  EXPECT_EQ(probe2.seen.size(), 57u);
  ProbeCounter failing2(ProbeCounter::Mode::fail_add);
  EXPECT_EQ(_estimate_stream_input_tokens(chat, failing2), 14);

  ProbeCounter negative(ProbeCounter::Mode::negative);
  EXPECT_EQ(_estimate_stream_input_tokens(chat, negative), 0);

  ordered_json bad = ordered_json::object();
  bad["text"] = std::string("\xff\xfe");  // not UTF-8: cannot be written as JSON
  ProbeCounter unused;
  EXPECT_EQ(_estimate_stream_input_tokens(bad, unused), 0);

  auto anthropic = tokenizers::make_anthropic_counter();
  EXPECT_EQ(_estimate_stream_input_tokens(chat, *anthropic), 57 * 2 / 7);
}

TEST(TokenEstimates, OllamaInputFromTextPayloadOnly) {
  const tokenizers::EstimateCounter counter;
  struct Case {
    const char* body;
    std::int64_t expected;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"messages":[{"role":"user","content":"abc"},{"role":"user","content":"def"}]})", 0},
           {R"({"messages":[{"role":"user","content":"abcdefg"},{"role":"user","content":"abcdefg","images":["x"]}]})", 4},
           {R"({"messages":[],"system":"abcdefghijklmn","prompt":"abcdefghijklmn"})", 0},
           {R"({"messages":null,"prompt":"abcdefghijklmn"})", 0},
           {R"({"messages":["text",{"content":["a"]},{"content":"1234567"}]})", 2},
           {R"({"system":"abc","prompt":"defg"})", 2},
           {R"({"prompt":"abcdefg"})", 2},
           {R"({"system":"","prompt":""})", 0},
           {R"({"model":"m"})", 0},
       })
    EXPECT_EQ(_estimate_ollama_input_tokens(J(c.body), counter), c.expected) << c.body;
}

TEST(TokenEstimates, OllamaTotalsFromTheLastDocumentThatHasThem) {
  using Pair = std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>>;
  struct Case {
    std::string name, body;
    Pair expected;
  };
  const std::string stream = "{\"message\":{\"content\":\"a\"},\"done\":false}\n"
                             "{\"done\":true,\"prompt_eval_count\":12,\"eval_count\":34}\n";
  for (const auto& c : std::vector<Case>{
           {"stream with trailing newline", stream, {12, 34}},
           {"CR LF lines", "{\"done\":false}\r\n{\"done\":true,\"prompt_eval_count\":1,\"eval_count\":2}\r\n", {1, 2}},
           {"CR lines", "{\"prompt_eval_count\":5,\"eval_count\":6}\r{\"done\":false}\r", {5, 6}},
           {"cut in its last line, nothing earlier", stream.substr(0, stream.size() - 10), {std::nullopt, std::nullopt}},
           {"cut, an earlier line has counts",
            "{\"prompt_eval_count\":3,\"eval_count\":4}\n{\"done\":true,\"prompt_ev", {3, 4}},
           {"only eval_count", "{\"eval_count\":5}", {std::nullopt, 5}},
           {"fractional count", "{\"prompt_eval_count\":7.9}", {7, std::nullopt}},
           {"boolean count", "{\"prompt_eval_count\":true,\"eval_count\":false}", {1, 0}},
           {"text count decides and stops", "{\"prompt_eval_count\":1,\"eval_count\":1}\n{\"prompt_eval_count\":\"12\"}",
            {std::nullopt, std::nullopt}},
           {"null counts skipped", "{\"prompt_eval_count\":9,\"eval_count\":9}\n{\"prompt_eval_count\":null}", {9, 9}},
           {"pretty-printed document", "{\n  \"prompt_eval_count\": 12,\n  \"eval_count\": 34\n}\n",
            {std::nullopt, std::nullopt}},
           {"noise and non-objects", "garbage\n[1,2]\n\xff\xfe\n  \n", {std::nullopt, std::nullopt}},
           {"empty", "", {std::nullopt, std::nullopt}},
       })
    EXPECT_EQ(_parse_ollama_ndjson_totals(c.body), c.expected) << c.name;
}
