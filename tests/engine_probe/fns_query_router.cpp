// Query-shape classifiers: whole-history classes, difficulty flags, query
// shape, terms, evidence slots and the retrieval policy. Shapes travel as
// their text values, slots as {"slot_id", "terms", "polarity"}; an invalid
// query-type hint answers {"error": "ValueError", ...}.
#include "engine_probe/probe.hpp"

#include "engine/errors.hpp"
#include "engine/memory/base/query_router/evidence_slots.hpp"
#include "engine/memory/base/query_router/query_class.hpp"
#include "engine/memory/base/query_router/query_difficulty.hpp"
#include "engine/memory/base/query_router/query_shape.hpp"

namespace {

using engine_probe::Json;
using engine_probe::ProbeContext;
namespace qr = engine::memory::query_router;

// An absent text is the empty text throughout these classifiers.
std::string text_arg(const Json& args, const std::string& name) {
  return engine_probe::arg_opt_string(args, name).value_or("");
}

std::vector<std::string> strings_arg(const Json& args, const std::string& name) {
  std::vector<std::string> out;
  // The presence test must come first, because operator[] on a const JSON object requires the key
  // to exist. Missing and null both give an empty list.
  if (!args.contains(name) || args[name].is_null()) return out;
  const Json& value = args[name];
  if (!value.is_array()) throw engine_probe::BadArgument(name + " must be a list of texts");
  for (const auto& item : value) {
    if (!item.is_string()) throw engine_probe::BadArgument(name + " must be a list of texts");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Turns the text back into the enum by comparing it with the text value of each shape, so the
// spelling is defined in one place, query_shape_value, and the match is exact.
qr::QueryShape shape_arg(const Json& args) {
  const std::string value = engine_probe::arg_string(args, "shape");
  // A shape that is not in this list is refused even if the enum has it, so a new shape must be
  // added here too.
  for (auto shape : {qr::QueryShape::POINT, qr::QueryShape::LATEST_STATE, qr::QueryShape::TEMPORAL,
                     qr::QueryShape::EXHAUSTIVE, qr::QueryShape::AGGREGATE, qr::QueryShape::POLARITY}) {
    if (qr::query_shape_value(shape) == value) return shape;
  }
  throw engine_probe::BadArgument("shape must be a query shape value");
}

// Writes the same three keys that the slot argument of evidence_matches_slot reads, so a slot
// returned by evidence_slots can be passed straight back.
Json slot_json(const qr::EvidenceSlot& slot) {
  return Json{{"slot_id", slot.slot_id}, {"terms", slot.terms}, {"polarity", slot.polarity}};
}

// Keeps the order of the slots, and an empty vector gives [] rather than null.
Json slots_json(const std::vector<qr::EvidenceSlot>& slots) {
  Json out = Json::array();
  for (const auto& slot : slots) out.push_back(slot_json(slot));
  return out;
}

// Shared by retrieval_policy and resolve_query_type_hint, so policies from both can be compared
// field by field.
Json policy_json(const qr::RetrievalPolicy& p) {
  return Json{{"query_shape", qr::query_shape_value(p.query_shape)},
              {"route", p.route},
              {"chronological", p.chronological},
              {"coverage", p.coverage},
              {"semantic_margin", p.semantic_margin},
              {"min_chunks", p.min_chunks},
              {"max_chunks", p.max_chunks},
              {"slots", slots_json(p.slots)}};
}

engine_probe::ProbeRegistration whole_history_reason_fn("whole_history_reason", [](const Json& args, ProbeContext&) {
  const auto reason = qr::whole_history_reason(text_arg(args, "question"));
  // The reason is copied into a std::string before it becomes JSON; a question with no reason
  // gives null, not an empty text.
  return reason ? Json(std::string(*reason)) : Json(nullptr);
});

engine_probe::ProbeRegistration is_whole_history_fn("is_whole_history", [](const Json& args, ProbeContext&) {
  return Json(qr::is_whole_history(text_arg(args, "question")));
});

engine_probe::ProbeRegistration difficulty_features_fn("difficulty_features", [](const Json& args, ProbeContext&) {
  // The four flags are reported separately, so a question may show several of them at once.
  const auto f = qr::difficulty_features(text_arg(args, "question"));
  return Json{{"multihop", f.multihop}, {"aggregation", f.aggregation}, {"temporal", f.temporal},
              {"enumeration", f.enumeration}};
});

engine_probe::ProbeRegistration normalize_question_fn("normalize_question", [](const Json& args, ProbeContext&) {
  return Json(qr::normalize_question(text_arg(args, "question")));
});

engine_probe::ProbeRegistration terms_fn("_terms", [](const Json& args, ProbeContext&) {
  return Json(qr::_terms(text_arg(args, "text")));
});

engine_probe::ProbeRegistration classify_fn("classify_query_shape", [](const Json& args, ProbeContext&) {
  // The text returned here is the form shape_arg accepts, so a classified shape can be used as the
  // shape argument of evidence_slots.
  return Json(std::string(qr::query_shape_value(qr::classify_query_shape(text_arg(args, "question")))));
});

engine_probe::ProbeRegistration evidence_slots_fn("evidence_slots", [](const Json& args, ProbeContext&) {
  // The shape comes from the caller and is not worked out from the question, so slots can be tried
  // for a question under any accepted shape.
  return slots_json(qr::evidence_slots(text_arg(args, "question"), shape_arg(args)));
});

engine_probe::ProbeRegistration matches_fn("evidence_matches_slot", [](const Json& args, ProbeContext&) {
  const Json& s = engine_probe::arg_value(args, "slot");
  if (!s.is_object()) throw engine_probe::BadArgument("slot must be an object");
  // Fields missing inside the slot are allowed: {} gives an empty id, no terms and an empty
  // polarity. The values are matched to members by position, so reordering the members of
  // EvidenceSlot would change their meaning here.
  const qr::EvidenceSlot slot{text_arg(s, "slot_id"), strings_arg(s, "terms"), text_arg(s, "polarity")};
  const auto matched = strings_arg(args, "matched_terms");
  return Json(qr::evidence_matches_slot(slot, text_arg(args, "text"), matched));
});

engine_probe::ProbeRegistration policy_fn("retrieval_policy", [](const Json& args, ProbeContext&) {
  return policy_json(qr::retrieval_policy(text_arg(args, "question")));
});

engine_probe::ProbeRegistration hint_fn("resolve_query_type_hint", [](const Json& args, ProbeContext&) {
  // Only ValueError becomes a result, because a refused hint is an outcome the caller wants to
  // compare. Other exceptions leave the lambda. Success gives an array of policy and mismatch,
  // failure an object, so the two can be told apart by type.
  try {
    const auto [policy, mismatch] =
        qr::resolve_query_type_hint(text_arg(args, "question"), text_arg(args, "query_type_hint"));
    return Json::array({policy_json(policy), mismatch});
  } catch (const engine::ValueError& e) {
    return Json{{"error", "ValueError"}, {"message", e.what()}};
  }
});

}  // namespace
