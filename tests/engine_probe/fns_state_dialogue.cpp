// From one user turn to canonical state: the extraction prompt, extraction
// with the scripted model of --model (every prompt recorded in
// --prompts-out), the producer parsers, promotion (its decision from the
// scripted client of --decisions when given, else from this machine's
// decision engine) and the compatibility wrapper, with the value and
// template checks of promotion. The chained dialogue ingest is served with
// the memory kernel's lanes (`kernel.ingest_rung3_dialogue`).
//
// A scope is {"tenant_id", "project_id", "subject_principal_id", "namespace",
// "source_ref", "valid_from", "channel_id", "actor_principal_id",
// "conversation_id", "session_id", "turn_id", "observed_at", "source_role",
// "allowed_keys"}; batches, evidence and promotions are written as they are
// read back, so one call's answer is the next call's argument.
#include "common/json_text.hpp"
#include "engine_probe/probe.hpp"
#include "engine_probe/state_probe.hpp"
#include "engine/memory/base/state_index/surface_evidence.hpp"
#include "engine/memory/answer/state_rung3/extraction.hpp"
#include "engine/memory/answer/state_rung3/parsers.hpp"
#include "engine/memory/answer/state_rung3/promotion.hpp"

namespace {

using namespace engine_probe::state_probe;
using engine_probe::arg_bool;
using engine_probe::arg_opt_string;
using engine_probe::arg_string;
using engine_probe::arg_value;
using engine_probe::BadArgument;
using engine_probe::Json;
using engine_probe::ProbeContext;
using engine_probe::ProbeRegistration;
namespace r3 = engine::memory::state_rung3;
namespace bridges = engine::memory::bridges;


// Serves the batch, promotion and wrapper answers alike, so a rejection reads the same at each
// stage. No rejections gives [] and not null.
Json rejected_json(const std::vector<r3::RejectionEntry>& entries) {
  Json out = Json::array();
  for (const auto& e : entries) out.push_back(e.to_json());
  return out;
}

// The member names here must match those batch_of reads, since an extraction answer is passed back
// as the "batch" of a promotion. Renaming one on a single side breaks that round trip.
Json batch_json(const r3::SurfaceEvidenceBatch& b) {
  Json evidence = Json::array();
  for (const auto& e : b.evidence) evidence.push_back(evidence_json(e));
  return Json{{"evidence", evidence},
              {"rejected", rejected_json(b.rejected)},
              {"source_hash", b.source_hash},
              {"extractor_version", b.extractor_version},
              {"producer_contract_hash", b.producer_contract_hash},
              {"schema_version", b.schema_version}};
}

// The inverse of batch_json. It does not recompute the hashes or compare them with the evidence,
// so a test can hand promotion a batch with a changed source_hash.
r3::SurfaceEvidenceBatch batch_of(const Json& b) {
  if (!b.is_object()) throw BadArgument("batch must be an object");
  r3::SurfaceEvidenceBatch batch;
  const Json& evidence = arg_value(b, "evidence");
  if (!evidence.is_array()) throw BadArgument("batch.evidence must be an array");
  for (const auto& e : evidence) batch.evidence.push_back(evidence_of(e));
  // Rejections are optional, unlike evidence: an absent, null or otherwise non-list value is read
  // as none, so a batch written by hand may leave them out.
  if (const auto it = b.find("rejected"); it != b.end() && it->is_array()) {
    for (const auto& r : *it) batch.rejected.push_back({text_member(r, "index"), text_member(r, "reason")});
  }
  batch.source_hash = text_member(b, "source_hash");
  batch.extractor_version = text_member(b, "extractor_version");
  batch.producer_contract_hash = text_member(b, "producer_contract_hash");
  // The struct's own schema_version is passed as the fallback, so a batch that omits the member
  // keeps the current version, while a given one replaces it and can differ on purpose.
  batch.schema_version = text_member(b, "schema_version", batch.schema_version);
  return batch;
}

// Carries the result of promotion only: the accepted promotions, the refusals and the contract
// hash. The evidence is not repeated, so a caller that needs both must keep the batch it sent.
Json promoted_json(const r3::PromotedStateBatch& b) {
  Json promotions = Json::array();
  for (const auto& p : b.promotions) promotions.push_back(promotion_json(p));
  return Json{{"promotions", promotions},
              {"rejected", rejected_json(b.rejected)},
              {"producer_contract_hash", b.producer_contract_hash}};
}

// Builds the decision source in one place, so that promotion and the wrapper decide in the same
// way. The first member is left empty and only the client comes from the context.
bridges::DecisionArgs decision_of(ProbeContext& ctx) { return bridges::DecisionArgs{std::nullopt, ctx.decision_client()}; }

ProbeRegistration r_prompt("build_state_extraction_prompt", [](const Json& a, ProbeContext&) {
  const Json& keys = arg_value(a, "allowed_keys");
  if (!keys.is_array()) throw BadArgument("allowed_keys must be an array");
  // The prompt builder takes a vector, so the list is copied in order. Its elements are not
  // checked here.
  const std::vector<Json> views(keys.begin(), keys.end());
  // An absent dialogue becomes an empty text, so the prompt for an empty turn can be requested
  // without an error. The namespace has no such fallback.
  return Json(r3::build_state_extraction_prompt(arg_opt_string(a, "raw_dialogue").value_or(""),
                                                arg_string(a, "namespace"), views));
});

ProbeRegistration r_extract("extract_rung3_surface_evidence", [](const Json& a, ProbeContext& ctx) {
  // The scope and the model are resolved before kept_kinds is entered, so a malformed scope fails
  // as a bad request and is not reported as a result of the extraction.
  const r3::DialogueStateScope scope = dialogue_scope_of(arg_value(a, "scope"));
  const auto model = ctx.model();
  return kept_kinds([&] {
    return batch_json(r3::extract_rung3_surface_evidence(arg_opt_string(a, "raw_dialogue").value_or(""), scope,
                                                         arg_string(a, "extractor_version"), model));
  });
});

ProbeRegistration r_promote("promote_rung3_surface_evidence", [](const Json& a, ProbeContext& ctx) {
  const r3::SurfaceEvidenceBatch batch = batch_of(arg_value(a, "batch"));
  const r3::DialogueStateScope scope = dialogue_scope_of(arg_value(a, "scope"));
  // decision_of runs inside the callable, so a failure while obtaining the client is handled by
  // kept_kinds together with the errors of promotion itself.
  return kept_kinds([&] { return promoted_json(r3::promote_rung3_surface_evidence(batch, scope, decision_of(ctx))); });
});

ProbeRegistration r_wrapper("extract_rung3_state_events", [](const Json& a, ProbeContext& ctx) {
  const r3::DialogueStateScope scope = dialogue_scope_of(arg_value(a, "scope"));
  const auto model = ctx.model();
  return kept_kinds([&] {
    // One call needs both the model and the decision source because it goes from dialogue to
    // events directly. The surface evidence in between is not answered; to inspect it, call the
    // extraction and promotion functions one after the other.
    const auto out = r3::extract_rung3_state_events(arg_opt_string(a, "raw_dialogue").value_or(""), scope,
                                                    arg_string(a, "extractor_version"), model, decision_of(ctx));
    Json events = Json::array();
    for (const auto& e : out.events) events.push_back(event_json(e));
    return Json{{"events", events},
                {"rejected", rejected_json(out.rejected)},
                {"source_hash", out.source_hash},
                {"extractor_version", out.extractor_version},
                {"schema_version", out.schema_version}};
  });
});

ProbeRegistration r_promoted_value("_promoted_value", [](const Json& a, ProbeContext&) {
  // Evidence and key are parsed outside kept_kinds, so only an error of the value check itself is
  // answered by its kind.
  const auto evidence = evidence_of(arg_value(a, "evidence"));
  const auto key = key_spec_of(arg_value(a, "key_spec"));
  return kept_kinds([&] { return r3::_promoted_value(evidence, key); });
});

ProbeRegistration r_template("_template_attests", [](const Json& a, ProbeContext&) {
  const Json& templates = arg_value(a, "templates");
  if (!templates.is_array()) throw BadArgument("templates must be an array");
  std::vector<std::string> texts;
  // Elements of any JSON type are accepted and turned to text by the engine's own _text_form, so
  // this function sets no rule of its own for numbers or booleans.
  for (const auto& t : templates) texts.push_back(r3::_text_form(t));
  return kept_kinds([&] {
    return Json(r3::_template_attests(arg_string(a, "source_quote"), arg_string(a, "surface_value"), texts));
  });
});

ProbeRegistration r_derived("_source_derived_value", [](const Json& a, ProbeContext&) {
  return kept_kinds([&] {
    // An absent valid_from is passed as an empty text, so normalizers can be called without a
    // date.
    return r3::_source_derived_value(arg_string(a, "source_value"), arg_string(a, "normalizer"),
                                     arg_opt_string(a, "valid_from").value_or(""));
  });
});

ProbeRegistration r_value_type("_validate_value_type", [](const Json& a, ProbeContext&) {
  return kept_kinds([&] {
    // The validator reports refusal by throwing and gives nothing back, so the null below means
    // that the value was accepted.
    r3::_validate_value_type(arg_value(a, "value"), arg_string(a, "value_type"));
    return Json(nullptr);
  });
});

}  // namespace
