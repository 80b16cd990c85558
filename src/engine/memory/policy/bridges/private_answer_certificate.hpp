// Whether an answer the fact-ledger read path computed may be shown, and
// how it is labelled. The local evidence collector reduces the answer, its
// cited rows and its coverage scope to content-free features; the bridge
// sends those as "answer.certify.v1" and maps the signed result onto a
// CertificateEnvelope. Without a valid decision (no evidence, no client, no
// answer, a failed check) it abstains: zone "C", tier "ABSTAIN", and the
// answer replaced by "I don't know" unless it already says it doesn't know.
//
// Runs on the caller's thread and blocks for the one request; keeps nothing
// between calls. Besides the decision path's errors the guard absorbs every
// runtime error (the collector's LocalEvidenceError among them).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/memory/plans/answer_evidence/certificate_evidence.hpp"
#include "engine/memory/policy/bridges/frame.hpp"

namespace engine::memory::bridges {

inline constexpr std::string_view ANSWER_CERTIFY_OPERATION = "answer.certify.v1";
/// The strict, certified answer surface.
inline constexpr std::string_view CERTIFIED_SURFACE = "certified_state_memory";
/// The ordinary answer surface.
inline constexpr std::string_view CONVERSATIONAL_SURFACE = "conversational_evidence_memory";
/// What an answer that may not be shown becomes.
inline constexpr std::string_view ABSTENTION_ANSWER = "I don't know";

struct CertificateEnvelope {
  std::string zone;
  std::string tier;
  std::string surface;
  std::optional<std::string> answer;
  bool abstained = true;
  /// Always !abstained.
  bool answer_allowed = false;
  bool include_confidence = false;
  double coverage = 0.0;
  std::vector<std::string> reasons;
  std::vector<std::int64_t> support_ids;
  std::vector<std::string> scope_session_ids;
  std::string policy_version;
  std::string decision_watermark;
  bool operator==(const CertificateEnvelope&) const = default;
};

using CertificateEvidenceCollector = std::function<answer_evidence::LocalCertificateEvidence(
    core::Connection&, const std::optional<std::string>&, const answer_evidence::CertificateEvidenceRequest&)>;

/// The named arguments of `certify_answer` beyond the evidence request.
struct CertifyOptions {
  /// Product and client (client chosen inside the guard: product when
  /// non-empty, else the process profile).
  DecisionArgs decision;
  /// The evidence collector; answer_evidence::collect_certificate_evidence
  /// when empty.
  CertificateEvidenceCollector collect;
};

/// Whether the answer's case-folded text (none counts as empty) contains
/// "don't know" (ASCII apostrophe).
bool declares_dont_know(const std::optional<std::string>& answer);

/// `answer` when it declares "don't know", else "I don't know".
std::string abstention_text(const std::optional<std::string>& answer);

/// Certifies `answer`. `request.cited_ids` are the cited ledger rows in the
/// caller's order (the envelope's `support_ids`). Never raises for a failed
/// decision or failed evidence; errors outside the guarded kinds reach the
/// caller.
CertificateEnvelope certify_answer(core::Connection& conn, const std::optional<std::string>& answer,
                                   const answer_evidence::CertificateEvidenceRequest& request,
                                   const CertifyOptions& options = {});

/// The abstaining envelope: zone "C", tier "ABSTAIN", the caller's surface,
/// the single `reason`, coverage and scope from `evidence` when there is one.
CertificateEnvelope _failed(const std::optional<std::string>& answer, const std::vector<std::int64_t>& cited_ids,
                            std::string_view surface, std::string_view reason,
                            const answer_evidence::LocalCertificateEvidence* evidence = nullptr);

}  // namespace engine::memory::bridges
