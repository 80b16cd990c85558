// A step of a tool loop carries only the tool's results after the user's
// question: on every road the core is asked about that question, whether the
// step sends the conversation before its results (as every agent does) or
// only the results (the session's last question then stands in). The
// Gemini step is in Gemini CLI's shape (tests/fixtures/gemini_cli/): its
// results are `functionResponse` parts of a user turn.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "road_fixture.hpp"
#include "support/test_env.hpp"

using nlohmann::json;
using nlohmann::ordered_json;
using roadtest::Road;
using testsupport::raw_status;

namespace {

const std::string kQuestion =
    "Add a helper that formats an amount in cents as a price string with the currency symbol, and use it in the "
    "checkout summary.";

ordered_json gemini_cli_step() {
  std::ifstream in(testsupport::source_dir() / "tests" / "fixtures" / "gemini_cli" / "tool_step.json");
  std::stringstream text;
  text << in.rdbuf();
  return ordered_json::parse(text.str());
}

struct StepCase {
  std::string name;
  std::string path;  // the proxy's and the provider's
  json answer;
  ordered_json question;   // the request that asks
  ordered_json step;       // the next step: the question, a tool call, its result
  ordered_json only_results;  // the same step without the conversation before its results
};

// `body` with its list member `key` cut to `count` elements (negative: all
// but the last -count).
ordered_json cut(ordered_json body, const std::string& key, long count) {
  auto& list = body[key];
  const long keep = count >= 0 ? count : static_cast<long>(list.size()) + count;
  ordered_json out = ordered_json::array();
  for (long i = 0; i < keep; ++i) out.push_back(list[static_cast<std::size_t>(i)]);
  list = std::move(out);
  return body;
}

// `body` with only the last element of its list member `key`.
ordered_json last_only(ordered_json body, const std::string& key) {
  body[key] = ordered_json::array({body[key].back()});
  return body;
}

std::vector<StepCase> step_cases() {
  std::vector<StepCase> cases;
  {
    const ordered_json step = gemini_cli_step();
    cases.push_back({"gemini functionResponse", "/v1beta/models/gemini-2.5-pro:generateContent",
                     {{"body_json", testsupport::gemini_answer("ok", {.input = 900, .output = 5})}},
                     cut(step, "contents", 3), cut(step, "contents", 5), last_only(step, "contents")});
  }
  {
    const ordered_json step = ordered_json::parse(R"({"model":"gpt-4o","messages":[
      {"role":"system","content":"You are a coding agent."},
      {"role":"user","content":")" + kQuestion + R"("},
      {"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function",
        "function":{"name":"read_file","arguments":"{\"path\":\"checkout.py\"}"}}]},
      {"role":"tool","tool_call_id":"call_1","content":"def summary(order): ..."}]})");
    cases.push_back({"chat tool message", "/v1/chat/completions",
                     {{"body_json", testsupport::openai_completion("ok", 900, 5)}}, cut(step, "messages", 2), step,
                     last_only(step, "messages")});
  }
  {
    const ordered_json step = ordered_json::parse(R"({"model":"claude-sonnet-4","max_tokens":64,"messages":[
      {"role":"user","content":[{"type":"text","text":")" + kQuestion + R"("}]},
      {"role":"assistant","content":[{"type":"tool_use","id":"toolu_1","name":"Read","input":{"file_path":"checkout.py"}}]},
      {"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"def summary(order): ..."}]}]})");
    cases.push_back({"messages tool_result", "/v1/messages",
                     {{"body_json", testsupport::anthropic_message("ok", {.input = 900, .output = 5})}},
                     cut(step, "messages", 1), step, last_only(step, "messages")});
  }
  {
    const ordered_json step = ordered_json::parse(R"({"model":"gpt-5-codex","instructions":"You are Codex.","input":[
      {"type":"message","role":"user","content":[{"type":"input_text","text":")" + kQuestion + R"("}]},
      {"type":"function_call","name":"shell","arguments":"{\"command\":[\"cat\",\"checkout.py\"]}","call_id":"call_1"},
      {"type":"function_call_output","call_id":"call_1","output":"def summary(order): ..."}]})");
    cases.push_back({"responses function_call_output", "/v1/responses",
                     {{"body_json", {{"id", "resp_1"}, {"output", json::array()},
                                     {"usage", {{"input_tokens", 900}, {"output_tokens", 5}}}}}},
                     cut(step, "input", 1), step, last_only(step, "input")});
  }
  {
    const ordered_json step = ordered_json::parse(R"({"model":"qwen2.5-coder","stream":false,"messages":[
      {"role":"user","content":")" + kQuestion + R"("},
      {"role":"assistant","content":"","tool_calls":[{"function":{"name":"read_file","arguments":{"path":"checkout.py"}}}]},
      {"role":"tool","content":"def summary(order): ..."}]})");
    cases.push_back({"ollama tool message", "/api/chat",
                     {{"body_json", {{"model", "qwen2.5-coder"}, {"message", {{"role", "assistant"}, {"content", "ok"}}},
                                     {"done", true}, {"prompt_eval_count", 900}, {"eval_count", 5}}}},
                     cut(step, "messages", 1), step, last_only(step, "messages")});
  }
  return cases;
}

TEST(ToolStepQuery, EveryRoadAsksAboutTheQuestionBeforeTheResults) {
  for (const auto& c : step_cases()) {
    SCOPED_TRACE(c.name);
    Road road({"openai", "anthropic", "gemini", "ollama"});
    roadtest::script_core(road.fake, "ab12", "Project notes: money is in cents.");
    road.fake.script_one(c.path, c.answer);
    // The agent's own shape: no session header, the whole conversation sent.
    const std::vector<std::pair<std::string, std::string>> agent = {{"user-agent", "agent/1.0"}};
    ASSERT_EQ(raw_status(road.exchange("POST", c.path, c.question.dump(), agent)), 200);
    ASSERT_EQ(raw_status(road.exchange("POST", c.path, c.step.dump(), agent)), 200);
    // A client that sends the results alone, in a session that asked before.
    const std::vector<std::pair<std::string, std::string>> session = {{"x-session-id", "ses-step"}};
    ASSERT_EQ(raw_status(road.exchange("POST", c.path, c.question.dump(), session)), 200);
    ASSERT_EQ(raw_status(road.exchange("POST", c.path, c.only_results.dump(), session)), 200);

    const auto fetches = road.fake.wait_requests("/context/injection", 4);
    ASSERT_EQ(fetches.size(), 4u);
    for (const auto& fetch : fetches)
      EXPECT_EQ(roadtest::query_param(fetch["query"], "query"), kQuestion) << fetch["query"];
  }
}

}  // namespace
