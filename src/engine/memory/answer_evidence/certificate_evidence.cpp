/*
 * Reduces one answer and its cited ledger rows to a flat set of features, a coverage ratio and a
 * list of reasons. The scope sessions are resolved first and measured against the size limit. Then
 * come the checks, which mostly yield a verdict with a reason, and finally both are copied into
 * the result. Merge and collision trials turn their own exceptions into a false verdict, while
 * errors from the other steps propagate. The collision check and the numeric integrity step share
 * one lazily loaded set of supporting turns, so their order decides which of them triggers the
 * load.
 */
#include "engine/memory/answer_evidence/certificate_evidence.hpp"

#include <algorithm>
#include <set>

#include "common/pytext.hpp"
#include "engine/memory/answer_evidence/coverage_scope.hpp"
#include "engine/memory/answer_evidence/mention_collapse.hpp"
#include "engine/memory/answer_evidence/numeric_integrity.hpp"
#include "engine/memory/certification/binding_certificate.hpp"
#include "engine/memory/answer_evidence/derivability.hpp"
#include "engine/memory/entities/entity_resolution.hpp"
#include "engine/memory/fact_ledger/row_doubt.hpp"
#include "engine/memory/fact_ledger/tenant_scope.hpp"
#include "engine/memory/decisions/error_kinds.hpp"
#include "engine/memory/plan_executor/plan_executor.hpp"

namespace engine::memory::answer_evidence {

namespace {

// Closed vocabulary for the operation feature: a name outside it is reported as "UNKNOWN". The
// transparent comparator allows lookups by string view without building a string.
const std::set<std::string, std::less<>>& plan_operations() {
  static const std::set<std::string, std::less<>> ops{"COUNT", "SUM",    "AVG",          "DIFF",   "DURATION",
                                                      "AGO",   "WHEN",   "ORDINAL",      "DELTA_AROUND",
                                                      "EXISTS", "ASOF",  "FREQ",         "BALANCE", "ROLLUP"};
  return ops;
}

// Takes an exception_ptr so that a catch (...) block can describe whatever was thrown by its kind
// alone, leaving the message text out of the reasons.
std::string unavailable(std::exception_ptr error) {
  return "unavailable (" + decisions::error_kind_name(std::move(error)) + ")";
}

// Every cited row's precision is "exact" (absent or empty reads as exact),
// or its doubt is about aspects the operation does not rest on (a WHEN on a
// purchase whose amount was a range).
bool inputs_exact(core::Connection& conn, const std::vector<std::int64_t>& ids, std::string_view op, bool windowed) {
  // With nothing cited there is no row to doubt, so the check holds vacuously.
  if (ids.empty()) return true;
  // One bound value per id. The placeholder list below is built from the same ids.size(), and the
  // two counts must stay equal.
  const std::vector<core::Value> params(ids.begin(), ids.end());
  for (const auto& row : conn.query("SELECT precision, doubt FROM fl_fact_events WHERE event_id IN (" +
                                        in_list_placeholders(ids.size()) + ")",
                                    core::Params(params))) {
    const auto precision = row[0].opt_text();
    if (!precision || precision->empty() || *precision == "exact") continue;
    if (!fact_ledger::rests_on(op, fact_ledger::RowDoubt::of_row(*precision, row[1].opt_text()), windowed))
      return false;
  }
  return true;
}

// Whether the executed plan bounds the days it reads.
bool plan_windowed(const CertificateEvidenceRequest& r) {
  // A missing or non-object plan counts as windowed, so the doubt check then assumes that days
  // matter.
  if (!r.execution_plan || !r.execution_plan->is_object()) return true;
  // A bound is set unless it is absent, null or an empty string. A plan with t0 null and t1 "" is
  // therefore unwindowed, while a number, even 0, counts as set.
  const auto set = [&](const char* key) {
    const auto it = r.execution_plan->find(key);
    return it != r.execution_plan->end() && !it->is_null() && !(it->is_string() && it->get<std::string>().empty());
  };
  return set("t0") || set("t1");
}

// Tests whether the answer would survive merging duplicates. Other operations, and answers without
// cited rows, pass as "not required".
std::pair<bool, std::string> merge_check(core::Connection& conn, const std::string& op,
                                         const std::vector<std::int64_t>& ids, const CertificateEvidenceRequest& r,
                                         const std::string& pid) {
  if (!(op == "COUNT" || op == "AVG" || op == "SUM") || ids.empty()) return {true, "not required"};
  try {
    // Works on a copy, so filling in defaults leaves the caller's request untouched.
    Json plan = r.execution_plan && r.execution_plan->is_object() ? *r.execution_plan : Json::object();
    // The executed plan's own values win.
    if (!plan.contains("op")) plan["op"] = op;
    // contains() is also true for a member holding null, so an explicit null in the executed plan
    // is kept and not replaced by the default.
    if (!plan.contains("entity")) plan["entity"] = r.scope_entity;
    if (!plan.contains("project_id")) plan["project_id"] = pid;
    const bool invariant = entities::entity_resolution::merge_sensitivity(conn, plan, ids, plan_executor::execute_plan).invariant;
    return {invariant, invariant ? "invariant" : "answer changes under merge"};
  } catch (...) {
    // A trial that could not run counts as not invariant, so an error cannot pass for a good
    // result.
    return {false, unavailable(std::current_exception())};
  }
}

// Applies to SUM with cited rows. Because turns is a callable, a load that fails while this check
// is using it is caught here and becomes a false verdict.
std::pair<bool, std::string> collision_check(const SupportingTurns& turns, const std::string& op,
                                             const std::string& answer, const std::vector<std::int64_t>& ids,
                                             const std::string& surface) {
  if (op != "SUM" || ids.empty()) return {true, "not required"};
  try {
    return mention_collapse::hot_path_collision_sum(turns, answer, std::nullopt, surface == "certified_state_memory",
                                                    "local-certificate-collision");
  } catch (...) {
    return {false, unavailable(std::current_exception())};
  }
}

}  // namespace

LocalCertificateEvidence collect_certificate_evidence(core::Connection& conn,
                                                      const std::optional<std::string>& answer,
                                                      const CertificateEvidenceRequest& request) {
  // Comes first because the scope lookup, the merge trial and the session limit all depend on an
  // accepted project id.
  const std::string pid = fact_ledger::require_project_id(request.project_id);
  const std::vector<std::int64_t>& ids = request.cited_ids;
  const std::set<std::string> sessions =
      coverage_scope_sessions(conn, ids, request.scope_entity, request.scope_session_ids, pid);
  // Both limits are inclusive: 4096 passes and 4097 throws. Cited ids are counted with repeats,
  // sessions without, since they sit in a set. Testing here spares the later queries an oversized
  // list.
  if (ids.size() > CERTIFICATE_EVIDENCE_LIMIT || sessions.size() > CERTIFICATE_EVIDENCE_LIMIT)
    throw LocalEvidenceError("certificate evidence exceeds the bounded contract");

  // An absent answer and one of pure whitespace both become the empty string, which later sets
  // answer_present to false.
  const std::string answer_value(common::strip(answer.value_or("")));
  const std::u32string answer_cps = common::to_u32(answer_value);
  const bool numeric_answer = std::any_of(answer_cps.begin(), answer_cps.end(), common::is_digit_cp);
  const std::string op = common::upper(request.operation.value_or(""));
  // The checks below receive op itself; the features get this label. An operation "median" is thus
  // passed on as "MEDIAN" but published as "UNKNOWN", which keeps free text out of the features.
  const std::string op_label = plan_operations().contains(op) ? op : "UNKNOWN";

  const auto derivable = answer_evidence::derivability_veto(conn, answer_value, ids,
                                                      op.empty() ? std::nullopt : std::optional<std::string_view>(op),
                                                      request.reference_date);
  const CompletenessCounts completeness = completeness_counts(conn, sessions);
  const bool exact_inputs = inputs_exact(conn, ids, op, plan_windowed(request));
  // Bindings are examined for answers containing a digit; any other answer passes with a fixed
  // reason.
  const auto [binding_ok, binding_reason] = numeric_answer ? certification::bindings_closed(conn, ids)
                                                           : std::pair<bool, std::string>{true, "non-numeric answer"};
  const auto [role_ok, role_reason] = _role_complete(conn, sessions, request.scope_entity);
  const auto [merge_invariant, merge_reason] = merge_check(conn, op, ids, request, pid);
  // The collision check and the numeric integrity read the same turns.
  std::optional<Json> loaded;
  // Loads on the first call and then hands out the same object. The explicit reference return type
  // matters: without it the lambda would return a copy. It captures locals by reference, so it
  // must not outlive this function. If loading throws, loaded stays empty and the next call tries
  // again.
  const SupportingTurns turns = [&]() -> const Json& {
    if (!loaded) loaded = supporting_turns(conn, ids);
    return *loaded;
  };
  const auto [collision_free, collision_reason] = collision_check(turns, op, answer_value, ids, request.surface);
  const LocalNumericIntegrity integrity = collect_numeric_integrity(
      answer_value, ids,
      NumericIntegrityOptions{op, request.question, request.unit_shape, request.scope_completeness,
                              request.absence_target},
      turns);

  LocalCertificateEvidence out;
  // Both counts are cast before dividing, so 3 complete sessions of 4 give 0.75 and not an integer
  // 0. An empty scope takes the other branch and avoids dividing by zero.
  out.coverage = completeness.total ? static_cast<double>(completeness.complete) /
                                          static_cast<double>(completeness.total)
                                    : 0.0;
  // Route and surface are mapped onto fixed labels, so unexpected caller text does not reach the
  // features.
  const std::string route = request.route == "abstain" || request.route == "ledger" ? request.route : "other";
  const std::string surface = request.surface == "certified_state_memory" ? request.surface
                                                                           : "conversational_evidence_memory";
  Json& f = out.features;
  f["route"] = route;
  f["recovered"] = request.recovered;
  f["answer_present"] = !answer_value.empty();
  f["answer_declared_abstention"] = common::casefold(answer_value).find("don't know") != std::string::npos;
  f["numeric_answer"] = numeric_answer;
  f["operation"] = op_label;
  f["support_count"] = ids.size();
  f["scope_session_count"] = completeness.total;
  f["complete_session_count"] = completeness.complete;
  f["derivable"] = derivable.ok;
  f["population_closed"] = request.population_closed;
  f["exact_inputs"] = exact_inputs;
  f["bindings_closed"] = binding_ok;
  f["role_complete"] = role_ok;
  f["merge_invariant"] = merge_invariant;
  f["collision_free"] = collision_free;
  f["surface"] = surface;
  // Adds the integrity features to the 17 set above. They are written last, so an integrity
  // feature sharing a name would overwrite the earlier value.
  for (const auto& [key, value] : integrity.features.items()) f[key] = value;

  // Reasons keep a fixed order. Those from single checks get a prefix naming the check; the
  // completeness and integrity reasons are appended as they come.
  out.local_reasons.push_back("derivability:" + derivable.reason);
  out.local_reasons.insert(out.local_reasons.end(), completeness.reasons.begin(), completeness.reasons.end());
  out.local_reasons.push_back("bindings:" + binding_reason);
  out.local_reasons.push_back("role:" + role_reason);
  out.local_reasons.push_back("merge:" + merge_reason);
  out.local_reasons.push_back("collision:" + collision_reason);
  out.local_reasons.insert(out.local_reasons.end(), integrity.local_reasons.begin(), integrity.local_reasons.end());
  out.scope_session_ids.assign(sessions.begin(), sessions.end());
  return out;
}

}  // namespace engine::memory::answer_evidence
