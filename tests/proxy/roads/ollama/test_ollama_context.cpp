// The Ollama road with a core: the block in the chat messages and in the
// generate system text, what changed since at the end of the conversation,
// and the turn records of streamed
// and buffered answers.
#include <gtest/gtest.h>

#include "proxy/roads/road_fixture.hpp"

using nlohmann::json;
using roadtest::Road;
using testsupport::raw_status;

namespace {

TEST(OllamaContext, ChatBlockAndDeltaInMessages) {
  Road road({"ollama"});
  roadtest::script_core(road.fake, "aa11", "Style:\n- indent: tabs\n- quotes: double");
  road.fake.script_one("/api/chat", {{"chunks", {"{\"message\":{\"content\":\"abcdefg\"},\"done\":false}\n",
                                                 "{\"message\":{\"content\":\"\"},\"done\":true,\"eval_count\":4}\n"}}});
  const std::vector<std::pair<std::string, std::string>> session = {{"x-session-id", "ses-o"}};
  const std::string body = R"({"model":"llama3","messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"q1"}]})";
  ASSERT_EQ(raw_status(road.exchange("POST", "/api/chat", body, session)), 200);
  auto first = roadtest::sent_body(road.fake.wait_requests("/api/chat", 1).at(0));
  ASSERT_EQ(first["messages"].size(), 2u);
  const std::string system = first["messages"][0]["content"];
  EXPECT_TRUE(roadtest::holds_block(system, "aa11", "Style:\n- indent: tabs\n- quotes: double"));
  EXPECT_EQ(system.substr(system.size() - std::string("<!-- /ty -->\n\nBe brief.").size()), "<!-- /ty -->\n\nBe brief.");

  // Changed block: the conversation keeps its head; what changed comes
  // last, as a user message of its own.
  roadtest::script_core(road.fake, "bb22", "Style:\n- indent: spaces\n- quotes: double", {{"delta_text", "tabs became spaces"}});
  nlohmann::ordered_json again = first;
  again["messages"].push_back({{"role", "assistant"}, {"content", "a"}});
  again["messages"].push_back({{"role", "user"}, {"content", "q2"}});
  ASSERT_EQ(raw_status(road.exchange("POST", "/api/chat", again.dump(), session)), 200);
  auto second = roadtest::sent_body(road.fake.wait_requests("/api/chat", 2).at(1));
  ASSERT_EQ(second["messages"].size(), 5u);
  EXPECT_EQ(second["messages"][0], first["messages"][0]);
  EXPECT_EQ(second["messages"][3]["content"], "q2");
  EXPECT_EQ(second["messages"][4]["role"], "user");
  const std::string delta = second["messages"][4]["content"];
  EXPECT_EQ(delta.rfind("<!-- ty:delta from_hash=aa11 to_hash=bb22 ts=", 0), 0u) << delta;
  EXPECT_NE(delta.find(" -->\n- indent: spaces\n<!-- /ty -->"), std::string::npos) << delta;

  // Generate: the head in the system text again, the change after the prompt.
  const std::vector<std::pair<std::string, std::string>> generating = {{"x-session-id", "ses-g"}};
  const std::string prompt = R"({"model":"llama3","prompt":"2+2=","stream":false})";
  road.fake.script_one("/api/generate", {{"body", R"({"response":"4","done":true,"prompt_eval_count":9,"eval_count":1})"}});
  roadtest::script_core(road.fake, "aa11", "Style:\n- indent: tabs\n- quotes: double");
  ASSERT_EQ(raw_status(road.exchange("POST", "/api/generate", prompt, generating)), 200);
  roadtest::script_core(road.fake, "bb22", "Style:\n- indent: spaces\n- quotes: double");
  ASSERT_EQ(raw_status(road.exchange("POST", "/api/generate", prompt, generating)), 200);
  const auto generated = road.fake.wait_requests("/api/generate", 2);
  ASSERT_EQ(generated.size(), 2u);
  const auto head = roadtest::sent_body(generated[0]);
  const auto next = roadtest::sent_body(generated[1]);
  EXPECT_EQ(next["system"], head["system"]);
  EXPECT_EQ(next["prompt"].get<std::string>().rfind("2+2=\n\n<!-- ty:delta from_hash=aa11 to_hash=bb22 ts=", 0), 0u)
      << next.dump();

  EXPECT_EQ(road.fake.wait_requests("/sessions", 2).size(), 2u);
  auto rows = roadtest::telemetry_rows_in_turn_order(road.fake, 4);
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
