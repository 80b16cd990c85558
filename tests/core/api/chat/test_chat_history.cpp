// Chat history and the recent-turns rewrite answer against golden answers
// from an independent Python script (tests/core/golden/
// core_chat_history_golden.py): a table of fixture chats is posted through
// the telemetry route, each row gets its listed time, and every request of
// the script's table must be answered as the script worked out.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "chat_fixture.hpp"
#include "core/api/chat/chat_history.hpp"

namespace {

using chattest::json;

json golden() {
  std::ifstream in(testsupport::source_dir() / "tests/core/golden/core_chat_history_golden.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return json::parse(ss.str());
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

TEST(ChatHistory, GoldenAnswersForTheTableOfFixtureChats) {
  // No model server: the rewrite requests of the table take the recent-turns
  // answer, whose ages are measured against the fixed clock.
  chattest::ChatCore chat({.vector_extension = false, .ollama = false});
  const json g = golden();
  ASSERT_EQ(common::iso_utc_offset(chat.core->clock.now()), g["now"].get<std::string>());
  for (const auto& item : g["fixture"]) {
    const std::int64_t id = chat.post(item["body"]);
    chat.set_time(id, item["time"].get<std::string>());
  }
  // Placeholders of the script -> the chat ids the intake made.
  std::vector<std::pair<std::string, std::string>> ids;
  auto conn = chat.core->conn();
  for (const auto& r : conn.query("SELECT provider_id, external_session_id, id FROM chat_sessions")) {
    ids.emplace_back("{chat:" + r[0].as_text() + "/" + r[1].as_text() + "}", r[2].as_text());
  }
  auto resolve = [&](std::string text) {
    for (const auto& [from, to] : ids) replace_all(text, from, to);
    return text;
  };

  for (const auto& q : g["queries"]) {
    const std::string target = resolve(q["target"].get<std::string>());
    SCOPED_TRACE(q["method"].get<std::string>() + " " + target + (q.contains("body") ? " " + q["body"].dump() : ""));
    auto answer = q["method"] == "GET" ? chat.core->request("GET", target)
                                       : chat.core->request("POST", target, resolve(q["body"].dump()));
    EXPECT_EQ(answer.status, q["status"].get<int>()) << answer.body;
    EXPECT_EQ(answer.json(), json::parse(resolve(q["answer"].dump())));
  }
}

TEST(ChatHistory, LimitsOutsideOneToHundredAndAMissingChatIdAreRefused) {
  chattest::ChatCore chat({.vector_extension = false, .ollama = false});
  for (const char* target : {"/context?limit=0", "/context?limit=101", "/context?limit=x",
                             "/context/for-chat?chat_session_id=cs_1&limit=0",
                             "/context/for-chat?chat_session_id=cs_1&limit=101", "/context/for-chat"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(chat.core->request("GET", target).status, 422);
  }
  for (const char* target : {"/context?limit=1", "/context?limit=100", "/context/for-chat?chat_session_id=x&limit=100"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(chat.core->request("GET", target).status, 200);
  }
}

// The token count is a quarter of the transcript's characters (code points,
// not bytes), at least 1 once there is a turn.
TEST(ChatHistory, TranscriptLabelsAndTokenCounts) {
  using core::api::chat::render_transcript;
  using core::api::chat::TranscriptTurn;
  EXPECT_EQ(render_transcript({}), "");
  EXPECT_EQ(render_transcript({TranscriptTurn{std::nullopt, "a"}, TranscriptTurn{"", "b"},
                               TranscriptTurn{"user", "c"}, TranscriptTurn{"straße", "d"}}),
            "[ASSISTANT] a\n\n[ASSISTANT] b\n\n[USER] c\n\n[STRASSE] d");
  struct Case {
    std::string transcript;
    std::int64_t tokens;
  } cases[] = {{"abc", 1}, {"abcd", 1}, {"abcdefg", 1}, {"abcdefgh", 2}, {std::string(4003, 'x'), 1000},
               {"éééééééé", 2}};
  for (const auto& c : cases) {
    EXPECT_EQ(core::api::chat::transcript_token_count(c.transcript), c.tokens) << c.transcript.size();
  }
}

}  // namespace
