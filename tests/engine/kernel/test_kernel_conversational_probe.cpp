// The kernel's conversational lanes and the agent-framework retriever
// through the engine probe.
#include <gtest/gtest.h>

#include "core/sqlite_compat.hpp"
#include "support/engine_probe.hpp"
#include "support/test_env.hpp"
#include "support/user_home.hpp"

namespace {

using Json = nlohmann::ordered_json;

// One remembered message with its identity, provenance and session fields. Its tenant, project and
// subject are the ones kScope repeats, so the index and retrieve calls below address the same
// person's memory as this ingest.
const Json kSource{{"tenant_id", "t"},          {"project_id", "p"},        {"subject_principal_id", "u"},
                   {"namespace", "chat"},       {"source_ref", "r1"},       {"valid_from", "2024-02-27"},
                   {"extractor_version", "x/1"}, {"conversation_id", "c1"}, {"session_id", "s1"},
                   {"source_text", "The staging deploy broke because DATABASE_URL was missing"}};
const Json kScope{{"tenant_id", "t"}, {"project_id", "p"}, {"subject_principal_id", "u"}};

// Takes the call by value, so a shared constant passed in stays unchanged. A key already present
// is overwritten and a new one is added; the last retriever case relies on the overwrite to blank
// out tenant_id.
Json with(Json call, const Json& extra) {
  for (const auto& [k, v] : extra.items()) call[k] = v;
  return call;
}

class KernelConversationalProbe : public ::testing::Test {
 protected:
  testsupport::UserHome home;
  // Built from home, so it must stay declared after it: members are initialised in declaration
  // order.
  std::string db = (home.path() / "k.db").string();
  void SetUp() override { home.env.set("QUILLMERE_PRODUCT", "scrivan"); }
  std::vector<Json> run(const std::vector<Json>& calls) { return testsupport::run_engine_probe(calls, {"--db", db}); }
  bool table(const char* name) {
    core::Connection conn(db);
    return conn.scalar("SELECT 1 FROM sqlite_master WHERE name=?", {std::string(name)}).has_value();
  }
};

TEST_F(KernelConversationalProbe, LanesFollowTheirSwitches) {
  const Json off{{"error", "CardLociDisabled"}, {"message", "card+loci memory is disabled (enable_card_loci_memory=False)"}};
  // Replies come back by position. Calls 0 to 3 run against a kernel with default configuration,
  // and call 4 builds a new one over the same file with the switch on for calls 5 to 7. Inserting
  // a call shifts the indices checked below.
  const auto out = run({
      {{"fn", "MemoryKernel"}},
      {{"fn", "kernel.ingest_conversational_evidence"}, {"memories", Json::array({kSource})}},
      with({{"fn", "kernel.index_conversational_memory"}}, kScope),
      with({{"fn", "kernel.retrieve_conversational_memory"}, {"question", "Why?"}}, kScope),
      {{"fn", "MemoryKernel"}, {"config", {{"enable_card_loci_memory", true}}}},
      {{"fn", "kernel.ingest_conversational_evidence"}, {"memories", Json::array({kSource})}},
      with({{"fn", "kernel.index_conversational_memory"}}, kScope),
      with({{"fn", "kernel.retrieve_conversational_memory"}, {"question", "Why did the staging deploy break?"},
            {"enforce_membership", false}, {"reranker", {{"scores", Json::object()}}}},
           kScope),
  });
  EXPECT_EQ(out[1], off);
  EXPECT_EQ(out[2], off);
  // The retrieve call wraps its outcome in "result", because its reply also carries the record of
  // reranker calls; ingest and index return the error object bare.
  EXPECT_EQ(out[3]["result"], off);
  EXPECT_EQ(out[5]["surface_evidence"].size(), 1u) << out[5];
  EXPECT_EQ(out[6]["embedding_model"], "text-embedding-3-small") << out[6];
  // Turning on the lane does not turn on reranking. Call 4 sets just enable_card_loci_memory, so
  // handing in a reranker is refused under the reranker's own switch, although the lane itself now
  // answers.
  EXPECT_EQ(out[7]["result"], (Json{{"error", "CardLociDisabled"},
                                    {"message", "CARD+LOCI reranker is disabled (enable_card_loci_reranker=False)"}}));
  // An empty record shows the refusal came before the supplied reranker was consulted.
  EXPECT_EQ(out[7]["rerank_calls"], Json::array());
}

TEST_F(KernelConversationalProbe, TheRetrieverEdges) {
  // The padded tenant is deliberate: " t1 " has to reach the retrieval call as "t1".
  const Json fields{{"tenant_id", " t1 "}, {"project_id", "p"}, {"subject_principal_id", "u"}};
  const Json packet{{"complete", true}, {"context", "ctx"}};
  const auto out = run({
      {{"fn", "langchain.retrieve"}, {"fields", fields}, {"query", " \t "}, {"packet", packet}},
      {{"fn", "langchain.retrieve"}, {"fields", fields}, {"query", "q"}, {"packet", Json::array()}},
      {{"fn", "langchain.retrieve"}, {"fields", fields}, {"query", "q"}, {"packet", packet}},
      {{"fn", "langchain.retrieve"}, {"fields", fields}, {"query", "q"}, {"packet", packet}, {"async", true}},
      {{"fn", "langchain.retrieve"}, {"fields", with(fields, {{"tenant_id", "  "}})}, {"query", "q"}},
  });
  // Space, tab, space counts as empty, so a query is judged by its content without whitespace, not
  // by its length.
  EXPECT_EQ(out[0], (Json{{"error", "ValueError"}, {"message", "query must not be empty"}}));
  EXPECT_EQ(out[1], (Json{{"error", "TypeError"}, {"message", "Quillmere retrieval must return a mapping packet"}}));
  ASSERT_EQ(out[2]["documents"].size(), 1u) << out[2];
  EXPECT_EQ(out[2]["calls"][0]["tenant_id"], "t1");
  // The actor was left out of the fields. The document's scope names the subject "u" in its place,
  // while the call itself still carries an empty actor, as the next check shows.
  EXPECT_EQ(out[2]["documents"][0]["metadata"]["quillmere_scope"]["actor_principal_id"], "u");
  EXPECT_EQ(out[2]["calls"][0]["actor_principal_id"], "");
  // The async path must yield the same documents as the blocking one for equal input.
  EXPECT_EQ(out[3]["documents"], out[2]["documents"]);
  // Two spaces pass as a string but trim to nothing, so the scope is refused, and the message
  // names the offending field.
  EXPECT_EQ(out[4], (Json{{"error", "ValueError"}, {"message", "tenant_id: identity scope fields must not be empty"}}));
}

}  // namespace
