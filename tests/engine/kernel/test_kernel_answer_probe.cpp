// The kernel's answer-program and free-form comparison lanes through the
// engine probe, against the fake Ollama: the producer rules, the certified
// answer of one written session, and the comparison's switch.
#include <gtest/gtest.h>

#include <fstream>

#include "common/json_text.hpp"
#include "core/sqlite_compat.hpp"
#include "support/engine_probe.hpp"
#include "support/fake_ollama.hpp"
#include "support/test_env.hpp"
#include "support/user_home.hpp"

namespace {

using Json = nlohmann::ordered_json;

// Sends lists of JSON calls to the engine probe and checks the replies, which come back in the
// order of the calls. Each list starts by constructing a MemoryKernel, so the first reply of
// interest is out[1]. ingest and ask build the two answer-program calls around the session and
// question given here. The fake Ollama is scripted before a run, and its request log afterwards
// shows whether a model was asked.
constexpr const char* kSession = "user: I spent $40 on concert tickets.";
constexpr const char* kQuestion = "How much did I spend on concert tickets?";

class KernelAnswerProbe : public ::testing::Test {
 protected:
  void SetUp() override { home.env.set("QUILLMERE_PRODUCT", "scrivan"); }
  std::string db() const { return (dir.path() / "k.db").string(); }
  // Queues the model's replies in the order they will be used, and clears the request log so that
  // a later count covers only the run that follows.
  void script(const std::vector<std::string>& replies) {
    ollama.control(nlohmann::json{{"generate_script", replies}, {"log_reset", true}});
  }
  std::vector<Json> run(const std::vector<Json>& calls) {
    return testsupport::run_engine_probe(calls, {"--db", db(), "--ollama", ollama.base_url()});
  }
  // Looks for the ledger's table through a connection of its own, after the probe has finished
  // with the file.
  bool ledger_exists() {
    core::Connection conn(db());
    return conn.scalar("SELECT 1 FROM sqlite_master WHERE name='fl_fact_events'").has_value();
  }

  testsupport::UserHome home;
  testsupport::TempDir dir;
  testsupport::FakeOllama ollama;
};

// The project is taken as Json and passed on unchecked, so a test can send an empty or wildcard
// scope. The llm entry is left out entirely unless asked for, which is the case of a caller giving
// no model.
Json ingest(Json project, bool llm = false) {
  Json call{{"fn", "kernel.ingest_answer_program_session"},
            {"project_id", project},
            {"raw_text", kSession},
            {"t_occurred", "2024-03-05T10:00:00Z"}};
  if (llm) call["llm"] = true;
  return call;
}

Json ask(Json project, bool llm = false) {
  Json call{{"fn", "kernel.answer_program"}, {"project_id", project}, {"question", kQuestion}};
  if (llm) call["llm"] = true;
  return call;
}

// The two lanes fail differently: ingestion reports an error, while a question gets an ordinary
// abstained result with a reason. Neither may create the ledger or contact the model.
TEST_F(KernelAnswerProbe, WithoutAProducerIngestionRefusesAndPlanningAbstains) {
  const auto out = run({{{"fn", "MemoryKernel"}}, ingest("default"), ask("default")});
  EXPECT_EQ(out[1], (Json{{"error", "RuntimeError"}, {"message", "answer-program ingestion requires an explicit producer"}}));
  EXPECT_EQ(out[2], (Json{{"status", "abstained"},
                          {"answer", nullptr},
                          {"reason", "answer-program planning requires an explicit producer"},
                          {"plan", nullptr},
                          {"support_ids", Json::array()},
                          {"certificate_reasons", Json::array()},
                          {"fired", false}}));
  EXPECT_FALSE(ledger_exists());
  EXPECT_EQ(ollama.request_log().size(), 0u);
}

TEST_F(KernelAnswerProbe, TenantErrorsPassWithAProducerPresent) {
  script({"{}"});
  const Json required{{"error", "TenantScopeError"},
                      {"message", "project_id is required for ledger access (fail-closed tenant scope)"}};
  const Json cross{{"error", "TenantScopeError"}, {"message", "cross-project scan is disabled"}};
  // The kernel has a triple function, so the missing-producer error cannot hide the scope error.
  // An empty project is reported as required, while "ANY" and "*" are both refused as
  // cross-project scans.
  const auto out = run({{{"fn", "MemoryKernel"}, {"triple", true}}, ingest(""), ask(""), ingest("ANY"), ask("*")});
  EXPECT_EQ(out[1], required);
  EXPECT_EQ(out[2], required);
  EXPECT_EQ(out[3], cross);
  EXPECT_EQ(out[4], cross);
  // The scope is checked before the producer runs, so the scripted reply stays unused.
  EXPECT_EQ(ollama.request_log().size(), 0u);
}

TEST_F(KernelAnswerProbe, AGivenModelWritesTheSessionAndAnswersCertified) {
  // The span-copy writer's two passes, then the plan's slots.
  script({common::dumps(Json{{"mentions",
                              {{{"trigger_span", "spent"},
                                {"subject_span", "concert tickets"},
                                {"value_span", "$40"},
                                {"quote", "I spent $40 on concert tickets"},
                                {"event_type", "purchase"}}}}}),
          R"({"mentions": []})", R"({"candidate_operation":"SUM","entity":"concert tickets"})"});
  // The kernel has no triple function: the given llm_fn is what runs.
  const auto out = run({{{"fn", "MemoryKernel"}}, ingest("default", true), ask("default", true)});
  ASSERT_EQ(out[1]["skipped"], false) << out[1];
  const Json& d = out[2];
  ASSERT_EQ(d["status"], "certified") << d;
  // The session holds one matching event, worth $40, and the second pass adds no mentions, so the
  // planned SUM comes to $40.
  EXPECT_EQ(d["answer"], "$40");
  EXPECT_EQ(d["fired"], true);
  EXPECT_EQ(d["plan"]["project_id"], "default");
  EXPECT_FALSE(d["support_ids"].empty());
}

TEST_F(KernelAnswerProbe, FreeFormComparisonFollowsItsSwitch) {
  // Both spans cover the three characters of "$40", which is all of the primary answer and the
  // start of "$40 total".
  const Json evidence{{"kind", "evidence"},
                      {"evidence",
                       {{"relation", "equivalent"},
                        {"score", 0.96},
                        {"provider_id", "p"},
                        {"primary_spans", {{0, 3}}},
                        {"alternate_spans", {{0, 3}}}}}};
  const Json compare{{"fn", "kernel.assess_free_form_answer_disagreement"},
                     {"primary_answer", "$40"},
                     {"alternate_answer", "$40 total"},
                     {"question", kQuestion},
                     {"provider", evidence}};
  // Just under the minimum of 0.95, whereas the 0.96 above passes it. Only the score changes, so a
  // different status can come from nothing else.
  Json low = compare;
  low["provider"]["evidence"]["score"] = 0.94;
  Json no_question = compare;
  no_question.erase("question");
  // The second MemoryKernel, with routing on, serves the calls after it. Its own reply is out[2],
  // so the three comparisons made with the switch on are out[3] to out[5].
  const auto out = run({{{"fn", "MemoryKernel"}},
                        compare,
                        {{"fn", "MemoryKernel"}, {"config", {{"semantic_disagreement_routing_on", true}}}},
                        compare,
                        low,
                        no_question});
  EXPECT_EQ(out[1]["status"], "disabled") << out[1];
  EXPECT_EQ(out[1]["reason"], "feature-disabled");
  // A disabled comparison must return before it consults the provider.
  EXPECT_EQ(out[1]["provider_calls"], Json::array());
  EXPECT_EQ(out[3]["status"], "equivalent") << out[3];
  EXPECT_EQ(out[3]["provider_calls"].size(), 1u);
  // 0.95, the configured minimum, reaches the comparison.
  EXPECT_EQ(out[4]["status"], "review") << out[4];
  // Without a question the comparison stops early even when switched on, and again no provider
  // call is made.
  EXPECT_EQ(out[5]["reason"], "question-unavailable") << out[5];
  EXPECT_EQ(out[5]["provider_calls"], Json::array());
}

}  // namespace
