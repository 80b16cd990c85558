#include "engine/memory/base/decisions/result_contracts.hpp"

#include "engine/memory/base/decisions/answer_contracts.hpp"

namespace engine::memory::decisions {

namespace {

constexpr char kRetrievalSubset[] = "selected candidates are not a subset of ordered candidates";

// Steps 2 to 6 of both retrieval ranking versions.
std::vector<Step> retrieval_ranking_steps() {
  return {ids("ordered_candidate_ids", 128), ids("selected_candidate_ids", 128),
          subset("selected_candidate_ids", "ordered_candidate_ids", kRetrievalSubset),
          bounded_integer("token_budget", 128, 65536), integer_up_to("selected_tokens", 0, "token_budget")};
}

std::vector<Step> join(std::vector<Step> head, std::vector<Step> tail) {
  head.insert(head.end(), std::make_move_iterator(tail.begin()), std::make_move_iterator(tail.end()));
  return head;
}

std::vector<Contract> build() {
  std::vector<Contract> out;
  {
    const std::string shape = "retrieval result shape mismatch";
    out.push_back({"retrieval.rank.v1",
                   join({exact_keys({"ordered_candidate_ids", "selected_candidate_ids", "token_budget",
                                     "selected_tokens"},
                                    shape)},
                        retrieval_ranking_steps())});
  }
  {
    const std::string shape = "retrieval v2 result shape mismatch";
    out.push_back({"retrieval.rank.v2",
                   join(join({exact_keys({"ordered_candidate_ids", "selected_candidate_ids", "token_budget",
                                          "selected_tokens", "policy_version"},
                                         shape)},
                             retrieval_ranking_steps()),
                        {prefixed("policy_version", "quillmere-retrieval/", "retrieval v2 policy version is invalid")})});
  }
  {
    const std::string shape = "temporal result shape mismatch";
    out.push_back({"temporal.resolve.v1",
                   {exact_keys({"active_fact_ids", "inactive_fact_ids", "as_of_ms"}, shape),
                    ids("active_fact_ids", 256), ids("inactive_fact_ids", 256),
                    disjoint("active_fact_ids", "inactive_fact_ids", "temporal active and inactive sets overlap"),
                    bounded_integer("as_of_ms", 0, 8640000000000000)}});
  }
  {
    const std::string shape = "context result shape mismatch";
    out.push_back({"context.plan.v1",
                   {exact_keys({"selected_candidate_ids", "refused_required_ids", "token_budget", "selected_tokens",
                                "complete"},
                               shape),
                    flag("complete", shape), bounded_integer("token_budget", 128, 65536),
                    ids("selected_candidate_ids", 128), integer_up_to("selected_tokens", 0, "token_budget"),
                    ids("refused_required_ids", 128)}});
  }
  {
    const std::string shape = "context v2 result shape mismatch";
    out.push_back({"context.plan.v2",
                   {exact_keys({"selected_candidate_ids", "refused_required_ids", "complete", "policy_version"}, shape),
                    flag("complete", shape),
                    prefixed("policy_version", "quillmere-context/", "context v2 policy version is invalid"),
                    ids("selected_candidate_ids", 128), ids("refused_required_ids", 128)}});
  }
  {
    const std::string shape = "recall budget result shape mismatch";
    out.push_back({"recall.budget.v1",
                   {exact_keys({"regime", "retrieval_can_suffice", "reason_code", "policy_version", "budget_tokens"},
                               shape),
                    one_of("regime", {"low_n", "mid_n", "high_n", "unknown"}, shape),
                    flag("retrieval_can_suffice", shape),
                    one_of("reason_code",
                           {"base_budget", "measured_mid_n_lift", "high_n_requires_assembly", "family_unknown"}, shape),
                    prefixed("policy_version", "quillmere-recall-budget/", shape),
                    bounded_integer("budget_tokens", 128, 65536)}});
  }
  {
    out.push_back({"resurrection.select.v1",
                   {exact_keys({"selected_candidate_ids", "policy_version"}, "resurrection result shape mismatch"),
                    prefixed("policy_version", "quillmere-resurrection/", "resurrection policy version is invalid"),
                    ids("selected_candidate_ids", 128)}});
  }
  {
    const std::string shape = "verification result shape mismatch";
    out.push_back({"verification.decide.v1",
                   {exact_keys({"selected_candidate_ids", "conflict_candidate_ids", "fail_open", "policy_version"},
                               shape),
                    flag("fail_open", shape),
                    prefixed("policy_version", "quillmere-verification/", "verification policy version is invalid"),
                    ids("selected_candidate_ids", 128), ids("conflict_candidate_ids", 128)}});
  }
  {
    const std::string shape = "contradiction result shape mismatch";
    out.push_back({"contradiction.select.v1",
                   {exact_keys({"selected_pair_ids", "detected_pair_ids", "reason_code", "policy_version"}, shape),
                    one_of("reason_code",
                           {"selected", "disabled", "no_topic_match", "no_question_match", "not_polarity_question",
                            "no_opposing_polarities", "ambiguous"},
                           shape),
                    prefixed("policy_version", "quillmere-contradiction/", shape), ids("selected_pair_ids", 4),
                    ids("detected_pair_ids", 4),
                    subset("selected_pair_ids", "detected_pair_ids",
                           "selected contradiction pairs are not a subset of detected pairs")}});
  }
  {
    const std::string shape = "governance result shape mismatch";
    out.push_back({"governance.decide.v1",
                   {exact_keys({"disposition", "constraints", "reason_code"}, shape),
                    one_of("disposition", {"allow", "deny"}, shape),
                    // A list, then at least one item; no upper bound of its own.
                    list_size("constraints", 0, static_cast<std::size_t>(-1), shape),
                    list_size("constraints", 1, static_cast<std::size_t>(-1), shape),
                    items_one_of("constraints", {"block_action", "record_denial", "record_action"}, shape),
                    one_of("reason_code",
                           {"policy_satisfied", "approval_required", "risk_threshold", "admin_lock",
                            "evidence_unavailable", "outside_scope", "network_not_approved"},
                           shape)}});
  }
  return out;
}

const Contract* find_contract(std::string_view operation) {
  for (const auto* table : {&store_side_contracts(), &answer_side_contracts()})
    for (const auto& contract : *table)
      if (contract.operation == operation) return &contract;
  return nullptr;
}

}  // namespace

const std::vector<Contract>& store_side_contracts() {
  static const std::vector<Contract> contracts = build();
  return contracts;
}

Json validate_result(std::string_view operation, const Json& value) {
  if (!value.is_object()) refuse("private-engine result must be an object");
  reject_raw_content(value, "decision.result");
  const Contract* contract = find_contract(operation);
  if (!contract) refuse("unsupported private-engine operation");
  apply(contract->steps, value);
  return value;
}

}  // namespace engine::memory::decisions
