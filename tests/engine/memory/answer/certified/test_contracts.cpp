// The plan form and the operation contracts through engine-probe.
#include <gtest/gtest.h>

#include "support/engine_probe_table.hpp"

namespace {

using Json = nlohmann::ordered_json;
using testsupport::expect_probe_table;

// The operation is passed beside the plan and not taken from it: a null one stands for a plan
// without a contract, even if the plan itself names SUM.
Json plan_ir(const Json& plan, const Json& op) { return Json{{"fn", "plan_ir"}, {"plan", plan}, {"op", op}}; }
// For a valid plan, "lower" is the plan handed back unchanged, with empty fields kept; for an
// invalid one it is null.
Json state(bool valid, const Json& lower, const Json& missing) {
  return Json{{"valid", valid}, {"lower", lower}, {"missing_required_fields", missing}};
}

TEST(OperationContracts, TableAuditAndPlanForm) {
  const Json entity = Json::array({"entity"});
  // Missing fields do not make a plan invalid, they are listed beside it in the contract's order.
  // Empty counts as missing, whatever the type: "" for anchor_entity, the number 0 for entity and
  // an empty array for entity_b are each listed. Operation names are matched by case, so "count"
  // and "Count" find no contract.
  expect_probe_table({
      {Json{{"fn", "audit_operation_contracts"}}, Json::array({true, Json::array(), Json::array()})},
      {Json{{"fn", "operation_contract"}, {"op", "DIFF"}},
       Json{{"op", "DIFF"}, {"answer_kind", "quantity"}, {"required_fields", Json::array({"entity", "entity_b"})},
            {"proof_obligations", Json::array({"cited", "derivable", "unit", "exact"})},
            {"requires_closed_population", false}}},
      {Json{{"fn", "operation_contract"}, {"op", "BALANCE"}},
       Json{{"op", "BALANCE"}, {"answer_kind", "quantity"}, {"required_fields", entity},
            {"proof_obligations", Json::array({"cited", "opening_balance", "ordered_deltas", "derivable", "exact"})},
            {"requires_closed_population", false}}},
      {Json{{"fn", "operation_contract"}, {"op", "FREQ"}},
       Json{{"op", "FREQ"}, {"answer_kind", "frequency"}, {"required_fields", entity},
            {"proof_obligations", Json::array({"cited", "derivable", "exact"})},
            {"requires_closed_population", true}}},
      {Json{{"fn", "operation_contract"}, {"op", "count"}}, nullptr},
      {Json{{"fn", "operation_contract"}, {"op", "Count"}}, nullptr},
      // A plan without a contract is not valid; an empty plan with one is.
      {plan_ir(Json{{"op", "SUM"}, {"entity", "x"}}, nullptr), state(false, nullptr, Json::array())},
      {plan_ir(Json::object(), "SUM"), state(true, Json::object(), Json::array())},
      {plan_ir(Json{{"op", "DELTA_AROUND"}, {"entity", "rent"}, {"anchor_entity", ""}}, "DELTA_AROUND"),
       state(true, Json{{"op", "DELTA_AROUND"}, {"entity", "rent"}, {"anchor_entity", ""}},
             Json::array({"anchor_entity"}))},
      {plan_ir(Json{{"op", "DELTA_AROUND"}, {"entity", 0}}, "DELTA_AROUND"),
       state(true, Json{{"op", "DELTA_AROUND"}, {"entity", 0}}, Json::array({"entity", "anchor_entity"}))},
      {plan_ir(Json{{"op", "DIFF"}, {"entity", "a"}, {"entity_b", Json::array()}}, "DIFF"),
       state(true, Json{{"op", "DIFF"}, {"entity", "a"}, {"entity_b", Json::array()}}, Json::array({"entity_b"}))},
  });
  // Every contract, in the operations' order.
  const Json all = testsupport::probe_call(Json{{"fn", "OPERATION_CONTRACTS"}});
  // The ordered JSON type keeps the keys as they were sent, so this comparison checks the order of
  // the operations as well as their names. A sorted JSON object would put ASOF before COUNT and
  // hide a change of order.
  std::vector<std::string> names;
  for (const auto& [name, c] : all.items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"COUNT", "SUM", "AVG", "DIFF", "DURATION", "AGO", "WHEN", "ORDINAL",
                                             "DELTA_AROUND", "EXISTS", "ASOF", "FREQ", "BALANCE", "ROLLUP"}));
  EXPECT_EQ(all["DELTA_AROUND"]["required_fields"], Json::array({"entity", "anchor_entity"}));
  EXPECT_EQ(all["WHEN"]["answer_kind"], "date");
  // A closed population is required of ROLLUP and FREQ but not of DIFF or BALANCE, so the flag has
  // to be checked by operation.
  EXPECT_EQ(all["ROLLUP"]["requires_closed_population"], true);
}

}  // namespace
