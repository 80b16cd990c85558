/*
 * Declares the shape that each of twelve decision results must have. A small builder function per
 * decision returns a contract: its name and a list of checks, assembled from shared helpers for
 * key sets, closed word lists, ranges and id lists. Checks on single members come first and rules
 * relating several members come last, because those rules read members directly and throw if one
 * is absent or has the wrong type. The builders are private to this file, and one accessor gathers
 * their contracts into a table built once.
 */
#include "engine/memory/base/decisions/answer_contracts.hpp"

#include "common/pytext.hpp"

namespace engine::memory::decisions {

namespace {

// Throws if the member is missing or is not a boolean, so a rule using it belongs after the key
// check and the flag check for that member.
bool boolean(const Json& object, const char* key) { return object.at(key).get<bool>(); }

// "entity_" followed by six digits: 13 code points.
bool is_entity_candidate_id(const Json& id) {
  // Throws a type error for a JSON value that is not a string, so the caller must hand over string
  // elements.
  const auto& text = id.get_ref<const std::string&>();
  if (!text.starts_with("entity_")) return false;
  // Skips the 7 bytes of the prefix, then decodes, so that length is measured in code points and
  // not in bytes.
  const std::u32string tail = common::to_u32(std::string_view(text).substr(7));
  // The length must match exactly: "entity_000042" passes, while "entity_42" and "entity_0000042"
  // fail.
  if (tail.size() != 6) return false;
  for (char32_t cp : tail)
    if (!common::is_digit_cp(cp)) return false;
  return true;
}

// Ties the escalation flag to the chosen tier. The closing rule compares two booleans for
// equality, so it works both ways: rung2 with escalated false fails, and so does rung1 with
// escalated true.
Contract model_route() {
  const std::string shape = "model-route result shape mismatch";
  return {"model.route.v1",
          {exact_keys({"selected_tier", "escalated", "reason_code", "policy_version"}, shape),
           one_of("selected_tier", {"rung1", "rung2"}, shape), flag("escalated", shape),
           one_of("reason_code",
                  {"threshold_satisfied", "threshold_missed", "category_unmeasured", "rung2_unavailable",
                   "router_disabled"},
                  shape),
           prefixed("policy_version", "quillmere-rung2/", shape),
           holds([](const Json& r) { return boolean(r, "escalated") == text_is(r, "selected_tier", "rung2"); },
                 shape)}};
}

// Three numbers between 0 and 1, plus one to twelve reason codes, twelve being also the size of
// the vocabulary. An empty list of codes is refused, so a score has to come with at least one
// reason. The contract bounds the numbers one by one and does not recompute score from the other
// two.
Contract confidence_measure() {
  const std::string shape = "confidence result shape mismatch";
  return {"confidence.measure.v1",
          {exact_keys({"score", "support_score", "purity_multiplier", "formula_id", "reason_codes"}, shape),
           real_in("score", 0, 1, shape), real_in("support_score", 0, 1, shape),
           real_in("purity_multiplier", 0, 1, shape), prefixed("formula_id", "quillmere-confidence/", shape),
           list_size("reason_codes", 1, 12, shape),
           items_one_of("reason_codes",
                        {"scope_complete", "scope_incomplete", "anchors_present", "no_anchors", "entity_ok",
                         "entity_ambiguous", "membership_ok", "membership_failed", "no_contradiction",
                         "contradiction_present", "recovered_discount", "abstained"},
                        shape)}};
}

// Describes how an answer may be shown. Two rules link the members: the certified disposition goes
// together with an allowed answer in zone A, and an abstained disposition excludes an allowed
// answer.
Contract answer_surface() {
  const std::string shape = "answer-surface result shape mismatch";
  return {"answer.surface.v1",
          {exact_keys({"disposition", "answer_allowed", "output_zone", "include_confidence", "reason_code",
                       "policy_version"},
                      shape),
           one_of("disposition", {"certified", "measured_risk", "abstained"}, shape), flag("answer_allowed", shape),
           one_of("output_zone", {"A", "B", "C"}, shape), flag("include_confidence", shape),
           one_of("reason_code",
                  {"zone_a_ledger_certificate", "measured_risk_allowed", "explicit_abstention", "missing_answer",
                   "certificate_incomplete", "uncertified_ledger_claim"},
                  shape),
           prefixed("policy_version", "quillmere-answer-surface/", shape),
           holds(
               [](const Json& r) {
                 // An equivalence, not a one-way implication. Certified in zone B fails because
                 // the left side is true and the right side false. Measured_risk with an allowed
                 // answer in zone A fails the other way round, whereas measured_risk allowed in
                 // zone B passes with both sides false.
                 return text_is(r, "disposition", "certified") ==
                        (boolean(r, "answer_allowed") && text_is(r, "output_zone", "A"));
               },
               shape),
           holds([](const Json& r) { return !text_is(r, "disposition", "abstained") || !boolean(r, "answer_allowed"); },
                 shape)}};
}

// Describes a certificate's verdict. The vocabulary holds fourteen pairs of opposite outcomes plus
// surface_refused and abstention, 30 codes in all. One code from every pair together with both
// single codes makes 16, which fits under the limit of 20. Adding pairs to the vocabulary uses up
// that margin.
Contract answer_certify() {
  const std::string shape = "answer-certificate result shape mismatch";
  return {"answer.certify.v1",
          {exact_keys({"tier", "zone", "disposition", "answer_allowed", "include_confidence", "reason_codes",
                       "policy_version"},
                      shape),
           one_of("zone", {"A", "B", "C"}, shape), one_of("tier", {"CERTIFIED", "CORROBORATED", "ABSTAIN"}, shape),
           one_of("disposition", {"certified", "corroborated", "abstained"}, shape), flag("answer_allowed", shape),
           flag("include_confidence", shape), list_size("reason_codes", 1, 20, shape),
           items_one_of("reason_codes",
                        {"scope_complete",      "scope_incomplete",      "role_complete",       "role_incomplete",
                         "exact_inputs",        "inexact_inputs",        "bindings_closed",     "bindings_open",
                         "population_closed",   "population_open",       "contradiction_free",  "contradiction_present",
                         "collision_free",      "collision_detected",    "clean_path_ok",       "clean_path_failed",
                         "derivable_ok",        "derivable_failed",      "raw_scope_present",   "raw_scope_missing",
                         "raw_sum_closed",      "raw_sum_failed",        "raw_algebra_closed",  "raw_algebra_failed",
                         "absence_scope_valid", "absence_scope_invalid", "merge_invariant",     "merge_sensitive",
                         "surface_refused",     "abstention"},
                        shape),
           prefixed("policy_version", "quillmere-answer-certificate/", shape),
           holds(
               [](const Json& r) {
                 // The top tier and the combination of zone A, certified and allowed imply each
                 // other. A CERTIFIED tier in zone B is refused, and so is a CORROBORATED tier
                 // that carries all three marks. The rule after this one separately keeps an
                 // abstained result from allowing an answer.
                 return text_is(r, "tier", "CERTIFIED") == (text_is(r, "zone", "A") &&
                                                            text_is(r, "disposition", "certified") &&
                                                            boolean(r, "answer_allowed"));
               },
               shape),
           holds([](const Json& r) { return !text_is(r, "disposition", "abstained") || !boolean(r, "answer_allowed"); },
                 shape)}};
}

Contract plan_select() {
  const std::string shape = "plan-select result shape mismatch";
  return {"plan.select.v1",
          {exact_keys({"accepted", "operation", "include_planned", "distinct", "count_type", "deficit_gate",
                       "duration_diff", "force_money_unit", "reason_code", "policy_version"},
                      shape),
           flag("accepted", shape),
           one_of("operation",
                  {"COUNT", "SUM", "AVG", "DIFF", "DURATION", "AGO", "WHEN", "ORDINAL", "DELTA_AROUND", "EXISTS",
                   "ASOF", "FREQ", "BALANCE", "ROLLUP", "RECALL", "NARRATIVE", "UNKNOWN"},
                  shape),
           flag("include_planned", shape), flag("distinct", shape),
           one_of("count_type", {"events", "referents", "total", "state", "not_applicable"}, shape),
           flag("deficit_gate", shape), flag("duration_diff", shape), flag("force_money_unit", shape),
           one_of("reason_code",
                  {"accepted", "unknown_operation", "missing_entity", "missing_entity_b", "missing_anchor_entity"},
                  shape),
           prefixed("policy_version", "quillmere-plan-select/", shape),
           holds([](const Json& r) { return boolean(r, "accepted") == text_is(r, "reason_code", "accepted"); },
                 shape)}};
}

// Selects up to 4096 candidates. Besides the general id list check, the selected ids must have the
// specific entity form, and a failure there carries a message of its own, apart from the shape
// mismatch.
Contract entity_resolve() {
  const std::string shape = "entity-resolution result shape mismatch";
  return {"entity.resolve.v1",
          {exact_keys({"selected_candidate_ids", "fuzzy", "reason_code", "policy_version"}, shape),
           flag("fuzzy", shape),
           one_of("reason_code",
                  {"lexical_match", "semantic_match", "typed_semantic_match", "typed_fallback", "qualified_match",
                   "attribute_unique", "attribute_ambiguous", "whole_type", "coverage_bridged", "coverage_unmatched",
                   "external_membership", "no_candidates"},
                  shape),
           prefixed("policy_version", "quillmere-entity-resolution/", shape), ids("selected_candidate_ids", 4096),
           holds(
               [](const Json& r) {
                 // One malformed id rejects the whole result; the loop stops at the first. This
                 // rule stands after the ids check because is_entity_candidate_id throws on an
                 // element that is not a string.
                 for (const auto& id : r.at("selected_candidate_ids"))
                   if (!is_entity_candidate_id(id)) return false;
                 // Also reached for an empty selection, which therefore passes, as a result with
                 // the reason no_candidates needs.
                 return true;
               },
               "entity-resolution candidate id is invalid")}};
}

// Nothing but a list of at most 128 ids and a policy version. It needs no rule across members, and
// its policy prefix is the same as that of gate_route, so a change to the prefix concerns both
// contracts.
Contract gate_inferability() {
  const std::string shape = "gate-inferability result shape mismatch";
  return {"gate.inferability.v1",
          {exact_keys({"eligible_candidate_ids", "policy_version"}, shape),
           prefixed("policy_version", "quillmere-gate/", shape), ids("eligible_candidate_ids", 128)}};
}

// The similarity may be negative, down to -1, which is the full range of a cosine. Action and
// reason_code are tested against separate lists, and their pairing is not compared, so a new
// action or a new reason needs a change in its own list alone.
Contract gate_route() {
  const std::string shape = "gate-route result shape mismatch";
  return {"gate.route.v1",
          {exact_keys({"action", "reason_code", "max_similarity", "policy_version"}, shape),
           one_of("action",
                  {"novel", "duplicate_exact", "duplicate_fact", "duplicate_abstraction", "merge", "contradict",
                   "judge", "quarantined", "collision_novel"},
                  shape),
           one_of("reason_code",
                  {"exact_duplicate", "exact_record", "cosine_duplicate", "near_band", "retain_near_band",
                   "retain_all", "below_novel_band", "sketch_novel", "collision_guard", "merge_protected",
                   "resurrection_blocked", "unverified_quarantine", "assertion_new", "assertion_same",
                   "assertion_changed", "judge_novel", "judge_duplicate", "judge_merge", "judge_contradict",
                   "judge_failed"},
                  shape),
           real_in("max_similarity", -1, 1, shape), prefixed("policy_version", "quillmere-gate/", shape)}};
}

// Bounds the work a plan may ask for: at most 100 model calls, where 0 is allowed, and between 1
// and 3600 seconds, so a zero time limit is refused. The items in clusters and skipped are objects
// with their own checks, run through each.
Contract consolidation_plan() {
  const std::string shape = "consolidation-plan result shape mismatch";
  const std::string skipped_shape = "skipped cluster result shape mismatch";
  // Serves as the lower limit of both lists, so empty ones are accepted. Despite the name, the
  // upper limit of 256 still applies.
  const auto unbounded = static_cast<std::size_t>(0);
  // A planned cluster may hold up to 12 members, a skipped one up to 256, which leaves room to
  // report clusters skipped as too_large. Raising the first limit means rethinking the second.
  return {"consolidation.plan.v1",
          {exact_keys({"allowed", "require_gpu_idle", "reason_code", "policy_version", "max_llm_calls",
                       "max_wall_seconds", "clusters", "skipped"},
                      shape),
           flag("allowed", shape), flag("require_gpu_idle", shape),
           one_of("reason_code", {"trigger_allowed", "trigger_not_allowed", "no_candidates", "population_truncated"},
                  shape),
           prefixed("policy_version", "quillmere-consolidation/", shape), bounded_integer("max_llm_calls", 0, 100),
           bounded_integer("max_wall_seconds", 1, 3600),
           list_size("clusters", unbounded, 256, "clusters must be a bounded list"),
           list_size("skipped", unbounded, 256, "skipped must be a bounded list"),
           each("clusters", {exact_keys({"member_ids", "silhouette"}, "cluster result shape mismatch"),
                             ids("member_ids", 12), real_in("silhouette", -1, 1, "cluster silhouette is invalid")}),
           // A skipped cluster's silhouette must be there; its value is not tested.
           each("skipped", {exact_keys({"member_ids", "silhouette", "reason"}, skipped_shape),
                            one_of("reason", {"too_small", "too_large", "low_cohesion"}, skipped_shape),
                            ids("member_ids", 256)})}};
}

// The limits fit together: candidate lists and the pool stop at 256, and so do the ranks of a
// selected item, while at most 64 items can be selected. The context budget starts at 256
// characters, but the packed context may be 0, as when nothing was selected. Scores may reach 2,
// unlike the measures capped at 1 in the other contracts. Item checks have their own messages, so
// a failure tells a bad item from a bad outer object.
Contract card_loci_plan() {
  const std::string shape = "card-loci result shape mismatch";
  return {"card_loci.plan.v1",
          {exact_keys({"allowed", "rerank_required", "category", "query_shape", "retrieval_route",
                       "query_type_hint_mismatch", "whole_history_coverage", "reason_code", "policy_version",
                       "rerank_candidate_ids", "candidate_locus_ids", "covered_slot_ids", "missing_slot_ids",
                       "candidate_pool_n", "packed_context_chars", "context_budget_chars", "selected"},
                      shape),
           flag("allowed", shape), flag("rerank_required", shape),
           one_of("category", {"temporal", "aggregation", "multi_hop", "episodic", "unanswerable"}, shape),
           one_of("query_shape",
                  {"point", "aggregate", "temporal", "latest_state", "polarity", "exhaustive", "unanswerable"}, shape),
           one_of("retrieval_route",
                  {"focused_adaptive", "evidence_slot_completion", "chronological_coverage", "unsupported"}, shape),
           flag("query_type_hint_mismatch", shape), flag("whole_history_coverage", shape),
           one_of("reason_code",
                  {"selected", "rerank_required", "no_supported_evidence", "population_truncated",
                   "unsupported_question"},
                  shape),
           prefixed("policy_version", "quillmere-card-loci/", shape), ids("rerank_candidate_ids", 256),
           ids("candidate_locus_ids", 256), ids("covered_slot_ids", 12), ids("missing_slot_ids", 12),
           bounded_integer("candidate_pool_n", 0, 256), bounded_integer("packed_context_chars", 0, 262144),
           bounded_integer("context_budget_chars", 256, 262144),
           list_size("selected", 0, 64, "selected must be a bounded list"),
           each("selected",
                {exact_keys({"id", "location_rank", "within_location_rank", "base_rank", "rerank_rank",
                             "fused_available", "combined_score", "fused_score"},
                            "selected card-loci item shape mismatch"),
                 one_id("id"), bounded_integer("location_rank", 0, 256),
                 bounded_integer("within_location_rank", 0, 256), bounded_integer("base_rank", 0, 256),
                 bounded_integer("rerank_rank", 0, 256), flag("fused_available", "fused_available must be boolean"),
                 number_in("combined_score", 0, 2, "combined_score is invalid"),
                 number_in("fused_score", 0, 2, "fused_score is invalid")}),
           holds(
               [](const Json& r) {
                 // The flag and the reason code must agree in both directions. A result with the
                 // flag set and the reason "selected" fails, and so does the reason
                 // "rerank_required" with the flag unset.
                 return boolean(r, "rerank_required") == text_is(r, "reason_code", "rerank_required");
               },
               "card-loci rerank result is inconsistent")}};
}

// A question may end without a route, so mode and category have a "none" value and the key id is
// declared with an extra argument of true, matching the rule below, which expects that it can be
// null.
Contract state_route() {
  const std::string shape = "state-route result shape mismatch";
  return {"state.route.v1",
          {exact_keys({"routed", "mode", "category", "reason_code", "selected_key_id", "policy_version"}, shape),
           flag("routed", shape), one_of("mode", {"none", "current", "history", "as_of"}, shape),
           one_of("category", {"none", "current", "history", "temporal", "aggregation"}, shape),
           one_of("reason_code",
                  {"selected_current", "selected_history", "selected_as_of", "selected_aggregation",
                   "no_exact_indexed_key", "ambiguous_indexed_key", "missing_as_of_value",
                   "missing_or_conflicting_temporal_mode", "not_a_supported_question", "catalog_truncated"},
                  shape),
           prefixed("policy_version", "quillmere-state-route/", shape), one_id("selected_key_id", true),
           holds(
               [](const Json& r) {
                 // Routed must be true exactly when there is a key id and the mode is not "none".
                 // A routed result with a null key fails, and so does an unrouted one that has
                 // both a key and the mode "current". An unrouted result with a null key passes
                 // whatever its mode, since the right side is then false.
                 return boolean(r, "routed") == (!r.at("selected_key_id").is_null() && !text_is(r, "mode", "none"));
               },
               "state-route result is inconsistent")}};
}

// Promotions and rejections are separate lists of up to 256 items, and either may be empty. A
// promotion pairs an id with a key id, here without the extra argument that state_route passes for
// its optional key. A rejection gives a reason in place of a key. Both kinds use exact key sets,
// so a new member has to be added here before a result may carry it.
Contract state_promote() {
  const std::string shape = "state-promotion result shape mismatch";
  const std::string rejection_shape = "state-rejection item shape mismatch";
  return {"state.promote.v1",
          {exact_keys({"allowed", "reason_code", "policy_version", "promotions", "rejections"}, shape),
           flag("allowed", shape), one_of("reason_code", {"promotion_plan_ready", "population_truncated"}, shape),
           prefixed("policy_version", "quillmere-state-promotion/", shape), list_size("promotions", 0, 256, shape),
           list_size("rejections", 0, 256, shape),
           each("promotions", {exact_keys({"id", "selected_key_id"}, "state-promotion item shape mismatch"),
                               one_id("id"), one_id("selected_key_id")}),
           each("rejections",
                {exact_keys({"id", "reason_code"}, rejection_shape),
                 one_of("reason_code", {"ambiguous_producer_key", "no_producer_parser", "shadowed_by_longer_value"},
                        rejection_shape),
                 one_id("id")})}};
}

}  // namespace

// The sole way to reach the builders above, which are local to this file: a new contract takes
// effect once its builder is listed here.
const std::vector<Contract>& answer_side_contracts() {
  // Built on the first call, and the language makes that initialisation safe when several threads
  // arrive together. Later calls return the same vector, so the reference stays valid until static
  // objects are destroyed at exit.
  static const std::vector<Contract> contracts{model_route(),       confidence_measure(), answer_surface(),
                                               answer_certify(),    plan_select(),        entity_resolve(),
                                               gate_inferability(), gate_route(),         consolidation_plan(),
                                               card_loci_plan(),    state_route(),        state_promote()};
  return contracts;
}

}  // namespace engine::memory::decisions
