/*
 * Turns one route result into a labelled copy in three steps. An abstention is first classified
 * into a refusal code and remedy class, whose tags join the list of reasons. The surface bridge is
 * then asked about the unmodified input, and its envelope supplies tier, surface and possibly
 * replacement reasons. Last, a ledger answer which that envelope refuses is rebuilt as an
 * abstention, while every other result is copied and relabelled.
 */
#include "engine/memory/answer/certified/route_stamp.hpp"

#include "common/pytext.hpp"
#include "engine/memory/policy/bridges/private_answer_certificate.hpp"
#include "engine/memory/policy/bridges/private_answer_surface.hpp"
#include "engine/memory/facts/fact_ledger/refusal_ledger.hpp"

namespace engine::memory::certified {

namespace {

using ledger_read::RouteResult;
namespace fl = fact_ledger;

bool filled(const std::optional<std::string>& text) { return text && !text->empty(); }

nlohmann::json code_json(const std::optional<std::string>& code) {
  return code ? nlohmann::json(*code) : nlohmann::json(nullptr);
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

// Resets the four fields together, so no formula id, reasons or metadata outlive the score they
// describe.
void clear_confidence(RouteResult& out) {
  out.confidence_score.reset();
  out.confidence_formula_id.reset();
  out.confidence_reasons.reset();
  out.confidence_meta.reset();
}

}  // namespace

RouteResult stamp_route_tier(const RouteResult& rr, bool strict, const std::optional<std::string>& surface,
                             bridges::DecisionClient* engine_client) {
  const std::string surf = filled(surface) ? *surface
                                           : std::string(strict ? bridges::CERTIFIED_SURFACE
                                                                : bridges::CONVERSATIONAL_SURFACE);
  // The result's own reason goes after its certificate reasons; this list reaches the output only
  // if the envelope brings no reasons.
  std::vector<std::string> reasons = rr.certificate_reasons.value_or(std::vector<std::string>{});
  if (filled(rr.reason)) reasons.push_back(*rr.reason);
  std::optional<std::string> refusal_code = rr.refusal_code;
  std::optional<std::string> remedy_class = rr.remedy_class;

  if (rr.route == "abstain") {
    // The control code is permitted to the classifier only when the incoming result already
    // carried it.
    const bool allow_control =
        fl::coerce_refusal_code(rr.refusal_code ? std::optional<std::string_view>(*rr.refusal_code) : std::nullopt) ==
        fl::RefusalCode::CONTROL_OTHER;
    std::string text;
    if (filled(rr.reason))
      text = *rr.reason;
    else
      text = joined(reasons, " ");
    // The classifier gets the first non-empty text of the result's reason, the certificate reasons
    // joined by blanks, and this literal.
    if (text.empty()) text = "abstain";
    const auto tag = fl::hot_path_classify_route_reason(text, code_json(rr.refusal_code), strict, allow_control);
    refusal_code = tag["refusal_code"].get<std::string>();
    remedy_class = tag["remedy_class"].get<std::string>();
    reasons.push_back("refusal_code:" + *refusal_code);
    reasons.push_back("remedy_class:" + *remedy_class);
  }

  const bridges::RouteSurfaceEnvelope env = bridges::route_surface_envelope(
      bridges::answer_result_of(rr), strict, surf, {.engine_client = engine_client});
  const std::string answer = rr.answer.value_or("");
  // An answer that already says "don't know", in any letter case, is not rebuilt: it keeps its
  // route and takes the ordinary path below. The same holds for a blank answer.
  const bool surface_refused_ledger = env.abstained && rr.route == "ledger" && !common::strip(answer).empty() &&
                                      common::lower(answer).find("don't know") == std::string::npos;
  // Envelope reasons replace the collected ones instead of extending them, so the tags pushed
  // above can drop out of this list while the code and remedy fields still carry them.
  std::vector<std::string> stamped = env.reasons.empty() ? reasons : env.reasons;

  RouteResult out;
  if (surface_refused_ledger) {
    // Built before the strict tags are appended, so they stay out of the detail: reasons "a" and
    // "b" give "a; b".
    const std::string detail = stamped.empty() ? std::string("surface-policy") : joined(stamped, "; ");
    auto af = fl::make_abstain_fields(
        std::string(fl::refusal_code_value(fl::RefusalCode::STRICT_CERTIFICATE)), detail);
    if (strict) {
      const auto tag = fl::hot_path_classify_route_reason(
          af["reason"].get<std::string>(), std::string(fl::refusal_code_value(fl::RefusalCode::STRICT_CERTIFICATE)),
          true);
      af["refusal_code"] = tag["refusal_code"];
      af["remedy_class"] = tag["remedy_class"];
      stamped.push_back("refusal_code:" + tag["refusal_code"].get<std::string>());
      stamped.push_back("remedy_class:" + tag["remedy_class"].get<std::string>());
    }
    // This result starts from defaults, not from a copy, so a field of the input that must survive
    // the refusal has to be assigned here.
    out.route = "abstain";
    out.answer = env.answer && !env.answer->empty() ? *env.answer : std::string(bridges::ABSTENTION_ANSWER);
    out.reason = af["reason"].get<std::string>();
    out.support_ids = env.support_ids.empty() ? rr.support_ids : std::optional(env.support_ids);
    out.support_score = rr.support_score;
    out.recovered = rr.recovered;
    out.zone = filled(rr.zone) ? *rr.zone : !env.zone.empty() ? env.zone : std::string("C");
    out.certificate_reasons = stamped;
    out.tier = env.tier;
    out.surface = env.surface;
    const std::string code = af["refusal_code"].get<std::string>();
    const std::string remedy = af["remedy_class"].get<std::string>();
    out.refusal_code = code.empty() ? refusal_code : code;
    out.remedy_class = remedy.empty() ? remedy_class : remedy;
    return out;
  }
  out = rr;
  // With nothing stamped the input's own optional is kept, so absent reasons stay absent instead
  // of becoming an empty list.
  out.certificate_reasons = stamped.empty() ? rr.certificate_reasons : std::optional(stamped);
  out.tier = env.tier;
  out.surface = env.surface;
  out.refusal_code = refusal_code;
  out.remedy_class = remedy_class;
  // Needed because the whole-result copy above brought the input's confidence along.
  clear_confidence(out);
  return out;
}

}  // namespace engine::memory::certified
