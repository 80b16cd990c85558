/*
 * Asks the decision service whether an answer may be shown and builds the envelope that reports
 * the outcome. The main path collects evidence, chooses a client, sends the evidence's features
 * and copies the result's fields into the envelope. A guarded error anywhere on that path is
 * counted as a fallback and leads to a fixed abstaining envelope instead. Both outcomes word a
 * withheld answer through the same abstention rule.
 */
#include "engine/memory/policy/bridges/private_answer_certificate.hpp"

#include "common/pytext.hpp"
#include "engine/memory/policy/bridges/bounds.hpp"

namespace engine::memory::bridges {

// Case folding makes "Sorry, I DON'T KNOW" match as well; an absent answer gives false.
bool declares_dont_know(const std::optional<std::string>& answer) {
  return answer && common::casefold(*answer).find("don't know") != std::string::npos;
}

// The dereference is reached only when an answer exists, since an absent one never passes the
// test.
std::string abstention_text(const std::optional<std::string>& answer) {
  return declares_dont_know(answer) ? *answer : std::string(ABSTENTION_ANSWER);
}

CertificateEnvelope _failed(const std::optional<std::string>& answer, const std::vector<std::int64_t>& cited_ids,
                            std::string_view surface, std::string_view reason,
                            const answer_evidence::LocalCertificateEvidence* evidence) {
  CertificateEnvelope envelope;
  envelope.zone = "C";
  envelope.tier = "ABSTAIN";
  envelope.surface = std::string(surface);
  envelope.answer = abstention_text(answer);
  envelope.abstained = true;
  envelope.answer_allowed = false;
  envelope.include_confidence = false;
  // Without evidence, as when the collector itself failed, coverage is 0 and the scope stays
  // empty.
  envelope.coverage = evidence ? evidence->coverage : 0.0;
  envelope.reasons = {std::string(reason)};
  envelope.support_ids = cited_ids;
  if (evidence) envelope.scope_session_ids = evidence->scope_session_ids;
  envelope.policy_version = "unavailable";
  return envelope;
}

CertificateEnvelope certify_answer(core::Connection& conn, const std::optional<std::string>& answer,
                                   const answer_evidence::CertificateEvidenceRequest& request,
                                   const CertifyOptions& options) {
  // Declared outside the try so that the failure path can read it: empty if collecting threw,
  // filled if a later step did.
  std::optional<answer_evidence::LocalCertificateEvidence> evidence;
  // Evidence comes before the client, so that an abstention for want of a
  // client still reports the coverage that was found.
  try {
    evidence = options.collect ? options.collect(conn, answer, request)
                               : answer_evidence::collect_certificate_evidence(conn, answer, request);
    ChosenClient client = choose_client(ProductRule::A, options.decision);
    const PrivateEngineDecision decision = client->decide(ANSWER_CERTIFY_OPERATION, evidence->features);
    const Json& result = decision.result;
    // Fields are read with at(), so one missing from the result throws, and the guard turns that
    // into an abstention rather than a half-filled envelope.
    const bool allowed = common::is_set(result.at("answer_allowed"));
    CertificateEnvelope envelope;
    envelope.zone = text_of(result.at("zone"));
    envelope.tier = text_of(result.at("tier"));
    envelope.surface = text_of(evidence->features.at("surface"));
    // A refused answer that already declares it doesn't know keeps its own wording.
    envelope.answer = allowed ? answer : std::optional(abstention_text(answer));
    envelope.abstained = !allowed;
    envelope.answer_allowed = allowed;
    envelope.include_confidence = common::is_set(result.at("include_confidence"));
    envelope.coverage = evidence->coverage;
    for (const auto& code : result.at("reason_codes")) envelope.reasons.push_back(text_of(code));
    envelope.support_ids = request.cited_ids;
    envelope.scope_session_ids = evidence->scope_session_ids;
    envelope.policy_version = text_of(result.at("policy_version"));
    envelope.decision_watermark = decision.watermark;
    // Counted only after every field has been read, so a malformed result is recorded as a
    // fallback and not as a decision too.
    record_decided(ANSWER_CERTIFY_OPERATION);
    return envelope;
  } catch (...) {
    // Reads the error still being handled; if it is not absorbed, the bare throw passes on that
    // same error.
    if (!absorb_failure(ANSWER_CERTIFY_OPERATION, GuardedKinds::four_kinds_and_runtime, std::current_exception()))
      throw;
  }
  return _failed(answer, request.cited_ids, request.surface, "private answer certificate unavailable",
                 evidence ? &*evidence : nullptr);
}

}  // namespace engine::memory::bridges
