/*
 * Turns a submitted event into one canonical form and digests it, so that equal input gives equal
 * text and equal hashes. `_event_request` is the entry point: it validates through `_required`,
 * `_key`, `_canonical_time` and `_canonical_json` and fills an `EventRequest`.
 * `EventRequest::to_json` then feeds both digests: `_request_hash` takes it whole, and
 * `_event_hash_payload` swaps the requested observation time for the three chain members. Any
 * change to member names, normalisation or JSON style therefore changes the hashes and stops
 * stored events from verifying.
 */
#include "engine/memory/base/state_index/records.hpp"

#include <cmath>

#include "common/hashing.hpp"
#include "common/json_text.hpp"
#include "common/normal_form.hpp"
#include "common/pytext.hpp"

namespace engine::memory::state_index {

namespace {

// An absent value is written as JSON null, so the member set of the output stays fixed.
Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt_json(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

// Upper-case digits fail here; `_event_request` folds the case before calling.
bool is_lower_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string stripped(std::string_view s) { return std::string(common::strip(s)); }

}  // namespace

// `observed_at_request` is the one request member left out, because the event hash covers the
// final `observed_at` instead.
const std::array<std::string_view, 23> kHashedRequestColumns = {
    "tenant_id",         "project_id",      "subject_principal_id", "channel_id",     "actor_principal_id",
    "conversation_id",   "session_id",      "turn_id",              "namespace",      "entity",
    "entity_key",        "predicate",       "predicate_key",        "operation",      "value_json",
    "valid_from",        "schema_version",  "extractor_version",    "confidence",     "source_ref",
    "source_hash",       "idempotency_key", "supersedes_event_id"};

Json StateResolution::to_json() const {
  Json ids = Json::array();
  for (auto id : candidate_event_ids) ids.push_back(id);
  return Json{{"resolution", resolution},
              {"value", value},
              {"event_id", opt_json(event_id)},
              {"event_version", opt_json(event_version)},
              {"valid_from", opt_json(valid_from)},
              {"observed_at", opt_json(observed_at)},
              {"candidate_event_ids", ids},
              {"source_ref", opt_json(source_ref)},
              {"source_hash", opt_json(source_hash)},
              {"extractor_version", opt_json(extractor_version)},
              {"policy_version", policy_version}};
}

// `nlohmann::json` sorts object members by name, so the order of these assignments does not affect
// the digests, but each name and value does.
nlohmann::json EventRequest::to_json() const {
  nlohmann::json out = nlohmann::json::object();
  out["tenant_id"] = tenant_id;
  out["project_id"] = project_id;
  out["subject_principal_id"] = subject_principal_id;
  out["channel_id"] = channel_id;
  out["actor_principal_id"] = actor_principal_id;
  out["conversation_id"] = conversation_id;
  out["session_id"] = session_id;
  out["turn_id"] = turn_id;
  out["namespace"] = namespace_;
  out["entity"] = entity;
  out["entity_key"] = entity_key;
  out["predicate"] = predicate;
  out["predicate_key"] = predicate_key;
  out["operation"] = operation;
  // A set of JSON null holds the text "null" and is written as a string, so it hashes differently
  // from a delete, which has no text and is written as null.
  out["value_json"] = value_json ? nlohmann::json(*value_json) : nlohmann::json(nullptr);
  out["valid_from"] = valid_from;
  out["observed_at_request"] = observed_at_request ? nlohmann::json(*observed_at_request) : nlohmann::json(nullptr);
  out["schema_version"] = schema_version;
  out["extractor_version"] = extractor_version;
  out["confidence"] = confidence;  // always a float, so 1 is written 1.0
  out["source_ref"] = source_ref;
  out["source_hash"] = source_hash;
  out["idempotency_key"] = idempotency_key;
  out["supersedes_event_id"] =
      supersedes_event_id ? nlohmann::json(*supersedes_event_id) : nlohmann::json(nullptr);
  return out;
}

// Microseconds are always written, which keeps timestamps the same width and lets them be compared
// as text.
std::string _now(const common::Clock& clock) {
  return common::iso_utc_z(clock.now(), common::TimeSpec::Microseconds);
}

std::string _required(std::string_view value, std::string_view field) {
  std::string text = stripped(value);
  if (text.empty()) throw StateIndexError(std::string(field) + " is required");
  return text;
}

// Spellings that differ only in case or spacing share one key: "  Home   City " becomes "home
// city".
std::string _key(std::string_view value, std::string_view field) {
  return common::casefold(common::collapse_whitespace(_required(value, field)));
}

std::string _canonical_time(std::string_view value, std::string_view field) {
  const std::string text = _required(value, field);
  std::optional<common::UtcTime> t;
  // Length picks the parser: ten code points, as in 2024-01-31, must be a plain date, and anything
  // else a full date-time.
  if (common::cp_len(text) == 10) {
    t = common::parse_iso_date_strict(text);
  } else {
    // The parser is given a numeric offset, so 2024-01-31T10:00:00Z is read as
    // 2024-01-31T10:00:00+00:00.
    t = common::parse_iso8601_strict(common::replace_all(text, "Z", "+00:00"));
  }
  if (!t) throw StateIndexError(std::string(field) + " must be an ISO-8601 date/time");
  // Converting to UTC at fixed width makes text order equal time order, which the SQL bounds and
  // the `std::max` calls of the resolution rely on.
  return common::iso_utc_z(*t, common::TimeSpec::Microseconds);
}

std::string _canonical_json(const Json& value) {
  try {
    return common::dumps(value, common::json_style::canonical);
  } catch (const common::JsonEncodeError&) {
    throw StateIndexError("value must be finite JSON");
  }
}

Json _decode(const std::optional<std::string>& value_json) {
  if (!value_json) return Json(nullptr);
  return common::parse_json(*value_json);
}

// The order of the checks decides which message a caller sees when several fields are wrong:
// operation, schema, extractor, digest and confidence come before the key parts.
EventRequest _event_request(const StateEvent& e) {
  const std::string actor = stripped(e.actor_principal_id.empty() ? e.subject_principal_id : e.actor_principal_id);
  const std::string operation = common::casefold(common::strip(e.operation));
  if (operation != "set" && operation != "delete") throw StateIndexError("operation must be 'set' or 'delete'");
  // Compared exactly, without stripping or case folding, unlike the operation above.
  if (e.schema_version != STATE_SCHEMA_VERSION) {
    throw StateIndexError("schema_version must be '" + std::string(STATE_SCHEMA_VERSION) + "'");
  }
  const std::string extractor_version = _required(e.extractor_version, "extractor_version");
  if (extractor_version == "legacy/unknown") {
    throw StateIndexError("new events cannot use extractor_version='legacy/unknown'");
  }
  // Folding first means an upper-case digest is accepted and kept in lower case.
  const std::string source_hash = common::casefold(_required(e.source_hash, "source_hash"));
  if (!is_lower_hex64(source_hash)) throw StateIndexError("source_hash must be a lowercase SHA-256 hex digest");
  // NaN makes both range comparisons false, so without the `isfinite` test it would pass. The
  // bounds 0.0 and 1.0 are both allowed.
  if (!std::isfinite(e.confidence) || e.confidence < 0.0 || e.confidence > 1.0) {
    throw StateIndexError("confidence must be a finite number in [0, 1]");
  }

  EventRequest r;
  r.tenant_id = _required(e.tenant_id, "tenant_id");
  r.project_id = _required(e.project_id, "project_id");
  r.subject_principal_id = _required(e.subject_principal_id, "subject_principal_id");
  r.channel_id = stripped(e.channel_id);
  r.actor_principal_id = _required(actor, "actor_principal_id");
  r.conversation_id = stripped(e.conversation_id);
  r.session_id = stripped(e.session_id);
  r.turn_id = stripped(e.turn_id);
  r.namespace_ = _required(e.namespace_, "namespace");
  r.entity = _required(e.entity, "entity");
  // The entity and the predicate are each kept twice: the stripped text as submitted, and the
  // folded key that identifies the state.
  r.entity_key = _key(e.entity, "entity");
  r.predicate = _required(e.predicate, "predicate");
  r.predicate_key = _key(e.predicate, "predicate");
  r.operation = operation;
  // For a delete the submitted value is never serialised, so even one without a JSON form raises
  // no error.
  if (operation == "set") r.value_json = _canonical_json(e.value);
  r.valid_from = _canonical_time(e.valid_from, "valid_from");
  // A missing time stays missing rather than being filled from the clock, so a retry of the same
  // event gives the same request hash.
  if (e.observed_at && !e.observed_at->empty()) r.observed_at_request = _canonical_time(*e.observed_at, "observed_at");
  r.schema_version = e.schema_version;
  r.extractor_version = extractor_version;
  r.confidence = e.confidence;
  r.source_ref = _required(e.source_ref, "source_ref");
  r.source_hash = source_hash;
  r.idempotency_key = _required(e.idempotency_key, "idempotency_key");
  r.supersedes_event_id = e.supersedes_event_id;
  return r;
}

// The observation time as requested is part of this digest: resubmitting an event with a different
// explicit `observed_at` gives a different hash.
std::string _request_hash(const EventRequest& request) {
  return common::sha256_hex(common::dumps(request.to_json(), common::json_style::canonical));
}

// Uses the folded entity and predicate keys, not their display texts, in the same order as
// `_query_key`, so writes and reads address the same rows.
StateKey _state_key_args(const EventRequest& r) {
  return {r.tenant_id, r.project_id, r.subject_principal_id, r.channel_id, r.namespace_, r.entity_key, r.predicate_key};
}

// The three chain members are overwritten on each call, so an object can be reused once its
// request members are replaced. Any other member left in it, `observed_at_request` included, would
// enter the digest.
std::string _event_hash_of_members(nlohmann::json& members, std::string_view observed_at, std::int64_t event_version,
                                   std::string_view previous_event_hash) {
  members["observed_at"] = observed_at;
  members["event_version"] = event_version;
  members["previous_event_hash"] = previous_event_hash;
  return common::sha256_hex(common::dumps(members, common::json_style::canonical));
}

std::string _event_hash_payload(const EventRequest& request, std::string_view observed_at, std::int64_t event_version,
                                std::string_view previous_event_hash) {
  nlohmann::json payload = request.to_json();
  payload.erase("observed_at_request");
  return _event_hash_of_members(payload, observed_at, event_version, previous_event_hash);
}

}  // namespace engine::memory::state_index
