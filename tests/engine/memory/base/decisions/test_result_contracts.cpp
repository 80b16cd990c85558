/*
 * Runs decision results through validate_result and compares the outcome with the exact error
 * text. A valid sample per operation comes from valid_results; a test copies it, changes the copy
 * and hands it to verdict, which turns acceptance into an empty string and a contract error into
 * its message. Since a result may break several rules at once, the expected message also pins
 * which check runs first. Two tests cover the entry checks and the key sets, and two tables of
 * rows cover the finer rules of the operations.
 */
#include "engine/memory/base/decisions/result_contracts.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "decision_fixtures.hpp"

namespace d = engine::memory::decisions;
using decision_fixtures::json;
using decision_fixtures::valid_results;
using d::Json;

namespace {

// The message of validate_result, or "" when it passes (and then returns the
// result unchanged).
std::string verdict(const std::string& operation, const Json& result) {
  // Only the contract error is turned into text. Any other exception leaves this helper and fails
  // the calling test, so a crash inside validation cannot pass for a refusal.
  try {
    const Json out = d::validate_result(operation, result);
    // The comparison is on serialized text, which is stricter than comparing values: -0.0 and 0.0
    // are equal as numbers but print differently. The expectation is not fatal, so a changed
    // result is reported here and the function still returns the empty string.
    EXPECT_EQ(common::dumps(out), common::dumps(result)) << operation;
    return "";
  } catch (const d::PrivateEngineContractError& e) {
    return e.what();
  }
}

// Builds distinct ids that are valid in themselves: starting at 100000 keeps the number six digits
// wide, so "cand_100000" has 11 characters and passes the length rule. A list of 129 such ids can
// then be refused for its length alone, and the boundary rows do not depend on a bad item.
Json ids(std::size_t count, const std::string& stem = "cand_") {
  Json out = Json::array();
  for (std::size_t i = 0; i < count; ++i) out.push_back(stem + std::to_string(100000 + i));
  return out;
}

// These are the messages for a wrong set of top-level keys, one per operation. Many value errors,
// such as an unknown enum word, give the same text, while nested items and policy versions often
// have their own. The lookup uses at(), so an operation missing from this table throws and fails
// the test instead of matching an empty message.
const std::map<std::string, std::string> kShapeMessages{
    {"retrieval.rank.v1", "retrieval result shape mismatch"},
    {"retrieval.rank.v2", "retrieval v2 result shape mismatch"},
    {"temporal.resolve.v1", "temporal result shape mismatch"},
    {"context.plan.v1", "context result shape mismatch"},
    {"context.plan.v2", "context v2 result shape mismatch"},
    {"recall.budget.v1", "recall budget result shape mismatch"},
    {"resurrection.select.v1", "resurrection result shape mismatch"},
    {"verification.decide.v1", "verification result shape mismatch"},
    {"contradiction.select.v1", "contradiction result shape mismatch"},
    {"governance.decide.v1", "governance result shape mismatch"},
    {"model.route.v1", "model-route result shape mismatch"},
    {"confidence.measure.v1", "confidence result shape mismatch"},
    {"answer.surface.v1", "answer-surface result shape mismatch"},
    {"answer.certify.v1", "answer-certificate result shape mismatch"},
    {"plan.select.v1", "plan-select result shape mismatch"},
    {"entity.resolve.v1", "entity-resolution result shape mismatch"},
    {"gate.inferability.v1", "gate-inferability result shape mismatch"},
    {"gate.route.v1", "gate-route result shape mismatch"},
    {"consolidation.plan.v1", "consolidation-plan result shape mismatch"},
    {"card_loci.plan.v1", "card-loci result shape mismatch"},
    {"state.route.v1", "state-route result shape mismatch"},
    {"state.promote.v1", "state-promotion result shape mismatch"}};

}  // namespace

// Walks the supported operations and tries three versions of each sample: unchanged, with one
// member too many, and with one too few. Both key errors must give the same message, which shows
// that the key set is compared as a whole and that no member is optional or silently ignored.
TEST(ResultContracts, EveryOperationHasAContractThatPassesAValidResultAndPinsItsKeySet) {
  // The number is pinned because the loop starts from SUPPORTED_OPERATIONS. A sample added for an
  // operation outside that list would not be visited, but it changes the size and stops the test
  // here.
  ASSERT_EQ(valid_results().size(), 22u);
  for (std::string_view operation : d::SUPPORTED_OPERATIONS) {
    const std::string op(operation);
    ASSERT_TRUE(valid_results().contains(op)) << op;
    const Json& valid = valid_results().at(op);
    EXPECT_EQ(verdict(op, valid), "") << op;

    // The extra and the missing member are tried on separate copies, so one error cannot hide the
    // other.
    Json extra = valid;
    extra["unexpected_member"] = 1;
    EXPECT_EQ(verdict(op, extra), kShapeMessages.at(op)) << op;
    Json missing = valid;
    // This removes whichever key the container iterates first, so the test needs no knowledge of
    // the operation's fields. It relies on every sample having at least one member.
    missing.erase(missing.begin().key());
    EXPECT_EQ(verdict(op, missing), kShapeMessages.at(op)) << op;
  }
}

// Pins the checks that come before any operation's own contract. An array is refused as a
// non-object, and an otherwise valid result is refused when its operation is unknown or empty. The
// version is part of the name: retrieval.rank.v3 is not treated as a newer form of v2.
TEST(ResultContracts, EntryRefusesNonObjectsRawContentAndUnknownOperationsFirst) {
  const Json& valid = valid_results().at("retrieval.rank.v1");
  EXPECT_EQ(verdict("retrieval.rank.v1", json("[1]")), "private-engine result must be an object");
  EXPECT_EQ(verdict("retrieval.rank.v3", valid), "unsupported private-engine operation");
  EXPECT_EQ(verdict("", valid), "unsupported private-engine operation");
  // The guard runs before the contract, at any depth, in any capitalisation.
  Json nested = valid_results().at("consolidation.plan.v1");
  // The added member also breaks the cluster's key set, which alone would give "cluster result
  // shape mismatch". Getting the raw content message proves the order. The path repeats the key as
  // received, with its capital T, and includes the list index, so the message leads straight to
  // the place.
  nested["clusters"][0]["Text"] = "x";
  EXPECT_EQ(verdict("consolidation.plan.v1", nested),
            "raw customer content field rejected at decision.result.clusters[0].Text");
  // Two rules are broken here: the operation is unknown and a nested key is refused. The raw
  // content message wins, so the guard runs even before the operation is looked up, and content
  // under an unknown operation is still reported as content.
  EXPECT_EQ(verdict("retrieval.rank.v3", json(R"({"a":{"code":1}})")),
            "raw customer content field rejected at decision.result.a.code");
}

// One table row: the sample to start from, the edit to make, and the expected outcome. The edit
// works in place on a fresh copy, so rows are independent and can be added or reordered freely.
struct Row {
  std::string operation;
  std::function<void(Json&)> change;
  std::string message;  // "" when the changed result still passes
};

// An edit must avoid tripping a different rule from the one it aims at. The first row replaces the
// ordered ids and also empties the selected ones, because the old selection would no longer be a
// subset. Rows that expect an id or list error can leave the selection alone, since those checks
// come before the subset check. The row with 5 as the list and true as the budget shows the same
// for integers: the list error is reported first.
TEST(ResultContracts, StoreSideRowsGiveTheirExactMessages) {
  // Most of the general rules for ids, lists and integers are tried on this one operation, as its
  // result holds two id lists and two bounded integers. The rows for other operations then
  // concentrate on limits and relations of their own.
  const std::string r1 = "retrieval.rank.v1";
  // The integer rows fix type as well as range: 1024.0, "1024" and true are refused though each
  // resembles a number. The big integer is 2^64 + 1024, which would become an ordinary 1024 if cut
  // to 64 bits, and 2^64 - 1 would become -1 if read as signed. Limits are tried on both sides
  // where they matter: selected_tokens passes at 1024 and fails at 1025, as_of_ms passes at
  // 8640000000000000 and fails one above. With five ids in both contradiction lists, the selected
  // list is reported first.
  const std::vector<Row> rows{
      // Opaque ids: 8 to 128 code points of letters, numbers, "_" and "-".
      {r1, [](Json& r) { r["ordered_candidate_ids"] = Json::array({"abcdefgh", std::string(128, 'x')}); r["selected_candidate_ids"] = Json::array(); }, ""},
      {r1, [](Json& r) { r["ordered_candidate_ids"] = Json::array({"abcdefg"}); }, "ordered_candidate_ids[0] is not a valid opaque id"},
      {r1, [](Json& r) { r["ordered_candidate_ids"][0] = std::string(129, 'x'); }, "ordered_candidate_ids[0] is not a valid opaque id"},
      {r1, [](Json& r) { r["ordered_candidate_ids"][1] = "cand 0002"; }, "ordered_candidate_ids[1] is not a valid opaque id"},
      {r1, [](Json& r) { r["ordered_candidate_ids"][1] = "cand.0002"; }, "ordered_candidate_ids[1] is not a valid opaque id"},
      {r1, [](Json& r) { r["ordered_candidate_ids"][1] = "cand:0002"; }, "ordered_candidate_ids[1] is not a valid opaque id"},
      {r1, [](Json& r) { r["ordered_candidate_ids"][1] = "cand/0002"; }, "ordered_candidate_ids[1] is not a valid opaque id"},
      {r1, [](Json& r) { r["ordered_candidate_ids"][1] = 12345678; }, "ordered_candidate_ids[1] is not a valid opaque id"},
      {r1, [](Json& r) { r["ordered_candidate_ids"][1] = "\u00c9l\u00e9onore_-\u0663\u0664\u00b2\u2167"; }, ""},  // 8 code points, 16 bytes
      {r1, [](Json& r) { r["ordered_candidate_ids"][1] = "e\u0301e\u0301e\u0301e\u0301"; }, "ordered_candidate_ids[1] is not a valid opaque id"},  // combining marks
      // Bounded lists, first bad item, repeats kept.
      {r1, [](Json& r) { r["ordered_candidate_ids"] = Json::array(); r["selected_candidate_ids"] = Json::array(); }, ""},
      {r1, [](Json& r) { r["ordered_candidate_ids"] = ids(128); r["selected_candidate_ids"] = ids(128); }, ""},
      {r1, [](Json& r) { r["ordered_candidate_ids"] = ids(129); }, "ordered_candidate_ids must be a bounded list"},
      {r1, [](Json& r) { r["ordered_candidate_ids"] = "cand_0001"; }, "ordered_candidate_ids must be a bounded list"},
      {r1, [](Json& r) { r["ordered_candidate_ids"] = Json::array({"cand_0001", "cand_0002", "bad", "bad id!"}); }, "ordered_candidate_ids[2] is not a valid opaque id"},
      {r1, [](Json& r) { r["ordered_candidate_ids"].push_back("cand_0001"); r["selected_candidate_ids"].push_back("cand_0001"); }, ""},
      {r1, [](Json& r) { r["selected_candidate_ids"] = Json::array({"cand_0009"}); }, "selected candidates are not a subset of ordered candidates"},
      // Bounded integers: never a boolean, a float, a string or a wrapped big integer.
      {r1, [](Json& r) { r["token_budget"] = true; }, "token_budget is outside its allowed range"},
      {r1, [](Json& r) { r["token_budget"] = 1024.0; }, "token_budget is outside its allowed range"},
      {r1, [](Json& r) { r["token_budget"] = "1024"; }, "token_budget is outside its allowed range"},
      {r1, [](Json& r) { r["token_budget"] = 127; }, "token_budget is outside its allowed range"},
      {r1, [](Json& r) { r["token_budget"] = 65537; }, "token_budget is outside its allowed range"},
      {r1, [](Json& r) { r["token_budget"] = common::make_big_integer("18446744073709552640"); }, "token_budget is outside its allowed range"},  // 2^64 + 1024
      {r1, [](Json& r) { r["token_budget"] = 18446744073709551615ull; }, "token_budget is outside its allowed range"},
      {r1, [](Json& r) { r["selected_tokens"] = 1024; }, ""},
      {r1, [](Json& r) { r["selected_tokens"] = 1025; }, "selected_tokens is outside its allowed range"},
      {r1, [](Json& r) { r["selected_tokens"] = -1; }, "selected_tokens is outside its allowed range"},
      {r1, [](Json& r) { r["ordered_candidate_ids"] = 5; r["token_budget"] = true; }, "ordered_candidate_ids must be a bounded list"},  // table order
      // Policy versions: prefix alone passes, case-sensitive.
      {"retrieval.rank.v2", [](Json& r) { r["policy_version"] = "quillmere-retrieval/"; }, ""},
      {"retrieval.rank.v2", [](Json& r) { r["policy_version"] = "Quillmere-retrieval/2"; }, "retrieval v2 policy version is invalid"},
      {"retrieval.rank.v2", [](Json& r) { r["policy_version"] = 2; }, "retrieval v2 policy version is invalid"},
      {"context.plan.v2", [](Json& r) { r["policy_version"] = "quillmere-context/"; }, ""},
      {"context.plan.v2", [](Json& r) { r["policy_version"] = "Quillmere-context/"; }, "context v2 policy version is invalid"},
      {"context.plan.v2", [](Json& r) { r["complete"] = 1; }, "context v2 result shape mismatch"},
      {"context.plan.v2", [](Json& r) { r["refused_required_ids"] = ids(129); }, "refused_required_ids must be a bounded list"},
      {"context.plan.v1", [](Json& r) { r["complete"] = "true"; }, "context result shape mismatch"},
      {"context.plan.v1", [](Json& r) { r["selected_tokens"] = 2049; }, "selected_tokens is outside its allowed range"},
      {"temporal.resolve.v1", [](Json& r) { r["inactive_fact_ids"].push_back("f_active_1"); }, "temporal active and inactive sets overlap"},
      {"temporal.resolve.v1", [](Json& r) { r["as_of_ms"] = 8640000000000000; }, ""},
      {"temporal.resolve.v1", [](Json& r) { r["as_of_ms"] = 8640000000000001; }, "as_of_ms is outside its allowed range"},
      {"temporal.resolve.v1", [](Json& r) { r["as_of_ms"] = -1; }, "as_of_ms is outside its allowed range"},
      {"recall.budget.v1", [](Json& r) { r["regime"] = "Mid_n"; }, "recall budget result shape mismatch"},
      {"recall.budget.v1", [](Json& r) { r["regime"] = Json::array({"mid_n"}); }, "recall budget result shape mismatch"},
      {"recall.budget.v1", [](Json& r) { r["retrieval_can_suffice"] = 0; }, "recall budget result shape mismatch"},
      {"recall.budget.v1", [](Json& r) { r["policy_version"] = "quillmere-recall/1"; }, "recall budget result shape mismatch"},
      {"recall.budget.v1", [](Json& r) { r["budget_tokens"] = 65537; }, "budget_tokens is outside its allowed range"},
      {"resurrection.select.v1", [](Json& r) { r["policy_version"] = nullptr; }, "resurrection policy version is invalid"},
      {"resurrection.select.v1", [](Json& r) { r["selected_candidate_ids"] = ids(129); }, "selected_candidate_ids must be a bounded list"},
      {"verification.decide.v1", [](Json& r) { r["fail_open"] = nullptr; }, "verification result shape mismatch"},
      {"verification.decide.v1", [](Json& r) { r["policy_version"] = "quillmere-verify/1"; }, "verification policy version is invalid"},
      {"verification.decide.v1", [](Json& r) { r["conflict_candidate_ids"][0] = "x"; }, "conflict_candidate_ids[0] is not a valid opaque id"},
      {"contradiction.select.v1", [](Json& r) { r["detected_pair_ids"] = ids(5, "pair_"); }, "detected_pair_ids must be a bounded list"},
      {"contradiction.select.v1", [](Json& r) { r["selected_pair_ids"] = ids(5, "pair_"); r["detected_pair_ids"] = ids(5, "pair_"); }, "selected_pair_ids must be a bounded list"},
      {"contradiction.select.v1", [](Json& r) { r["selected_pair_ids"] = Json::array({"pair_0003"}); }, "selected contradiction pairs are not a subset of detected pairs"},
      {"contradiction.select.v1", [](Json& r) { r["reason_code"] = "unknown"; }, "contradiction result shape mismatch"},
      {"governance.decide.v1", [](Json& r) { r["constraints"] = Json::array(); }, "governance result shape mismatch"},
      {"governance.decide.v1", [](Json& r) { r["constraints"] = "block_action"; }, "governance result shape mismatch"},
      {"governance.decide.v1", [](Json& r) { r["constraints"].push_back("record_everything"); }, "governance result shape mismatch"},
      {"governance.decide.v1", [](Json& r) { r["disposition"] = "maybe"; }, "governance result shape mismatch"},
      {"governance.decide.v1", [](Json& r) { r["reason_code"] = "decision_service_unavailable"; }, "governance result shape mismatch"},
  };
  for (const auto& row : rows) {
    // The copy is needed because valid_results hands out shared samples. Changing one in place
    // would carry an edit into later rows and into the other tests.
    Json result = valid_results().at(row.operation);
    row.change(result);
    // The operation and the changed result are printed on failure. Rows have no names, so this
    // output is the way to find the one that failed.
    EXPECT_EQ(verdict(row.operation, result), row.message) << row.operation << " " << common::dumps(result);
  }
}

// Many rows here check that fields agree with each other. In model.route.v1, changing the tier or
// the escalated flag alone is refused, while changing both passes. An ABSTAIN certificate with
// zone C and disposition abstained still fails until answer_allowed is false as well. A refused
// plan needs a reason that fits a refusal, so accepted = false fails with the sample's reason and
// passes with missing_entity_b. In state.route.v1 an empty key goes with routed = false; a key
// with routed = false is inconsistent.
TEST(ResultContracts, AnswerAndStoreRowsGiveTheirExactMessages) {
  // List length is checked before the items. The consolidation row with 257 clusters fills the
  // list with the number 1, which is no valid cluster, yet the message is about the bound. The
  // limit also depends on where a list sits: 13 member ids are too many for a cluster, 257 for a
  // skipped one. Silhouettes differ in the same way: a cluster's must be a number in range, so 1.5
  // and false fail, while a skipped entry accepts even [true]. When both a cluster and a skipped
  // entry are wrong, the cluster is reported.
  const std::vector<Row> rows{
      {"model.route.v1", [](Json& r) { r["escalated"] = false; }, "model-route result shape mismatch"},
      {"model.route.v1", [](Json& r) { r["selected_tier"] = "rung1"; }, "model-route result shape mismatch"},
      {"model.route.v1", [](Json& r) { r["selected_tier"] = "rung1"; r["escalated"] = false; }, ""},
      {"confidence.measure.v1", [](Json& r) { r["score"] = true; }, "confidence result shape mismatch"},
      {"confidence.measure.v1", [](Json& r) { r["support_score"] = 1.0000001; }, "confidence result shape mismatch"},
      {"confidence.measure.v1", [](Json& r) { r["purity_multiplier"] = -0.0; }, ""},
      {"confidence.measure.v1", [](Json& r) { r["reason_codes"] = Json::array(); }, "confidence result shape mismatch"},
      {"confidence.measure.v1", [](Json& r) { r["reason_codes"] = Json::array(); for (int i = 0; i < 12; ++i) r["reason_codes"].push_back("abstained"); }, ""},
      {"confidence.measure.v1", [](Json& r) { for (int i = 0; i < 11; ++i) r["reason_codes"].push_back("abstained"); }, "confidence result shape mismatch"},
      {"confidence.measure.v1", [](Json& r) { r["formula_id"] = "quillmere-confidence"; }, "confidence result shape mismatch"},
      {"answer.surface.v1", [](Json& r) { r["disposition"] = "certified"; r["answer_allowed"] = true; r["output_zone"] = "B"; }, "answer-surface result shape mismatch"},
      {"answer.surface.v1", [](Json& r) { r["disposition"] = "measured_risk"; r["answer_allowed"] = true; r["output_zone"] = "A"; }, "answer-surface result shape mismatch"},
      {"answer.surface.v1", [](Json& r) { r["disposition"] = "measured_risk"; r["answer_allowed"] = true; r["output_zone"] = "B"; }, ""},
      {"answer.surface.v1", [](Json& r) { r["answer_allowed"] = true; r["output_zone"] = "B"; }, "answer-surface result shape mismatch"},
      {"answer.surface.v1", [](Json& r) { r["output_zone"] = "D"; }, "answer-surface result shape mismatch"},
      {"answer.certify.v1", [](Json& r) { r["tier"] = "CORROBORATED"; }, "answer-certificate result shape mismatch"},
      {"answer.certify.v1", [](Json& r) { r["reason_codes"] = Json::array(); for (int i = 0; i < 21; ++i) r["reason_codes"].push_back("abstention"); }, "answer-certificate result shape mismatch"},
      {"answer.certify.v1", [](Json& r) { r["reason_codes"] = Json::array(); for (int i = 0; i < 20; ++i) r["reason_codes"].push_back("abstention"); }, ""},
      {"answer.certify.v1", [](Json& r) { r["tier"] = "ABSTAIN"; r["zone"] = "C"; r["disposition"] = "abstained"; }, "answer-certificate result shape mismatch"},
      {"answer.certify.v1", [](Json& r) { r["tier"] = "ABSTAIN"; r["zone"] = "C"; r["disposition"] = "abstained"; r["answer_allowed"] = false; }, ""},
      {"plan.select.v1", [](Json& r) { r["reason_code"] = "missing_entity"; }, "plan-select result shape mismatch"},
      {"plan.select.v1", [](Json& r) { r["accepted"] = false; }, "plan-select result shape mismatch"},
      {"plan.select.v1", [](Json& r) { r["accepted"] = false; r["reason_code"] = "missing_entity_b"; }, ""},
      {"plan.select.v1", [](Json& r) { r["operation"] = "count"; }, "plan-select result shape mismatch"},
      {"entity.resolve.v1", [](Json& r) { r["selected_candidate_ids"][0] = "entity_12345"; }, "entity-resolution candidate id is invalid"},
      {"entity.resolve.v1", [](Json& r) { r["selected_candidate_ids"][0] = "entity_12345a"; }, "entity-resolution candidate id is invalid"},
      {"entity.resolve.v1", [](Json& r) { r["selected_candidate_ids"][0] = "entity_\u0661\u0662\u0663\u0664\u0665\u0666"; }, ""},
      {"entity.resolve.v1", [](Json& r) { r["selected_candidate_ids"] = Json::array(); }, ""},
      {"entity.resolve.v1", [](Json& r) { r["selected_candidate_ids"][0] = "entity 123456"; }, "selected_candidate_ids[0] is not a valid opaque id"},
      {"gate.inferability.v1", [](Json& r) { r["policy_version"] = "quillmere-gates/1"; }, "gate-inferability result shape mismatch"},
      {"gate.inferability.v1", [](Json& r) { r["eligible_candidate_ids"] = ids(129); }, "eligible_candidate_ids must be a bounded list"},
      {"gate.route.v1", [](Json& r) { r["max_similarity"] = -1; }, ""},
      {"gate.route.v1", [](Json& r) { r["max_similarity"] = 1; }, ""},
      {"gate.route.v1", [](Json& r) { r["max_similarity"] = -1.01; }, "gate-route result shape mismatch"},
      {"gate.route.v1", [](Json& r) { r["max_similarity"] = true; }, "gate-route result shape mismatch"},
      {"gate.route.v1", [](Json& r) { r["max_similarity"] = common::make_big_integer("-100000000000000000000"); }, "gate-route result shape mismatch"},
      {"gate.route.v1", [](Json& r) { r["action"] = "delete"; }, "gate-route result shape mismatch"},
      {"consolidation.plan.v1", [](Json& r) { r["clusters"][0]["member_ids"] = ids(13, "memb_"); }, "clusters[0].member_ids must be a bounded list"},
      {"consolidation.plan.v1", [](Json& r) { r["clusters"][0]["member_ids"][1] = "m"; }, "clusters[0].member_ids[1] is not a valid opaque id"},
      {"consolidation.plan.v1", [](Json& r) { r["skipped"][0]["silhouette"] = Json::array({true}); }, ""},
      {"consolidation.plan.v1", [](Json& r) { r["clusters"][0]["extra"] = 1; }, "cluster result shape mismatch"},
      {"consolidation.plan.v1", [](Json& r) { r["clusters"][0]["silhouette"] = 1.5; }, "cluster silhouette is invalid"},
      {"consolidation.plan.v1", [](Json& r) { r["clusters"][0]["silhouette"] = false; }, "cluster silhouette is invalid"},
      {"consolidation.plan.v1", [](Json& r) { r["skipped"][0]["reason"] = "too_odd"; }, "skipped cluster result shape mismatch"},
      {"consolidation.plan.v1", [](Json& r) { r["skipped"][0]["member_ids"] = ids(257, "memb_"); }, "skipped[0].member_ids must be a bounded list"},
      {"consolidation.plan.v1", [](Json& r) { r["clusters"] = Json::array(); for (int i = 0; i < 257; ++i) r["clusters"].push_back(1); }, "clusters must be a bounded list"},
      {"consolidation.plan.v1", [](Json& r) { r["skipped"] = Json::object(); }, "skipped must be a bounded list"},
      {"consolidation.plan.v1", [](Json& r) { r["max_wall_seconds"] = 0; }, "max_wall_seconds is outside its allowed range"},
      {"consolidation.plan.v1", [](Json& r) { r["max_llm_calls"] = 101; }, "max_llm_calls is outside its allowed range"},
      {"consolidation.plan.v1", [](Json& r) { r["clusters"][0]["extra"] = 1; r["skipped"][0]["reason"] = "x"; }, "cluster result shape mismatch"},
      {"card_loci.plan.v1", [](Json& r) { for (int i = 0; i < 64; ++i) r["selected"].push_back(1); }, "selected must be a bounded list"},
      {"card_loci.plan.v1", [](Json& r) { r["selected"][0]["fused_score"] = 2.5; }, "fused_score is invalid"},
      {"card_loci.plan.v1", [](Json& r) { r["selected"][0]["fused_score"] = -0.5; }, "fused_score is invalid"},
      {"card_loci.plan.v1", [](Json& r) { r["selected"][0]["combined_score"] = true; }, "combined_score is invalid"},
      {"card_loci.plan.v1", [](Json& r) { r["selected"][0]["fused_available"] = "yes"; }, "fused_available must be boolean"},
      {"card_loci.plan.v1", [](Json& r) { r["selected"][0]["rerank_rank"] = 257; }, "rerank_rank is outside its allowed range"},
      {"card_loci.plan.v1", [](Json& r) { r["selected"][0]["id"] = "loc"; }, "selected[0].id[0] is not a valid opaque id"},
      {"card_loci.plan.v1", [](Json& r) { r["selected"][0].erase("base_rank"); }, "selected card-loci item shape mismatch"},
      {"card_loci.plan.v1", [](Json& r) { r["rerank_required"] = true; }, "card-loci rerank result is inconsistent"},
      {"card_loci.plan.v1", [](Json& r) { r["rerank_required"] = true; r["selected"][0]["fused_score"] = 3; }, "fused_score is invalid"},
      {"card_loci.plan.v1", [](Json& r) { r["rerank_required"] = true; r["reason_code"] = "rerank_required"; }, ""},
      {"card_loci.plan.v1", [](Json& r) { r["context_budget_chars"] = 255; }, "context_budget_chars is outside its allowed range"},
      {"card_loci.plan.v1", [](Json& r) { r["covered_slot_ids"] = ids(13, "slot_"); }, "covered_slot_ids must be a bounded list"},
      {"card_loci.plan.v1", [](Json& r) { r["query_shape"] = "shape"; }, "card-loci result shape mismatch"},
      {"state.route.v1", [](Json& r) { r["selected_key_id"] = nullptr; r["routed"] = false; }, ""},
      {"state.route.v1", [](Json& r) { r["mode"] = "none"; }, "state-route result is inconsistent"},
      {"state.route.v1", [](Json& r) { r["selected_key_id"] = "key_1"; }, "selected_key_id[0] is not a valid opaque id"},
      {"state.route.v1", [](Json& r) { r["routed"] = false; }, "state-route result is inconsistent"},
      {"state.route.v1", [](Json& r) { r["mode"] = "future"; }, "state-route result shape mismatch"},
      {"state.promote.v1", [](Json& r) { for (int i = 0; i < 256; ++i) r["promotions"].push_back(1); }, "state-promotion result shape mismatch"},
      {"state.promote.v1", [](Json& r) { r["promotions"][0]["selected_key_id"] = nullptr; }, "promotions[0].selected_key_id[0] is not a valid opaque id"},
      {"state.promote.v1", [](Json& r) { r["promotions"][0]["id"] = "v"; }, "promotions[0].id[0] is not a valid opaque id"},
      {"state.promote.v1", [](Json& r) { r["promotions"][0]["extra"] = "v"; }, "state-promotion item shape mismatch"},
      {"state.promote.v1", [](Json& r) { r["rejections"][0]["reason_code"] = "nope"; }, "state-rejection item shape mismatch"},
      {"state.promote.v1", [](Json& r) { r["rejections"][0]["id"] = "v"; }, "rejections[0].id[0] is not a valid opaque id"},
  };
  // Some messages in the table look odd but are exact. A single id is reported with a list index,
  // as in "selected_key_id[0]" or "promotions[0].id[0]", so code that reads these texts must not
  // take the last index for a position in the result. An over-long promotions list gives the
  // general shape message, unlike over-long clusters, which are named as a bounded list.
  for (const auto& row : rows) {
    Json result = valid_results().at(row.operation);
    // Pushing onto a list adds to what the sample already holds. Eleven more reason codes exceed
    // the confidence limit, although a list rebuilt with twelve passes, so shortening or
    // lengthening a sample can move such a row across its limit.
    row.change(result);
    // Entity ids show two layers. "entity 123456" fails the general id rule because of the space,
    // whereas "entity_12345" and "entity_12345a" pass that rule and fail the entity's own pattern.
    // Six Arabic-Indic digits pass, so digits are judged by Unicode class and not by the ASCII
    // range. The card-loci row with a score of 3 and an inconsistent rerank flag reports the
    // score, so items are checked before the relation between flag and reason.
    EXPECT_EQ(verdict(row.operation, result), row.message) << row.operation << " " << common::dumps(result);
  }
}
