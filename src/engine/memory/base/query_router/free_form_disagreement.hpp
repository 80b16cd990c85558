// Fail-closed comparison of two free-form answers to one question. Every
// semantic judgement comes from an evidence provider that the embedding
// caller injects (the engine ships none); this module only checks what the
// provider asserts against the two answers and returns an auditable
// decision. It never chooses, vetoes, rewrites or repairs an answer:
// apply_disagreement_route hands the primary answer on unchanged whatever
// the decision says.
//
// Inputs come from embedding callers and evidence from an outside producer,
// so answers, question, min_score and the evidence's relation, score and
// provider id are dynamic values checked by kind as received (a boolean is
// never a number). No input makes the comparison throw: every problem ends
// in status "review" with a fixed reason.
//
// Threads: no state, no lock. The provider runs on the caller's thread,
// synchronously, at most once per comparison, and this module sets no
// deadline on it: a provider that may hang must bound itself.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace engine::memory::query_router {

/// A loosely typed value as an embedding host hands it over.
using DynamicValue = nlohmann::ordered_json;

/// What a provider may assert: "equivalent", "contradictory", "uncertain".
enum class Relation { equivalent, contradictory, uncertain };
std::string_view relation_value(Relation relation);

enum class DecisionStatus { disabled, equivalent, disagreement, review };
std::string_view decision_status_value(DecisionStatus status);

/// One witness span in one answer: code-point offsets from 0, `end` past
/// the last character.
struct EvidenceSpan {
  std::int64_t start;
  std::int64_t end;
  bool operator==(const EvidenceSpan&) const = default;
};

/// The provider's assertion with its witnesses. `relation` is meant to be a
/// Relation value, `score` a finite number in [0, 1], `provider_id` a
/// non-blank text; the comparison checks each as received.
struct SemanticEvidence {
  DynamicValue relation;
  DynamicValue score;
  DynamicValue provider_id;
  std::vector<EvidenceSpan> primary_spans;
  std::vector<EvidenceSpan> alternate_spans;
};

/// What a provider returns: nothing (it cannot support a comparison),
/// evidence, or anything else (which the comparison refuses as malformed).
using ProviderResult = std::variant<std::monostate, SemanticEvidence, DynamicValue>;

/// Called with the question, the primary and the alternate answer, each
/// exactly as the caller gave them. It reports a failure by throwing a
/// std::exception, which the comparison turns into "provider-error".
using SemanticEvidenceProvider =
    std::function<ProviderResult(const DynamicValue& question, const DynamicValue& primary_answer,
                                 const DynamicValue& alternate_answer)>;

/// The immutable route decision. `score` and `provider_id` are null when no
/// evidence is kept; kept evidence is carried as received, bad values
/// included.
class FreeFormDisagreementDecision {
 public:
  FreeFormDisagreementDecision(DecisionStatus status, std::string reason, DynamicValue score = nullptr,
                               DynamicValue provider_id = nullptr,
                               std::vector<EvidenceSpan> primary_spans = {},
                               std::vector<EvidenceSpan> alternate_spans = {});

  DecisionStatus status() const { return status_; }
  const std::string& reason() const { return reason_; }
  const DynamicValue& score() const { return score_; }
  const DynamicValue& provider_id() const { return provider_id_; }
  const std::vector<EvidenceSpan>& primary_spans() const { return primary_spans_; }
  const std::vector<EvidenceSpan>& alternate_spans() const { return alternate_spans_; }

  /// "review" or "disagreement".
  bool requires_review() const;
  /// "disagreement" or "equivalent": a validated finding while the feature is on.
  bool fired() const;

 private:
  DecisionStatus status_;
  std::string reason_;
  DynamicValue score_;
  DynamicValue provider_id_;
  std::vector<EvidenceSpan> primary_spans_;
  std::vector<EvidenceSpan> alternate_spans_;
};

/// The options, passed by name. `enabled` is off when false or absent (any
/// value without truth); `min_score` must be a finite number (not a boolean)
/// within [0, 1].
struct FreeFormOptions {
  DynamicValue question = nullptr;
  DynamicValue enabled = false;
  SemanticEvidenceProvider evidence_provider;
  DynamicValue min_score = 0.95;
};

/// The decision ladder: disabled, then question, answer kinds, blank
/// answers, min_score and provider presence (all before the provider is
/// called), then the provider's call, the evidence's kind and values, the
/// score threshold (equal passes), "uncertain", the primary and alternate
/// witnesses, and finally "equivalent" or "disagreement". Never throws for
/// bad input; a provider's std::exception becomes "provider-error".
FreeFormDisagreementDecision compare_free_form_answers(const DynamicValue& primary_answer,
                                                       const DynamicValue& alternate_answer,
                                                       const FreeFormOptions& options = {});

/// The primary answer, unchanged, for every decision.
std::string apply_disagreement_route(const std::string& primary_answer,
                                     const FreeFormDisagreementDecision& decision);

/// A "review" decision with `reason`, carrying the evidence as received
/// when it is given.
FreeFormDisagreementDecision _review(std::string reason, const SemanticEvidence* evidence = nullptr);

/// Non-empty, and every span satisfies 0 <= start < end <= the answer's
/// length in code points (of the untrimmed answer).
bool _spans_are_bound(std::string_view answer, const std::vector<EvidenceSpan>& spans);

}  // namespace engine::memory::query_router
