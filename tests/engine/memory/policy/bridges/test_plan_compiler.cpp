// Plan selection: the stage trace for every way compilation can stop, the
// missing-fields warning, and the record's lowering.
#include <gtest/gtest.h>

#include "common/json_text.hpp"
#include "support/scripted_decision_client.hpp"
#include "support/user_home.hpp"
#include "engine/memory/policy/bridges/bridge_fixtures.hpp"
#include "engine/memory/policy/bridges/frame.hpp"
#include "engine/memory/policy/bridges/private_plan_compiler.hpp"

namespace {

using namespace engine::memory::bridges;
using engine::memory::answer_evidence::LocalPlanDraft;
using engine::memory::answer_evidence::CompilerStage;
using engine::memory::answer_evidence::MemoryPlanIR;
using bridge_fixtures::json;
using testsupport::DecisionFailure;
using testsupport::ScriptedDecisionClient;

using Stages = std::vector<CompilerStage>;

// Fills a complete plan-selection reply and then overrides the three fields that decide how far
// compilation gets. The scripted client checks replies against the contract, so the untouched
// fields must be present too. Compilation runs through slot extraction, the policy decision,
// lowering and the operation contract, and the tests use these replies with the fixture's switches
// to stop it at each stage.
Json select_result(bool accepted, std::string_view operation, std::string_view code) {
  Json r = json(R"({"accepted":false,"operation":"COUNT","include_planned":false,"distinct":true,
                    "count_type":"events","deficit_gate":false,"duration_diff":false,"force_money_unit":false,
                    "reason_code":"accepted","policy_version":"quillmere-plan-select/4"})");
  r["accepted"] = accepted;
  r["operation"] = operation;
  r["reason_code"] = code;
  return r;
}

// A client outside the contract check, answering one raw result.
class RawClient final : public DecisionClient {
 public:
  explicit RawClient(Json result) : result_(std::move(result)) {}
  // Ignores the input and gives the same result on each call. No policy version is set on the
  // decision, so tests can see what the compiler does when a reply lacks fields that a checked
  // reply would have.
  PrivateEngineDecision decide(std::string_view operation, const Json&) override {
    PrivateEngineDecision d;
    d.operation = std::string(operation);
    d.result = result_;
    return d;
  }

 private:
  Json result_;
};

// The failed stage's detail is this type's bare name, not its message, so renaming the struct
// changes what StageTraces must expect.
struct Timeout : std::runtime_error {
  Timeout() : std::runtime_error("model timed out") {}
};

// Replaces drafting and lowering with hooks that read the fixture's members at call time. A test
// therefore steers the next compile by changing draft, parse_error or lowers, and must restore
// them before moving on to a later stage.
class PlanCompiler : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_decision_counters();
    draft.plan = json(R"({"entity":"my bike","unit":null})");
    draft.features = json(R"({"candidate_operation":"COUNT","has_entity":true,"money_cue":false})");
    draft.model_json = R"({"op":"COUNT","entity":"my bike"})";
  }
  // The hooks capture this, so the options may be used only while the fixture is alive.
  CompilePlanOptions options(DecisionClient* c) {
    CompilePlanOptions o;
    o.decision.engine_client = c;
    o.parse = [this](const std::string&, const engine::memory::llm::LLMFn& fn, const std::optional<std::string>& date)
        -> std::pair<std::optional<LocalPlanDraft>, std::string> {
      seen_date = date;
      // An exception from the model leaves the hook uncaught, which hands it to the compiler to
      // record as a failed stage. The check is needed because compile passes an empty function by
      // default.
      if (fn) fn("prompt");
      // An engaged but empty parse_error still means that there is no draft; only a reset optional
      // lets the draft through.
      if (parse_error) return {std::nullopt, *parse_error};
      return {draft, ""};
    };
    // Copies only the operation from the decision, so the resulting plan shows directly which
    // parts came from the draft. An empty return stands for directives that cannot complete the
    // plan.
    o.lower = [this](const LocalPlanDraft& d, const Json& decision, const std::optional<std::string>&) -> std::optional<Json> {
      if (!lowers) return std::nullopt;
      Json plan = d.plan;
      plan["op"] = decision.at("operation");
      return plan;
    };
    return o;
  }
  MemoryPlanIR compile(DecisionClient* c, engine::memory::llm::LLMFn fn = {}) {
    return compile_plan_ir("how many times did I ride my bike?", fn, std::string("2024-05-01"), options(c));
  }
  testsupport::UserHome home;
  LocalPlanDraft draft;
  std::optional<std::string> parse_error;
  std::optional<std::string> seen_date;
  bool lowers = true;
  ScriptedDecisionClient client;
};

// The trace ends at the first failed stage, so each expected list also proves that the later
// stages did not run. A warning is different: it ends the trace but keeps the plan.
TEST_F(PlanCompiler, StageTraces) {
  const CompilerStage extracted{"local-slot-extraction", "passed", ""};
  const CompilerStage policy{"private-operation-policy", "passed", "quillmere-plan-select/4"};
  const CompilerStage lowered{"deterministic-lowering", "passed", ""};

  // A model function that times out.
  MemoryPlanIR ir = compile(&client, [](const std::string&) -> std::string { throw Timeout(); });
  EXPECT_EQ(ir.stages, (Stages{{"local-slot-extraction", "failed", "Timeout"}}));
  // The model threw before a draft existed, so there is no output to record. Once a draft exists
  // its model_json is kept, even if a later stage fails.
  EXPECT_EQ(ir.raw_model_output, "");

  // No draft, with and without a reason.
  parse_error = "no JSON object";
  EXPECT_EQ(compile(&client).stages, (Stages{{"local-slot-extraction", "failed", "no JSON object"}}));
  parse_error = "";
  // An empty reason is replaced by a general text, so a failed extraction does not leave a blank
  // detail.
  EXPECT_EQ(compile(&client).stages, (Stages{{"local-slot-extraction", "failed", "slot extraction failed"}}));
  parse_error.reset();
  // All three extraction failures came before the policy stage, so the client must not have been
  // asked.
  EXPECT_TRUE(client.calls().empty());

  // Refusals.
  for (const std::string code : {"unknown_operation", "missing_entity", "missing_entity_b", "missing_anchor_entity"}) {
    client.answer(select_result(false, "UNKNOWN", code));
    EXPECT_EQ(compile(&client).stages, (Stages{extracted, {"private-operation-policy", "failed", code}})) << code;
  }
  RawClient bare(json(R"({"accepted":false})"));
  // A refusal without a reason code still fails the stage, with a general text as its detail.
  EXPECT_EQ(compile(&bare).stages, (Stages{extracted, {"private-operation-policy", "failed", "plan refused"}}));

  // Lowering fails.
  lowers = false;
  // Lowering comes after the policy stage, so an accepting answer must be scripted before the
  // lowering failure can be reached.
  client.answer(select_result(true, "COUNT", "accepted"));
  EXPECT_EQ(compile(&client).stages,
            (Stages{extracted, policy, {"deterministic-lowering", "failed", "private directives could not close plan"}}));
  // Left at false, this would end every following compile at lowering, before the contract is
  // looked at.
  lowers = true;

  // An operation without a contract drops the plan.
  client.answer(select_result(true, "RECALL", "accepted"));
  ir = compile(&client);
  EXPECT_EQ(ir.stages, (Stages{extracted, policy, lowered, {"operation-contract", "failed", "missing operation contract"}}));
  EXPECT_FALSE(ir.plan);
  // The accessor must agree with the missing plan, although lowering itself had passed and
  // produced one.
  EXPECT_FALSE(ir.lower());

  // A missing required field warns and keeps the plan.
  draft.plan = json(R"({"entity":"","unit":"km"})");
  client.answer(select_result(true, "SUM", "accepted"));
  ir = compile(&client);
  // An empty string counts as a missing entity: {"entity":"","unit":"km"} lowered as SUM names
  // entity alone. The status is a warning, so callers still get the plan and must read the trace
  // to learn that it is incomplete.
  EXPECT_EQ(ir.stages.back(), (CompilerStage{"operation-contract", "warning", "missing required fields: entity"}));
  ASSERT_TRUE(ir.lower());
  EXPECT_EQ(common::dumps(*ir.lower()), R"({"entity":"","unit":"km","op":"SUM"})");

  // All passed; an accepted result without a policy version has an empty detail.
  draft.plan = json(R"({"entity":"my bike"})");
  client.answer(select_result(true, "COUNT", "accepted"));
  ir = compile(&client);
  EXPECT_EQ(ir.stages, (Stages{extracted, policy, lowered, {"operation-contract", "passed", ""}}));
  EXPECT_EQ(ir.raw_model_output, draft.model_json);
  EXPECT_EQ(ir.contract->op, "COUNT");
  EXPECT_EQ(seen_date, "2024-05-01");
  EXPECT_EQ(client.calls().back().operation, "plan.select.v1");
  // The input is exactly the draft's features in canonical form, so neither the question nor the
  // drafted plan is sent along.
  EXPECT_EQ(client.calls().back().input, common::dumps(draft.features, common::json_style::canonical));
  RawClient unversioned(json(R"({"accepted":true,"operation":"WHEN"})"));
  // Only the policy stage at index 1 is compared, which leaves open how the later stages treat
  // this operation.
  EXPECT_EQ(compile(&unversioned).stages[1], (CompilerStage{"private-operation-policy", "passed", ""}));
  client.answer(select_result(true, "COUNT", "accepted"));
  // compile_plan returns just the plan and drops the trace, so a caller sees an empty result
  // without the reason for it.
  EXPECT_EQ(common::dumps(*compile_plan("q", {}, std::nullopt, options(&client))), R"({"entity":"my bike","op":"COUNT"})");
  parse_error = "invalid JSON";
  EXPECT_FALSE(compile_plan("q", {}, std::nullopt, options(&client)));
}

// Expected kinds of decision failure become a failed policy stage named after the kind. A
// logic_error is not among them and must leave the compiler as an exception instead of being
// recorded.
TEST_F(PlanCompiler, FailedDecisionsNameTheirKind) {
  for (const DecisionFailure failure :
       {DecisionFailure::unavailable, DecisionFailure::contract, DecisionFailure::key_error,
        DecisionFailure::type_error, DecisionFailure::value_error, DecisionFailure::runtime_error}) {
    client.fail(failure);
    const MemoryPlanIR ir = compile(&client);
    EXPECT_EQ(ir.stages.back(),
              (CompilerStage{"private-operation-policy", "failed", testsupport::failure_kind_name(failure)}));
    // Extraction had already passed, so its raw output survives the failed decision while the plan
    // stays empty.
    EXPECT_EQ(ir.raw_model_output, draft.model_json);
    EXPECT_FALSE(ir.plan);
  }
  client.fail(DecisionFailure::logic_error);
  EXPECT_THROW(compile(&client), std::logic_error);

  auto transport = std::make_shared<testsupport::SigningDecisionTransport>();
  testsupport::ScopedDefaultClient defaults{transport->public_key_b64(), transport};
  home.env.set("QUILLMERE_PRODUCT", "basal");
  // With no client given the default one is used, with the product taken from the environment. The
  // product is refused before the transport is reached, which is why no request is recorded.
  EXPECT_EQ(compile(nullptr).stages.back(), (CompilerStage{"private-operation-policy", "failed", "ValueError"}));
  EXPECT_TRUE(transport->requests().empty());
  // One count comes from the scripted value_error in the loop and one from the refused product.
  EXPECT_EQ(decisions_snapshot()["operations"]["plan.select.v1"]["fallbacks"]["ValueError"], 2);
}

TEST_F(PlanCompiler, DraftsLocallyAndSendsOnlyFeatures) {
  // The real drafting and lowering: one model call, sixteen content-free
  // features out, the signed directives applied to the local slots.
  std::vector<std::string> prompts;
  const engine::memory::llm::LLMFn model = [&prompts](const std::string& prompt) {
    prompts.push_back(prompt);
    return std::string(R"({"candidate_operation":"SUM","entity":"concert tickets","time_phrase":"2024-03"})");
  };
  // The template leaves this directive off, and the model's reply holds no unit. Turning it on
  // lets the test find "$" in the lowered plan.
  Json select = select_result(true, "SUM", "accepted");
  select["force_money_unit"] = true;
  client.answer(select);
  // No parse or lower hook is set, so the compiler falls back on its own drafting and lowering.
  CompilePlanOptions o;
  o.decision.engine_client = &client;
  const MemoryPlanIR ir =
      compile_plan_ir("How much did I spend on concert tickets in March 2024?", model, std::string("2024-04-02"), o);
  EXPECT_EQ(prompts.size(), 1U);
  EXPECT_EQ(ir.stages, (Stages{{"local-slot-extraction", "passed", ""},
                               {"private-operation-policy", "passed", "quillmere-plan-select/4"},
                               {"deterministic-lowering", "passed", ""},
                               {"operation-contract", "passed", ""}}));
  ASSERT_TRUE(ir.plan);
  // The phrase "2024-03" is widened to the whole month, from 2024-03-01 to 2024-03-31 with the
  // last day named itself. Comparing the dumped text also fixes the order of the fields.
  EXPECT_EQ(common::dumps(*ir.plan),
            R"({"entity":"concert tickets","question":"How much did I spend on concert tickets in March 2024?",)"
            R"("t0":"2024-03-01","t1":"2024-03-31","op":"SUM","unit":"$","event_type":"payment","distinct":true})");
  ASSERT_EQ(client.calls().size(), 1U);
  const std::string sent = client.calls()[0].input;
  // Words from the question, and the year found in both the question and the time phrase, must not
  // appear anywhere in the sent text, whichever feature might carry them.
  for (const char* word : {"concert", "tickets", "March", "2024"}) EXPECT_EQ(sent.find(word), std::string::npos) << sent;
  EXPECT_EQ(client.input(0).size(), 16U);

  // A reply without an object stops at drafting, before any decision.
  const MemoryPlanIR refused = compile_plan_ir("q", [](const std::string&) { return std::string("no idea"); });
  EXPECT_EQ(refused.stages, (Stages{{"local-slot-extraction", "failed", "no JSON object"}}));
  EXPECT_EQ(client.calls().size(), 1U);
  // The lookup returns a null pointer for an operation without a contract, so its result must be
  // checked before use.
  EXPECT_EQ(engine::memory::answer_evidence::operation_contract("NARRATIVE"), nullptr);
}

}  // namespace
