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
#include "engine/memory/facts/fact_ledger/row_doubt.hpp"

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

/// The aspects of a row an answer of the plan's operation rests on: whether
/// the row happened and is the user's own (always), its amount (SUM, AVG,
/// DIFF, the total of a DURATION, FREQ's rate; ORDINAL's answer may be the
/// cited row's value), how many occurrences it stands for (every operation
/// that counts, orders or adds), its day (WHEN, AGO,
/// ORDINAL, the DURATION between two things, and any plan with a window
/// "t0"/"t1"), that it is no money back (every operation but SUM, which
/// nets it, and EXISTS without a window). BALANCE, ROLLUP, ASOF, DELTA_AROUND and an unknown operation
/// rest on every aspect. `cited`: the aspects a cited row must hold whole,
/// else those every row of the thing must (ORDINAL's answer is the cited
/// row's value or day; the others' rows only place it). The certificate
/// asks the cited form unless ORDINAL answered with a day.
fact_ledger::RowDoubt aspects_needed(const Json& plan, bool cited);

/// Whether a row with `precision` and `doubt` (its stored columns) and
/// `payer` may carry an answer that needs `needed`: read whole, or in
/// doubt only about aspects outside `needed`, and the user's own (a row
/// another person paid or did is never).
bool row_serves(std::string_view precision, const std::optional<std::string>& doubt,
                const std::optional<std::string>& payer, const fact_ledger::RowDoubt& needed);

/// `needed` as a COUNT of occurrences reads a row that stands for `times`
/// of them (`fl_fact_events.times`): a row whose words told how many (two
/// or more) leaves its count in doubt for every other answer, while the
/// count adds its times; any other row needs what `needed` says.
fact_ledger::RowDoubt needed_by_count(const fact_ledger::RowDoubt& needed, std::optional<std::int64_t> times);

/// Whether ORDINAL's first or last position (`k` 1, 0, -1 or absent, as an
/// integer) among the rows of `names` in project `pid` holds the same row's
/// answer however the rows in doubt about how many times they stand for are
/// read: each such row is in doubt about its amount too (one event
/// corrected or told twice, or two: the pair form of the ledger's folding),
/// is dated by one day, says no number of times («twice», «each», «a few
/// times»), and shares its day with another row of the names in that same
/// doubt. Folded or not, such rows leave the first and the last day where
/// they are; an answer that is not a day (the `cited` row's amount) also
/// needs no such row on the cited row's day. Realized active rows of the
/// user's own only; reads the ledger, writes nothing.
bool ordinal_end_unmoved(core::Connection& conn, const std::string& pid, const std::vector<std::string>& names,
                         const Json& plan, const std::vector<std::int64_t>& cited, bool day_answer);

/// The aspects an ORDINAL answer at an end `ordinal_end_unmoved` holds
/// rests on: the rows' event, payer and day, and for an answer that is not
/// a day the cited row's amount; not their count.
fact_ledger::RowDoubt ordinal_end_aspects(bool day_answer);

/// Reads the project's fact ledger and reduces the answer's evidence:
/// derivability from exactly the cited rows, exact inputs (every cited row
/// serves the plan, by `row_serves` and `aspects_needed(plan, true)`, for
/// COUNT by `needed_by_count`; the plan is the request's execution plan,
/// else its operation; for COUNT no
/// cited row in doubt about its amount shares a day or session with another
/// cited row), closed
/// bindings,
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
