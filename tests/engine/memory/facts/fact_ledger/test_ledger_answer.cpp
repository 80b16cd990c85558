#include <gtest/gtest.h>

#include <set>

#include "support/engine_probe_table.hpp"
#include "engine/memory/plans/answer_evidence/compiler_ir.hpp"
#include "engine/memory/facts/fact_ledger/ledger_answer.hpp"

namespace {

namespace fl = engine::memory::fact_ledger;

TEST(LedgerAnswer, DefaultsAndOwnSupportLists) {
  fl::LedgerAnswer abstain{std::nullopt, "no rows"};
  EXPECT_TRUE(abstain.abstains());
  EXPECT_TRUE(abstain.support_ids.empty());
  EXPECT_EQ(abstain.support_score, 0.0);
  EXPECT_FALSE(abstain.recovered);
  fl::LedgerAnswer other{"5", std::nullopt};
  abstain.support_ids.push_back(7);
  EXPECT_TRUE(other.support_ids.empty());
  EXPECT_FALSE(other.abstains());
}

TEST(LedgerAnswer, OpsIsTheClosedSetOfFourteenAndTheContractsNameTheSame) {
  const std::set<std::string_view> ops(fl::OPS.begin(), fl::OPS.end());
  EXPECT_EQ(ops.size(), 14u);
  EXPECT_TRUE(fl::is_op("COUNT"));
  EXPECT_FALSE(fl::is_op("count"));
  EXPECT_FALSE(fl::is_op("MEDIAN"));
  std::set<std::string_view> contracts;
  for (const auto& [name, contract] : engine::memory::answer_evidence::OPERATION_CONTRACTS()) contracts.insert(name);
  EXPECT_EQ(contracts, ops);
}

TEST(LedgerAnswer, OpsThroughTheProbe) {
  using Json = nlohmann::ordered_json;
  testsupport::expect_probe_table({
      {Json{{"fn", "OPS"}}, Json::array({"COUNT", "SUM", "AVG", "DIFF", "DURATION", "AGO", "WHEN", "ORDINAL",
                                         "DELTA_AROUND", "EXISTS", "ASOF", "FREQ", "BALANCE", "ROLLUP"})},
      {Json{{"fn", "is_op"}, {"name", "COUNT"}}, true},
      {Json{{"fn", "is_op"}, {"name", "count"}}, false},
      {Json{{"fn", "is_op"}, {"name", "Count"}}, false},
  });
}

}  // namespace
