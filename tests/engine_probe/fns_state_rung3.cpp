// Structured state over the state index: the producer schema and its text
// forms, question routing with its sealed witness, and claim verification.
// Routing needs --db; its decision comes from the scripted client of
// --decisions when given, else from this machine's decision engine, or from
// `route_policy` ({routed, selected_index, mode, category, reason_code}),
// which stands in for the whole decision. Errors keep their kind:
// {"error": "Rung3StateError" | "StateIdentityError" | ..., "message"}.
#include <set>

#include "common/pytext.hpp"
#include "engine_probe/probe.hpp"
#include "engine_probe/state_probe.hpp"
#include "engine/memory/policy/bridges/private_state_policy.hpp"
#include "engine/memory/answer/state_rung3/claims.hpp"
#include "engine/memory/answer/state_rung3/producer_schema.hpp"
#include "engine/memory/answer/state_rung3/routing.hpp"
#include "engine/memory/answer/state_rung3/witness.hpp"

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

// Starts from an explicit array so that an empty schema answers [] and not null; the specs keep
// the schema's own order.
Json specs_json(const r3::ProducerSchema& schema) {
  Json out = Json::array();
  for (const auto& spec : schema) out.push_back(spec.to_json());
  return out;
}

// The router's named arguments; any other member is refused, as a call
// naming an argument the router does not have would be.
r3::StateRouteScope route_scope_of(const Json& a) {
  // A new router argument has to be listed here as well as read below, or the request carrying it
  // is refused. "fn" is in the set because the whole request object is checked, not just the
  // router's part of it.
  static const std::set<std::string> known = {"fn",          "question",          "tenant_id",
                                              "project_id",  "subject_principal_id", "channel_id",
                                              "actor_principal_id", "namespace", "enforce_membership",
                                              "assume_current_when_unmarked", "route_policy"};
  // Runs before anything is read, so a misspelt name such as "chanel_id" stops the request instead
  // of silently leaving the channel empty.
  for (const auto& [name, value] : a.items()) {
    if (!known.contains(name)) throw BadArgument("unexpected argument " + name);
  }
  r3::StateRouteScope s;
  s.tenant_id = arg_string(a, "tenant_id");
  s.project_id = arg_string(a, "project_id");
  s.subject_principal_id = arg_string(a, "subject_principal_id");
  // An absent channel becomes the empty text, while the actor and the namespace below stay
  // optional, so for those two "not given" remains distinct from "given as empty".
  s.channel_id = arg_opt_string(a, "channel_id").value_or("");
  s.actor_principal_id = arg_opt_string(a, "actor_principal_id");
  s.namespace_ = arg_opt_string(a, "namespace");
  s.enforce_membership = arg_bool(a, "enforce_membership", true);
  // Absent and null both leave the scope's own default in place; only a real value overrides it.
  if (const auto it = a.find("assume_current_when_unmarked"); it != a.end() && !it->is_null()) {
    s.assume_current_when_unmarked = common::is_set(*it);
  }
  return s;
}

// Handler behind two probe names. The scope and the question are read before kept_kinds is
// entered, so a refused argument does not pass through that wrapper, while whatever the routing
// itself throws does.
Json route(const Json& a, ProbeContext& ctx) {
  const r3::StateRouteScope scope = route_scope_of(a);
  const std::string question = arg_opt_string(a, "question").value_or("");
  return kept_kinds([&] {
    // The presence of the member alone picks this branch. The decision client is then never asked
    // for, though the database still is.
    if (const auto it = a.find("route_policy"); it != a.end()) {
      const Json& p = *it;
      bridges::StateRoutePolicy policy;
      // Missing members fall back to a refusal: {"reason_code": "x"} alone gives routed false with
      // no index, mode or category set here, while {"routed": true, "selected_index": 1} names the
      // second match.
      policy.routed = p.value("routed", false);
      // The contains test must come first: p is const, and indexing a const JSON object with a
      // missing key is undefined. Null counts as absent for this member and the two after it.
      if (p.contains("selected_index") && !p["selected_index"].is_null())
        policy.selected_index = p["selected_index"].get<std::size_t>();
      if (p.contains("mode") && !p["mode"].is_null()) policy.mode = p["mode"].get<std::string>();
      if (p.contains("category") && !p["category"].is_null()) policy.category = p["category"].get<std::string>();
      policy.reason_code = p.value("reason_code", "");
      return r3::route_indexed_state_query(
                 ctx.db(), question, scope,
                 [&](std::span<const bridges::StateKeyMatch>, const bridges::StateRouteCues&, bool) { return policy; })
          .to_json();
    }
    // With no policy given, the override slot is nullopt and the context's decision client takes
    // its place.
    return r3::route_indexed_state_query(ctx.db(), question, scope, {std::nullopt, ctx.decision_client()}).to_json();
  });
}

ProbeRegistration r_normalise("state_rung3._normalise", [](const Json& a, ProbeContext&) {
  return Json(r3::_normalise_value(arg_value(a, "value")));
});

// Two steps: the value of whatever JSON kind is first given its text form, and the key phrase is
// taken from that text. The state_route_cues probe skips the first step because its question is
// already a text.
ProbeRegistration r_key_phrase("_key_phrase", [](const Json& a, ProbeContext&) {
  return Json(r3::_key_phrase(r3::_text_form(arg_value(a, "value"))));
});

// The validated key specs with the contract hash and the model's view.
ProbeRegistration r_schema("_producer_schema", [](const Json& a, ProbeContext&) {
  const r3::DialogueStateScope scope = scope_of(a);
  return kept_kinds([&] {
    // One schema object feeds the specs, the hash and the prompt view, so the three parts of an
    // answer always describe the same schema.
    const r3::ProducerSchema schema = r3::_producer_schema(scope);
    Json prompt = Json::array();
    for (auto& view : r3::_prompt_schema(schema)) prompt.push_back(std::move(view));
    return Json{{"schema", specs_json(schema)},
                {"contract_hash", r3::_producer_contract_hash(schema)},
                {"prompt_schema", prompt}};
  });
});

ProbeRegistration r_resolve("_resolve_key_spec", [](const Json& a, ProbeContext&) {
  const r3::DialogueStateScope scope = scope_of(a);
  return kept_kinds([&] {
    // The schema is built afresh from the scope on each call, so the result depends on the request
    // alone. A pair that resolves to no spec is an ordinary answer, null, and not an error.
    const auto spec = r3::_resolve_key_spec(r3::_producer_schema(scope), arg_string(a, "entity"),
                                            arg_string(a, "predicate"));
    return spec ? spec->to_json() : Json(nullptr);
  });
});

ProbeRegistration r_key_text("_key_bearing_text", [](const Json& a, ProbeContext&) {
  return Json(r3::_key_bearing_text(arg_string(a, "question")));
});

ProbeRegistration r_phrase("_phrase_present", [](const Json& a, ProbeContext&) {
  return Json(r3::_phrase_present(arg_string(a, "question"), arg_string(a, "phrase")));
});

// What the cue patterns and the phrase form make of one question (the
// history cue of the pattern alone, without the whole-history classes).
ProbeRegistration r_cues("state_route_cues", [](const Json& a, ProbeContext&) {
  const std::string q = arg_string(a, "question");
  // Kept as a match object because the answer needs the first capture group, not merely whether
  // the pattern occurs.
  const auto as_of = r3::_AS_OF().search(q);
  // Each pattern runs over the raw question and not over the key-bearing text, and none excludes
  // another, so one question can raise several cues at once. "as_of" is the captured text, or null
  // when the pattern does not match.
  return Json{{"key_bearing_text", r3::_key_bearing_text(q)},
              {"key_phrase", r3::_key_phrase(q)},
              {"supported_interrogative", r3::_QUESTION().contains(q)},
              {"cue_current", r3::_CURRENT().contains(q)},
              {"as_of", as_of ? Json(std::string(as_of->str(1))) : Json(nullptr)},
              {"cue_history", r3::_HISTORY().contains(q)},
              {"cue_aggregation", r3::_AGGREGATION().contains(q)},
              {"delete_cue", r3::_DELETE_CUE().contains(q)}};
});

// Lists the catalog for one tenant, project and subject. The channel and namespace follow the same
// absent-value rules as in route_scope_of, so both probes can be given the same scope. No entries
// gives [].
ProbeRegistration r_catalog("state_rung3._catalog", [](const Json& a, ProbeContext& ctx) {
  return kept_kinds([&] {
    Json out = Json::array();
    for (const auto& entry :
         r3::_catalog(ctx.db(), arg_string(a, "tenant_id"), arg_string(a, "project_id"),
                      arg_string(a, "subject_principal_id"), arg_opt_string(a, "channel_id").value_or(""),
                      arg_opt_string(a, "namespace")))
      out.push_back(entry.to_json());
    return out;
  });
});

// Both names run the same handler, so a change to route changes both answers.
ProbeRegistration r_route("route_indexed_state_query", route);
ProbeRegistration r_retrieve("retrieve_category_aware_state", route);

// The context is unused: the verdict comes from the witness and the proposed value in the request,
// with no database opened here. A witness that from_json refuses is reported through kept_kinds
// like any other error.
ProbeRegistration r_verify("verify_state_claim", [](const Json& a, ProbeContext&) {
  return kept_kinds([&] {
    return r3::verify_state_claim(r3::AuthoritativeStateWitness::from_json(arg_value(a, "witness")),
                                  arg_value(a, "proposed"))
        .to_json();
  });
});

// The witness given, sealed again over its fields as they now stand.
ProbeRegistration r_seal("seal_state_witness", [](const Json& a, ProbeContext&) {
  // Whatever witness_hash came in is overwritten, so a test can alter a field, seal the result
  // here and pass it to verify_state_claim with a hash that fits the altered fields. Leaving out
  // this step keeps the old hash beside the new fields.
  return kept_kinds([&] {
    auto witness = r3::AuthoritativeStateWitness::from_json(arg_value(a, "witness"));
    witness.witness_hash = r3::_witness_hash(witness);
    return witness.to_json();
  });
});

}  // namespace
