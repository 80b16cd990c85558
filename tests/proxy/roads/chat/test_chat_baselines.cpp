// The no-context baseline of a Chat Completions turn, counted with the turn
// tracker's digests of the user texts (made on the shim's cleaned copy of
// the messages), is the exact count of the conversation's joined text, for
// conversations whose shape makes the two message lists differ: entries the
// shim drops, user texts with blanks around them, list contents, client tool
// results, roles that are not text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/hashing.hpp"
#include "common/pytext.hpp"
#include "proxy/memory_client/semantic_turns.hpp"
#include "proxy/memory_client/turn_telemetry.hpp"
#include "proxy/providers/openai.hpp"
#include "proxy/roads/chat/chat_completions.hpp"
#include "proxy/tokenizers/tiktoken_counter.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace memory_client = proxy::memory_client;
namespace tk = proxy::tokenizers;

std::string times(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// The conversation's text as the baseline defines it: the user and
// assistant texts (absent or null content as empty) joined by one blank.
std::string joined_text(const Json& messages) {
  std::string out;
  bool first = true;
  for (const auto& m : messages) {
    const auto role = m.find("role");
    if (role == m.end() || !role->is_string() || (*role != "user" && *role != "assistant")) continue;
    const auto content = m.find("content");
    if (content != m.end() && !content->is_string() && !content->is_null()) continue;
    if (!first) out.push_back(' ');
    first = false;
    if (content != m.end() && content->is_string()) out += content->get<std::string>();
  }
  return out;
}

Json user(const std::string& text) { return Json{{"role", "user"}, {"content", text}}; }
Json assistant(const std::string& text) { return Json{{"role", "assistant"}, {"content", text}}; }

}  // namespace

TEST(ChatBaselines, TheTrackersDigestsCountAsTheJoinedText) {
  // Long texts of one length with different counts: a digest taken for the
  // wrong message would find the other's kept count.
  const std::string a = "A:" + times(" the loader reads each row and hands it on;", 8);
  std::string b = "B:" + times(" 1234567 89 0123 456789 0 12 3456 789012 3;", 8);
  b.resize(a.size(), '9');
  const std::string c = "C:" + times(" Zeig mir, wo main() steht — 读取每一行.", 12);
  const Json broken_call = Json::parse(R"({"role":"assistant","content":null,"tool_calls":[{"id":"x"}]})");
  const Json orphan_result = Json::parse(R"({"role":"tool","tool_call_id":"x","content":"done"})");
  const Json tool_request = Json::parse(
      R"({"role":"assistant","content":null,"tool_calls":[{"id":"t1","type":"function","function":{"name":"f","arguments":"{}"}}]})");
  const std::vector<std::pair<const char*, Json>> cases = {
      {"plain turns", Json::array({user(a), assistant(c), user(b)})},
      {"entries the shim drops before user texts",
       Json::array({user(a), broken_call, orphan_result, user(b), broken_call, user(c)})},
      {"blanks around a user text", Json::array({user("  " + a + "\n"), assistant(b), user(c + " "), user(a)})},
      {"list content", Json::array({Json{{"role", "user"}, {"content", Json::array({Json{{"type", "text"}, {"text", b}}})}},
                                    user(a), assistant(c), user(b)})},
      {"a client tool result",
       Json::array({user(a), tool_request, user("Tool output for f tool call: " + b), user(c)})},
      {"a role that is no text", Json::array({Json{{"role", Json::array({"user"})}, {"content", b}}, user(a), user(b)})},
      {"empty and null user content", Json::array({user(""), Json{{"role", "user"}, {"content", nullptr}}, user(b), user(a)})},
      {"the same text twice", Json::array({user(a), assistant(a), user(a)})},
  };
  const proxy::providers::OpenAIShim shim;
  const tk::Encoding& enc = tk::get_encoding("cl100k_base");
  for (const auto& [label, messages] : cases) {
    memory_client::SemanticTurnTracker tracker;
    Json body = Json{{"model", "gpt-4o"}, {"messages", messages}};
    const proxy::providers::ParsedRequest parsed = shim.parse_request(body);
    const memory_client::SemanticTurn turn =
        tracker.resolve("p", "openai", parsed.messages, std::nullopt, "fp", 1000.0);
    // Every digest is that of the client's user message at its place.
    std::vector<const Json*> user_entries;
    for (const auto& m : messages)
      if (m.is_object() && m.contains("role") && m["role"] == "user") user_entries.push_back(&m);
    EXPECT_FALSE(turn.user_text_digests.empty()) << label;
    for (const auto& d : turn.user_text_digests) {
      ASSERT_LT(d.user_entry, user_entries.size()) << label;
      const std::string_view text =
          common::strip((*user_entries[d.user_entry])["content"].get_ref<const std::string&>());
      const common::Hash128 h = common::fast_hash128(text, common::process_hash_key());
      EXPECT_EQ(d.size, text.size()) << label;
      EXPECT_EQ((common::Hash128{d.low, d.high}), h) << label << ", user entry " << d.user_entry;
    }
    // The count is handed the digest of each user text the tracker hashed,
    // and of no other text.
    std::vector<std::optional<common::Hash128>> handed;
    memory_client::BaselineCounter spy{[](std::string_view) -> std::int64_t { return 0; }, false};
    spy.count_pieces = [&](const std::vector<std::string_view>& texts, std::span<const std::optional<common::Hash128>> known,
                           const tk::PiecesResume*, tk::PiecesResume*) {
      handed.assign(known.begin(), known.end());
      handed.resize(texts.size());
      return std::int64_t{1};
    };
    memory_client::compute_baselines(messages, nullptr, spy, turn.user_text_digests);
    std::vector<std::optional<common::Hash128>> expected;
    std::size_t user_entry = 0;
    for (const auto& m : messages) {
      if (!m.contains("role") || !m["role"].is_string() || (m["role"] != "user" && m["role"] != "assistant")) continue;
      const bool is_user = m["role"] == "user";
      const std::size_t place = is_user ? user_entry++ : 0;
      const auto content = m.find("content");
      if (content != m.end() && !content->is_string() && !content->is_null()) continue;
      std::optional<common::Hash128> hash;
      for (const auto& d : turn.user_text_digests)
        if (is_user && d.user_entry == place) hash = common::Hash128{d.low, d.high};
      expected.push_back(hash);
    }
    EXPECT_EQ(handed, expected) << label;
    const auto whole = static_cast<std::int64_t>(enc.count(joined_text(messages)));
    for (const char* when : {"first count", "from kept counts"}) {
      auto counter = tk::make_counter_for_model("gpt-4o");
      EXPECT_EQ(proxy::roads::turn_baselines(messages, nullptr, *counter, turn.user_text_digests).no_context, whole)
          << label << ", " << when;
    }
    // Counts kept under a digest of the wrong text would show here.
    for (const auto& text : {a, b, c}) {
      auto counter = tk::make_counter_for_model("gpt-4o");
      EXPECT_EQ(proxy::roads::turn_baselines(Json::array({user(text)}), nullptr, *counter).no_context,
                static_cast<std::int64_t>(enc.count(text)))
          << label;
    }
  }
}
