// The Gemini road with a core: the block in the system instruction, and the
// turn records of buffered, streamed and streamed-error answers.
#include <gtest/gtest.h>

#include "proxy/roads/road_fixture.hpp"

using nlohmann::json;
using roadtest::Road;
using testsupport::raw_status;

namespace {

const std::string kBody =
    R"({"contents":[{"role":"user","parts":[{"text":"What is 2+2?"}]}],"systemInstruction":{"parts":[{"text":"Be exact."}]}})";

TEST(GeminiContext, BlockInSystemInstructionAndBufferedUsage) {
  Road road({"gemini"});
  roadtest::script_core(road.fake, "aa11", "Use tabs.");
  road.fake.script_one(
      "/v1beta/models/m:generateContent",
      {{"body", R"({"candidates":[],"usageMetadata":{"promptTokenCount":1200,"candidatesTokenCount":85,"cachedContentTokenCount":1024}})"}});
  ASSERT_EQ(raw_status(road.exchange("POST", "/v1beta/models/m:generateContent?key=K", kBody)), 200);
  auto sent = roadtest::sent_body(road.fake.wait_requests("/v1beta/models/m:generateContent", 1).at(0));
  ASSERT_EQ(sent["systemInstruction"]["parts"].size(), 1u);
  const std::string system = sent["systemInstruction"]["parts"][0]["text"];
  EXPECT_TRUE(roadtest::holds_block(system, "aa11", "Use tabs."));
  EXPECT_EQ(system.substr(system.size() - 11), "\n\nBe exact.");
  EXPECT_EQ(sent["contents"].dump(), R"([{"role":"user","parts":[{"text":"What is 2+2?"}]}])");
  auto row = roadtest::telemetry_rows(road.fake, 1)[0];
  EXPECT_EQ(row["provider"], "gemini");
  EXPECT_EQ(row["model"], "m");
  EXPECT_EQ(row["actual_input_tokens"], 1200);
  EXPECT_EQ(row["actual_output_tokens"], 85);
  EXPECT_EQ(row["cached_input_tokens"], 1024);
  EXPECT_EQ(row["cache_measurement_source"], "gemini.cachedContentTokenCount");
  EXPECT_EQ(row["counterfactual_input_tokens"], 1200 - 40 + 5000);
  EXPECT_EQ(row["incomplete"], false);
}

TEST(GeminiContext, StreamedRecordsAndErrorStreamIsIncomplete) {
  Road road({"gemini"});
  roadtest::script_core(road.fake, "aa11", "Use tabs.");
  road.fake.script("/v1beta/models/m:streamGenerateContent",
                   json::array({{{"status", 400}, {"body", R"({"error":{"code":400}})"}},
                                {{"chunks", {"data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"four\"}]}}]}\n\n",
                                             "data: {\"usageMetadata\":{\"cachedContentTokenCount\":1200}}\n\n"}}}}));
  const std::vector<std::pair<std::string, std::string>> session = {{"x-session-id", "ses-g"}};
  // The error answer comes first: it must not take the session's counterfactual.
  ASSERT_EQ(raw_status(road.exchange("POST", "/v1beta/models/m:streamGenerateContent?alt=sse", kBody, session)), 400);
  auto rows = roadtest::telemetry_rows(road.fake, 1);
  EXPECT_EQ(rows[0]["incomplete"], true);
  EXPECT_TRUE(rows[0]["counterfactual_input_tokens"].is_null());
  ASSERT_EQ(raw_status(road.exchange("POST", "/v1beta/models/m:streamGenerateContent?alt=sse", kBody, session)), 200);
  rows = roadtest::telemetry_rows(road.fake, 2);
  const auto& row = rows[1];
  EXPECT_EQ(row["incomplete"], false);
  EXPECT_EQ(row["cached_input_tokens"], 1200);
  EXPECT_EQ(row["cache_measurement_source"], "gemini.cachedContentTokenCount");
  EXPECT_TRUE(row["actual_output_tokens"].is_number());
  EXPECT_TRUE(row["actual_input_tokens"].is_number());
  EXPECT_TRUE(row["counterfactual_input_tokens"].is_number());
  EXPECT_FALSE(row["latency_ms_ttft"].is_null());
}

}  // namespace
