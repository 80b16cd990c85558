#include <gtest/gtest.h>

#include "support/engine_probe_table.hpp"
#include "engine/memory/facts/fact_ledger/refusal_ledger.hpp"

namespace {

using Json = nlohmann::ordered_json;
using testsupport::probe_error;
using testsupport::ProbeCase;
namespace fl = engine::memory::fact_ledger;

const std::string kResidual = " (register a RefusalCode member; do not emit free-text OTHER on certified path)";

Json coerce(Json v) { return Json{{"fn", "coerce_refusal_code"}, {"value", std::move(v)}}; }
Json reason(const char* code, Json detail) {
  return Json{{"fn", "format_reason"}, {"code", code}, {"detail", std::move(detail)}};
}
Json assert_valid(Json code, bool allow = false) {
  return Json{{"fn", "assert_valid_certified_refusal"}, {"code", std::move(code)}, {"allow_control_other", allow}};
}
Json classify(Json raw, Json explicit_code = nullptr, Json item_class = nullptr) {
  return Json{{"fn", "classify_refusal_reason"}, {"raw", std::move(raw)}, {"explicit_code", std::move(explicit_code)},
              {"item_class", std::move(item_class)}};
}
Json pair(const char* code, const char* remedy) { return Json::array({code, remedy}); }

TEST(RefusalCodes, EveryCodeHasItsPrefixAndRemedy) {
  const Json codes = testsupport::probe_call(Json{{"fn", "refusal_codes"}});
  ASSERT_EQ(codes.size(), 23u);
  int product = 0;
  std::map<std::string, int> per_remedy;
  for (const auto& c : codes) {
    EXPECT_FALSE(c["prefix"].get<std::string>().empty()) << c;
    product += c["product"].get<bool>();
    ++per_remedy[c["remedy"].get<std::string>()];
  }
  EXPECT_EQ(product, 21);
  EXPECT_EQ(per_remedy, (std::map<std::string, int>{{"genuinely_unanswerable", 6}, {"role_tagging", 4}, {"review", 4},
                                                    {"connector", 3}, {"manifest", 3}, {"policy_conflict", 3}}));
  EXPECT_EQ(codes[16], (Json{{"name", "PLANTED_OR_GOLD_ABSTAIN"}, {"value", "planted_or_gold_abstain"},
                             {"prefix", "abstain"}, {"remedy", "genuinely_unanswerable"}, {"product", true}}));
}

TEST(RefusalCodes, ConversionReasonsFieldsAndTheFailClosedCheck) {
  testsupport::expect_probe_table({
      {coerce(nullptr), nullptr},
      {coerce(""), nullptr},
      {coerce(" no_anchors "), "no_anchors"},
      {coerce("NO_ANCHORS"), "no_anchors"},
      {coerce("No_Anchors"), nullptr},
      {coerce("refusal_code:tenant_scope"), "tenant_scope"},
      {coerce("refusal_code: other"), "other"},
      {coerce("refusal_code:refusal_code:coverage"), "coverage"},
      {coerce("refusal_code:"), nullptr},
      {coerce("REFUSAL_CODE:coverage"), nullptr},
      {coerce(5), nullptr},
      {reason("coverage", ""), "coverage"},
      {reason("coverage", "   "), "coverage"},
      {reason("coverage", "  uncovered_window for March "), "coverage: uncovered_window for March"},
      {reason("collision_sum", "Collision-Sum over 3 rows"), "Collision-Sum over 3 rows"},
      {reason("planted_or_gold_abstain", "gold item"), "abstain: gold item"},
      {reason("tenant_scope", "tenant-scope: p1"), "tenant-scope: p1"},
      {reason("coverage", "coverage_gap"), "coverage_gap"},
      {reason("bogus", nullptr), probe_error("KeyError", "'bogus'")},
      {Json{{"fn", "remedy_for"}, {"code", "bogus"}}, probe_error("KeyError", "'bogus'")},
      {Json{{"fn", "make_abstain_fields"}, {"code", "bogus"}},
       Json{{"route", "abstain"}, {"answer", "I don't know"}, {"reason", "other"}, {"refusal_code", "other"},
            {"remedy_class", "review"}}},
      {Json{{"fn", "make_abstain_fields"}, {"code", "scope_incomplete"}, {"detail", "window open"}},
       Json{{"route", "abstain"}, {"answer", "I don't know"}, {"reason", "scope-not-closed: window open"},
            {"refusal_code", "scope_incomplete"}, {"remedy_class", "manifest"}}},
      {assert_valid("OTHER"), probe_error("InvalidRefusalReason", "unknown or residual product abstain reason: 'other'" + kResidual)},
      {assert_valid("control_other"),
       probe_error("InvalidRefusalReason", "unknown or residual product abstain reason: 'control_other'" + kResidual)},
      {assert_valid("control_other", true), "control_other"},
      {assert_valid("merge_sensitivity"), "merge_sensitivity"},
      {assert_valid(nullptr), probe_error("InvalidRefusalReason", "missing refusal code: None")},
      {assert_valid("bogus"), probe_error("InvalidRefusalReason", "missing refusal code: 'bogus'")},
      {assert_valid(""), probe_error("InvalidRefusalReason", "missing refusal code: ''")},
  });
  EXPECT_THROW(fl::assert_valid_certified_refusal("other"), engine::ValueError);
}

TEST(RefusalClassification, PrecedenceAndPatterns) {
  std::vector<ProbeCase> cases = {
      {classify("tenant-scope", "no_anchors", "control_other"), pair("no_anchors", "connector")},
      {classify("coverage", nullptr, " Law18_Other "), pair("control_other", "review")},
      {classify(nullptr), pair("other", "review")},
      {classify("   "), pair("other", "review")},
      {classify("refusal_code:NO_ANCHORS tenant-scope"), pair("no_anchors", "connector")},
      {classify("refusal_code:No_Anchors tenant-scope"), pair("tenant_scope", "review")},
      {classify("refusal_code:no_anchors-extra"), pair("no_anchors", "connector")},
      {classify("REFUSAL_CODE:algebra_veto"), pair("algebra_veto", "genuinely_unanswerable")},
      {classify("contradiction-veto incomplete coverage"), pair("contradiction_in_scope", "policy_conflict")},
      {classify("incomplete coverage"), pair("deficit_coverage", "connector")},
      {classify("tenant-scope coverage"), pair("tenant_scope", "review")},
      {classify("REFUSE_TO_CERTIFY"), pair("absence_refuse", "manifest")},
      {classify("zone b"), pair("strict_certificate", "review")},
      {classify("wrong_unit"), pair("unit_incompatible", "role_tagging")},
      {classify("wrongunit"), pair("unit_incompatible", "role_tagging")},
      {classify("exact match failed"), pair("coverage", "connector")},
      {classify("I refuse"), pair("absence_refuse", "manifest")},
      {classify("refused"), pair("other", "review")},
      {classify("contradictions"), pair("other", "review")},
      {classify("contradiction"), pair("contradiction_in_scope", "policy_conflict")},
      {classify("abstained"), pair("planted_or_gold_abstain", "genuinely_unanswerable")},
      {classify("Abstaining"), pair("planted_or_gold_abstain", "genuinely_unanswerable")},
      {classify("non-derivability"), pair("derivability_veto", "genuinely_unanswerable")},
      {classify("unmapped other control"), pair("control_other", "review")},
  };
  auto resolve = [](Json args) {
    args["fn"] = "resolve_and_assert";
    return args;
  };
  const Json residual = probe_error("InvalidRefusalReason", "unknown or residual product abstain reason: 'other'" + kResidual);
  cases.push_back({resolve(Json{{"reason", "weird"}, {"fail_closed", true}}), residual});
  cases.push_back({resolve(Json{{"reason", "weird"}}), pair("other", "review")});
  cases.push_back({resolve(Json{{"item_class", "control_other"}, {"fail_closed", true}}),
                   probe_error("InvalidRefusalReason",
                               "unknown or residual product abstain reason: 'control_other'" + kResidual)});
  cases.push_back({resolve(Json{{"item_class", "control_other"}, {"fail_closed", true}, {"allow_control_other", true}}),
                   pair("control_other", "review")});
  cases.push_back({Json{{"fn", "hot_path_classify_route_reason"}, {"reason", "tenant-scope"}, {"fail_closed", true}},
                   Json{{"refusal_code", "tenant_scope"}, {"remedy_class", "review"}}});
  cases.push_back({Json{{"fn", "hot_path_classify_route_reason"}, {"reason", "x"}, {"explicit_code", "coverage"}},
                   Json{{"refusal_code", "coverage"}, {"remedy_class", "connector"}}});
  testsupport::expect_probe_table(cases);
}

Json coverage(Json rows) { return Json{{"fn", "build_coverage_map"}, {"abstentions", std::move(rows)}}; }

TEST(RefusalCoverageMap, CountsTiersAndHashes) {
  const Json three = Json::array({Json{{"reason", "coverage: uncovered_entity"}},
                                  Json{{"reason", "weird"}, {"item_class", "control_other"}}, Json{{"reason", "weird"}}});
  Json reversed = three;
  std::reverse(reversed.begin(), reversed.end());
  const auto results = testsupport::run_engine_probe(
      {coverage(Json::array()), coverage(three), coverage(reversed),
       coverage(Json::array({Json{{"reason", "weird"}, {"tier", "Control"}},
                             Json{{"reason", ""}, {"status", "tenant-scope"}}, Json{{"reason", "x"}, {"half", "h2"}}}))});
  EXPECT_EQ(results[0]["text"],
            "{\"by_code\":{},\"by_remedy\":{},\"n_abstentions\":0,\"other_control\":0,\"other_control_rate\":0.0,"
            "\"other_product\":0,\"other_product_rate\":0.0,\"other_rate\":0.0}");
  EXPECT_EQ(results[0]["hash"], "43e125eaa05a02a079cef4c9b975d8375a9deb66cdd0ac73b1ef3f3806708c7b");
  EXPECT_EQ(results[0]["map"]["classified"], Json::array());
  const Json& map = results[1]["map"];
  EXPECT_EQ(results[1]["text"],
            "{\"by_code\":{\"control_other\":1,\"coverage\":1,\"other\":1},\"by_remedy\":{\"connector\":1,\"review\":2},"
            "\"n_abstentions\":3,\"other_control\":1,\"other_control_rate\":1.0,\"other_product\":1,"
            "\"other_product_rate\":0.5,\"other_rate\":0.666667}");
  EXPECT_EQ(results[1]["hash"], "7c37a0d9f9b969ad1003df6baa2136acc2f78c87a0b455a3da2724c829e54942");
  EXPECT_EQ(map["n_product"], 2);
  EXPECT_EQ(map["n_control"], 1);
  EXPECT_DOUBLE_EQ(map["other_rate"].get<double>(), 2.0 / 3.0);  // stored unrounded
  EXPECT_EQ(map["classified"][1]["tier"], "control");
  EXPECT_EQ(map["classified"][1]["code"], "control_other");
  // Order changes the list, not the hash.
  EXPECT_EQ(results[2]["hash"], results[1]["hash"]);
  EXPECT_EQ(results[2]["map"]["classified"][0]["raw_reason"], "weird");
  const Json& mixed = results[3]["map"]["classified"];
  EXPECT_EQ(mixed[0]["tier"], "control");  // tier "Control", coded other: recoded
  EXPECT_EQ(mixed[0]["code"], "control_other");
  EXPECT_EQ(mixed[1]["raw_reason"], "tenant-scope");  // empty reason falls back to status
  EXPECT_EQ(mixed[1]["code"], "tenant_scope");
  EXPECT_EQ(mixed[1]["item_id"], "");
  EXPECT_EQ(mixed[2]["source"], "h2");
}

}  // namespace
