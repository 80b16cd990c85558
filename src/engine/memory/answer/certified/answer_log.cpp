/*
 * Builds one certificate request from a plan, a ledger answer and the caller's options, then
 * stores the request's outcome as a single `fl_answers` row. Option values win over plan entries,
 * and plan entries win over built-in defaults. The envelope that comes back supplies the stored
 * answer text, zone, coverage, tier and surface, so the certificate must be requested before the
 * policy is built and the row is bound. The small helpers read plan values without failing on a
 * missing key or a plan that is no object.
 */
#include "engine/memory/answer/certified/answer_log.hpp"

#include <algorithm>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "engine/memory/facts/fact_ledger/tenant_scope.hpp"
#include "engine/memory/base/ledger/batch.hpp"

namespace engine::memory::certified {

namespace {

using Json = nlohmann::ordered_json;

// ", " and ": " with ASCII escapes, as every reader of the log expects.
constexpr common::JsonStyle kColumnStyle = common::json_style::standard;
// Sorted keys make the policy text independent of the order in which entries were added; the plan,
// written in the column style, is dumped without that setting.
constexpr common::JsonStyle kPolicyStyle{.compact = false, .ensure_ascii = true, .sort_keys = true};

// The result refers either into `plan` or to one shared null, so it is valid only while `plan`
// lives and must not be bound to a temporary plan.
const Json& entry(const Json& plan, const char* key) {
  static const Json none;
  if (!plan.is_object()) return none;
  const auto it = plan.find(key);
  return it == plan.end() ? none : *it;
}

// The text a plan value stands for where the certificate request wants text.
std::optional<std::string> text_of(const Json& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) return v.get<std::string>();
  // A number 7 becomes "7" and true becomes "true"; strings returned above stay free of JSON
  // quotes.
  return common::dumps(v, kColumnStyle);
}

}  // namespace

std::int64_t log_answer(core::Connection& conn, std::string_view question, const Json& plan,
                        const fact_ledger::LedgerAnswer& ans, std::string_view answered_by, std::string_view t_created,
                        const LogAnswerOptions& options) {
  // An answer the ledger did not give is logged under "abstain" even though `answered_by` names a
  // responder; only a non-empty option overrides that.
  const std::string route = options.route && !options.route->empty() ? *options.route
                            : !ans.answer                             ? std::string("abstain")
                                                                      : std::string(answered_by);
  // Presence decides here, not the value: an explicit false beats a plan that has "_fuzzy" set.
  const bool recovered = options.recovered ? *options.recovered : common::is_set(entry(plan, "_fuzzy"));
  const Json& op_entry = entry(plan, "op");
  // "count" is stored as "COUNT"; an unset op stays empty, is left out of the request and becomes
  // null in the policy.
  const std::string operation = common::is_set(op_entry) ? common::upper(text_of(op_entry).value_or("")) : "";
  // "qdate" wins over "asof". With neither in the plan this is JSON null, and the request gets no
  // date.
  const Json reference_date = common::is_set(entry(plan, "qdate")) ? entry(plan, "qdate") : entry(plan, "asof");
  const Json& project_entry = entry(plan, "project_id");
  const std::string project =
      fact_ledger::require_project_id(common::is_set(project_entry) ? text_of(project_entry).value_or("") : "default");
  const std::string surface = options.surface && !options.surface->empty() ? *options.surface
                              : options.strict ? "certified_state_memory"
                                               : "conversational_evidence_memory";
  const Json& entity = entry(plan, "entity");
  const bool population_closed = common::is_set(entry(plan, "coverage_scope_closed"));

  answer_evidence::CertificateEvidenceRequest request;
  request.route = route;
  request.recovered = recovered;
  request.cited_ids = ans.support_ids;
  if (!operation.empty()) request.operation = operation;
  request.reference_date = text_of(reference_date);
  // Only an array sets the scope, so a missing list stays distinct from an empty one, which is
  // passed on as a list with no ids.
  if (const Json& scope = entry(plan, "coverage_scope_session_ids"); scope.is_array()) {
    std::vector<std::string> ids;
    for (const auto& id : scope) ids.push_back(text_of(id).value_or(""));
    request.scope_session_ids = std::move(ids);
  }
  request.scope_entity = common::is_set(entity) ? text_of(entity).value_or("") : "";
  request.population_closed = population_closed;
  request.project_id = project;
  request.surface = surface;
  // From here on the envelope is what counts: the answer it returns is stored, not the text sent
  // in.
  const auto envelope = bridges::certify_answer(conn, ans.answer.value_or(""), request, options.certify);

  Json policy = Json::object();
  policy["certificate_policy"] = envelope.policy_version;
  policy["certificate_decision_watermark"] =
      envelope.decision_watermark.empty() ? Json(nullptr) : Json(envelope.decision_watermark);
  policy["operation"] = operation.empty() ? Json(nullptr) : Json(operation);
  policy["reference_date"] = reference_date;
  policy["scope_entity"] = common::is_set(entity) ? entity : Json(nullptr);
  policy["scope_session_ids"] = envelope.scope_session_ids;
  policy["route"] = route;
  policy["recovered"] = recovered;
  policy["population_closed"] = population_closed;
  // Caller entries replace same-named ones set above, but not "claim_tier" and "answer_surface",
  // which are written afterwards from the envelope.
  if (options.proof_policy && options.proof_policy->is_object())
    for (const auto& [key, value] : options.proof_policy->items()) policy[key] = value;

  std::vector<std::string> reasons = options.safety_reasons.value_or(std::vector<std::string>{});
  if (ans.abstain_reason && !ans.abstain_reason->empty()) reasons.push_back(*ans.abstain_reason);
  // Only envelope reasons are checked for duplicates; the caller's reasons and the ledger's
  // abstain reason come first and keep their order.
  for (const auto& reason : envelope.reasons)
    if (std::find(reasons.begin(), reasons.end(), reason) == reasons.end()) reasons.push_back(reason);

  policy["claim_tier"] = envelope.tier;
  policy["answer_surface"] = envelope.surface;
  // A confidence figure means nothing beside a certified answer.
  if (envelope.zone == "A" || envelope.tier == "CERTIFIED") {
    // Runs after the caller's entries are merged so that it covers those too. `erase` returns the
    // following position, so the loop must not advance on its own. Only a leading "confidence"
    // counts: "confidence_low" goes, "min_confidence" stays.
    for (auto it = policy.begin(); it != policy.end();)
      it = it.key().rfind("confidence", 0) == 0 ? policy.erase(it) : std::next(it);
  }

  // Either side can abstain, so a certificate may turn a question the ledger answered into an
  // abstained row.
  const bool abstained = envelope.abstained || !ans.answer;
  const std::string plan_json = common::dumps(plan, kColumnStyle);
  const std::string support_json = common::dumps(Json(ans.support_ids), kColumnStyle);
  const std::string reasons_json = common::dumps(Json(reasons), kColumnStyle);
  const std::string policy_json = common::dumps(policy, kPolicyStyle);
  // The eighteen values are bound by position and must keep the order of the column list.
  // `abstain_reason` holds the ledger's own reason alone; the merged list goes to
  // `safety_reasons`.
  conn.execute(
      "INSERT INTO fl_answers(project_id, question, plan_json, final_answer, abstained, abstain_reason, "
      "support_fact_ids, support_score, answered_by, route, recovered, zone, coverage, safety_reasons, "
      "proof_policy_json, claim_tier, answer_surface, t_created) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
      {project, std::string(question), plan_json, envelope.answer, abstained ? 1 : 0, ans.abstain_reason,
       support_json, ans.support_score, std::string(answered_by), route, recovered ? 1 : 0, envelope.zone,
       envelope.coverage, reasons_json, policy_json, envelope.tier, envelope.surface, std::string(t_created)});
  // Read straight after the insert, because a later insert on this connection would replace the
  // value.
  const std::int64_t answer_id = conn.last_insert_rowid();
  ledger::commit_write(conn);
  return answer_id;
}

}  // namespace engine::memory::certified
