// What the whole state index shares: its constants and error kinds, the
// submitted record `StateEvent`, the answer `StateResolution`, and the pure
// functions that turn an event into its validated, canonical request and
// compute the two digests that bind it (the request hash, which ties an
// idempotency key to one payload, and the event hash, which chains the
// events of one state key). Nothing here touches a database.
//
// Every function is pure (`_now` reads the clock it is given) and safe to
// call from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/timefmt.hpp"
#include "engine/errors.hpp"

namespace engine::memory::state_index {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view STATE_SCHEMA_VERSION = "state-event/v1";
inline constexpr std::string_view STATE_POLICY_VERSION = "state-resolution/v1";
/// `previous_event_hash` of the first version of every state key.
inline const std::string _GENESIS(64, '0');
/// Batches of more events than this are refused.
inline constexpr std::size_t kMaxStateBatch = 256;

/// Base of every rejected state-index operation; a kind of invalid value.
class StateIndexError : public ValueError {
 public:
  using ValueError::ValueError;
};
/// The opt-in state-index surface was used while switched off (raised by
/// the memory kernel, not by the index itself).
class StateIndexDisabled : public StateIndexError {
 public:
  using StateIndexError::StateIndexError;
};
/// An idempotency key already bound to a different event payload.
class StateIdempotencyConflict : public StateIndexError {
 public:
  using StateIndexError::StateIndexError;
};
/// The actor, subject or channel scope is missing or unauthorized.
class StateIdentityError : public StateIndexError {
 public:
  using StateIndexError::StateIndexError;
};
/// An explicit correction that names an incompatible event.
class StateSupersessionError : public StateIndexError {
 public:
  using StateIndexError::StateIndexError;
};

/// One provenance-bound state observation, as a producer submits it.
/// Empty optional texts and empty strings are "absent".
struct StateEvent {
  std::string tenant_id;
  std::string project_id;
  std::string subject_principal_id;
  std::string namespace_;
  std::string entity;
  std::string predicate;
  Json value;  ///< any JSON value; ignored for a delete
  std::string valid_from;
  std::string source_ref;
  std::string source_hash;
  std::string extractor_version;
  std::string idempotency_key;
  std::string channel_id;
  std::string actor_principal_id;  ///< empty: the subject itself
  std::string conversation_id;
  std::string session_id;
  std::string turn_id;
  std::string operation = "set";
  std::optional<std::string> observed_at;  ///< none or empty: the clock at the append
  std::string schema_version = std::string(STATE_SCHEMA_VERSION);
  std::optional<std::int64_t> supersedes_event_id;
  double confidence = 1.0;
};

/// The answer for one state key. `value` is null when there is none.
struct StateResolution {
  std::string resolution;  ///< "unknown", "active", "deleted" or "conflicted"
  Json value;
  std::optional<std::int64_t> event_id;
  std::optional<std::int64_t> event_version;
  std::optional<std::string> valid_from;
  std::optional<std::string> observed_at;
  std::vector<std::int64_t> candidate_event_ids;
  std::optional<std::string> source_ref;
  std::optional<std::string> source_hash;
  std::optional<std::string> extractor_version;
  std::string policy_version = std::string(STATE_POLICY_VERSION);

  /// The record as a JSON object, members in field order.
  Json to_json() const;
  bool operator==(const StateResolution&) const = default;
};

/// The key arguments of a state read. `channel_id` empty: the subject's own
/// scope.
struct StateQuery {
  std::string tenant_id;
  std::string project_id;
  std::string subject_principal_id;
  std::string namespace_;
  std::string entity;
  std::string predicate;
  std::string channel_id;
  /// The reader; none or empty: the subject itself.
  std::optional<std::string> actor_principal_id;
  bool enforce_membership = true;
};

/// The seven texts that identify one piece of state, always in this order:
/// tenant, project, subject, channel, namespace, entity key, predicate key.
using StateKey = std::array<std::string, 7>;

/// The validated, canonical form of a `StateEvent` (24 members).
struct EventRequest {
  std::string tenant_id;
  std::string project_id;
  std::string subject_principal_id;
  std::string channel_id;
  std::string actor_principal_id;
  std::string conversation_id;
  std::string session_id;
  std::string turn_id;
  std::string namespace_;
  std::string entity;
  std::string entity_key;
  std::string predicate;
  std::string predicate_key;
  std::string operation;
  std::optional<std::string> value_json;
  std::string valid_from;
  std::optional<std::string> observed_at_request;
  std::string schema_version;
  std::string extractor_version;
  double confidence = 1.0;
  std::string source_ref;
  std::string source_hash;
  std::string idempotency_key;
  std::optional<std::int64_t> supersedes_event_id;

  /// The 24 members by name, in key order (what the request hash digests).
  nlohmann::json to_json() const;
};

/// The current UTC time of `clock` as a canonical timestamp.
std::string _now(const common::Clock& clock = common::system_clock());

/// `value` without surrounding white space; StateIndexError
/// "<field> is required" when nothing remains.
std::string _required(std::string_view value, std::string_view field);

/// Key form of a name: required, white-space runs to one blank, full case
/// folding.
std::string _key(std::string_view value, std::string_view field);

/// Canonical timestamp ("YYYY-MM-DDTHH:MM:SS.ffffffZ", UTC) of an ISO-8601
/// date or date-time. StateIndexError "<field> is required" for a blank
/// text, "<field> must be an ISO-8601 date/time" for an unreadable one.
std::string _canonical_time(std::string_view value, std::string_view field);

/// Canonical JSON text (sorted keys, no blanks, non-ASCII kept). Throws
/// StateIndexError "value must be finite JSON" for NaN, infinities or text
/// that is not UTF-8.
std::string _canonical_json(const Json& value);

/// The value of a stored JSON text; none (SQL NULL) gives null.
Json _decode(const std::optional<std::string>& value_json);

/// Validates and canonicalises an event (checks in a fixed order, the first
/// failure raising StateIndexError with its message).
EventRequest _event_request(const StateEvent& event);

/// SHA-256 (lowercase hex) of the canonical JSON of the whole request.
std::string _request_hash(const EventRequest& request);

/// The request's state key.
StateKey _state_key_args(const EventRequest& request);

/// The event hash: SHA-256 of the canonical JSON of the request without
/// `observed_at_request`, plus `observed_at`, `event_version` and
/// `previous_event_hash`.
std::string _event_hash_payload(const EventRequest& request, std::string_view observed_at,
                                 std::int64_t event_version, std::string_view previous_event_hash);

/// The same digest over members as stored: `members` holds the 23 hashed
/// request members by name (any JSON values); the three chain members are
/// set in it (so one object can serve a whole walk). Chain verification
/// recomputes stored events with it. Throws common::JsonEncodeError for a
/// member that has no canonical JSON form.
std::string _event_hash_of_members(nlohmann::json& members, std::string_view observed_at,
                                   std::int64_t event_version, std::string_view previous_event_hash);

/// The 23 request members the event hash covers, in stored column order.
extern const std::array<std::string_view, 23> kHashedRequestColumns;

}  // namespace engine::memory::state_index
