// Question slots: the local draft of a question (its model call scripted by
// --model, its prompt recorded by --prompts-out), the reply's object, entity
// normal form and time window, the lowering of a plan decision, and the whole
// plan compiler over this process's default decision client.
//
// A draft travels as {"plan", "features", "before_pair", "duration_anchor",
// "comparison_pair", "model_json"} with pairs as two-element arrays and
// absent values as null.
#include "engine_probe/probe.hpp"

#include "engine/memory/plans/answer_evidence/plan_draft.hpp"
#include "engine/memory/policy/bridges/private_plan_compiler.hpp"

namespace {

using engine_probe::BadArgument;
using engine_probe::Json;
using engine_probe::ProbeContext;
using engine::memory::answer_evidence::LocalPlanDraft;
namespace evidence = engine::memory::answer_evidence;

using Pair = std::optional<std::pair<std::string, std::string>>;

// The inverse of pair_arg: a pair becomes an array of two texts and no pair becomes null, so both
// directions agree on the form.
Json pair_json(const Pair& pair) { return pair ? Json::array({pair->first, pair->second}) : Json(nullptr); }

// Accepts null or exactly two strings; ["a"] and ["a", 3] are both refused. The size test stands
// before the element tests because those index the array without a bounds check.
Pair pair_arg(const Json& value, const std::string& name) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_array() || value.size() != 2 || !value[0].is_string() || !value[1].is_string())
    throw BadArgument(name + " must be null or two texts");
  return std::pair{value[0].get<std::string>(), value[1].get<std::string>()};
}

// Uses the same six keys as draft_arg, so the draft from parse_local_plan can be edited and handed
// to lower_private_plan. A field added to the draft has to be added in both functions, or it is
// lost on the way.
Json draft_json(const LocalPlanDraft& draft) {
  return Json{{"plan", draft.plan},
              {"features", draft.features},
              {"before_pair", pair_json(draft.before_pair)},
              {"duration_anchor", draft.duration_anchor ? Json(*draft.duration_anchor) : Json(nullptr)},
              {"comparison_pair", pair_json(draft.comparison_pair)},
              {"model_json", draft.model_json}};
}

LocalPlanDraft draft_arg(const Json& args) {
  const Json& value = engine_probe::arg_value(args, "draft");
  if (!value.is_object()) throw BadArgument("draft must be an object");
  LocalPlanDraft draft;
  // The default is used only when the key is missing: no plan gives an empty object, while an
  // explicit null is not replaced by one. The same holds for the features.
  draft.plan = value.value("plan", Json::object());
  draft.features = value.value("features", Json::object());
  // A null JSON value serves as the default, so a missing key and an explicit null both end as no
  // pair.
  draft.before_pair = pair_arg(value.value("before_pair", Json()), "before_pair");
  // Read as plain JSON first so that three cases stay apart: null or missing leaves the anchor
  // unset, a string sets it even when empty, and anything else is refused.
  const Json anchor = value.value("duration_anchor", Json());
  if (!anchor.is_null() && !anchor.is_string()) throw BadArgument("duration_anchor must be null or a text");
  if (anchor.is_string()) draft.duration_anchor = anchor.get<std::string>();
  draft.comparison_pair = pair_arg(value.value("comparison_pair", Json()), "comparison_pair");
  draft.model_json = value.value("model_json", std::string());
  return draft;
}

engine_probe::ProbeRegistration parse_fn("parse_local_plan", [](const Json& args, ProbeContext& ctx) {
  // The reason is returned along with the draft in every case, so a null draft still comes with
  // the text that goes with it.
  const auto [draft, reason] = evidence::parse_local_plan(engine_probe::arg_string(args, "question"), ctx.model(),
                                                          engine_probe::arg_opt_string(args, "question_date"));
  return Json{{"draft", draft ? draft_json(*draft) : Json(nullptr)}, {"reason", reason}};
});

engine_probe::ProbeRegistration lower_fn("lower_private_plan", [](const Json& args, ProbeContext&) {
  // The draft is checked and rebuilt by draft_arg, but the decision goes through as raw JSON, so
  // any judgement of its content lies with lower_private_plan. No model is passed: the same draft,
  // decision and date can be replayed without one.
  const auto plan = evidence::lower_private_plan(draft_arg(args), engine_probe::arg_value(args, "decision"),
                                                 engine_probe::arg_opt_string(args, "question_date"));
  // A null result means that no plan came out of the lowering; an empty plan object would still be
  // shown as an object.
  return plan ? *plan : Json(nullptr);
});

engine_probe::ProbeRegistration normalize_fn("normalize_entity", [](const Json& args, ProbeContext&) {
  return Json(evidence::normalize_entity(engine_probe::arg_string(args, "value")));
});

engine_probe::ProbeRegistration extract_fn("_extract_object", [](const Json& args, ProbeContext&) {
  const auto [object, reason] = evidence::_extract_object(engine_probe::arg_string(args, "raw"));
  // The object is null when the reply yielded none, and the reason is given next to it in both
  // cases.
  return Json{{"object", object ? *object : Json(nullptr)}, {"reason", reason}};
});

engine_probe::ProbeRegistration window_fn("_resolve_window", [](const Json& args, ProbeContext&) {
  // The window uses the pair form, two texts or null when the phrase gives no window. The question
  // date is optional and is passed on even when absent.
  return pair_json(evidence::_resolve_window(engine_probe::arg_string(args, "phrase"),
                                             engine_probe::arg_opt_string(args, "question_date")));
});

// The compiler record: its stages, plan and raw model output.
engine_probe::ProbeRegistration compile_fn("compile_plan_ir", [](const Json& args, ProbeContext& ctx) {
  engine::memory::bridges::CompilePlanOptions options;
  // Only the product is taken from the call; every other option keeps the default of
  // CompilePlanOptions, including the rest of the decision settings.
  options.decision.product = engine_probe::arg_opt_string(args, "product");
  const auto ir = engine::memory::bridges::compile_plan_ir(
      engine_probe::arg_string(args, "question"), ctx.model(), engine_probe::arg_opt_string(args, "question_date"),
      options);
  // The stages keep the order of the record, so the last entry shows the last stage that the
  // compiler recorded.
  Json stages = Json::array();
  for (const auto& stage : ir.stages)
    stages.push_back(Json{{"name", stage.name}, {"status", stage.status}, {"detail", stage.detail}});
  // Plan and raw output are independent: a null plan can stand beside model text, which helps to
  // see whether the model gave nothing or its output led to no plan. An empty raw output stays ""
  // and is not turned into null.
  return Json{{"stages", std::move(stages)},
              {"plan", ir.plan ? *ir.plan : Json(nullptr)},
              {"raw_model_output", ir.raw_model_output ? Json(*ir.raw_model_output) : Json(nullptr)}};
});

}  // namespace
