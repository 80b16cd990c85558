// Claude Code through the proxy: the question the user typed is what the
// core is asked for, not the reminder blocks that open Claude Code's prompt,
// and every step of the tool loop that follows asks about that question.
// The requests are hand-written in Claude Code's shape (tests/fixtures/
// claude_code/): the reminders run past 8 KiB before the question starts.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "road_fixture.hpp"
#include "support/test_env.hpp"

using nlohmann::json;
using nlohmann::ordered_json;
using roadtest::Road;
using roadtest::query_param;
using testsupport::raw_status;

namespace {

const std::string kQuestion =
    "Add a helper that formats an amount in cents as a price string with the currency symbol, and use it in the "
    "checkout summary instead of the f-string there.";

ordered_json fixture(const std::string& name) {
  std::ifstream in(testsupport::source_dir() / "tests" / "fixtures" / "claude_code" / name);
  std::stringstream text;
  text << in.rdbuf();
  return ordered_json::parse(text.str());
}

// Claude Code's own headers: no session id, so the proxy infers the session.
const std::vector<std::pair<std::string, std::string>> kClaudeCodeHeaders = {
    {"user-agent", "claude-cli/2.0.14 (external, cli)"},
    {"x-app", "cli"},
    {"anthropic-version", "2023-06-01"},
    {"anthropic-beta", "claude-code-20250219,interleaved-thinking-2025-05-14"},
    {"x-api-key", "sk-ant-client"}};

// The steps of the fixture's tool loop: the question, then each step a
// prefix of the loop's last request (Read result, then Write result).
std::vector<std::string> loop_steps() {
  const ordered_json last = fixture("tool_loop.json");
  std::vector<std::string> steps{fixture("question.json").dump()};
  for (std::size_t messages : {3u, 5u}) {
    ordered_json step = last;
    step["messages"] = ordered_json::array();
    for (std::size_t i = 0; i < messages; ++i) step["messages"].push_back(last["messages"][i]);
    steps.push_back(step.dump());
  }
  return steps;
}

// The provider's side of the loop: Read, then Write, then the answer.
json loop_answers() {
  const ordered_json last = fixture("tool_loop.json");
  json answers = json::array();
  for (std::size_t i : {1u, 3u}) {
    const auto& call = last["messages"][i]["content"][1];
    const std::string input = call["input"].dump();
    answers.push_back(testsupport::anthropic_stream(
        {.text = {last["messages"][i]["content"][0]["text"]}, .tool_name = call["name"],
         .tool_input = {input.substr(0, input.size() / 2), input.substr(input.size() / 2)}},
        testsupport::ProviderUsage{.input = 900, .output = 40}));
  }
  answers.push_back(testsupport::anthropic_stream({.text = {"Done."}}, testsupport::ProviderUsage{.input = 950, .output = 5}));
  return answers;
}

TEST(ClaudeCodeQuery, TheQuestionIsTheQueryOfEveryStep) {
  Road road({"anthropic"});
  roadtest::script_core(road.fake, "cc11", "Project notes: money is in cents.");
  road.fake.script("/v1/messages", loop_answers());

  const auto steps = loop_steps();
  for (const auto& step : steps)
    ASSERT_EQ(raw_status(road.exchange("POST", "/v1/messages", step, kClaudeCodeHeaders)), 200);
  const auto fetches = road.fake.wait_requests("/context/injection", steps.size());
  ASSERT_EQ(fetches.size(), steps.size());
  for (const auto& fetch : fetches) EXPECT_EQ(query_param(fetch["query"], "query"), kQuestion) << fetch["query"];

  // The block went to the provider on every step.
  for (const auto& request : road.fake.wait_requests("/v1/messages", steps.size()))
    EXPECT_NE(roadtest::all_text(roadtest::sent_body(request)).find("Project notes: money is in cents."),
              std::string::npos);
}

// A client that sends a step's tool results without the conversation before
// them still asks about the session's question.
TEST(ClaudeCodeQuery, AStepWithoutWordsAsksAboutTheSessionsQuestion) {
  Road road({"anthropic"});
  roadtest::script_core(road.fake, "cc22", "Project notes.");
  road.fake.script("/v1/messages", loop_answers());
  const std::vector<std::pair<std::string, std::string>> session = {{"x-session-id", "ses-steps"},
                                                                    {"x-api-key", "sk-ant-client"}};
  ASSERT_EQ(raw_status(road.exchange("POST", "/v1/messages", fixture("question.json").dump(), session)), 200);
  ordered_json step = fixture("tool_loop.json");
  step["messages"] = ordered_json::array({step["messages"][2]});
  ASSERT_EQ(raw_status(road.exchange("POST", "/v1/messages", step.dump(), session)), 200);

  // Another session that never asked anything sends no query.
  ASSERT_EQ(raw_status(road.exchange("POST", "/v1/messages", step.dump(),
                                     {{"x-session-id", "ses-other"}, {"x-api-key", "sk-ant-client"}})),
            200);
  const auto fetches = road.fake.wait_requests("/context/injection", 3);
  ASSERT_EQ(fetches.size(), 3u);
  EXPECT_EQ(query_param(fetches[0]["query"], "query"), kQuestion);
  EXPECT_EQ(query_param(fetches[1]["query"], "query"), kQuestion);
  EXPECT_EQ(query_param(fetches[2]["query"], "query"), std::nullopt) << fetches[2]["query"];
}

}  // namespace
