// The semantic turn tracker: sessions, user turns and invocations inferred
// from message histories, with golden user-turn ids.
#include <gtest/gtest.h>

#include "core_test_util.hpp"
#include "harness/memory/semantic_turns.hpp"

using namespace harness;
using namespace harness::memory;
using Json = nlohmann::ordered_json;

namespace {

Json user(const std::string& text) { return {{"role", "user"}, {"content", text}}; }
Json assistant(const std::string& text) { return {{"role", "assistant"}, {"content", text}}; }
Json msgs(std::initializer_list<Json> items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

constexpr double T0 = 1'700'000'000.0;

struct Tracker : ::testing::Test {
  memory::SemanticTurnTracker tracker;
  memory::SemanticTurn resolve(const Json& messages, double at, std::optional<std::string> explicit_id = std::nullopt,
                       const std::string& project = "p", const std::string& provider = "anthropic",
                       const std::string& fingerprint = "fp") {
    return tracker.resolve(project, provider, messages,
                           explicit_id ? std::optional<std::string_view>(*explicit_id) : std::nullopt, fingerprint,
                           at);
  }
};

TEST(TurnIds, EqualTheGoldenValues) {
  for (const auto& c : coretest::memory_golden()["turn_ids"]) {
    memory::UserMessageSequence sequence = c["sequence"].get<std::vector<std::string>>();
    EXPECT_EQ(_turn_id(c["session_id"].get<std::string>(), sequence, c["number"].get<int>()),
              c["id"].get<std::string>())
        << c.dump();
  }
}

TEST_F(Tracker, HistoriesGiveTheGoldenTurnIds) {
  for (const auto& c : coretest::memory_golden()["histories"]) {
    auto messages = Json::parse(c["messages"].dump());
    auto turn = resolve(messages, T0, c["session_id"].get<std::string>(), "golden-" + c["id"].get<std::string>());
    EXPECT_EQ(turn.session_id, c["session_id"]);
    EXPECT_EQ(user_message_sequence(messages), c["sequence"].get<std::vector<std::string>>());
    EXPECT_EQ(turn.user_turn_id, c["id"].get<std::string>());
    EXPECT_EQ(turn.user_turn_number, 1);
  }
}

TEST_F(Tracker, RepeatsAgentLoopsAndNextPrompts) {
  auto first = resolve(msgs({user("fix the build")}), T0);
  EXPECT_EQ(first.session_id.rfind("ses_", 0), 0u);
  EXPECT_EQ(first.user_turn_number, 1);
  EXPECT_EQ(first.model_invocation_index, 1);
  EXPECT_TRUE(first.is_user_turn_start);
  EXPECT_EQ(first.request_kind, "user");

  auto retry = resolve(msgs({user("fix the build")}), T0 + 10);
  EXPECT_EQ(retry.user_turn_id, first.user_turn_id);
  EXPECT_EQ(retry.model_invocation_index, 2);
  EXPECT_FALSE(retry.is_user_turn_start);

  auto loop = resolve(msgs({user("fix the build"), assistant("calling a tool"), {{"role", "tool"}, {"content", "ok"}}}),
                      T0 + 10 + 20 * 60);
  EXPECT_EQ(loop.user_turn_id, first.user_turn_id);
  EXPECT_EQ(loop.model_invocation_index, 3);

  auto next = resolve(msgs({user("fix the build"), assistant("done"), user("now a test")}), T0 + 1300);
  EXPECT_EQ(next.session_id, first.session_id);
  EXPECT_EQ(next.user_turn_number, 2);
  EXPECT_TRUE(next.is_user_turn_start);
  EXPECT_EQ(next.user_turn_id, _turn_id(first.session_id, {"fix the build", "now a test"}, 2));

  // The same single message after the repeat window, without a continuation:
  // a new turn after the most recently created record.
  auto again = resolve(msgs({user("fix the build")}), T0 + 1300 + 31);
  EXPECT_EQ(again.session_id, first.session_id);
  EXPECT_EQ(again.user_turn_number, 3);
  EXPECT_TRUE(again.is_user_turn_start);
  EXPECT_NE(again.user_turn_id, first.user_turn_id);
}

TEST_F(Tracker, AuxiliaryCallsJoinTheLatestTurn) {
  std::string title =
      "Given the following... please reply with a title for the chat that is 3-4 words in length, no additional "
      "text or explanation.";
  auto fresh = resolve(msgs({user(title)}), T0, std::nullopt, "p", "anthropic", "other-client");
  EXPECT_TRUE(fresh.is_user_turn_start);
  EXPECT_EQ(fresh.user_turn_number, 1);
  EXPECT_EQ(fresh.request_kind, "session_title");

  auto turn = resolve(msgs({user("hello")}), T0);
  auto aux = resolve(msgs({user(title)}), T0 + 5);
  EXPECT_EQ(aux.session_id, turn.session_id);
  EXPECT_EQ(aux.user_turn_id, turn.user_turn_id);
  EXPECT_EQ(aux.model_invocation_index, 2);
  EXPECT_FALSE(aux.is_user_turn_start);
  EXPECT_EQ(aux.request_kind, "session_title");
}

TEST_F(Tracker, KeysAreIndependent) {
  auto a = resolve(msgs({user("x")}), T0);
  auto b = resolve(msgs({user("x")}), T0, std::nullopt, "p2");
  auto c = resolve(msgs({user("x")}), T0, std::nullopt, "p", "openai");
  auto d = resolve(msgs({user("x")}), T0, std::nullopt, "p", "anthropic", "fp2");
  for (const auto* t : {&b, &c, &d}) {
    EXPECT_NE(t->session_id, a.session_id);
    EXPECT_EQ(t->user_turn_number, 1);
    EXPECT_TRUE(t->is_user_turn_start);
  }
}

TEST_F(Tracker, ExplicitSessionIds) {
  resolve(msgs({user("other")}), T0);
  auto mine = resolve(msgs({user("x")}), T0 + 1, std::string("client-7"));
  EXPECT_EQ(mine.session_id, "client-7");
  EXPECT_EQ(mine.user_turn_number, 1);
  auto empty1 = resolve(msgs({{{"role", "system"}, {"content", "s"}}}), T0 + 2, std::string("client-7"));
  auto empty2 = resolve(Json(), T0 + 3, std::string("client-7"));
  EXPECT_EQ(empty1.user_turn_number, 1);
  EXPECT_EQ(empty1.user_turn_id, empty2.user_turn_id);
  EXPECT_TRUE(empty2.is_user_turn_start);
  // Without an explicit id, no visible user message means a new session each time.
  auto n1 = resolve(Json::array(), T0 + 4);
  auto n2 = resolve(Json::array(), T0 + 5);
  EXPECT_NE(n1.session_id, n2.session_id);
  // A header value that cannot name a session counts as absent.
  auto bad = resolve(msgs({user("y")}), T0 + 6, std::string("bad id\r\n"));
  EXPECT_EQ(bad.session_id.rfind("ses_", 0), 0u);
  auto long_id = resolve(msgs({user("z")}), T0 + 7, std::string(500, 'a'));
  EXPECT_EQ(long_id.session_id.size(), 20u);
}

TEST_F(Tracker, ExpiryAtTheTtlBoundary) {
  auto first = resolve(msgs({user("a")}), T0);
  auto kept = resolve(msgs({user("a"), assistant("r"), user("b")}), T0 + 3600);
  EXPECT_EQ(kept.session_id, first.session_id);
  EXPECT_EQ(kept.user_turn_number, 2);
  auto gone = resolve(msgs({user("c")}), T0 + 3600 + 3600.5);
  EXPECT_NE(gone.session_id, first.session_id);
  EXPECT_EQ(gone.user_turn_number, 1);
  EXPECT_EQ(tracker.record_count("p", "anthropic", "fp"), 1u);
}

TEST_F(Tracker, KeepsTheNewest128RecordsPerKey) {
  Json history = Json::array();
  std::string first_turn;
  for (int i = 0; i < 129; ++i) {
    history.push_back(user("prompt " + std::to_string(i)));
    auto turn = resolve(history, T0 + i);
    if (i == 0) first_turn = turn.user_turn_id;
    EXPECT_EQ(turn.user_turn_number, i + 1);
    history.push_back(assistant("answer"));
  }
  EXPECT_EQ(tracker.record_count("p", "anthropic", "fp"), 128u);
  // The first record is gone: its exact repeat opens a new turn.
  auto repeat = resolve(msgs({user("prompt 0")}), T0 + 130);
  EXPECT_TRUE(repeat.is_user_turn_start);
  EXPECT_NE(repeat.user_turn_id, first_turn);
}

TEST_F(Tracker, MostRecentCandidateWins) {
  auto longer = resolve(msgs({user("a"), assistant("-"), user("b")}), T0, std::string("s"));
  auto shorter = resolve(msgs({user("a")}), T0 + 1, std::string("s"));
  // "a" and "a, b" are both proper prefixes of "a, b, c": the most recently
  // created record ("a") is the parent, although the older one is longer.
  auto child = resolve(msgs({user("a"), assistant("-"), user("b"), assistant("-"), user("c")}), T0 + 2,
                       std::string("s"));
  EXPECT_EQ(child.user_turn_number, shorter.user_turn_number + 1);
  EXPECT_EQ(longer.user_turn_number, 1);
}

TEST_F(Tracker, OldUserOnlyRepeatReusesItsNumberAndId) {
  auto a = resolve(msgs({user("one")}), T0, std::string("s"));
  auto b = resolve(msgs({user("one"), assistant("-"), user("two")}), T0 + 1, std::string("s"));
  auto again = resolve(msgs({user("one"), user("two")}), T0 + 100, std::string("s"));
  EXPECT_TRUE(again.is_user_turn_start);
  EXPECT_EQ(again.model_invocation_index, 1);
  EXPECT_EQ(again.user_turn_number, b.user_turn_number);
  EXPECT_EQ(again.user_turn_id, b.user_turn_id);
  EXPECT_EQ(a.user_turn_number, 1);
}

TEST_F(Tracker, UnwalkableMessagesLeaveTheTableUnchanged) {
  resolve(msgs({user("a")}), T0);
  EXPECT_THROW(resolve(Json(3), T0 + 1), std::invalid_argument);
  EXPECT_EQ(tracker.record_count("p", "anthropic", "fp"), 1u);
}

}  // namespace
