// The query of the context fetch: the user's own words without the agent's
// reminder blocks and tool results, the latest words of the conversation for
// a tool step, and the session's last question for a request without any.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "proxy/memory_client/context_query.hpp"
#include "proxy/memory_client/tessary_client.hpp"
#include "support/test_env.hpp"

using nlohmann::ordered_json;
using proxy::memory_client::context_query;
using proxy::memory_client::session_query;
using proxy::memory_client::strip_system_reminders;

namespace {

ordered_json J(const char* text) { return ordered_json::parse(text); }

ordered_json fixture(const std::string& name) {
  std::ifstream in(testsupport::source_dir() / "tests" / "fixtures" / "claude_code" / name);
  std::stringstream text;
  text << in.rdbuf();
  return ordered_json::parse(text.str());
}

const std::string kQuestion =
    "Add a helper that formats an amount in cents as a price string with the currency symbol, and use it in the "
    "checkout summary instead of the f-string there.";

TEST(ContextQuery, StripsReminderBlocks) {
  struct Case {
    const char* text;
    const char* expected;
  };
  for (const auto& c : std::vector<Case>{
           {"plain words", "plain words"},
           {"<system-reminder>\nctx\n</system-reminder>\nthe question", "\nthe question"},
           {"a <system-reminder>x</system-reminder> b <system-reminder>y</system-reminder>", "a  b "},
           {"before <system-reminder>never closed, the rest is the reminder's", "before "},
           {"</system-reminder> stray closing tag stays", "</system-reminder> stray closing tag stays"},
           {"<System-Reminder>other case</System-Reminder>", "<System-Reminder>other case</System-Reminder>"},
           {"<system-reminder><system-reminder>nested</system-reminder> tail</system-reminder>",
            " tail</system-reminder>"},
           {"", ""},
       })
    EXPECT_EQ(strip_system_reminders(c.text), c.expected) << c.text;
}

TEST(ContextQuery, LatestUserWordsOfTheConversation) {
  struct Case {
    const char* messages;
    std::optional<std::string> expected;
  };
  for (const auto& c : std::vector<Case>{
           {R"([{"role":"user","content":"  hello  "},{"role":"assistant","content":"hi"}])", "hello"},
           {R"([{"role":"user","content":[{"type":"text","text":"<system-reminder>ctx</system-reminder>"},)"
            R"({"type":"text","text":"  why?  "}]}])",
            "why?"},
           {R"([{"role":"user","content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}]}])",
            "a b"},
           // A tool step: tool results and a reminder carry no words, so the
           // question before them is the query.
           {R"([{"role":"user","content":"fix the tests"},{"role":"assistant","content":[{"type":"tool_use","id":"t1"}]},)"
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"3 failed"},)"
            R"({"type":"text","text":"<system-reminder>todo list empty</system-reminder>"}]}])",
            "fix the tests"},
           {R"([{"role":"user","content":"earlier"},{"role":"user","content":"   "}])", "earlier"},
           {R"([{"role":"user","content":"earlier"},{"role":"tool","content":"output"}])", "earlier"},
           {R"([{"role":"user","content":"earlier"},{"role":"User","content":"capital"}])", "earlier"},
           {R"([{"role":"user","content":"earlier"},{"role":"user","content":[{"type":"text","text":5}]}])", "earlier"},
           {R"([{"role":"user","content":"earlier"},{"role":"user","content":{"x":1}}])", "earlier"},
           {R"(["junk",{"role":"user","content":"ok"},7])", "ok"},
           {R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"only results"}]}])",
            std::nullopt},
           {R"([{"role":"user","content":"<system-reminder>only a reminder</system-reminder>"}])", std::nullopt},
           {R"([])", std::nullopt},
           {R"(null)", std::nullopt},
       })
    EXPECT_EQ(context_query(J(c.messages)), c.expected) << c.messages;
}

// Claude Code opens the first prompt with more than 8 KiB of reminders
// (instructions, a mentioned file, IDE state, the to-do nudge); its tool
// steps end in tool results followed by another reminder.
TEST(ContextQuery, ClaudeCodeQuestionAndToolStep) {
  const ordered_json question = fixture("question.json");
  std::string joined;
  for (const auto& part : question["messages"][0]["content"]) joined += part["text"].get<std::string>() + " ";
  ASSERT_GT(joined.find(kQuestion), proxy::memory_client::MAX_CORE_QUERY_BYTES)
      << "the fixture's question starts past the query cap";
  EXPECT_EQ(context_query(question["messages"]), kQuestion);
  // Each step of the loop is a prefix of its last step's messages.
  const ordered_json loop = fixture("tool_loop.json")["messages"];
  for (std::size_t steps : {3u, 5u}) {
    ordered_json messages = ordered_json::array();
    for (std::size_t i = 0; i < steps; ++i) messages.push_back(loop[i]);
    EXPECT_EQ(context_query(messages), kQuestion) << steps << " messages";
  }
}

// The capped query reads only the end of a long message: it must be the cut
// of the whole query, whatever lies at the cut (a character of several
// bytes, a reminder, the space between two parts) or before it (white space
// that a trim of the whole would take).
TEST(ContextQuery, CappedQueryIsTheCutOfTheWholeQuery) {
  using proxy::memory_client::capped_context_query;
  using proxy::memory_client::TessaryClient;
  const std::size_t cap = proxy::memory_client::MAX_CORE_QUERY_BYTES;
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  const std::string reminder = "<system-reminder>" + std::string(3000, 'r') + "</system-reminder>";
  auto text_message = [](const std::string& text) {
    return ordered_json::array({{{"role", "user"}, {"content", text}}});
  };
  auto parts_message = [](const std::vector<std::string>& texts) {
    ordered_json parts = ordered_json::array();
    for (const auto& t : texts) parts.push_back({{"type", "text"}, {"text", t}});
    return ordered_json::array({{{"role", "user"}, {"content", parts}}});
  };
  std::vector<ordered_json> cases;
  for (std::size_t shift = 0; shift < 4; ++shift) {
    std::string euros;
    while (euros.size() < cap + 50) euros += euro;
    cases.push_back(text_message(std::string(shift, 'a') + euros + " end"));
    cases.push_back(text_message(euros.substr(0, cap - 2 + shift)));
  }
  for (std::size_t size : {cap - 1, cap, cap + 1, cap + 2})
    cases.push_back(text_message("  " + std::string(size, 'w') + " \n"));
  cases.push_back(text_message(std::string(cap * 3, ' ') + "short question  "));
  cases.push_back(text_message(std::string(cap * 3, ' ') + std::string(cap - 3, 'q') + "\xE3\x80\x80 "));
  cases.push_back(text_message(std::string(cap, 'x') + reminder + " after " + reminder + std::string(100, 'y')));
  cases.push_back(text_message(reminder + std::string(cap - 5, 'z') + reminder + "  " + reminder));
  cases.push_back(text_message(std::string(cap * 2, 'p') + "<system-reminder>never closed " + std::string(cap, 'n')));
  cases.push_back(parts_message({std::string(cap - 1, 'a'), "  b  ", reminder, std::string(3, 'c')}));
  cases.push_back(parts_message({std::string(cap * 2, 'a'), "   ", "\t" + std::string(cap - 1, 'd') + " "}));
  cases.push_back(parts_message({"x", std::string(cap - 2, 'e')}));
  cases.push_back(parts_message({"x", std::string(cap - 1, 'e')}));
  for (const auto& messages : cases) {
    const auto whole = context_query(messages);
    ASSERT_TRUE(whole);
    EXPECT_EQ(capped_context_query(messages), std::string(TessaryClient::cap_query(*whole)))
        << messages.dump().substr(0, 200);
  }
  EXPECT_EQ(capped_context_query(J(R"([{"role":"user","content":"  hello  "}])")), "hello");
  EXPECT_EQ(capped_context_query(J(R"([{"role":"user","content":"<system-reminder>x</system-reminder>"}])")),
            std::nullopt);
  const ordered_json question = fixture("question.json");
  EXPECT_EQ(capped_context_query(question["messages"]), kQuestion);
}

TEST(ContextQuery, SessionKeepsItsLastQuestion) {
  std::mutex lock;
  proxy::memory_client::SessionState session;
  EXPECT_EQ(session_query(std::nullopt, session, lock), std::nullopt) << "nothing asked yet";
  EXPECT_EQ(session_query("first question", session, lock), "first question");
  EXPECT_EQ(session_query(std::nullopt, session, lock), "first question");
  EXPECT_EQ(session_query("second", session, lock), "second");
  EXPECT_EQ(session_query(std::nullopt, session, lock), "second");
  // Kept as it is sent: the end of a long prompt.
  const std::string long_prompt = std::string(20'000, 'x') + " the actual question";
  const auto kept = session_query(long_prompt, session, lock);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), proxy::memory_client::MAX_CORE_QUERY_BYTES);
  EXPECT_TRUE(kept->ends_with(" the actual question"));
  EXPECT_EQ(session.last_query, kept);
  // Cut where a character begins, whatever byte the cap falls on.
  for (const std::string head : {"", "a", "ab"}) {
    std::string accented = head;
    while (accented.size() < proxy::memory_client::MAX_CORE_QUERY_BYTES + 8) accented += "\xC3\xA9";
    const auto cut = session_query(accented, session, lock);
    ASSERT_TRUE(cut);
    EXPECT_LE(cut->size(), proxy::memory_client::MAX_CORE_QUERY_BYTES) << head.size();
    EXPECT_TRUE(cut->starts_with("\xC3\xA9")) << head.size();
    EXPECT_TRUE(accented.ends_with(*cut)) << head.size();
  }
}

}  // namespace
