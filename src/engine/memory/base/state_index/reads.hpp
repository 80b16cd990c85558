// The three reads of one state key, each under the identity gate (read
// access) before the key is built or any state table is touched:
// `current_state` from the projection, `state_as_of` resolved afresh from
// the events at a valid time (optionally as known at a transaction time),
// and `state_history`, every event in reading order.
//
// Reads never write and never open a transaction; each reads its state
// rows with one statement. A key never written is not an error: the unknown
// resolution, or an empty history. Errors: the gate's StateIdentityError
// first, then StateIndexError "<name> is required" for an empty key part
// (tenant_id, project_id, subject_principal_id, namespace, entity,
// predicate, in that order) or an empty `valid_at`, and "<name> must be an
// ISO-8601 date/time" for an unreadable `valid_at` / `known_at`; database
// errors (the schema not applied, for one) propagate.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite_compat.hpp"
#include "engine/memory/base/state_index/records.hpp"

namespace engine::memory::state_index {

/// The state key of a read, parts built in key order (the first failing
/// part raises).
StateKey _query_key(std::string_view tenant_id, std::string_view project_id, std::string_view subject_principal_id,
                    std::string_view channel_id, std::string_view namespace_, std::string_view entity,
                    std::string_view predicate);

/// What the key holds now: one primary-key lookup of the projection.
StateResolution current_state(core::Connection& conn, const StateQuery& query);

/// What the key held at `valid_at`, as known at `known_at` when that is
/// given and not empty.
StateResolution state_as_of(core::Connection& conn, const StateQuery& query, std::string_view valid_at,
                            const std::optional<std::string>& known_at = std::nullopt);

/// Every event of the key ordered by valid_from, observed_at, event_id:
/// each row's columns by name except `value_json`, then `value` (decoded;
/// null for a delete).
std::vector<Json> state_history(core::Connection& conn, const StateQuery& query);

}  // namespace engine::memory::state_index
