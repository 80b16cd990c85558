// The session's registration with the core on every road: one conversation
// is one session, announced once, and the request that announces it goes
// upstream without waiting for the core's answer.
#include <gtest/gtest.h>

#include <functional>

#include "road_fixture.hpp"

using nlohmann::json;
using nlohmann::ordered_json;
using roadtest::Road;
using testsupport::raw_status;

namespace {

// One path serves both sides: the client posts to it at the proxy and the fake provider answers on
// it.
struct RoadCase {
  std::string name;
  std::string path;
  json answer;
  // The request of the conversation's `n`-th question (from 1), carrying
  // the questions and answers before it.
  std::function<ordered_json(int n)> request;
};

// The text depends on the number alone, so a later request repeats the earlier questions word for
// word, as a client resending its history does.
std::string question(int i) { return "Question number " + std::to_string(i) + ": where is the price formatted?"; }

// [user q1, assistant a1, ..., user qn] in the chat shape.
ordered_json chat_turns(int n) {
  // Builds 2n - 1 turns, since the last question has no answer yet: n = 3 gives q1, a1, q2, a2,
  // q3.
  ordered_json out = ordered_json::array();
  for (int i = 1; i <= n; ++i) {
    out.push_back({{"role", "user"}, {"content", question(i)}});
    if (i < n) out.push_back({{"role", "assistant"}, {"content", "In pricing.py, answer " + std::to_string(i) + "."}});
  }
  return out;
}

std::vector<RoadCase> road_cases() {
  // The same conversation in five wire formats, with whole answers and no streams; Ollama streams
  // by default, hence its explicit "stream": false. A new road needs its own builder on top of
  // chat_turns.
  return {
      {"chat", "/v1/chat/completions", {{"body_json", testsupport::openai_completion("ok", 30, 2)}},
       [](int n) { return ordered_json{{"model", "gpt-4o"}, {"messages", chat_turns(n)}}; }},
      {"responses", "/v1/responses",
       {{"body_json", {{"id", "resp_1"}, {"output", json::array()}, {"usage", {{"input_tokens", 30}, {"output_tokens", 2}}}}}},
       [](int n) {
         ordered_json input = ordered_json::array();
         for (const auto& turn : chat_turns(n)) {
           // The Responses format names the content type by who spoke: input_text for the user,
           // output_text for the assistant's earlier answers.
           const bool user = turn["role"] == "user";
           input.push_back({{"type", "message"},
                            {"role", turn["role"]},
                            {"content", ordered_json::array({{{"type", user ? "input_text" : "output_text"},
                                                              {"text", turn["content"]}}})}});
         }
         return ordered_json{{"model", "gpt-5-codex"}, {"instructions", "You are Codex."}, {"input", input}};
       }},
      {"messages", "/v1/messages",
       {{"body_json", testsupport::anthropic_message("ok", {.input = 30, .output = 2})}},
       [](int n) { return ordered_json{{"model", "claude-sonnet-4"}, {"max_tokens", 64}, {"messages", chat_turns(n)}}; }},
      {"ollama", "/api/chat",
       {{"body_json", {{"model", "llama3"}, {"message", {{"role", "assistant"}, {"content", "ok"}}}, {"done", true},
                       {"prompt_eval_count", 30}, {"eval_count", 2}}}},
       [](int n) { return ordered_json{{"model", "llama3"}, {"stream", false}, {"messages", chat_turns(n)}}; }},
      {"gemini", "/v1beta/models/gemini-2.5-pro:generateContent",
       {{"body_json", testsupport::gemini_answer("ok", {.input = 30, .output = 2})}},
       [](int n) {
         // Gemini calls the assistant "model" and keeps text under parts. The model name is in the
         // path, so the body carries none.
         ordered_json contents = ordered_json::array();
         for (const auto& turn : chat_turns(n))
           contents.push_back({{"role", turn["role"] == "user" ? "user" : "model"},
                               {"parts", ordered_json::array({{{"text", turn["content"]}}})}});
         return ordered_json{{"contents", contents}};
       }},
  };
}

// There is no x-session-id here, so the proxy has to recognise the conversation without being
// told. Both key headers are sent so that one list fits all the roads.
const std::vector<std::pair<std::string, std::string>> kAgent = {{"user-agent", "agent/2.0"},
                                                                 {"Authorization", "Bearer sk-client"},
                                                                 {"x-api-key", "sk-client"}};

// The calls run one after another with growing histories, from 1 turn up to 11, and must all be
// filed under one session id.
TEST(SessionRegistrationOnEveryRoad, OneConversationIsOneSessionAnnouncedOnce) {
  constexpr int kCalls = 6;
  for (const auto& c : road_cases()) {
    SCOPED_TRACE(c.name);
    // A new Road per case keeps the counts apart: registrations from one road would otherwise add
    // to the next one's.
    Road road({"openai", "anthropic", "ollama", "gemini"});
    roadtest::script_core(road.fake, "ab12", "Project notes.");
    road.fake.script_one(c.path, c.answer);
    for (int n = 1; n <= kCalls; ++n) ASSERT_EQ(raw_status(road.exchange("POST", c.path, c.request(n).dump(), kAgent)), 200);
    const auto rows = roadtest::telemetry_rows(road.fake, kCalls);
    for (const auto& row : rows) EXPECT_EQ(row["session_id"], rows.front()["session_id"]);
    // The registration runs beside the request and may arrive late, so the test waits for the
    // first one, then reads the full list, where a second would show up.
    road.fake.wait_requests("/sessions", 1);
    const auto registrations = road.fake.requests("/sessions");
    ASSERT_EQ(registrations.size(), 1u);
    // The id announced to the core must be the one the telemetry uses, or the rows would belong to
    // a session the core does not know.
    EXPECT_EQ(testsupport::FakeProvider::body_json(registrations[0])["session_id"], rows.front()["session_id"]);
  }
}

// Uses the first question of a conversation, the request that triggers the announcement, and
// leaves that announcement hanging.
TEST(SessionRegistrationOnEveryRoad, TheRequestGoesUpstreamWithoutWaitingForTheCore) {
  for (const auto& c : road_cases()) {
    SCOPED_TRACE(c.name);
    Road road({"openai", "anthropic", "ollama", "gemini"});
    roadtest::script_core(road.fake, "cd34", "Project notes.");
    // The core takes the registration and never answers it.
    road.fake.script_one("/sessions", {{"hang", "before_head"}});
    road.fake.script_one(c.path, c.answer);
    const std::string raw = road.exchange("POST", c.path, c.request(1).dump(), kAgent);
    ASSERT_EQ(raw_status(raw), 200) << raw;
    // No wait is needed: the client already has its 200, so the provider has received the request.
    const auto sent = road.fake.requests(c.path);
    ASSERT_EQ(sent.size(), 1u);
    // The context block is still in the forwarded body: a stuck registration must not cost the
    // request its context.
    EXPECT_NE(sent[0]["body"].get<std::string>().find("ty:hash=cd34"), std::string::npos);
    // The registration was made, and is still unanswered.
    const auto registrations = road.fake.wait_requests("/sessions", 1);
    ASSERT_EQ(registrations.size(), 1u);
    // With no end time recorded, the call is still open. This rules out that the 200 came through
    // because the registration had already finished or been given up.
    EXPECT_FALSE(road.fake.requests("/sessions")[0]["outcome"]["ended_at"].is_number());
  }
}

}  // namespace
