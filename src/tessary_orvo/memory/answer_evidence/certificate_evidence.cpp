/*
 * Turns down each request with a LocalEvidenceError and never touches the connection; the size
 * check comes first and decides only which message the caller sees.
 */
#include "tessary_orvo/memory/answer_evidence/certificate_evidence.hpp"

namespace tessary_orvo::memory::answer_evidence {

LocalCertificateEvidence collect_certificate_evidence(quillmere::Connection&, const std::optional<std::string>&,
                                                      const CertificateEvidenceRequest& request) {
  // Exactly the limit still passes, and an absent session list is not counted.
  if (request.cited_ids.size() > CERTIFICATE_EVIDENCE_LIMIT ||
      (request.scope_session_ids && request.scope_session_ids->size() > CERTIFICATE_EVIDENCE_LIMIT))
    throw LocalEvidenceError("certificate evidence exceeds the bounded contract");
  throw LocalEvidenceError("certificate evidence reducer is not available");
}

}  // namespace tessary_orvo::memory::answer_evidence
