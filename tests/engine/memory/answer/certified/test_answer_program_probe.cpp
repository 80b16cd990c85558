// The answer program through engine-probe against the fake Ollama: the
// tenant check before any model call or schema write, plan rejections named
// by their failed stage, a session written and then a question certified
// from its row by this machine's decision engine, the same question refused
// by a scripted surface decision, and the scoping of the plan.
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

// The spans scripted below are copied word for word from this sentence, the quote without its
// final full stop. Changing the sentence means changing them too, along with the "$40" expected as
// the answer.
constexpr const char* kSession = "user: I spent $40 on concert tickets.";
constexpr const char* kQuestion = "How much did I spend on concert tickets?";

// The span-copy writer's first pass copies the one purchase; its second
// pass finds nothing more.
const std::vector<std::string> kSpanReplies = {
    common::dumps(Json{{"mentions",
                        {{{"trigger_span", "spent"},
                          {"subject_span", "concert tickets"},
                          {"value_span", "$40"},
                          {"quote", "I spent $40 on concert tickets"},
                          {"event_type", "purchase"}}}}}),
    R"({"mentions": []})"};
// The model's reply to the planning step of a question. Each question that gets as far as the
// model uses one, so scripts hold one copy per such `ask`.
const std::string kSlots = R"({"candidate_operation":"SUM","entity":"concert tickets"})";

// Every probe run in a test uses the same database file, so a session written by one run can be
// read by the next, while each test starts with a new directory. The fake model server likewise
// lasts for the whole test.
class AnswerProgramProbe : public ::testing::Test {
 protected:
  void SetUp() override { home.env.set("QUILLMERE_PRODUCT", "scrivan"); }

  std::string db() const { return (dir.path() / "core.db").string(); }

  // Sets the replies the fake model gives, in order, and clears its request log, so a later count
  // covers only requests made since this call.
  void script(const std::vector<std::string>& replies) {
    ollama.control(nlohmann::json{{"generate_script", replies}, {"log_reset", true}});
  }

  // Runs the calls in order as one batch and returns a result for each. With no `decisions` the
  // option is left out and the machine's own decision engine is used; otherwise the entries are
  // answered in the order given.
  std::vector<Json> probe(const std::vector<Json>& calls, const std::vector<Json>& decisions = {}) {
    std::vector<std::string> options = {"--db", db(), "--ollama", ollama.base_url()};
    if (!decisions.empty()) {
      const auto path = dir.path() / "decisions.jsonl";
      // The stream is local to this block, so it is flushed and closed before the probe starts
      // below. Starting the probe inside the block could let it read a file that is still
      // incomplete.
      std::ofstream out(path);
      for (const auto& d : decisions) out << d.dump() << "\n";
      options.insert(options.end(), {"--decisions", path.string()});
    }
    return testsupport::run_engine_probe(calls, options);
  }

  bool ledger_exists() {
    core::Connection conn(db());
    // Looks the table up in the schema, because selecting from a table that does not exist would
    // be an error and not an empty result.
    return conn.scalar("SELECT 1 FROM sqlite_master WHERE name='fl_fact_events'").has_value();
  }

  testsupport::UserHome home;
  testsupport::TempDir dir;
  testsupport::FakeOllama ollama;
};

// Builds a plan-selection decision in which only acceptance, operation and reason code vary. A
// test needing another field changes the returned object, as the money question does.
Json select(bool accepted, const char* operation, const char* code) {
  return Json{{"accepted", accepted},        {"operation", operation},       {"include_planned", false},
              {"distinct", true},            {"count_type", "events"},       {"deficit_gate", false},
              {"duration_diff", false},      {"force_money_unit", false},    {"reason_code", code},
              {"policy_version", "quillmere-plan-select/t"}};
}

// `project` is a Json value so that null can be sent as well as text. The entries of `extra` are
// set last and would replace a field of the same name.
Json ask(Json project, Json extra = Json::object()) {
  Json call{{"fn", "execute_answer_program"}, {"question", kQuestion}, {"project_id", project}};
  for (const auto& [k, v] : extra.items()) call[k] = v;
  return call;
}

Json ingest(Json project) {
  return Json{{"fn", "ingest_answer_program_session"},
              {"raw_text", kSession},
              {"t_occurred", "2024-03-05T10:00:00Z"},
              {"project_id", project}};
}

TEST_F(AnswerProgramProbe, ABlankProjectFailsBeforeAnyModelCallOrSchemaWrite) {
  const Json required{{"error", "TenantScopeError"},
                      {"message", "project_id is required for ledger access (fail-closed tenant scope)"}};
  const Json cross{{"error", "TenantScopeError"}, {"message", "cross-project scan is disabled"}};
  script({kSlots});
  // Empty, whitespace-only and null projects count as missing, while "*" and "ANY" count as a
  // request across projects. Both entry points, asking and ingesting, apply the check.
  const auto out = probe({ask(""), ask("   "), ask(nullptr), ask("*"), ingest(" \t"), ingest("ANY")});
  EXPECT_EQ(out, (std::vector<Json>{required, required, required, cross, required, cross}));
  // A reply was scripted, so a model call would have succeeded and been logged; zero requests
  // means the check came first.
  EXPECT_EQ(ollama.request_log().size(), 0u);
  EXPECT_FALSE(ledger_exists());
}

TEST_F(AnswerProgramProbe, PlanRejectionsNameTheFailedStage) {
  script({"I would rather not say."});
  auto out = probe({ask(" default ")});
  EXPECT_EQ(out[0]["status"], "abstained") << out[0];
  EXPECT_EQ(out[0]["reason"], "plan rejected: no JSON object");
  EXPECT_EQ(out[0]["plan"], nullptr);
  // A rejection at the planning stage leaves no plan in the record, unlike an abstention later on,
  // which reports the plan that ran.
  EXPECT_EQ(out[0]["fired"], false);
  EXPECT_TRUE(ledger_exists());  // " default " passed the check as "default"

  // The model runtime is down: the slot stage fails with the error kind's
  // name (the model client's), never its message.
  ollama.set_mode("down");
  out = probe({ask("default")});
  ASSERT_EQ(out[0]["status"], "abstained") << out[0];
  EXPECT_EQ(out[0]["reason"], "plan rejected: HttpClientError");
  // The server is shared by the rest of the test, and the cases below need model replies again.
  ollama.set_mode("ok");

  // A refusal without a reason code, and an operation outside the contracts.
  script({kSlots, R"({"candidate_operation":"NARRATIVE","entity":"concert tickets"})"});
  // With an empty reason code there is nothing to name, and the rejection reads "plan refused".
  const Json refused{{"unchecked", select(false, "SUM", "")}};
  // Accepted by the selection decision and still rejected, because the operation must also have a
  // contract.
  const Json narrative = select(true, "NARRATIVE", "accepted");
  out = probe({ask("default"), ask("default")}, {refused, narrative});
  EXPECT_EQ(out[0], (Json{{"status", "abstained"},
                          {"answer", nullptr},
                          {"reason", "plan rejected: plan refused"},
                          {"plan", nullptr},
                          {"support_ids", Json::array()},
                          {"certificate_reasons", Json::array()},
                          {"fired", false}}));
  EXPECT_EQ(out[1]["reason"], "plan rejected: missing operation contract") << out[1];
  EXPECT_EQ(out[1]["plan"], nullptr);

  // A draft without its entity: the contract stage only warns, so the plan
  // still goes to the read path, which abstains on it.
  script({R"({"candidate_operation":"SUM"})"});
  // Queued three times below, while the test checks only that the last decision asked for was a
  // surface one, so it does not fix how many are used.
  const Json surface{{"disposition", "abstained"},          {"answer_allowed", false},
                     {"output_zone", "C"},                  {"include_confidence", false},
                     {"reason_code", "explicit_abstention"}, {"policy_version", "quillmere-answer-surface/t"}};
  // The second call goes in the same batch and returns the decisions requested by the question
  // before it.
  out = probe({ask("default"), {{"fn", "decision_calls"}}},
              {select(true, "SUM", "accepted"), surface, surface, surface});
  EXPECT_EQ(out[0]["status"], "abstained") << out[0];
  EXPECT_EQ(out[0]["plan"]["op"], "SUM") << out[0];
  // The entity may be absent, null or empty in the plan that ran; value() turns absence into null,
  // so the check below accepts all three.
  const Json no_entity = out[0]["plan"].value("entity", Json());
  EXPECT_TRUE(no_entity.is_null() || no_entity == "") << out[0];
  EXPECT_EQ(out[1].back()["operation"], "answer.surface.v1") << out[1];
}

TEST_F(AnswerProgramProbe, AWrittenSessionAnswersCertifiedAndARefusedSurfaceLeavesTheReaderAnswer) {
  // Order matters: ingesting runs first in the batch and takes the two writer replies, leaving the
  // third for the question's plan.
  std::vector<std::string> replies = kSpanReplies;
  replies.push_back(kSlots);
  script(replies);
  const auto out = probe({ingest("default"), ask("default")});
  // Stops the test if the session was not written, since everything after it depends on that row.
  ASSERT_EQ(out[0]["skipped"], false) << out[0];
  const Json& d = out[1];
  ASSERT_EQ(d["status"], "certified") << d << "\n" << out[0] << "\n" << ollama.request_log().dump().substr(0, 3000);
  EXPECT_EQ(d["reason"], "strict-zone-a");
  EXPECT_EQ(d["answer"], "$40");
  EXPECT_EQ(d["fired"], true);
  // Without this check an empty list would let the loop below pass without looking at any row.
  ASSERT_FALSE(d["support_ids"].empty());
  core::Connection conn(db());
  for (const auto& id : d["support_ids"]) {
    ASSERT_TRUE(id.is_number_integer()) << id;
    EXPECT_EQ(conn.scalar("SELECT project_id FROM fl_fact_events WHERE event_id=?", {id.get<std::int64_t>()})
                  ->as_text(),
              "default");
  }
  EXPECT_EQ(d["plan"]["project_id"], "default");
  EXPECT_EQ(d["plan"]["population_closed"], false);
  EXPECT_EQ(d["plan"]["coverage_scope_closed"], false);
  // The question carried no scope, so both flags are false and the id key is absent, not an empty
  // list.
  EXPECT_FALSE(d["plan"].contains("coverage_scope_session_ids"));

  // The same question again, every decision scripted: the certificate
  // places the sum in zone A, the surface decision refuses it.
  script({kSlots});
  Json money = select(true, "SUM", "accepted");
  money["force_money_unit"] = true;
  const Json entity{{"selected_candidate_ids", {"entity_000001"}},
                    {"fuzzy", false},
                    {"reason_code", "lexical_match"},
                    {"policy_version", "quillmere-entity-resolution/t"}};
  // This certificate would allow the answer by itself, so the abstention below must come from the
  // surface decision, whose reason code becomes the reason in the record.
  const Json certificate{{"tier", "CERTIFIED"},          {"zone", "A"},
                         {"disposition", "certified"},   {"answer_allowed", true},
                         {"include_confidence", false},  {"reason_codes", Json::array()},
                         {"policy_version", "quillmere-answer-certificate/t"}};
  const Json refused_surface{{"disposition", "abstained"},          {"answer_allowed", false},
                             {"output_zone", "C"},                  {"include_confidence", false},
                             {"reason_code", "explicit_abstention"}, {"policy_version", "quillmere-answer-surface/t"}};
  const Json no_candidates{{"selected_candidate_ids", Json::array()},
                           {"fuzzy", false},
                           {"reason_code", "no_candidates"},
                           {"policy_version", "quillmere-entity-resolution/t"}};
  const auto refused =
      probe({ask("default"), {{"fn", "decision_calls"}}},
            {money, no_candidates, entity, entity, certificate, refused_surface, refused_surface, refused_surface});
  std::vector<std::string> asked;
  for (const auto& call : refused[1]) asked.push_back(call["operation"]);
  ASSERT_EQ(refused[0]["status"], "abstained") << refused[0] << "\n" << refused[1];
  EXPECT_EQ(refused[0]["reason"], "explicit_abstention");
  EXPECT_EQ(refused[0]["answer"], nullptr);
  // A refused surface also withholds the supporting ids, although the certificate placed the sum
  // in zone A.
  EXPECT_EQ(refused[0]["support_ids"], Json::array());
  EXPECT_EQ(refused[0]["plan"]["op"], "SUM");
  EXPECT_EQ(refused[0]["plan"]["project_id"], "default");
  EXPECT_EQ(asked.back(), "answer.surface.v1");

  // Feeds the records back in as the probe printed them, so this also covers reading a decision
  // from JSON: the certified one gives "$40", the refused one leaves the reader's text.
  const auto applied =
      probe({{{"fn", "apply_answer_program"}, {"reader_answer", "reader text"}, {"decision", d}},
             {{"fn", "apply_answer_program"}, {"reader_answer", "reader text"}, {"decision", refused[0]}}});
  EXPECT_EQ(applied, (std::vector<Json>{"$40", "reader text"}));
}

TEST_F(AnswerProgramProbe, TheRunPlanCarriesTheCallersScope) {
  // Nothing is written, so every run abstains, with the plan that ran.
  script({kSlots, kSlots, kSlots});
  // The flag is sent as 1 and 0 and must come back as a true boolean, since 1 and true are not
  // equal in JSON. The empty id list adds no key, and "s-2", "s-1" keep their order.
  const auto out = probe({
      ask("default", {{"scope_session_ids", Json::array()}}),
      ask("default", {{"scope_session_ids", {"s-2", "s-1"}}, {"population_closed", 1}}),
      ask("default", {{"population_closed", 0}}),
  });
  for (const auto& d : out) ASSERT_EQ(d["status"], "abstained") << d;
  EXPECT_FALSE(out[0]["plan"].contains("coverage_scope_session_ids")) << out[0];
  EXPECT_EQ(out[1]["plan"]["coverage_scope_session_ids"], Json::array({"s-2", "s-1"}));
  EXPECT_EQ(out[1]["plan"]["population_closed"], true);
  EXPECT_EQ(out[1]["plan"]["coverage_scope_closed"], true);
  EXPECT_EQ(out[2]["plan"]["population_closed"], false);
  EXPECT_EQ(out[2]["plan"]["coverage_scope_closed"], false);
  for (const auto& d : out) {
    EXPECT_NE(d["reason"], "");
    EXPECT_EQ(d["support_ids"], Json::array());
  }
}

}  // namespace
