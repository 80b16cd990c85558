/*
 * Reduces an answer result to features, asks for a signed decision on how it may be shown, and
 * builds labels or a JSON payload from the reply. route_surface_envelope and certified_payload run
 * their request inside guarded_decision with an abstaining fallback. measured_risk_payload drives
 * the same steps by hand because it can ask about two operations, and it passes a certified
 * disposition on to certified_payload. The payload builders take the answer, support ids and
 * certificate reasons from the local result, and the verdict, codes and scores from the decision.
 */
#include "engine/memory/policy/bridges/private_answer_surface.hpp"

#include <algorithm>

#include "common/pytext.hpp"
#include "engine/memory/policy/bridges/bounds.hpp"
#include "engine/memory/policy/bridges/private_answer_certificate.hpp"

namespace engine::memory::bridges {

namespace {

constexpr std::string_view kSurfaceUnavailable = "private answer surface unavailable";
constexpr std::string_view kPolicyUnavailable = "private answer policy unavailable";

// Present and not empty.
const std::string* given(const std::optional<std::string>& value) {
  // Points into the caller's optional, so the pointer is good only while that optional lives
  // unchanged. Callers also use it as a truth test before they dereference the optional.
  return value && !value->empty() ? &*value : nullptr;
}

std::vector<std::string> reasons_of(const AnswerResult& result) {
  return result.certificate_reasons ? *result.certificate_reasons : std::vector<std::string>{};
}

std::vector<std::int64_t> support_of(const AnswerResult& result) {
  return result.support_ids ? *result.support_ids : std::vector<std::int64_t>{};
}

std::int64_t capped(std::size_t n) { return std::min<std::int64_t>(static_cast<std::int64_t>(n), SURFACE_COUNT_CAP); }

bool text_declares_dont_know(std::string_view text) {
  // The phrase counts anywhere in the answer and in any case: "Sorry, I DON'T KNOW that" matches.
  return common::casefold(text).find("don't know") != std::string::npos;
}

std::string route_label(const AnswerResult& r) { return given(r.route) ? common::lower(*r.route) : std::string(); }
std::string zone_label(const AnswerResult& r) { return given(r.zone) ? common::upper(*r.zone) : std::string(); }

Json string_list(const std::vector<std::string>& items) {
  Json list = Json::array();
  for (const auto& item : items) list.push_back(item);
  return list;
}

Json id_list(const std::vector<std::int64_t>& ids) {
  Json list = Json::array();
  for (const auto id : ids) list.push_back(id);
  return list;
}

// Zone is the constant "A" and not the result's own label, because certified_payload calls this
// just after it has checked that the decision's output zone is "A".
Json certified(const AnswerResult& result) {
  Json payload = Json::object();
  payload["status"] = "certified";
  payload["answer"] = _answer_text(result);
  payload["zone"] = "A";
  payload["support_ids"] = id_list(support_of(result));
  payload["certificate_reasons"] = string_list(reasons_of(result));
  return payload;
}

}  // namespace

// contradiction_pairs, scope_complete, membership_ok and entity_ok stay unset, which makes
// _confidence_features derive them from the reasons and support ids.
AnswerResult answer_result_of(const ledger_read::RouteResult& r) {
  AnswerResult out;
  out.answer = r.answer;
  out.route = r.route;
  out.zone = r.zone;
  out.tier = r.tier;
  out.surface = r.surface;
  out.certificate_reasons = r.certificate_reasons;
  out.support_ids = r.support_ids;
  out.reason = r.reason;
  out.recovered = r.recovered;
  return out;
}

std::string _answer_text(const AnswerResult& result) {
  return given(result.answer) ? std::string(common::strip(*result.answer)) : std::string();
}

Json _surface_features(const AnswerResult& result) {
  const std::string route = route_label(result);
  const std::string zone = zone_label(result);
  const std::string tier = given(result.tier) ? common::upper(*result.tier) : std::string();
  const std::string answer = _answer_text(result);
  Json features = Json::object();
  // Each label is mapped onto a closed set, so free text in these fields is not sent on: route
  // "Ledger" goes out as "ledger", while a route such as "web" becomes "other".
  features["route"] = route == "abstain" || route == "ledger" ? route : "other";
  features["zone"] = zone == "A" || zone == "B" || zone == "C" ? zone : "unknown";
  features["tier"] = tier == "CERTIFIED" || tier == "MEASURED_RISK" ? tier : "UNKNOWN";
  features["answer_present"] = !answer.empty();
  features["answer_declared_abstention"] = text_declares_dont_know(answer);
  features["support_count"] = capped(support_of(result).size());
  features["certificate_reason_count"] = capped(reasons_of(result).size());
  return features;
}

// An attribute that is set wins; a missing one is inferred from words in the reasons. With two
// support ids and the single reason "Entity mismatch", entity_ok is false, while scope_complete
// and membership_ok are true.
Json _confidence_features(const AnswerResult& result) {
  std::string blob;
  // The blank after each reason keeps the end of one from joining the start of the next into a
  // word that neither holds.
  for (const auto& reason : reasons_of(result)) blob.append(reason).append(" ");
  blob += given(result.reason) ? *result.reason : std::string();
  blob = common::casefold(blob);
  const auto has = [&blob](std::string_view word) { return blob.find(word) != std::string::npos; };
  const std::size_t anchors = support_of(result).size();
  const bool support = anchors > 0;
  const std::string answer = _answer_text(result);

  Json features = Json::object();
  features["n_anchors"] = capped(anchors);
  // A given count is held between 0 and 4096. A derived one is 0 or 1, however many of the words
  // occur.
  features["contradiction_pairs"] =
      result.contradiction_pairs
          ? at_most_then_at_least(*result.contradiction_pairs, SURFACE_COUNT_CAP, std::int64_t{0})
          : std::int64_t{has("contradiction") || has("conflict") || has("inconsistent") ? 1 : 0};
  // The whole && chain is the fallback branch. It starts with support, so a result without support
  // ids gets false here, and likewise for the two flags below, unless they are set.
  features["scope_complete"] = result.scope_complete ? *result.scope_complete
                                                     : support && !has("incomplete coverage") && !has("deficit") &&
                                                           !has("open scope");
  features["membership_ok"] = result.membership_ok ? *result.membership_ok : support && !has("membership");
  features["entity_ok"] = result.entity_ok ? *result.entity_ok : support && !has("entity") && !has("ambiguous");
  features["recovered"] = result.recovered.value_or(false);
  features["abstained"] = route_label(result) == "abstain" || answer.empty() || text_declares_dont_know(answer);
  return features;
}

Json _abstained(const AnswerResult& result, std::string_view reason) {
  const std::string zone = zone_label(result);
  Json payload = Json::object();
  payload["status"] = "abstained";
  payload["answer"] = ABSTENTION_ANSWER;
  // An abstention is not labelled zone A: "A", an absent zone and unknown ones turn into "C",
  // while "b" becomes "B".
  payload["zone"] = zone == "B" || zone == "C" ? zone : "C";
  payload["reason"] = reason;
  payload["certificate_reasons"] = string_list(reasons_of(result));
  return payload;
}

RouteSurfaceEnvelope route_surface_envelope(const AnswerResult& result, bool strict,
                                            const std::optional<std::string>& surface, const DecisionArgs& args) {
  RouteSurfaceEnvelope envelope;
  envelope.surface = given(surface) ? *surface : std::string(strict ? CERTIFIED_SURFACE : CONVERSATIONAL_SURFACE);
  envelope.reasons = reasons_of(result);
  if (given(result.reason)) envelope.reasons.push_back(*result.reason);
  const std::string answer = _answer_text(result);
  envelope.support_ids = support_of(result);
  const Json features = _surface_features(result);

  struct Outcome {
    bool allowed;
    std::string zone, tier, reason;
  };
  // The callback hands back plain values and the envelope's verdict fields are set afterwards, so
  // a decision that fails halfway leaves nothing of itself in the envelope.
  const Outcome outcome = guarded_decision(
      ANSWER_SURFACE_OPERATION, ProductRule::A, GuardedKinds::four_kinds, args,
      [&](DecisionClient& client) {
        const Json result_json = client.decide(ANSWER_SURFACE_OPERATION, features).result;
        const std::string disposition = text_of(result_json.at("disposition"));
        const bool allowed = common::is_set(result_json.at("answer_allowed"));
        const std::string zone = text_of(result_json.at("output_zone"));
        const std::string code = text_of(result_json.at("reason_code"));
        // A measured_risk disposition gives "CORROBORATED" only together with answer_allowed; a
        // refused one falls through to "ABSTAIN".
        const std::string tier = disposition == "certified"                ? "CERTIFIED"
                                 : disposition == "measured_risk" && allowed ? "CORROBORATED"
                                                                             : "ABSTAIN";
        return Outcome{allowed, zone, tier, code};
      },
      [] { return Outcome{false, "C", "ABSTAIN", std::string(kSurfaceUnavailable)}; });
  // The order of the reasons is fixed: certificate reasons, then the result's own reason, then the
  // decision's code or the fallback text.
  envelope.reasons.push_back(outcome.reason);
  envelope.tier = outcome.tier;
  envelope.zone = outcome.zone;
  envelope.abstained = !outcome.allowed;
  // An answer that already says it does not know keeps its own words even when refused; other
  // refused answers are replaced by the standard one.
  envelope.answer = outcome.allowed || text_declares_dont_know(answer) ? answer : std::string(ABSTENTION_ANSWER);
  return envelope;
}

Json certified_payload(const AnswerResult& result, const DecisionArgs& args) {
  const Json features = _surface_features(result);
  return guarded_decision(
      ANSWER_SURFACE_OPERATION, ProductRule::A, GuardedKinds::four_kinds, args,
      [&](DecisionClient& client) {
        const Json decided = client.decide(ANSWER_SURFACE_OPERATION, features).result;
        // Disposition, permission and zone must agree before the answer is released. If one
        // differs, the payload abstains with the decision's reason code.
        if (text_of(decided.at("disposition")) != "certified" || !common::is_set(decided.at("answer_allowed")) ||
            text_of(decided.at("output_zone")) != "A")
          return _abstained(result, text_of(decided.at("reason_code")));
        return certified(result);
      },
      [&] { return _abstained(result, kPolicyUnavailable); });
}

Json measured_risk_payload(const AnswerResult& result, const DecisionArgs& args) {
  const Json features = _surface_features(result);
  // Two operations may be asked in one guard: a failure is counted under the
  // one that was being asked.
  std::string_view asking = ANSWER_SURFACE_OPERATION;
  try {
    // One client serves the whole call: the surface request, the confidence request and, through
    // the DecisionArgs built below, the second surface request made by certified_payload.
    ChosenClient client = choose_client(ProductRule::A, args);
    const PrivateEngineDecision surface = client->decide(ANSWER_SURFACE_OPERATION, features);
    const Json& decided = surface.result;
    if (text_of(decided.at("disposition")) == "certified") {
      record_decided(ANSWER_SURFACE_OPERATION);
      return certified_payload(result, DecisionArgs{args.product, &*client});
    }
    if (!common::is_set(decided.at("answer_allowed"))) {
      // Read before the decision is recorded, so a missing code throws first and the call is not
      // recorded as decided.
      const std::string reason = text_of(decided.at("reason_code"));
      record_decided(ANSWER_SURFACE_OPERATION);
      return _abstained(result, reason);
    }
    Json payload = Json::object();
    payload["status"] = "measured_risk";
    payload["answer"] = _answer_text(result);
    payload["zone"] = text_of(decided.at("output_zone"));
    payload["tier"] = result.tier ? Json(*result.tier) : Json(nullptr);
    payload["surface"] = given(result.surface) ? *result.surface : std::string(CONVERSATIONAL_SURFACE);
    payload["support_ids"] = id_list(support_of(result));
    payload["certificate_reasons"] = string_list(reasons_of(result));
    payload["certified"] = false;
    const bool include_confidence = common::is_set(decided.at("include_confidence"));
    record_decided(ANSWER_SURFACE_OPERATION);
    if (include_confidence) {
      // Switched before the request, so that an error in asking or in reading the reply is counted
      // under the confidence operation.
      asking = CONFIDENCE_MEASURE_OPERATION;
      const PrivateEngineDecision confidence =
          client->decide(CONFIDENCE_MEASURE_OPERATION, _confidence_features(result));
      // A missing or mistyped field below throws to the catch, which drops the payload built so
      // far: the caller then gets an abstention, not an answer without a score.
      const Json& measured = confidence.result;
      Json meta = Json::object();
      meta["support_score"] = float_of(measured.at("support_score"));
      meta["purity_multiplier"] = float_of(measured.at("purity_multiplier"));
      meta["reason_codes"] = measured.at("reason_codes");
      meta["decision_watermark"] = confidence.watermark;
      meta["surface_policy_watermark"] = surface.watermark;
      payload["confidence_score"] = float_of(measured.at("score"));
      payload["confidence_formula_id"] = text_of(measured.at("formula_id"));
      payload["confidence_meta"] = std::move(meta);
      record_decided(CONFIDENCE_MEASURE_OPERATION);
    }
    return payload;
  } catch (...) {
    // False means the error is of a kind the guard does not absorb, and the bare throw passes the
    // same exception on to the caller.
    if (!absorb_failure(asking, GuardedKinds::four_kinds, std::current_exception())) throw;
  }
  return _abstained(result, kPolicyUnavailable);
}

}  // namespace engine::memory::bridges
