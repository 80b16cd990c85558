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
// the fact ledger has a `state_as_of` of its own.
#include <cmath>
#include <limits>

#include "common/pytext.hpp"
#include "engine_probe/probe.hpp"
#include "quillmere/sqlite_compat.hpp"
#include "tessary_orvo/memory/state_index/append.hpp"
#include "tessary_orvo/memory/state_index/maintenance.hpp"
#include "tessary_orvo/memory/state_index/reads.hpp"
#include "tessary_orvo/memory/state_index/records.hpp"
#include "tessary_orvo/memory/state_index/schema.hpp"
#include "tessary_orvo/memory/state_index/scope_gate.hpp"

namespace {

using engine_probe::arg_bool;
using engine_probe::arg_opt_string;
using engine_probe::arg_string;
using engine_probe::BadArgument;
using engine_probe::Json;
using engine_probe::ProbeContext;
using engine_probe::ProbeRegistration;
namespace si = tessary_orvo::memory::state_index;

class FaultInjected : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

Json error_of(const std::string& kind, const std::exception& e) { return Json{{"error", kind}, {"message", e.what()}}; }

// Runs `f`, turning the index's and the database's errors into answers.
template <class F>
Json kept_kinds(F&& f) {
  try {
    return f();
  } catch (const si::StateIdempotencyConflict& e) {
    return error_of("StateIdempotencyConflict", e);
  } catch (const si::StateIdentityError& e) {
    return error_of("StateIdentityError", e);
  } catch (const si::StateSupersessionError& e) {
    return error_of("StateSupersessionError", e);
  } catch (const si::StateIndexError& e) {
    return error_of("StateIndexError", e);
  } catch (const quillmere::IntegrityError& e) {
    return error_of("IntegrityError", e);
  } catch (const quillmere::OperationalError& e) {
    return error_of("OperationalError", e);
  } catch (const quillmere::Error& e) {
    return error_of("DatabaseError", e);
  } catch (const FaultInjected& e) {
    return error_of("FaultInjected", e);
  }
}

std::string text_member(const Json& obj, const char* name, const std::string& fallback = "") {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return fallback;
  if (!it->is_string()) throw BadArgument(std::string("event.") + name + " must be a string");
  return it->get<std::string>();
}

si::StateEvent event_of(const Json& e) {
  if (!e.is_object()) throw BadArgument("an event must be an object");
  si::StateEvent ev;
  ev.tenant_id = text_member(e, "tenant_id");
  ev.project_id = text_member(e, "project_id");
  ev.subject_principal_id = text_member(e, "subject_principal_id");
  ev.namespace_ = text_member(e, "namespace");
  ev.entity = text_member(e, "entity");
  ev.predicate = text_member(e, "predicate");
  if (auto it = e.find("value"); it != e.end()) ev.value = *it;
  ev.valid_from = text_member(e, "valid_from");
  ev.source_ref = text_member(e, "source_ref");
  ev.source_hash = text_member(e, "source_hash");
  ev.extractor_version = text_member(e, "extractor_version");
  ev.idempotency_key = text_member(e, "idempotency_key");
  ev.channel_id = text_member(e, "channel_id");
  ev.actor_principal_id = text_member(e, "actor_principal_id");
  ev.conversation_id = text_member(e, "conversation_id");
  ev.session_id = text_member(e, "session_id");
  ev.turn_id = text_member(e, "turn_id");
  ev.operation = text_member(e, "operation", "set");
  if (auto it = e.find("observed_at"); it != e.end() && !it->is_null()) ev.observed_at = text_member(e, "observed_at");
  ev.schema_version = text_member(e, "schema_version", std::string(si::STATE_SCHEMA_VERSION));
  if (auto it = e.find("supersedes_event_id"); it != e.end() && !it->is_null()) {
    if (!it->is_number_integer()) throw BadArgument("event.supersedes_event_id must be an integer");
    ev.supersedes_event_id = it->get<std::int64_t>();
  }
  if (auto it = e.find("confidence"); it != e.end() && !it->is_null()) {
    // A numeric text is read as a number; anything unreadable is refused by
    // the index's own check.
    if (it->is_number()) ev.confidence = it->get<double>();
    else if (it->is_string()) ev.confidence = common::parse_float(it->get<std::string>()).value_or(std::nan(""));
    else ev.confidence = std::numeric_limits<double>::quiet_NaN();
  }
  return ev;
}

std::unique_ptr<common::FixedClock> clock_of(const Json& a) {
  const auto now = arg_opt_string(a, "now");
  if (!now) return nullptr;
  const auto t = common::parse_iso8601_strict(*now);
  if (!t) throw BadArgument("now must be an ISO-8601 time");
  return std::make_unique<common::FixedClock>(*t);
}

// A fault hook that records labels and raises at `fault_at`.
struct HookSpec {
  bool wanted = false;
  bool trace = false;
  std::optional<std::string> fault_at;
  Json labels = Json::array();

  explicit HookSpec(const Json& a)
      : trace(arg_bool(a, "trace_labels", false)), fault_at(arg_opt_string(a, "fault_at")) {
    wanted = trace || fault_at.has_value();
  }
  si::FaultHook hook() {
    if (!wanted) return nullptr;
    return [this](const std::string& label) {
      labels.push_back(label);
      if (fault_at && *fault_at == label) throw FaultInjected("fault injected at " + label);
    };
  }
  Json wrap(Json answer) const {
    if (!trace) return answer;
    if (answer.is_object() && answer.contains("error")) {
      answer["labels"] = labels;
      return answer;
    }
    return Json{{"result", std::move(answer)}, {"labels", labels}};
  }
};

si::StateQuery query_of(const Json& a) {
  si::StateQuery q;
  q.tenant_id = arg_opt_string(a, "tenant_id").value_or("");
  q.project_id = arg_opt_string(a, "project_id").value_or("");
  q.subject_principal_id = arg_opt_string(a, "subject_principal_id").value_or("");
  q.namespace_ = arg_opt_string(a, "namespace").value_or("");
  q.entity = arg_opt_string(a, "entity").value_or("");
  q.predicate = arg_opt_string(a, "predicate").value_or("");
  q.channel_id = arg_opt_string(a, "channel_id").value_or("");
  q.actor_principal_id = arg_opt_string(a, "actor_principal_id");
  q.enforce_membership = arg_bool(a, "enforce_membership", true);
  return q;
}

ProbeRegistration r_schema("apply_state_index_schema", [](const Json&, ProbeContext& ctx) {
  return kept_kinds([&] {
    si::apply_state_index_schema(ctx.db());
    return Json(nullptr);
  });
});

ProbeRegistration r_time("state_canonical_time", [](const Json& a, ProbeContext&) {
  return kept_kinds([&] {
    return Json(si::_canonical_time(arg_opt_string(a, "value").value_or(""), arg_string(a, "field")));
  });
});

ProbeRegistration r_key("state_key_form", [](const Json& a, ProbeContext&) {
  return kept_kinds(
      [&] { return Json(si::_key(arg_opt_string(a, "value").value_or(""), arg_string(a, "field"))); });
});

ProbeRegistration r_json("state_canonical_json", [](const Json& a, ProbeContext&) {
  return kept_kinds([&] { return Json(si::_canonical_json(engine_probe::arg_value(a, "value"))); });
});

// The event request with its request hash, and the event hash it would get
// as the first version of its key (observed at its own time or `observed_at`).
ProbeRegistration r_request("state_event_request", [](const Json& a, ProbeContext&) {
  return kept_kinds([&] {
    const si::EventRequest r = si::_event_request(event_of(engine_probe::arg_value(a, "event")));
    const std::string observed = r.observed_at_request.value_or(arg_opt_string(a, "observed_at").value_or(""));
    return Json{{"request", r.to_json()},
                {"request_hash", si::_request_hash(r)},
                {"first_event_hash", si::_event_hash_payload(r, observed, 1, si::_GENESIS)}};
  });
});

ProbeRegistration r_gate("authorize_state_scope", [](const Json& a, ProbeContext& ctx) {
  return kept_kinds([&] {
    const auto actor = arg_opt_string(a, "actor_principal_id");
    si::authorize_state_scope(ctx.db(), arg_string(a, "tenant_id"), arg_string(a, "project_id"),
                              arg_string(a, "subject_principal_id"), arg_opt_string(a, "channel_id").value_or(""),
                              actor ? std::optional<std::string_view>(*actor) : std::nullopt,
                              arg_bool(a, "write", false));
    return Json("allowed");
  });
});

ProbeRegistration r_ingest("ingest_state_event", [](const Json& a, ProbeContext& ctx) {
  HookSpec spec(a);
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
  for (const auto& e : list) events.push_back(event_of(e));
  return spec.wrap(kept_kinds([&] {
    Json out = Json::array();
    for (const auto& r : si::ingest_state_events(ctx.db(), events, arg_bool(a, "enforce_membership", true),
                                                 spec.hook(), clock ? *clock : common::system_clock()))
      out.push_back(r.to_json());
    return out;
  }));
});

ProbeRegistration r_current("current_state", [](const Json& a, ProbeContext& ctx) {
  return kept_kinds([&] { return si::current_state(ctx.db(), query_of(a)).to_json(); });
});

ProbeRegistration r_as_of("state_index.state_as_of", [](const Json& a, ProbeContext& ctx) {
  return kept_kinds([&] {
    return si::state_as_of(ctx.db(), query_of(a), arg_opt_string(a, "valid_at").value_or(""),
                           arg_opt_string(a, "known_at"))
        .to_json();
  });
});

ProbeRegistration r_history("state_history", [](const Json& a, ProbeContext& ctx) {
  return kept_kinds([&] {
    Json out = Json::array();
    for (auto& item : si::state_history(ctx.db(), query_of(a))) out.push_back(std::move(item));
    return out;
  });
});

ProbeRegistration r_rebuild("rebuild_current_state", [](const Json& a, ProbeContext& ctx) {
  const auto clock = clock_of(a);
  return kept_kinds([&] { return Json(si::rebuild_current_state(ctx.db(), clock ? *clock : common::system_clock())); });
});

ProbeRegistration r_verify("verify_event_chains", [](const Json& a, ProbeContext& ctx) {
  return kept_kinds([&] {
    return si::verify_event_chains(ctx.db(), arg_string(a, "tenant_id"), arg_string(a, "project_id")).to_json();
  });
});

}  // namespace
