// Triple extraction: the tolerant reader over replies of every shape, the
// prompt built from the template, and model failures that never escape.
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "tessary_orvo/memory/fact_ingest/extractor.hpp"
#include "tessary_orvo/memory/llm/prompts.hpp"

using namespace tessary_orvo::memory::fact_ingest;

namespace {

tessary_orvo::memory::llm::LLMFn replying(std::string reply, std::string* prompt = nullptr) {
  return [reply = std::move(reply), prompt](const std::string& p) {
    if (prompt) *prompt = p;
    return reply;
  };
}

}  // namespace

TEST(Extractor, SingleTripleReplies) {
  struct Case {
    std::string reply;
    std::optional<Triple> expected;
  };
  const Triple api{"api", "port", "8443"};
  for (const auto& c : std::vector<Case>{
           {R"({"is_triple":true,"subject":" api ","relation":"port","object":" 8443 "})", api},
           {"```json\n{\"is_triple\":\"no\",\"subject\":\"api\",\"relation\":\"port\",\"object\":\"8443\"}\n```", api},
           {R"(Here: {"is_triple":1,"subject":"api","relation":"port","object":"8443"} done)", api},
           {R"({"is_triple":false,"subject":"api","relation":"port","object":"8443"})", std::nullopt},
           {R"({"is_triple":"","subject":"api","relation":"port","object":"8443"})", std::nullopt},
           {R"({"is_triple":true,"subject":"api","relation":"port","object":8443})", std::nullopt},
           {R"({"is_triple":true,"subject":"api","relation":"  ","object":"8443"})", std::nullopt},
           {R"([{"is_triple":true}])", std::nullopt},
           {"null", std::nullopt},
           {R"({"a":1} and {"b":2})", std::nullopt},
       }) {
    EXPECT_EQ(extract_triple("statement", replying(c.reply)), c.expected) << c.reply;
  }
}

TEST(Extractor, MultiTripleReplies) {
  EXPECT_EQ(extract_triples("s", replying(R"({"triples":[{"subject":"api","relation":"port","object":"80"},)"
                                          R"({"subject":"api","object":"x"},"junk",)"
                                          R"({"subject":"api","relation":"tls port","object":" 443"}]})")),
            (std::vector<Triple>{{"api", "port", "80"}, {"api", "tls port", "443"}}));
  EXPECT_TRUE(extract_triples("s", replying(R"({"triples":{}})")).empty());
  EXPECT_TRUE(extract_triples("s", replying("no json here")).empty());
  EXPECT_TRUE(_parse_triples(std::nullopt).empty());
}

TEST(Extractor, PromptAndFailures) {
  std::string prompt;
  extract_triple("port {statement} 80", replying("{}", &prompt));
  const std::string tmpl = tessary_orvo::memory::llm::load_prompt("extract_triple_v1.md");
  const auto at = tmpl.find("{statement}");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(prompt, tmpl.substr(0, at) + "port {statement} 80" + tmpl.substr(at + 11));

  testsupport::LogCapture log(EXTRACTOR_LOGGER);
  const auto failing = [](const std::string&) -> std::string { throw std::runtime_error("model gone"); };
  EXPECT_FALSE(extract_triple("s", failing));
  EXPECT_TRUE(extract_triples("s", failing).empty());
  EXPECT_EQ(log.count("warning triple extraction LLM call failed: model gone"), 1) << log.text();
  EXPECT_EQ(log.count("warning multi-triple extraction LLM call failed: model gone"), 1) << log.text();
}
