// State index: canonical forms and hashes, the schema, the identity gate,
// appends and batches, reads, projection rebuild and chain verification.
// Database functions need --db.
//
// Writers take `fault_at` (a label at which the fault hook raises) and
// `trace_labels` (true: answer {"result" | "error"..., "labels": [...]} with
// every label the hook saw), and `now` (an ISO time the clock is fixed at).
// Errors of the index keep their kind: {"error": "StateIdentityError", ...};
// database errors read "OperationalError" / "IntegrityError"; the injected
// fault reads "FaultInjected". The as-of read is "state_index.state_as_of":
// the fact ledger has a `state_as_of` of its own. Surface evidence: its ids
// and hashes, the ingest with promotions (a writer as above) and both reads.
#include <cmath>
#include <limits>

#include "common/pytext.hpp"
#include "engine_probe/probe.hpp"
#include "engine_probe/state_probe.hpp"
#include "core/sqlite_compat.hpp"
#include "engine/memory/base/state_index/append.hpp"
#include "engine/memory/base/state_index/maintenance.hpp"
#include "engine/memory/base/state_index/reads.hpp"
#include "engine/memory/base/state_index/records.hpp"
#include "engine/memory/base/state_index/schema.hpp"
#include "engine/memory/base/state_index/scope_gate.hpp"
#include "engine/memory/base/state_index/surface_evidence.hpp"

namespace {

using namespace engine_probe::state_probe;
using engine_probe::arg_bool;
using engine_probe::arg_opt_string;
using engine_probe::arg_string;
using engine_probe::BadArgument;
using engine_probe::Json;
using engine_probe::ProbeContext;
using engine_probe::ProbeRegistration;
namespace si = engine::memory::state_index;


ProbeRegistration r_schema("apply_state_index_schema", [](const Json&, ProbeContext& ctx) {
  // Applying the schema has no result to show, so null means that it finished without an
  // exception.
  return kept_kinds([&] {
    si::apply_state_index_schema(ctx.db());
    return Json(nullptr);
  });
});

ProbeRegistration r_time("state_canonical_time", [](const Json& a, ProbeContext&) {
  return kept_kinds([&] {
    // An absent value is passed as an empty text, which makes the engine's handling of empty input
    // reachable. The field is required.
    return Json(si::_canonical_time(arg_opt_string(a, "value").value_or(""), arg_string(a, "field")));
  });
});

ProbeRegistration r_key("state_key_form", [](const Json& a, ProbeContext&) {
  // Uses the same fallback as the time form above: a missing value is tested as an empty key.
  return kept_kinds(
      [&] { return Json(si::_key(arg_opt_string(a, "value").value_or(""), arg_string(a, "field"))); });
});

ProbeRegistration r_json("state_canonical_json", [](const Json& a, ProbeContext&) {
  // The value may be any JSON type, as it goes to the canonical form unchanged.
  return kept_kinds([&] { return Json(si::_canonical_json(engine_probe::arg_value(a, "value"))); });
});

// The event request with its request hash, and the event hash it would get
// as the first version of its key (observed at its own time or `observed_at`).
ProbeRegistration r_request("state_event_request", [](const Json& a, ProbeContext&) {
  return kept_kinds([&] {
    // The event is first reduced to its request, and both hashes below are taken from that request
    // and not from the raw argument.
    const si::EventRequest r = si::_event_request(event_of(engine_probe::arg_value(a, "event")));
    // The time is chosen in three steps: the event's own observed_at, then the "observed_at"
    // argument, then an empty text. If the event has one, the argument is ignored. The request
    // hash is computed from the request alone, so this choice affects only the event hash.
    const std::string observed = r.observed_at_request.value_or(arg_opt_string(a, "observed_at").value_or(""));
    return Json{{"request", r.to_json()},
                {"request_hash", si::_request_hash(r)},
                {"first_event_hash", si::_event_hash_payload(r, observed, 1, si::_GENESIS)}};
  });
});

ProbeRegistration r_gate("authorize_state_scope", [](const Json& a, ProbeContext& ctx) {
  return kept_kinds([&] {
    // The actor needs a named local because the gate takes a view into it; a view of a temporary
    // would dangle.
    const auto actor = arg_opt_string(a, "actor_principal_id");
    si::authorize_state_scope(ctx.db(), arg_string(a, "tenant_id"), arg_string(a, "project_id"),
                              arg_string(a, "subject_principal_id"), arg_opt_string(a, "channel_id").value_or(""),
                              actor ? std::optional<std::string_view>(*actor) : std::nullopt,
                              arg_bool(a, "write", false));
    // The gate returns nothing and refuses by throwing, so this line is reached only when access
    // was granted. Since write defaults to false, a test of write access must ask for it.
    return Json("allowed");
  });
});

ProbeRegistration r_ingest("ingest_state_event", [](const Json& a, ProbeContext& ctx) {
  // The spec must live across the whole write: hook() supplies the callback to the engine, and
  // wrap() adds the labels afterwards. The argument of wrap is evaluated first, so the labels seen
  // during the write are complete by then, including when kept_kinds has turned an exception into
  // an answer.
  HookSpec spec(a);
  // The clock is optional: with "now" given the write uses that fixed time, which makes
  // time-dependent output repeatable; otherwise the system clock is used.
  const auto clock = clock_of(a);
  const si::StateEvent event = event_of(engine_probe::arg_value(a, "event"));
  return spec.wrap(kept_kinds([&] {
    return si::ingest_state_event(ctx.db(), event, arg_bool(a, "enforce_membership", true), spec.hook(),
                                  clock ? *clock : common::system_clock())
        .to_json();
  }));
});

ProbeRegistration r_batch("ingest_state_events", [](const Json& a, ProbeContext& ctx) {
  HookSpec spec(a);
  const auto clock = clock_of(a);
  const Json& list = engine_probe::arg_value(a, "events");
  if (!list.is_array()) throw BadArgument("events must be an array");
  std::vector<si::StateEvent> events;
  // All events are parsed before the engine is called, so a malformed third event fails the
  // request before the first one is written.
  for (const auto& e : list) events.push_back(event_of(e));
  return spec.wrap(kept_kinds([&] {
    Json out = Json::array();
    // The batch is passed in one call, with one hook and one clock for all events, so behaviour
    // across events can be tested. Calling ingest_state_event in a loop would not exercise that.
    for (const auto& r : si::ingest_state_events(ctx.db(), events, arg_bool(a, "enforce_membership", true),
                                                 spec.hook(), clock ? *clock : common::system_clock()))
      out.push_back(r.to_json());
    return out;
  }));
});

ProbeRegistration r_current("current_state", [](const Json& a, ProbeContext& ctx) {
  // The query is parsed inside kept_kinds here and in the other reads, unlike the event of a
  // write, which is parsed before it.
  return kept_kinds([&] { return si::current_state(ctx.db(), query_of(a)).to_json(); });
});

ProbeRegistration r_as_of("state_index.state_as_of", [](const Json& a, ProbeContext& ctx) {
  return kept_kinds([&] {
    // The two times are treated differently: a missing valid_at becomes an empty text for the
    // engine to judge, while a missing known_at stays absent, so a read without a knowledge limit
    // can be expressed.
    return si::state_as_of(ctx.db(), query_of(a), arg_opt_string(a, "valid_at").value_or(""),
                           arg_opt_string(a, "known_at"))
        .to_json();
  });
});

ProbeRegistration r_history("state_history", [](const Json& a, ProbeContext& ctx) {
  return kept_kinds([&] {
    Json out = Json::array();
    // The items are moved out of the returned list, which exists only for this loop and is not
    // read again.
    for (auto& item : si::state_history(ctx.db(), query_of(a))) out.push_back(std::move(item));
    return out;
  });
});

// A rebuild takes the clock but builds no HookSpec, so fault_at and trace_labels have no effect
// here.
ProbeRegistration r_rebuild("rebuild_current_state", [](const Json& a, ProbeContext& ctx) {
  const auto clock = clock_of(a);
  return kept_kinds([&] { return Json(si::rebuild_current_state(ctx.db(), clock ? *clock : common::system_clock())); });
});

ProbeRegistration r_verify("verify_event_chains", [](const Json& a, ProbeContext& ctx) {
  return kept_kinds([&] {
    // The check is limited to one tenant and project, so a database holding several needs one call
    // for each pair.
    return si::verify_event_chains(ctx.db(), arg_string(a, "tenant_id"), arg_string(a, "project_id")).to_json();
  });
});


// --- Surface evidence ---------------------------------------------------------
Json rows_json(const std::vector<si::SurfaceEvidenceRecord>& rows, bool listing) {
  Json out = Json::array();
  // Both reads share this loop, and the flag picks the record's form: the listing form for
  // list_surface_evidence, the full one for state_surface_evidence.
  for (const auto& row : rows) out.push_back(listing ? row.to_listing_json() : row.to_json());
  return out;
}

ProbeRegistration r_evidence_id("surface_evidence_id", [](const Json& a, ProbeContext&) {
  return kept_kinds([&] {
    // A copy is taken because the id is overwritten on the next line and the arguments are const.
    Json item = engine_probe::arg_value(a, "evidence");
    // The id is what is being computed, so one sent by the caller is blanked first: evidence with
    // "evidence_id": "x" and the same evidence without the member give the same answer. A value
    // that is not an object is left for evidence_of to judge.
    if (item.is_object()) item["evidence_id"] = "";
    return Json(si::surface_evidence_id(evidence_of(item)));
  });
});

ProbeRegistration r_evidence_hash("surface_evidence_hash", [](const Json& a, ProbeContext&) {
  // Here the evidence is hashed with the evidence_id the caller gave, in contrast to the id
  // function above, which blanks it.
  return kept_kinds([&] { return Json(si::surface_evidence_hash(evidence_of(engine_probe::arg_value(a, "evidence")))); });
});

ProbeRegistration r_evidence_ingest("ingest_surface_evidence_and_promotions", [](const Json& a, ProbeContext& ctx) {
  HookSpec spec(a);
  const auto clock = clock_of(a);
  const Json& items = engine_probe::arg_value(a, "evidence");
  if (!items.is_array()) throw BadArgument("evidence must be an array");
  // Absent promotions mean an empty list, so evidence can be ingested alone. An explicit null is
  // not replaced and fails the array check below.
  const Json promotions_json = a.contains("promotions") ? a["promotions"] : Json::array();
  if (!promotions_json.is_array()) throw BadArgument("promotions must be an array");
  // The items are parsed inside the callable, unlike in ingest_state_events, so an error in one of
  // them also goes through kept_kinds and wrap. Both lists are still complete before the engine
  // call, so nothing is written when parsing fails.
  return spec.wrap(kept_kinds([&] {
    std::vector<si::StateSurfaceEvidence> evidence;
    for (const auto& e : items) evidence.push_back(evidence_of(e));
    std::vector<si::StateSurfacePromotion> promotions;
    for (const auto& p : promotions_json) promotions.push_back(promotion_of(p));
    // Evidence and promotions go to the engine in one call, so an injected fault can strike
    // between their writes and show what is left behind.
    return si::ingest_surface_evidence_and_promotions(ctx.db(), evidence, promotions,
                                                      arg_bool(a, "enforce_membership", true), spec.hook(),
                                                      clock ? *clock : common::system_clock())
        .to_json();
  }));
});

ProbeRegistration r_evidence_read("state_surface_evidence", [](const Json& a, ProbeContext& ctx) {
  return kept_kinds([&] {
    // The namespace is required for this read, and no actor is passed. Membership is enforced
    // unless the caller turns it off.
    return rows_json(si::state_surface_evidence(
        ctx.db(), arg_string(a, "tenant_id"), arg_string(a, "project_id"), arg_string(a, "subject_principal_id"),
        arg_string(a, "namespace"), arg_opt_string(a, "channel_id").value_or(""),
        arg_bool(a, "enforce_membership", true)), false);
  });
});

ProbeRegistration r_evidence_list("list_surface_evidence", [](const Json& a, ProbeContext& ctx) {
  return kept_kinds([&] {
    // Actor and namespace are optional here and stay absent when not given, so a listing can be
    // asked for without naming a namespace. A missing channel, in contrast, becomes an empty text,
    // as in the read above.
    return rows_json(si::list_surface_evidence(
        ctx.db(), arg_string(a, "tenant_id"), arg_string(a, "project_id"), arg_string(a, "subject_principal_id"),
        arg_opt_string(a, "channel_id").value_or(""), arg_opt_string(a, "actor_principal_id"),
        arg_opt_string(a, "namespace"), arg_bool(a, "enforce_membership", true)), true);
  });
});

}  // namespace
