// The chat-rewrite context over chats posted through the telemetry route and
// embedded by the real worker against the fake Ollama: the answers before
// and after embedding, the ranking and the budget, the provider filter, the
// 50-character floor, a database without the vector extension, and the
// rewrite telemetry records.
#include <gtest/gtest.h>

#include <cmath>

#include "chat_fixture.hpp"
#include "common/pytext.hpp"

namespace {

using chattest::ChatCore;
using chattest::json;

// A text of exactly `chars` characters (estimate_tokens = chars / 4).
std::string text_of(std::size_t chars, char fill) {
  // The prefix takes seven characters, so a larger size is padded with the fill and a smaller one
  // would cut the prefix. Sizes are bytes, which equal characters only for an ASCII fill.
  // Different fills give different texts of equal length.
  std::string t = "turn " + std::string(1, fill) + " ";
  t.resize(chars, fill);
  return t;
}

// True when rounding to four places changes nothing. The number test comes first, so a null score
// gives false instead of throwing in get.
bool four_decimals(const json& v) { return v.is_number() && common::py_round(v.get<double>(), 4) == v.get<double>(); }

// Takes one chat through three states in order: turns queued, turns embedded, model server down.
// Later steps rely on the rows and vectors left by earlier ones.
TEST(ChatRewrite, AnswersBeforeAndAfterTheTurnsAreEmbedded) {
  ChatCore chat;
  for (int i = 0; i < 3; ++i) {
    auto id = chat.turn("claude", "c1", text_of(400, static_cast<char>('a' + i)));
    // Times one hour apart make the order a, b, c the time order that the recent-turns answer must
    // keep.
    chat.set_time(id, "2025-12-31 0" + std::to_string(i) + ":00:00");
  }
  // The lookup reads the id from an existing row, so it has to follow the first posted turn.
  const std::string cs = chat.chat_id("claude", "c1");
  json base = {{"chat_session_id", cs}, {"draft_prompt", "what did we decide?"}, {"provider_id", "claude"},
               {"target_token_budget", 1}};

  struct Case {
    std::string name;
    json body;
    int status;
    json answer;  // null: not compared whole
  } cases[] = {
      {"neither id", {{"draft_prompt", "long enough draft"}, {"provider_id", "claude"}}, 422,
       {{"detail", "Either chat_session_id or external_session_id must be provided"}}},
      {"unknown external id",
       {{"external_session_id", "nope"}, {"draft_prompt", "x"}, {"provider_id", "claude"}}, 200,
       {{"retrieved_turns", json::array()}, {"total_session_turns", 0}, {"degraded", false},
        {"reason", "no_history"}}},
      {"external id of another provider",
       {{"external_session_id", "c1"}, {"draft_prompt", "long enough draft"}, {"provider_id", "openai"}}, 200,
       {{"retrieved_turns", json::array()}, {"total_session_turns", 0}, {"degraded", false},
        {"reason", "no_history"}}},
      {"nine characters and blanks",
       {{"external_session_id", "c1"}, {"draft_prompt", " \t123456789\n "}, {"provider_id", "claude"}}, 200,
       {{"retrieved_turns", json::array()}, {"degraded", false}, {"reason", "draft_too_short"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both 200 and 422 bodies come back parsed, so whole answers can be compared. The unknown id
    // has a one-character draft and still gets no_history, which shows that the chat is looked up
    // before the draft length is judged.
    EXPECT_EQ(chat.rewrite(c.body), c.answer);
    EXPECT_EQ(chat.last_status, c.status);
  }

  // Queued, not embedded: the recent turns, oldest first, unscored, the
  // budget of 1 token not applied. Ten characters are a draft.
  json ten = base;
  // The shortest draft accepted: the case above has nine characters once its blanks are trimmed
  // and is turned away.
  ten["draft_prompt"] = "1234567890";
  json pending = chat.rewrite(ten);
  ASSERT_EQ(chat.last_status, 200);
  EXPECT_EQ(pending["degraded"], true);
  EXPECT_EQ(pending["reason"], "embeddings_pending");
  EXPECT_EQ(pending["turns_with_embeddings"], 0);
  EXPECT_EQ(pending["turns_pending_embedding"], 3);
  EXPECT_EQ(pending["total_session_turns"], 3);
  ASSERT_EQ(pending["retrieved_turns"].size(), 3u);
  // Three turns of 400 characters cost 100 tokens apiece, so the sum of 300 is reported although
  // the budget is 1.
  EXPECT_EQ(pending["token_budget_used"], 300);
  EXPECT_EQ(pending["token_budget_total"], 1);
  for (int i = 0; i < 3; ++i) {
    const json& t = pending["retrieved_turns"][i];
    EXPECT_EQ(t["text"], text_of(400, static_cast<char>('a' + i)));
    EXPECT_TRUE(t["similarity_score"].is_null() && t["recency_score"].is_null() && t["final_score"].is_null());
  }

  // Embedded: ranked, scored, and the budget applies.
  chat.embed_all();
  // One stored vector per turn; the ranked answer below depends on them.
  EXPECT_EQ(chat.count("SELECT COUNT(*) FROM telemetry_timeline_vec"), 3);
  json roomy = base;
  // Enough for the three turns together at 300 tokens, so nothing is dropped for size.
  roomy["target_token_budget"] = 1500;
  json ranked = chat.rewrite(roomy);
  ASSERT_EQ(chat.last_status, 200);
  EXPECT_EQ(ranked["degraded"], false);
  // An answer that is not degraded leaves the key out; it is not sent as null.
  EXPECT_FALSE(ranked.contains("reason"));
  EXPECT_EQ(ranked["turns_with_embeddings"], 3);
  EXPECT_EQ(ranked["turns_pending_embedding"], 0);
  EXPECT_EQ(ranked["turns_considered"], 3);
  EXPECT_EQ(ranked["turns_returned"], 3);
  for (const auto& t : ranked["retrieved_turns"]) {
    EXPECT_TRUE(four_decimals(t["similarity_score"]) && four_decimals(t["recency_score"]) &&
                four_decimals(t["final_score"]))
        << t.dump();
  }
  EXPECT_EQ(chat.rewrite(base)["retrieved_turns"], json::array()) << "a budget of 1 token fits no turn";

  // The model server down: the recent turns again, with the same reason.
  chat.ollama->set_mode("down");
  json down = chat.rewrite(roomy);
  EXPECT_EQ(down["degraded"], true);
  EXPECT_EQ(down["reason"], "embeddings_pending");
  // The stored vectors are still counted. What fails here is embedding the draft, so the reason
  // does not mean that turns are waiting.
  EXPECT_EQ(down["turns_with_embeddings"], 3);
  EXPECT_TRUE(down["retrieved_turns"][0]["final_score"].is_null());
}

// Recency decides here: the draft is one turn's own text (similarity 1), the
// other turns' similarities are near 0, and the ages are 0, 6 and 30 days.
TEST(ChatRewrite, RankingFillsTheBudgetWithWholeTurnsInTimeOrder) {
  ChatCore chat;
  // By length these cost 900, 800 and 500 tokens, 2200 together, so the budget of 1500 cannot hold
  // them all.
  const std::string a = text_of(3600, 'a'), b = text_of(3200, 'b'), c = text_of(2000, 'c');
  const std::int64_t ia = chat.turn("claude", "c1", a, "assistant");
  const std::int64_t ib = chat.turn("claude", "c1", b);
  const std::int64_t ic = chat.turn("claude", "c1", c);
  // The times run against the posting order: c is the oldest although it was posted last. Sorting
  // by row id would therefore give a different answer.
  chat.set_time(ia, "2026-01-01 00:00:00");
  chat.set_time(ib, "2025-12-26 00:00:00");
  chat.set_time(ic, "2025-12-02 00:00:00");
  chat.embed_all();
  const std::string cs = chat.chat_id("claude", "c1");

  // No budget is sent, so the default of 1500 applies, as checked below.
  json answer = chat.rewrite({{"chat_session_id", cs}, {"draft_prompt", a}, {"provider_id", "claude"}});
  ASSERT_EQ(chat.last_status, 200) << answer.dump();
  EXPECT_EQ(answer["turns_considered"], 3);
  const json& turns = answer["retrieved_turns"];
  ASSERT_EQ(turns.size(), 2u) << answer.dump();
  // 900 (a) fits, 800 (b) would pass 1500, 500 (c) fits: c then a in time order.
  EXPECT_EQ(turns[0]["timeline_id"], ic);
  EXPECT_EQ(turns[1]["timeline_id"], ia);
  // 900 + 500. A turn that does not fit is skipped and the filling goes on, so the sum is the same
  // whichever of b and c ranks higher.
  EXPECT_EQ(answer["token_budget_used"], 1400);
  EXPECT_EQ(answer["token_budget_total"], 1500);
  EXPECT_EQ(answer["turns_returned"], 2);

  const json& top = turns[1];
  EXPECT_EQ(top["role"], "assistant");
  // The stored time has a space and no zone; the answer gives it in ISO form, marked as UTC.
  EXPECT_EQ(top["captured_at"], "2026-01-01T00:00:00Z");
  EXPECT_EQ(top["age_human"], "just now");
  EXPECT_EQ(top["similarity_score"], 1.0);
  EXPECT_EQ(top["recency_score"], 1.0);
  // 0.7 * 1 + 0.3 * 1, the same weights as in the check of the old turn below.
  EXPECT_EQ(top["final_score"], 1.0);
  const json& old = turns[0];
  EXPECT_EQ(old["captured_at"], "2025-12-02T00:00:00Z");
  EXPECT_EQ(old["age_human"], "30 days ago");
  // Recency halves every three days, so 30 days are ten halvings: 0.0009765625, rounded to 0.001.
  EXPECT_EQ(old["recency_score"], 0.001);  // 0.5 ^ 10
  const double expected_final = 0.7 * old["similarity_score"].get<double>() + 0.3 * std::pow(0.5, 10);
  // The expected value uses the rounded similarity but the unrounded recency. Rounding can shift
  // the result by about 0.7 * 0.00005 + 0.00005 = 0.000085, which stays inside the tolerance.
  EXPECT_NEAR(old["final_score"].get<double>(), expected_final, 1e-4);
  EXPECT_LT(std::abs(old["similarity_score"].get<double>()), 0.2);

  // Another provider's id with this chat: no ranked candidates.
  json other = chat.rewrite({{"chat_session_id", cs}, {"draft_prompt", a}, {"provider_id", "openai"}});
  EXPECT_EQ(other["retrieved_turns"], json::array());
  EXPECT_EQ(other["turns_considered"], 0);
  // The ranked path worked and merely found nothing, so an empty list alone does not count as
  // degraded.
  EXPECT_EQ(other["degraded"], false);
  // The recent-turns answer does not filter by provider.
  chat.ollama->set_mode("error500");
  json recent = chat.rewrite({{"chat_session_id", cs}, {"draft_prompt", a}, {"provider_id", "openai"}});
  EXPECT_EQ(recent["degraded"], true);
  // The turns of claude are considered although the request names openai.
  EXPECT_EQ(recent["turns_considered"], 3);
  EXPECT_EQ(recent["retrieved_turns"][0]["timeline_id"], ic) << "oldest first";
}

TEST(ChatRewrite, TextsUnderFiftyCharactersAreNeverCandidates) {
  ChatCore chat;
  chat.turn("claude", "floor", text_of(49, 'd'));
  const std::int64_t id50 = chat.turn("claude", "floor", "é" + text_of(49, 'e'));  // 50 characters, 51 bytes
  json body = {{"external_session_id", "floor"}, {"draft_prompt", "a long enough draft"}, {"provider_id", "claude"}};
  // The unembedded round has to come first, since embedding drains the queue and the recent-turns
  // answer would no longer be given for that reason.
  for (bool embedded : {false, true}) {
    if (embedded) chat.embed_all();
    SCOPED_TRACE(embedded ? "ranked" : "recent turns");
    json answer = chat.rewrite(body);
    // Degraded exactly while the vectors are missing; the floor must hold on both paths.
    EXPECT_EQ(answer["degraded"], !embedded);
    EXPECT_EQ(answer["turns_considered"], 1);
    ASSERT_EQ(answer["retrieved_turns"].size(), 1u);
    EXPECT_EQ(answer["retrieved_turns"][0]["timeline_id"], id50);
  }
}

TEST(ChatRewrite, AtMostTwentyCandidates) {
  ChatCore chat;
  // Fills A to Y make 25 distinct texts. At 60 characters they clear the floor, and at 15 tokens
  // apiece twenty of them cost 300, so the cap and not the budget limits the answer.
  for (int i = 0; i < 25; ++i) chat.turn("claude", "many", text_of(60, static_cast<char>('A' + i)));
  chat.embed_all();
  json body = {{"external_session_id", "many"}, {"draft_prompt", "pick the closest turns"},
               {"provider_id", "claude"}};
  json ranked = chat.rewrite(body);
  // The total counts the whole chat, before the cap is applied.
  EXPECT_EQ(ranked["total_session_turns"], 25);
  EXPECT_EQ(ranked["turns_considered"], 20);
  EXPECT_EQ(ranked["turns_returned"], 20);
  // A reply that cannot be parsed leads to the recent turns just as a failed request does, under
  // the same cap.
  chat.ollama->set_mode("not_json");
  json recent = chat.rewrite(body);
  EXPECT_EQ(recent["turns_considered"], 20);
  EXPECT_EQ(recent["retrieved_turns"].size(), 20u);
}

TEST(ChatRewrite, WithoutTheVectorExtensionTheRankedPathFails) {
  // The fake Ollama runs here, so the draft can be embedded and the failure below comes from the
  // missing vector table.
  ChatCore chat({.vector_extension = false, .ollama = true});
  EXPECT_EQ(chat.count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'telemetry_timeline_vec'"), 0);
  chat.turn("claude", "c1", text_of(80, 'a'));
  json body = {{"external_session_id", "c1"}, {"draft_prompt", "a long enough draft"}, {"provider_id", "claude"}};
  json pending = chat.rewrite(body);
  EXPECT_EQ(chat.last_status, 200);
  EXPECT_EQ(pending["reason"], "embeddings_pending");
  EXPECT_EQ(pending["retrieved_turns"].size(), 1u);
  // A queue entry done elsewhere sends the route down the ranked path.
  auto conn = chat.core->conn();
  // Marks the turn as embedded although no vector was stored. The commit makes the change visible
  // to the connection the route uses.
  conn.execute("UPDATE embedding_queue SET completed_at = datetime('now')");
  conn.commit();
  chat.rewrite(body);
  // Unlike a failing model server, a missing vector table is not covered by the recent-turns
  // answer. Only the status is checked.
  EXPECT_EQ(chat.last_status, 500);
}

TEST(RewriteTelemetry, FirstRecordPerRewriteIdIsKept) {
  ChatCore chat({.vector_extension = false, .ollama = false});
  // Creates the chat, so that the external id c1 in the first record can be resolved to a chat id.
  chat.turn("claude", "c1", "hello");
  const std::string cs = chat.chat_id("claude", "c1");
  json first = {{"rewrite_id", "r1"},
                {"external_session_id", "c1"},
                {"provider_id", "claude"},
                {"draft_prompt_chars", 42},
                {"retrieved_turn_count", 2},
                {"retrieved_turn_avg_similarity", 0.5},
                {"retrieved_turn_age_dist_hours", {1, 2.5}},
                {"user_confirmed", true},
                {"token_budget_used", 100},
                {"token_budget_total", 1500},
                {"degraded", false}};
  // Same rewrite_id with two fields changed, so an overwrite would show in the stored row.
  json second = first;
  second["draft_prompt_chars"] = 7;
  second["user_confirmed"] = false;
  json empty_ages = {{"rewrite_id", "r2"},        {"external_session_id", "unknown"},
                     {"provider_id", "claude"},   {"draft_prompt_chars", 1},
                     {"retrieved_turn_count", 0}, {"retrieved_turn_age_dist_hours", json::array()},
                     {"user_confirmed", false},   {"degraded", true},
                     {"degraded_reason", "embeddings_pending"}};
  // The repeated id is answered like a new one; the sender cannot tell that its record was
  // dropped.
  for (const json& body : {first, second, empty_ages}) {
    auto a = chat.core->post("/telemetry/rewrite", body);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, R"({"status":"ok"})");
  }
  auto conn = chat.core->conn();
  auto rows = conn.query(
      "SELECT rewrite_id, chat_session_id, external_session_id, provider_id, draft_prompt_chars,"
      " retrieved_turn_count, retrieved_turn_avg_similarity, retrieved_turn_age_dist_hours, user_confirmed,"
      " delimiter_format, token_budget_used, token_budget_total, degraded, degraded_reason"
      " FROM rewrite_telemetry ORDER BY id");
  // Three posts, two rows: r1 was stored once.
  ASSERT_EQ(rows.size(), 2u);
  using V = core::Value;
  // The row keeps 42 and true from the first record. Ages are stored as JSON text with whole
  // numbers written as floats, so 1 becomes 1.0; booleans become 1 and 0; and xml_tags is filled
  // in, since the body does not name a delimiter format.
  EXPECT_EQ(rows[0].values(), (std::vector<V>{"r1", cs, "c1", "claude", 42, 2, 0.5, "[1.0, 2.5]", 1, "xml_tags", 100,
                                              1500, 0, nullptr}));
  // An external id without a chat is still recorded, with a null chat id. An empty age list is
  // stored as null, not as "[]", and so are the fields that were not sent.
  EXPECT_EQ(rows[1].values(), (std::vector<V>{"r2", nullptr, "unknown", "claude", 1, 0, nullptr, nullptr, 0,
                                              "xml_tags", nullptr, nullptr, 1, "embeddings_pending"}));
  // A body without a required field is refused before anything is stored.
  EXPECT_EQ(chat.core->post("/telemetry/rewrite", {{"rewrite_id", "r3"}}).status, 422);
}

}  // namespace
