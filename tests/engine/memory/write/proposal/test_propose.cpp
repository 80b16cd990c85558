// Candidate proposal: the pool the ranking is asked about, the embedder
// rule, how the ranking's answer becomes the result, and the fallbacks.
#include <gtest/gtest.h>

#include "common/json_text.hpp"
#include "support/scripted_decision_client.hpp"
#include "support/user_home.hpp"
#include "engine/memory/policy/bridges/frame.hpp"
#include "engine/memory/policy/bridges/private_retrieval_policy.hpp"
#include "engine/memory/base/decisions/install_key.hpp"
#include "engine/memory/write/proposal/fulltext_arm.hpp"
#include "engine/memory/write/proposal/proposal_fixture.hpp"
#include "engine/memory/write/proposal/propose.hpp"

namespace {

using namespace engine::memory;
using namespace engine::memory::proposal;
using bridges::Json;
using proposal_fixture::Store;
using testsupport::ScriptedDecisionClient;

// Uses the same function and prefix as the bridge, so the ids in a scripted ranking match the ids
// in the request.
std::string id_of(const std::string& kind, std::int64_t id) {
  return bridges::_opaque_id(bridges::RETRIEVAL_ID_PREFIX, kind, id);
}

// The selected list stays empty on purpose: the tests show that the result of propose follows
// ordered_candidate_ids alone.
Json ranking(const std::vector<std::string>& ordered) {
  Json result = common::parse_json(R"({"selected_candidate_ids":[],"token_budget":128,"selected_tokens":0,
                                       "policy_version":"quillmere-retrieval/2"})");
  result["ordered_candidate_ids"] = Json::array();
  for (const auto& id : ordered) result["ordered_candidate_ids"].push_back(id);
  return result;
}

// (opaque id, lexical feature) of each candidate sent, in pool order.
std::vector<std::pair<std::string, double>> sent(const ScriptedDecisionClient& client) {
  std::vector<std::pair<std::string, double>> out;
  const Json input = client.input();
  for (const auto& c : input["candidates"]) out.emplace_back(c["id"], c["lexical"].get<double>());
  return out;
}

// The vectors have length one, so similarities are easy to read off: against {1, 0} the three
// items score 1.0, 0.8 and 0.0.
struct Proposal : ::testing::Test {
  Store s;
  ScriptedDecisionClient client;
  void SetUp() override {
    s.fact("The API port is 8443.", {1.0, 0.0});      // fact 1: both arms
    s.fact("The cache lives in memory.", {0.8, 0.6});  // fact 2: vector only
    s.assertion("api port", "8443", {0.0, 1.0});       // assertion 1: both arms
    s.conn.commit();
  }
};

// An item found by both arms is sent once, at its vector position, with a lexical value of 1.0. An
// item found by the vector arm alone gets 0.0.
TEST_F(Proposal, PoolHoldsEachItemOnceInVectorOrderWithItsLexicalKey) {
  client.answer(ranking({}));
  // The scripted ranking orders nothing, so the result is empty although three candidates were
  // sent.
  EXPECT_TRUE(propose(s.conn, "p", "Which port?", {.query_vec = std::vector<double>{1.0, 0.0}, .engine_client = &client})
                  .empty());
  ASSERT_EQ(client.calls().size(), 1U);
  EXPECT_EQ(sent(client), (std::vector<std::pair<std::string, double>>{
                              {id_of("fact", 1), 1.0}, {id_of("fact", 2), 0.0}, {id_of("assertion", 1), 1.0}}));

  // An empty query text: only vector hits, no lexical key.
  client.answer(ranking({}));
  // A lone question mark holds no token, so the full-text arm adds nothing. Against {0, 1} the
  // assertion scores 1.0 and now leads the pool.
  propose(s.conn, "p", "?", {.query_vec = std::vector<double>{0.0, 1.0}, .engine_client = &client});
  ASSERT_EQ(client.calls().size(), 2U);
  const Json second = common::parse_json(client.calls()[1].input);
  ASSERT_EQ(second["candidates"].size(), 3U);
  EXPECT_EQ(second["candidates"][0]["id"], id_of("assertion", 1));
  for (const auto& c : second["candidates"]) EXPECT_EQ(c["lexical"], 0.0);
}

// A vector that is present but empty counts as given: the embedder is not asked and the vector arm
// finds nothing. Only a missing vector leads to a call.
TEST_F(Proposal, EmbedderIsAskedOnlyForAnAbsentVector) {
  int calls = 0;
  llm::EmbedFn embed;
  // Counts its calls and returns the assertion's vector, so the pool order later shows that its
  // result was used.
  embed.one = [&](const std::string& text) {
    ++calls;
    EXPECT_EQ(text, "Which port?");
    return std::vector<double>{0.0, 1.0};
  };
  // Two replies are queued because each of the two propose calls below sends one request.
  client.answer(ranking({})).answer(ranking({}));
  propose(s.conn, "p", "Which port?", {.embed_fn = embed, .query_vec = std::vector<double>{}, .engine_client = &client});
  EXPECT_EQ(calls, 0);
  // Only the full-text hits, and no semantic signal.
  const Json first = client.input();
  // Fact 1 and assertion 1 contain "port". Fact 2 does not, and without a vector nothing else can
  // bring it in.
  ASSERT_EQ(first["candidates"].size(), 2U);
  for (const auto& c : first["candidates"]) EXPECT_EQ(c["semantic"], 0.0);

  propose(s.conn, "p", "Which port?", {.embed_fn = embed, .engine_client = &client});
  EXPECT_EQ(calls, 1);
  const Json second = common::parse_json(client.calls()[1].input);
  // All three items are back, fact 2 among them, which only the vector arm can find.
  ASSERT_EQ(second["candidates"].size(), 3U);
  EXPECT_EQ(second["candidates"][0]["id"], id_of("assertion", 1));  // the vector arm's best
}

// An id that is not in the pool is passed over and uses up no rank. Four items remain, so the
// score starts at 1.0 and falls by a quarter each time.
TEST_F(Proposal, ScoresFollowTheRankingsOrderAndUnknownIdsAreSkipped) {
  s.fact("A fourth item about ports.", {0.6, 0.8});
  s.conn.commit();
  // Fact 99 does not exist. If it took a rank, assertion 1 would not score 0.75.
  client.answer(ranking({id_of("fact", 2), id_of("fact", 99), id_of("assertion", 1), id_of("fact", 3),
                         id_of("fact", 1)}));
  const auto got = propose(s.conn, "p", "port", {.query_vec = std::vector<double>{1.0, 0.0}, .engine_client = &client});
  std::vector<std::pair<std::string, double>> seen;
  for (const auto& p : got) seen.emplace_back(p.routable.kind + ":" + std::to_string(p.routable.id), p.score);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, double>>{
                      {"fact:2", 1.0}, {"assertion:1", 0.75}, {"fact:3", 0.5}, {"fact:1", 0.25}}));
  // The ranking returns ids only, so the text must come from the pool's own row.
  EXPECT_EQ(got[0].routable.text, "The cache lives in memory.");
}

// A project without items and a top_k of zero both return before any request, which is why no
// reply is scripted.
TEST_F(Proposal, NothingToRankSendsNothing) {
  EXPECT_TRUE(propose(s.conn, "empty", "port", {.query_vec = std::vector<double>{1.0, 0.0}, .engine_client = &client})
                  .empty());
  EXPECT_TRUE(propose(s.conn, "p", "port",
                      {.query_vec = std::vector<double>{1.0, 0.0}, .top_k = 0, .engine_client = &client})
                  .empty());
  EXPECT_TRUE(client.calls().empty());
}

// A project of 1,000 facts: the full-text arm alone brings the answer into
// the pool; without a decision the result is empty and counted.
struct SeededProject : ::testing::Test {
  Store s;
  std::int64_t answer_id = 0;
  void SetUp() override {
    const std::vector<std::string> words = {"database", "queue", "cache", "worker", "scheduler", "gateway"};
    for (int i = 0; i < 1000; ++i) {
      // The answer goes in just before row 637, in the midst of similar rows. Its id is kept
      // because the insertion order fixes it and the tests need it for the ranking.
      if (i == 637) answer_id = s.fact("The API port is 8443.", {1.0, 0.0});
      // Every filler row contains "port", "the" and "use", so those words alone cannot single out
      // the answer.
      s.fact("The " + words[i % words.size()] + " " + std::to_string(i) + " listens on port " +
                 std::to_string(10000 + i) + " and the logs use the default level.",
             {0.0, 1.0});
    }
    // Shares "API" with the answer but not "port", which makes it a near miss for the query.
    s.fact("The API gateway retries twice.", {0.0, 1.0});
    s.conn.commit();
  }
};

TEST_F(SeededProject, FullTextBringsTheAnswerIntoThePool) {
  ScriptedDecisionClient client;
  client.answer(ranking({id_of("fact", answer_id)}));
  // Neither an embedder nor a vector is passed, so whatever reaches the pool came from the
  // full-text arm.
  const auto got = propose(s.conn, "p", "Which port does the API use?", {.engine_client = &client});
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(got[0].routable.text, "The API port is 8443.");
  // More than a thousand rows share a word with the query, yet the request holds at most sixteen,
  // and the answer stands first among them.
  EXPECT_LE(client.input()["candidates"].size(), 16U);
  EXPECT_EQ(client.input()["candidates"][0]["id"], id_of("fact", answer_id));
}

TEST_F(SeededProject, UnavailableDecisionGivesAnEmptyCountedResult) {
  testsupport::UserHome home;
  home.env.set("QUILLMERE_PRODUCT", "scrivan");
  auto transport = std::make_shared<testsupport::SigningDecisionTransport>();
  testsupport::ScopedDefaultClient no_key{"", transport};
  // The counters are shared by the whole process, so they are cleared before this test counts its
  // own fallbacks.
  bridges::reset_decision_counters();
  // No client is passed, so propose uses the default one installed above. The caller sees an empty
  // result, not an exception.
  EXPECT_TRUE(propose(s.conn, "p", "Which port does the API use?").empty());
  EXPECT_EQ(bridges::decisions_snapshot()["operations"]["retrieval.rank.v2"]["fallbacks"]["PrivateEngineUnavailable"],
            1);

  // A failing transport behind a provisioned key.
  testsupport::ScopedDefaultClient failing{transport->public_key_b64(), transport};
  // The transport answers 503. The single request counted below shows that propose does not retry.
  transport->status(503);
  EXPECT_TRUE(propose(s.conn, "p", "Which port does the API use?").empty());
  EXPECT_TRUE(transport->requests().size() == 1U);
  // The counters were not reset between the two halves, so the sum over all fallback kinds holds
  // one from each. Summing avoids pinning the name of the second kind.
  std::int64_t total = 0;
  const auto snapshot = bridges::decisions_snapshot();
  for (const auto& [kind, n] : snapshot["operations"]["retrieval.rank.v2"]["fallbacks"].items())
    total += n.get<std::int64_t>();
  EXPECT_EQ(total, 2);
}

// No client handed in and no service pinned: the ranking is decided on this
// machine, and `propose` keeps the engine's order.
TEST_F(SeededProject, DefaultBuildRanksOnThisMachine) {
  testsupport::UserHome home;
  home.env.set("QUILLMERE_PRODUCT", "scrivan");
  engine::memory::decisions::reset_process_install_key();
  bridges::reset_decision_counters();
  // A fixed time is handed to both rankings below, so the clock cannot make their orders differ.
  const auto now = *common::parse_iso8601("2026-06-01T12:00:00Z");
  const std::string query = "Which port does the API use?";
  const auto got = propose(s.conn, "p", query, {.now = now});
  ASSERT_FALSE(got.empty());
  // Checks only that the answer is in the result; its place is covered by the comparison that
  // follows.
  EXPECT_TRUE(std::any_of(got.begin(), got.end(),
                          [](const auto& p) { return p.routable.text == "The API port is 8443."; }));

  // The same pool ranked directly gives the same order.
  const LocalRuntimeConfig cfg;
  // Without an embedder the pool is just the full-text arm's rows, so the same call with the same
  // limit rebuilds it.
  std::vector<store::Routable> pool = _fts_fact_routables(s.conn, "p", query, FTS_TOPN, &cfg);
  bridges::CandidateKeySet lexical;
  // All rows came from the full-text arm, so each of them gets a lexical key, as it does inside
  // propose.
  for (const auto& r : pool) lexical.insert({r.kind, r.id});
  const auto direct = bridges::rank_routables(pool, {}, query, {.lexical_keys = &lexical, .now = now});
  ASSERT_EQ(direct.size(), got.size());
  // The pool holds facts only, so comparing ids is enough to identify the rows.
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].routable.id, direct[i].first->id) << i;
  const auto snapshot = bridges::decisions_snapshot();
  EXPECT_EQ(snapshot["transport"], "local");
  // One decision comes from propose and one from the direct call, and neither fell back.
  EXPECT_EQ(snapshot["operations"]["retrieval.rank.v2"]["decided"], 2);
  EXPECT_TRUE(snapshot["operations"]["retrieval.rank.v2"]["fallbacks"].empty());
  engine::memory::decisions::reset_process_install_key();
}

}  // namespace
