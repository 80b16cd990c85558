// What the state-index and structured-state functions of the probe share:
// their errors as answers of their own kind, events, evidence, promotions and
// declared keys read from and written to JSON, a fixed clock and a fault hook
// that records the labels it sees.
#pragma once

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "common/timefmt.hpp"
#include "engine_probe/probe.hpp"
#include "core/sqlite_compat.hpp"
#include "engine/memory/base/state_index/append.hpp"
#include "engine/memory/base/state_index/reads.hpp"
#include "engine/memory/base/state_index/records.hpp"
#include "engine/memory/base/state_index/surface_evidence.hpp"
#include "engine/memory/answer/state_rung3/producer_schema.hpp"
#include "engine/memory/answer/state_rung3/rung3_text.hpp"

namespace engine_probe::state_probe {

namespace si = engine::memory::state_index;
namespace rung3 = engine::memory::state_rung3;

// A type of its own lets kept_kinds tell a fault raised by HookSpec's hook from other runtime
// errors.
class FaultInjected : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline Json error_of(const std::string& kind, const std::exception& e) { return Json{{"error", kind}, {"message", e.what()}}; }

// Runs `f`, turning the index's and the database's errors into answers.
template <class F>
Json kept_kinds(F&& f) {
  // The first matching handler wins, so a type that derives from another listed here has to stand
  // above it, or its answer would carry the wider kind. Exceptions of other types, BadArgument
  // among them, leave this function for the caller; main's loop answers BadArgument as
  // bad_argument.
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
  } catch (const rung3::Rung3StateError& e) {
    return error_of("Rung3StateError", e);
  } catch (const common::JsonEncodeError& e) {
    return error_of("JsonEncodeError", e);
  } catch (const core::IntegrityError& e) {
    return error_of("IntegrityError", e);
  } catch (const core::OperationalError& e) {
    return error_of("OperationalError", e);
  } catch (const core::Error& e) {
    // The kind answered is DatabaseError, which is not the C++ type's name; a test has to look for
    // that text.
    return error_of("DatabaseError", e);
  } catch (const FaultInjected& e) {
    return error_of("FaultInjected", e);
  }
}

// Absent and null are the same here: both give the fallback. Any other value that is not text
// throws, so a number such as 7 is not turned into "7".
inline std::string text_member(const Json& obj, const char* name, const std::string& fallback = "") {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return fallback;
  if (!it->is_string()) throw BadArgument(std::string("event.") + name + " must be a string");
  return it->get<std::string>();
}

// Checks the form of the members, not whether the event is complete. A missing text does not throw
// but takes text_member's fallback, so an incomplete event still comes out as a StateEvent.
inline si::StateEvent event_of(const Json& e) {
  if (!e.is_object()) throw BadArgument("an event must be an object");
  si::StateEvent ev;
  ev.tenant_id = text_member(e, "tenant_id");
  ev.project_id = text_member(e, "project_id");
  ev.subject_principal_id = text_member(e, "subject_principal_id");
  ev.namespace_ = text_member(e, "namespace");
  ev.entity = text_member(e, "entity");
  ev.predicate = text_member(e, "predicate");
  // Copied as any JSON, null included: {"value": null} assigns null, while an absent member leaves
  // the field's own default.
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
  // Tested before reading, because text_member would turn an absent or null time into a present
  // text and the optional would no longer be unset.
  if (auto it = e.find("observed_at"); it != e.end() && !it->is_null()) ev.observed_at = text_member(e, "observed_at");
  ev.schema_version = text_member(e, "schema_version", std::string(si::STATE_SCHEMA_VERSION));
  if (auto it = e.find("supersedes_event_id"); it != e.end() && !it->is_null()) {
    if (!it->is_number_integer()) throw BadArgument("event.supersedes_event_id must be an integer");
    ev.supersedes_event_id = it->get<std::int64_t>();
  }
  // Absent or null keeps the default of StateEvent. Otherwise 0.5 and "0.5" both give 0.5, while
  // "high" and true give NaN and do not raise BadArgument.
  if (auto it = e.find("confidence"); it != e.end() && !it->is_null()) {
    // A numeric text is read as a number; anything unreadable is refused by
    // the index's own check.
    if (it->is_number()) ev.confidence = it->get<double>();
    else if (it->is_string()) ev.confidence = common::parse_float(it->get<std::string>()).value_or(std::nan(""));
    else ev.confidence = std::numeric_limits<double>::quiet_NaN();
  }
  return ev;
}

// Gives a null pointer when "now" is absent or null, so the caller must not dereference it
// untested. The caller owns the clock and has to keep it alive while an engine call uses it.
inline std::unique_ptr<common::FixedClock> clock_of(const Json& a) {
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
  // Filled by the hook in the order the labels are reached. wrap() copies the list as it then
  // stands, so it has to be called after the operation.
  Json labels = Json::array();

  explicit HookSpec(const Json& a)
      : trace(arg_bool(a, "trace_labels", false)), fault_at(arg_opt_string(a, "fault_at")) {
    // Worked out from the two members set above. fault_at alone is enough to install the hook,
    // though wrap() then leaves the labels out of the answer.
    wanted = trace || fault_at.has_value();
  }
  si::FaultHook hook() {
    if (!wanted) return nullptr;
    // Captures this, so the HookSpec must stay alive and in place while the hook can still be
    // called; a hook taken before a copy or move would go on writing to the old object.
    return [this](const std::string& label) {
      // Recorded before the throw, so the label that raises is in the list too: with fault_at "b",
      // an operation that passes a and then b leaves ["a", "b"].
      labels.push_back(label);
      if (fault_at && *fault_at == label) throw FaultInjected("fault injected at " + label);
    };
  }
  Json wrap(Json answer) const {
    if (!trace) return answer;
    // An error answer, such as one from kept_kinds, gets the labels beside its "error", so the
    // kind stays at the top level as it does without tracing. Other answers, a list or null as
    // well, are put under "result".
    if (answer.is_object() && answer.contains("error")) {
      answer["labels"] = labels;
      return answer;
    }
    return Json{{"result", std::move(answer)}, {"labels", labels}};
  }
};

// A member as the scripting world would hand it on: absent keeps the
// default, anything else is read through its text form.
inline void text_field(const Json& o, const char* name, std::string& field) {
  // A null counts as present here and goes through _text_form, where text_member would treat it as
  // absent.
  if (const auto it = o.find(name); it != o.end()) field = rung3::_text_form(*it);
}

// Adds to what the field already holds and does not replace it. An absent list changes nothing,
// but null is refused, since it is not an array.
inline void text_list(const Json& o, const char* name, std::vector<std::string>& field) {
  const auto it = o.find(name);
  if (it == o.end()) return;
  if (!it->is_array()) throw engine_probe::BadArgument(std::string("allowed_keys.") + name + " must be an array");
  for (const auto& item : *it) field.push_back(rung3::_text_form(item));
}

inline rung3::StateKeySpec key_spec_of(const Json& o) {
  if (!o.is_object()) throw engine_probe::BadArgument("each allowed key must be an object");
  rung3::StateKeySpec k;
  text_field(o, "entity", k.entity);
  text_field(o, "predicate", k.predicate);
  text_field(o, "value_type", k.value_type);
  text_field(o, "description", k.description);
  text_list(o, "aliases", k.aliases);
  text_field(o, "normalizer", k.normalizer);
  text_field(o, "promotion_parser", k.promotion_parser);
  text_field(o, "promotion_version", k.promotion_version);
  text_list(o, "promotion_templates", k.promotion_templates);
  if (const auto it = o.find("promotion_lexicon"); it != o.end()) {
    if (!it->is_array()) throw engine_probe::BadArgument("allowed_keys.promotion_lexicon must be an array");
    // Entries are kept as raw JSON and not passed through _text_form, as those of the aliases and
    // templates are, so an entry may be a structure of its own.
    for (const auto& entry : *it) k.promotion_lexicon.push_back(entry);
  }
  return k;
}

// A scope holding only the declared keys of `a`.
inline rung3::DialogueStateScope scope_of(const Json& a) {
  rung3::DialogueStateScope scope;
  // The list is required but may be empty, which gives a scope with no declared keys. The order
  // and any repeated keys are kept as given.
  const Json& keys = engine_probe::arg_value(a, "allowed_keys");
  if (!keys.is_array()) throw engine_probe::BadArgument("allowed_keys must be an array");
  for (const auto& k : keys) scope.allowed_keys.push_back(key_spec_of(k));
  return scope;
}

// An evidence item without "evidence_id" is given its content address, as
// the system's writers do; a given id is used as it stands.
inline si::StateSurfaceEvidence evidence_of(const Json& e) {
  if (!e.is_object()) throw engine_probe::BadArgument("an evidence item must be an object");
  si::StateSurfaceEvidence ev;
  ev.tenant_id = text_member(e, "tenant_id");
  ev.project_id = text_member(e, "project_id");
  ev.subject_principal_id = text_member(e, "subject_principal_id");
  ev.namespace_ = text_member(e, "namespace");
  ev.entity = text_member(e, "entity");
  ev.predicate = text_member(e, "predicate");
  ev.valid_from = text_member(e, "valid_from");
  ev.source_ref = text_member(e, "source_ref");
  ev.source_hash = text_member(e, "source_hash");
  ev.source_quote = text_member(e, "source_quote");
  // Pairs each name with the address of its field so that one check serves both. The two offsets
  // are required, while an absent text member only takes its fallback.
  for (auto [name, field] : {std::pair{"source_start", &ev.source_start}, std::pair{"source_end", &ev.source_end}}) {
    const auto it = e.find(name);
    if (it == e.end() || !it->is_number_integer()) throw engine_probe::BadArgument(std::string("evidence.") + name + " must be an integer");
    *field = it->get<std::int64_t>();
  }
  ev.extractor_version = text_member(e, "extractor_version");
  ev.producer_contract_hash = text_member(e, "producer_contract_hash");
  ev.channel_id = text_member(e, "channel_id");
  ev.actor_principal_id = text_member(e, "actor_principal_id");
  ev.conversation_id = text_member(e, "conversation_id");
  ev.session_id = text_member(e, "session_id");
  ev.turn_id = text_member(e, "turn_id");
  ev.operation = text_member(e, "operation", "set");
  if (auto it = e.find("surface_value"); it != e.end()) ev.surface_value = *it;
  if (auto it = e.find("observed_at"); it != e.end() && !it->is_null()) ev.observed_at = text_member(e, "observed_at");
  if (auto it = e.find("confidence"); it != e.end() && !it->is_null()) {
    // Stricter than event_of: a text such as "0.5" is refused here and not read as a number.
    if (!it->is_number()) throw engine_probe::BadArgument("evidence.confidence must be a number");
    ev.confidence = it->get<double>();
  }
  const auto id = e.find("evidence_id");
  // Comes last because the id is worked out from ev itself; a field set after this could not count
  // towards it. A null id is treated as absent, and a given one is not compared with the content.
  ev.evidence_id = id != e.end() && !id->is_null() ? text_member(e, "evidence_id") : si::surface_evidence_id(ev);
  return ev;
}

inline si::StateSurfacePromotion promotion_of(const Json& p) {
  if (!p.is_object()) throw engine_probe::BadArgument("a promotion must be an object");
  // The values are matched to the struct by position, so this order has to follow its member
  // order. Four of the five are texts, and a swap among them would still compile.
  return si::StateSurfacePromotion{text_member(p, "evidence_id"), event_of(engine_probe::arg_value(p, "event")),
                                   text_member(p, "parser_kind"), text_member(p, "parser_version"),
                                   text_member(p, "producer_contract_hash")};
}

// Evidence, events and promotions written as the readers above take them.
inline Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// Json is an ordered type, so members are printed in the order written here, and a comparison of
// the text depends on it. Given back to evidence_of, the result keeps its id, since one is
// present, and a null observed_at reads back as unset.
inline Json evidence_json(const si::StateSurfaceEvidence& e) {
  return Json{{"evidence_id", e.evidence_id},
              {"tenant_id", e.tenant_id},
              {"project_id", e.project_id},
              {"subject_principal_id", e.subject_principal_id},
              {"channel_id", e.channel_id},
              {"actor_principal_id", e.actor_principal_id},
              {"conversation_id", e.conversation_id},
              {"session_id", e.session_id},
              {"turn_id", e.turn_id},
              {"namespace", e.namespace_},
              {"entity", e.entity},
              {"predicate", e.predicate},
              {"operation", e.operation},
              {"surface_value", e.surface_value},
              {"valid_from", e.valid_from},
              {"observed_at", optional_text(e.observed_at)},
              {"source_ref", e.source_ref},
              {"source_hash", e.source_hash},
              {"source_quote", e.source_quote},
              {"source_start", e.source_start},
              {"source_end", e.source_end},
              {"extractor_version", e.extractor_version},
              {"producer_contract_hash", e.producer_contract_hash},
              {"confidence", e.confidence}};
}

// event_of reads these same names, so a member added to one needs adding to the other for events
// to survive the round trip. Null for observed_at or supersedes_event_id reads back as unset.
inline Json event_json(const si::StateEvent& e) {
  return Json{{"tenant_id", e.tenant_id},
              {"project_id", e.project_id},
              {"subject_principal_id", e.subject_principal_id},
              {"channel_id", e.channel_id},
              {"actor_principal_id", e.actor_principal_id},
              {"conversation_id", e.conversation_id},
              {"session_id", e.session_id},
              {"turn_id", e.turn_id},
              {"namespace", e.namespace_},
              {"entity", e.entity},
              {"predicate", e.predicate},
              {"operation", e.operation},
              {"value", e.value},
              {"valid_from", e.valid_from},
              {"observed_at", optional_text(e.observed_at)},
              {"source_ref", e.source_ref},
              {"source_hash", e.source_hash},
              {"extractor_version", e.extractor_version},
              {"confidence", e.confidence},
              {"idempotency_key", e.idempotency_key},
              {"schema_version", e.schema_version},
              {"supersedes_event_id", e.supersedes_event_id ? Json(*e.supersedes_event_id) : Json(nullptr)}};
}

// Nests the event as event_json writes it, which is the form promotion_of hands to event_of.
inline Json promotion_json(const si::StateSurfacePromotion& p) {
  return Json{{"evidence_id", p.evidence_id},
              {"event", event_json(p.event)},
              {"parser_kind", p.parser_kind},
              {"parser_version", p.parser_version},
              {"producer_contract_hash", p.producer_contract_hash}};
}

// The read arguments of a state query (absent texts empty).
inline si::StateQuery query_of(const Json& a) {
  si::StateQuery q;
  q.tenant_id = engine_probe::arg_opt_string(a, "tenant_id").value_or("");
  q.project_id = engine_probe::arg_opt_string(a, "project_id").value_or("");
  q.subject_principal_id = engine_probe::arg_opt_string(a, "subject_principal_id").value_or("");
  q.namespace_ = engine_probe::arg_opt_string(a, "namespace").value_or("");
  q.entity = engine_probe::arg_opt_string(a, "entity").value_or("");
  q.predicate = engine_probe::arg_opt_string(a, "predicate").value_or("");
  q.channel_id = engine_probe::arg_opt_string(a, "channel_id").value_or("");
  // Left optional, unlike the texts above: an absent or null value stays unset and is not turned
  // into a text.
  q.actor_principal_id = engine_probe::arg_opt_string(a, "actor_principal_id");
  q.enforce_membership = engine_probe::arg_bool(a, "enforce_membership", true);
  return q;
}

// A dialogue scope with its producer keys.
inline rung3::DialogueStateScope dialogue_scope_of(const Json& s) {
  if (!s.is_object()) throw engine_probe::BadArgument("scope must be an object");
  // The keys are read from "allowed_keys" inside the scope object itself, so that member is
  // required here too, even when it is an empty list.
  rung3::DialogueStateScope scope = scope_of(s);
  scope.tenant_id = text_member(s, "tenant_id");
  scope.project_id = text_member(s, "project_id");
  scope.subject_principal_id = text_member(s, "subject_principal_id");
  scope.namespace_ = text_member(s, "namespace");
  scope.source_ref = text_member(s, "source_ref");
  scope.valid_from = text_member(s, "valid_from");
  scope.channel_id = text_member(s, "channel_id");
  scope.actor_principal_id = text_member(s, "actor_principal_id");
  scope.conversation_id = text_member(s, "conversation_id");
  scope.session_id = text_member(s, "session_id");
  scope.turn_id = text_member(s, "turn_id");
  if (const auto it = s.find("observed_at"); it != s.end() && !it->is_null()) {
    scope.observed_at = text_member(s, "observed_at");
  }
  scope.source_role = text_member(s, "source_role", "user");
  return scope;
}

}  // namespace engine_probe::state_probe
