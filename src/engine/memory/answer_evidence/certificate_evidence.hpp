// The local evidence behind an answer certificate: the answer, its cited
// ledger rows and its coverage scope reduced to 23 booleans, small counts and
// closed labels (the only part sent for a decision), a coverage ratio, the
// local reasons and the scope's session ids (which stay on the machine).
// Which observations certify an answer is the decision's business, not
// this reducer's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/sqlite_compat.hpp"
#include "engine/errors.hpp"

namespace engine::memory::answer_evidence {

using Json = nlohmann::ordered_json;

/// Most cited ids and most scope sessions one certificate may reduce.
inline constexpr std::size_t CERTIFICATE_EVIDENCE_LIMIT = 4096;

/// Local evidence could not be reduced safely; callers abstain.
class LocalEvidenceError : public engine::RuntimeError {
 public:
  using engine::RuntimeError::RuntimeError;
};

struct LocalCertificateEvidence {
  /// The 23 content-free features (booleans, counts 0..4096, closed labels).
  Json features = Json::object();
  /// complete_session_count / scope_session_count; 0.0 for an empty scope.
  double coverage = 0.0;
  std::vector<std::string> local_reasons;
  /// The scope's session ids, sorted.
  std::vector<std::string> scope_session_ids;
};

/// The named arguments of one collection.
struct CertificateEvidenceRequest {
  std::string route;
  bool recovered = false;
  std::vector<std::int64_t> cited_ids;
  std::optional<std::string> operation;
  std::optional<std::string> reference_date;
  std::string question;
  std::optional<std::string> unit_shape;
  std::optional<std::string> scope_completeness;
  std::optional<double> absence_target;
  std::optional<std::vector<std::string>> scope_session_ids;
  std::string scope_entity;
  bool population_closed = false;
  std::string project_id = "default";
  std::string surface = "conversational_evidence_memory";
  std::optional<Json> execution_plan;
};

/// Reads the project's fact ledger and reduces the answer's evidence:
/// derivability from exactly the cited rows, exact inputs, closed bindings,
/// the scope sessions' completeness and role completeness, invariance under
/// merging proposed duplicates (COUNT, AVG, SUM), the collision gate (SUM)
/// and the six numeric-integrity features. Writes nothing (the merge trial
/// runs inside a savepoint it rolls back); caller's thread and connection.
///
/// Raises LocalEvidenceError "certificate evidence exceeds the bounded
/// contract" for more than 4096 cited ids or scope sessions (after only the
/// scope was read), TenantScopeError for a refused project or an explicit
/// scope outside it. The merge and collision checks absorb their own errors
/// into a false feature with "unavailable (<kind>)"; every other error
/// reaches the caller.
LocalCertificateEvidence collect_certificate_evidence(core::Connection& conn,
                                                      const std::optional<std::string>& answer,
                                                      const CertificateEvidenceRequest& request);

}  // namespace engine::memory::answer_evidence
