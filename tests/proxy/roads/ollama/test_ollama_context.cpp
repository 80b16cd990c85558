// The Ollama road with a core: the block in the chat messages and in the
// generate system text, the delta message, and the turn records of streamed
// and buffered answers.
#include <gtest/gtest.h>

#include "proxy/roads/road_fixture.hpp"

using nlohmann::json;
using roadtest::Road;
using testsupport::raw_status;

namespace {

TEST(OllamaContext, ChatBlockAndDeltaInMessages) {
  Road road({"ollama"});
  roadtest::script_core(road.fake, "aa11", "Use tabs.");
  road.fake.script_one("/api/chat", {{"chunks", {"{\"message\":{\"content\":\"abcdefg\"},\"done\":false}\n",
                                                 "{\"message\":{\"content\":\"\"},\"done\":true,\"eval_count\":4}\n"}}});
  const std::vector<std::pair<std::string, std::string>> session = {{"x-session-id", "ses-o"}};
  const std::string body = R"({"model":"llama3","messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"q1"}]})";
  ASSERT_EQ(raw_status(road.exchange("POST", "/api/chat", body, session)), 200);
  auto first = roadtest::sent_body(road.fake.wait_requests("/api/chat", 1).at(0));
  ASSERT_EQ(first["messages"].size(), 2u);
  const std::string system = first["messages"][0]["content"];
  EXPECT_TRUE(roadtest::holds_block(system, "aa11", "Use tabs."));
  EXPECT_EQ(system.substr(system.size() - std::string("<!-- /ty -->\n\nBe brief.").size()), "<!-- /ty -->\n\nBe brief.");

  // Changed block while the client carries the old one: a system delta before the last message.
  roadtest::script_core(road.fake, "bb22", "Use spaces.", {{"delta_text", "tabs became spaces"}});
  nlohmann::ordered_json again = first;
  again["messages"].push_back({{"role", "assistant"}, {"content", "a"}});
  again["messages"].push_back({{"role", "user"}, {"content", "q2"}});
  ASSERT_EQ(raw_status(road.exchange("POST", "/api/chat", again.dump(), session)), 200);
  auto second = roadtest::sent_body(road.fake.wait_requests("/api/chat", 2).at(1));
  ASSERT_EQ(second["messages"].size(), 5u);
  EXPECT_EQ(second["messages"][0], first["messages"][0]);
  EXPECT_EQ(second["messages"][3]["role"], "system");
  EXPECT_EQ(second["messages"][3]["content"].get<std::string>().rfind("<!-- ty:delta from_hash=aa11 to_hash=bb22 ts=", 0), 0u);
  EXPECT_EQ(second["messages"][4]["content"], "q2");

  EXPECT_EQ(road.fake.requests("/sessions").size(), 1u);
  auto rows = roadtest::telemetry_rows_in_turn_order(road.fake, 2);
  EXPECT_EQ(rows[0]["provider"], "ollama");
  EXPECT_EQ(rows[0]["model"], "llama3");
  EXPECT_EQ(rows[0]["actual_output_tokens"], 4);  // Ollama's own count
  EXPECT_TRUE(rows[0]["actual_input_tokens"].is_number());
  EXPECT_EQ(rows[0]["injected"], true);
  EXPECT_EQ(rows[0]["block_hash"], "aa11");
  EXPECT_EQ(rows[0]["incomplete"], false);
  EXPECT_TRUE(rows[0]["counterfactual_input_tokens"].is_null());
  EXPECT_FALSE(rows[0]["latency_ms_ttft"].is_null());
}

TEST(OllamaContext, GenerateBlockInSystemAndBufferedTotals) {
  Road road({"ollama"});
  roadtest::script_core(road.fake, "aa11", "Use tabs.");
  road.fake.script_one("/api/generate", {{"body", R"({"response":"4","done":true,"prompt_eval_count":9,"eval_count":1})"}});
  ASSERT_EQ(raw_status(road.exchange("POST", "/api/generate", R"({"model":"m","prompt":"2+2=","system":"Math.","stream":false})")),
            200);
  auto sent = roadtest::sent_body(road.fake.wait_requests("/api/generate", 1).at(0));
  const std::string system = sent["system"];
  EXPECT_TRUE(roadtest::holds_block(system, "aa11", "Use tabs."));
  EXPECT_EQ(system.substr(system.size() - 7), "\n\nMath.");
  EXPECT_EQ(sent["prompt"], "2+2=");
  auto row = roadtest::telemetry_rows(road.fake, 1)[0];
  EXPECT_EQ(row["actual_input_tokens"], 9);
  EXPECT_EQ(row["actual_output_tokens"], 1);
  EXPECT_EQ(row["latency_ms_ttft"], row["latency_ms_total"]);
  EXPECT_EQ(row["cache_eligible"], true);
  EXPECT_TRUE(row["counterfactual_input_tokens"].is_null());
}

}  // namespace
