/*
 * Turns two answers and one provider assertion into a decision through a chain of early returns,
 * so the reason names the first check that failed. The checks build on each other: the kind tests
 * on question, answers and evidence come before the code that reads those values as text or
 * numbers, and moving a read ahead of its test could make it throw. Outcomes that keep evidence go
 * through one helper that copies score, provider id and spans into the decision; earlier refusals
 * carry a reason alone.
 */
#include "engine/memory/base/query_router/free_form_disagreement.hpp"

#include <cmath>
#include <exception>
#include <utility>

#include "common/pytext.hpp"

namespace engine::memory::query_router {

namespace {

// The value must already be known to be a string, since get_ref throws on any other kind; callers
// test is_string() first.
bool is_blank_text(const DynamicValue& value) {
  return common::strip(value.get_ref<const std::string&>()).empty();
}

// A finite number within [0, 1]; booleans are not numbers (is_number()
// already excludes them).
bool is_unit_score(const DynamicValue& value) {
  if (!value.is_number()) return false;
  const double number = value.get<double>();
  // Both bounds are included and integers convert, so 0, 0.95 and 1 pass while 1.01, NaN and
  // infinity fail.
  return std::isfinite(number) && number >= 0.0 && number <= 1.0;
}

bool is_relation(const DynamicValue& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  for (auto relation : {Relation::equivalent, Relation::contradictory, Relation::uncertain}) {
    // The match is exact, with no trimming or case folding: "Equivalent" is refused.
    if (text == relation_value(relation)) return true;
  }
  return false;
}

// A false result is what lets the comparison later read relation as a string and score as a double
// without further tests.
bool is_malformed(const SemanticEvidence& evidence) {
  if (!is_relation(evidence.relation)) return true;
  if (!evidence.provider_id.is_string() || is_blank_text(evidence.provider_id)) return true;
  return !is_unit_score(evidence.score);
}

FreeFormDisagreementDecision with_evidence(DecisionStatus status, std::string reason,
                                           const SemanticEvidence& evidence) {
  return FreeFormDisagreementDecision(status, std::move(reason), evidence.score, evidence.provider_id,
                                      evidence.primary_spans, evidence.alternate_spans);
}

}  // namespace

std::string_view relation_value(Relation relation) {
  switch (relation) {
    case Relation::equivalent: return "equivalent";
    case Relation::contradictory: return "contradictory";
    case Relation::uncertain: return "uncertain";
  }
  // Reached only by a value outside the enumerators, such as a cast can produce; it falls back to
  // the relation that supports no finding.
  return "uncertain";
}

std::string_view decision_status_value(DecisionStatus status) {
  switch (status) {
    case DecisionStatus::disabled: return "disabled";
    case DecisionStatus::equivalent: return "equivalent";
    case DecisionStatus::disagreement: return "disagreement";
    case DecisionStatus::review: return "review";
  }
  return "review";
}

FreeFormDisagreementDecision::FreeFormDisagreementDecision(DecisionStatus status, std::string reason,
                                                           DynamicValue score, DynamicValue provider_id,
                                                           std::vector<EvidenceSpan> primary_spans,
                                                           std::vector<EvidenceSpan> alternate_spans)
    : status_(status),
      reason_(std::move(reason)),
      score_(std::move(score)),
      provider_id_(std::move(provider_id)),
      primary_spans_(std::move(primary_spans)),
      alternate_spans_(std::move(alternate_spans)) {}

bool FreeFormDisagreementDecision::requires_review() const {
  return status_ == DecisionStatus::review || status_ == DecisionStatus::disagreement;
}

bool FreeFormDisagreementDecision::fired() const {
  // Not the opposite of requires_review(): a disagreement satisfies both, and a disabled decision
  // neither.
  return status_ == DecisionStatus::disagreement || status_ == DecisionStatus::equivalent;
}

FreeFormDisagreementDecision _review(std::string reason, const SemanticEvidence* evidence) {
  if (evidence) return with_evidence(DecisionStatus::review, std::move(reason), *evidence);
  return FreeFormDisagreementDecision(DecisionStatus::review, std::move(reason));
}

bool _spans_are_bound(std::string_view answer, const std::vector<EvidenceSpan>& spans) {
  if (spans.empty()) return false;
  // Offsets count code points, not bytes: "héllo" has length 5 although it takes 6 bytes in UTF-8,
  // so {0, 5} is bound and {0, 6} is not. The signed cast keeps the comparison with the signed
  // offsets free of unsigned conversion.
  const auto length = static_cast<std::int64_t>(common::cp_len(answer));
  for (const auto& span : spans) {
    if (!(0 <= span.start && span.start < span.end && span.end <= length)) return false;
  }
  return true;
}

FreeFormDisagreementDecision compare_free_form_answers(const DynamicValue& primary_answer,
                                                       const DynamicValue& alternate_answer,
                                                       const FreeFormOptions& options) {
  // Tested before anything else, so a disabled feature reports "feature-disabled" even when the
  // question or the answers are unusable.
  if (!common::is_set(options.enabled)) {
    return FreeFormDisagreementDecision(DecisionStatus::disabled, "feature-disabled");
  }
  const DynamicValue& question = options.question;
  if (!question.is_string() || is_blank_text(question)) return _review("question-unavailable");
  if (!primary_answer.is_string() || !alternate_answer.is_string()) return _review("non-string-answer");
  if (is_blank_text(primary_answer) || is_blank_text(alternate_answer)) return _review("empty-answer");
  if (!is_unit_score(options.min_score)) return _review("invalid-min-score");
  // Calling an empty std::function would throw std::bad_function_call and end as "provider-error";
  // this test gives the absence its own reason.
  if (!options.evidence_provider) return _review("provider-unavailable");

  ProviderResult result;
  try {
    result = options.evidence_provider(question, primary_answer, alternate_answer);
  } catch (const std::exception&) {
    // Only ordinary errors: anything that is not a std::exception (a forced
    // unwind, an interrupt) is not a provider's answer and passes through.
    return _review("provider-error");
  }
  // get_if yields null both for monostate and for a DynamicValue, so "nothing" and "something
  // else" end in the same reason with no evidence kept.
  const auto* evidence = std::get_if<SemanticEvidence>(&result);
  if (!evidence) return _review("malformed-evidence");
  if (is_malformed(*evidence)) return _review("malformed-evidence", evidence);

  if (evidence->score.get<double>() < options.min_score.get<double>()) {
    return _review("insufficient-score", evidence);
  }
  const auto& relation = evidence->relation.get_ref<const std::string&>();
  if (relation == relation_value(Relation::uncertain)) return _review("provider-uncertain", evidence);
  if (!_spans_are_bound(primary_answer.get_ref<const std::string&>(), evidence->primary_spans)) {
    return _review("primary-witness-unbound", evidence);
  }
  if (!_spans_are_bound(alternate_answer.get_ref<const std::string&>(), evidence->alternate_spans)) {
    return _review("alternate-witness-unbound", evidence);
  }
  if (relation == relation_value(Relation::equivalent)) {
    return with_evidence(DecisionStatus::equivalent, "provider-equivalence", *evidence);
  }
  // Only "contradictory" can reach this point: is_malformed admits three relations and the other
  // two have returned above.
  return with_evidence(DecisionStatus::disagreement, "provider-contradiction", *evidence);
}

std::string apply_disagreement_route(const std::string& primary_answer,
                                     const FreeFormDisagreementDecision& /*decision*/) {
  return primary_answer;
}

}  // namespace engine::memory::query_router
