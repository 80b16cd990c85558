// Counterexample resurrection against a core database with the store
// schema: which source facts become candidates, what is sent, and what
// comes back.
#include <gtest/gtest.h>

#include "support/scripted_decision_client.hpp"
#include "support/test_env.hpp"
#include "engine/memory/policy/bridges/bridge_fixtures.hpp"
#include "engine/memory/policy/bridges/private_resurrection_policy.hpp"
#include "engine/memory/base/store/schema.hpp"

namespace {

using namespace engine::memory::bridges;
using namespace bridge_fixtures;
using testsupport::ScriptedDecisionClient;
using engine::memory::store::Proposed;

// Builds a reply that selects candidates by opaque id. In these tests facts go into a fresh
// database, abstractions cite them by id in their provenance text, and select_counterexamples
// turns cited facts into candidates, asks the client and maps the selected ids back to facts. An
// id must therefore be computed in the same way on both sides, which is what id_for does.
Json selection(const std::vector<std::string>& ids) {
  Json result = json(R"({"policy_version":"quillmere-resurrection/1"})");
  result["selected_candidate_ids"] = id_list(ids);
  return result;
}

TEST(ResurrectionSourceIds, ProvenanceForms) {
  struct Case {
    std::string provenance;
    std::vector<std::int64_t> ids;
  };
  // Anything but a JSON array gives no ids. Within an array, numbers are cut toward zero (2.7
  // gives 2, -2.5 gives -2), numeric text is trimmed and read, and true counts as 1. Null, other
  // text, nested values, NaN and infinities are skipped without losing the rest, and repeats are
  // kept.
  for (const Case& c : std::vector<Case>{{"", {}},
                                         {"not json", {}},
                                         {R"({"a": 1})", {}},
                                         {"5", {}},
                                         {R"([1, "2", 2.7, null, "x", true])", {1, 2, 2, 1}},
                                         {R"([" -3 ", -2.5, [4], {"b": 1}, NaN, -Infinity, 3, 3])", {-3, -2, 3, 3}}}) {
    EXPECT_EQ(_source_ids(c.provenance), c.ids) << c.provenance;
  }
}

class Resurrection : public ::testing::Test {
 protected:
  void SetUp() override {
    conn = std::make_unique<core::Connection>((dir.path() / "core.db").string());
    conn->execute("PRAGMA synchronous = OFF");  // the test's many small commits need no flush
    engine::memory::store::apply_v6_schema(*conn);
  }
  // The default embedding is at a right angle to the fixture's query, giving a similarity of zero.
  // Facts can thus become candidates without resembling the query at all.
  std::int64_t fact(std::string_view status, std::vector<double> embedding = {0.0, 1.0},
                    std::string_view project = "p") {
    return insert_fact(*conn, project, "a fact", embedding, status);
  }
  // The id depends on the abstraction as well as the fact, so one fact reached through two
  // abstractions has two possible ids.
  std::string id_for(std::int64_t abstraction, std::int64_t fact_id) {
    return _opaque_id(RESURRECTION_ID_PREFIX, abstraction, fact_id);
  }
  // Declared before the connection because members are destroyed in reverse order: the database is
  // closed before its directory goes away.
  testsupport::TempDir dir;
  std::unique_ptr<core::Connection> conn;
  const std::vector<double> query{1.0, 0.0};
};

TEST_F(Resurrection, RetiredSourceFactsComeBackAsSelected) {
  const auto active = fact("active");
  const std::vector<double> v{0.714, 0.921, 0.395};
  const auto retired = fact("superseded", v);
  // The abstraction cites both facts, but the active one, which is also supported directly, must
  // not be sent as a candidate.
  const std::vector<Proposed> supported{
      proposed("fact", active), abstraction(4, "[" + std::to_string(active) + ", " + std::to_string(retired) + "]",
                                            {0.0, 1.0})};
  // The stored float32 values themselves: their cosine rounds above 1.
  const auto q = engine::memory::store::unpack_embedding(engine::memory::store::pack_embedding(v));
  ScriptedDecisionClient client;
  client.answer(selection({id_for(4, retired)}));
  const auto result = select_counterexamples(*conn, "p", supported, q, "scrivan", &client);
  EXPECT_EQ(client.calls()[0].operation, "resurrection.select.v1");
  // The source similarity is sent as exactly 1.0 even though the computed cosine is slightly
  // higher, while the returned score keeps the higher value.
  EXPECT_EQ(client.calls()[0].input,
            R"({"candidates":[{"abstraction_similarity":0.0,"id":")" + id_for(4, retired) +
                R"(","source_similarity":1.0}]})");
  ASSERT_EQ(result.size(), 1U);
  EXPECT_EQ(result[0].routable.kind, "fact");
  EXPECT_EQ(result[0].routable.id, retired);
  EXPECT_EQ(result[0].routable.status, "superseded");
  EXPECT_GT(result[0].score, 1.0);  // the raw similarity, not bounded
}

TEST_F(Resurrection, OneCandidatePerFactAndOnlyFromThisProject) {
  const auto nine = fact("demoted");
  const auto elsewhere = fact("superseded", {0.0, 1.0}, "other");
  // The provenance mixes a usable fact with one from another project and with 999, which was never
  // inserted. The last two must drop out without failing the call.
  const std::string both = "[" + std::to_string(nine) + ", " + std::to_string(elsewhere) + ", 999]";
  const std::vector<Proposed> supported{abstraction(1, both), abstraction(2, both)};
  ScriptedDecisionClient client;
  // The unknown id between the two valid ones must be ignored, and must not stop the second from
  // being read.
  client.answer(selection({id_for(1, nine), "resurrect_000000000000000000000000", id_for(1, nine)}));
  const auto result = select_counterexamples(*conn, "p", supported, query, "scrivan", &client);
  const Json sent = client.input()["candidates"];
  ASSERT_EQ(sent.size(), 1U);
  // Both abstractions cite the same fact, and the first one to reach it supplies the id.
  EXPECT_EQ(sent[0]["id"], id_for(1, nine));
  ASSERT_EQ(result.size(), 2U);  // named twice, returned twice
  EXPECT_EQ(result[0].routable.id, nine);
  EXPECT_EQ(result[1].routable.id, nine);
}

TEST_F(Resurrection, SendsTheFirst128Found) {
  std::string provenance = "[";
  // In a fresh database the ids run from 1 to 200 in insertion order, so the position in the
  // provenance tells which fact was found when.
  for (int i = 0; i < 200; ++i) provenance += (i ? ", " : "") + std::to_string(fact("quarantined"));
  provenance += "]";
  const std::vector<Proposed> supported{abstraction(3, provenance)};
  ScriptedDecisionClient client;
  client.answer(selection({}));
  EXPECT_TRUE(select_counterexamples(*conn, "p", supported, query, "scrivan", &client).empty());
  const Json sent = client.input()["candidates"];
  ASSERT_EQ(sent.size(), 128U);
  // Index 127 holds fact 128, which shows that the limit keeps the earliest facts in their order.
  EXPECT_EQ(sent[127]["id"], id_for(3, 128));
}

// An empty query, an empty supported list and a list without abstractions each end the work early.
// The cited fact is retired, so in the first case only the missing query can be the cause.
TEST_F(Resurrection, NothingToAskSendsNothing) {
  const auto retired = fact("superseded");
  ScriptedDecisionClient idle;
  const std::vector<Proposed> with_abstraction{abstraction(1, "[" + std::to_string(retired) + "]")};
  const std::vector<Proposed> no_abstraction{proposed("fact", retired), proposed("assertion", 1)};
  EXPECT_TRUE(select_counterexamples(*conn, "p", with_abstraction, {}, "scrivan", &idle).empty());
  EXPECT_TRUE(select_counterexamples(*conn, "p", {}, query, "scrivan", &idle).empty());
  EXPECT_TRUE(select_counterexamples(*conn, "p", no_abstraction, query, "scrivan", &idle).empty());
  EXPECT_TRUE(idle.calls().empty());
}

TEST_F(Resurrection, AnUndecodableEmbeddingReachesTheCaller) {
  const auto retired = fact("superseded");
  // Embeddings are stored as float32 values of four bytes each, so three bytes cannot be unpacked.
  conn->execute("UPDATE facts SET embedding = x'010203' WHERE id = ?", {retired});
  conn->commit();
  ScriptedDecisionClient idle;
  const std::vector<Proposed> supported{abstraction(1, "[" + std::to_string(retired) + "]")};
  // A damaged row is not treated as an empty selection: the exception passes to the caller, and it
  // is thrown before the client is asked.
  EXPECT_THROW(select_counterexamples(*conn, "p", supported, query, "scrivan", &idle), std::exception);
  EXPECT_TRUE(idle.calls().empty());
}

}  // namespace
