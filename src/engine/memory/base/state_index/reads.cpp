/*
 * Answers questions about one state key in three ways, and all three pass through `gated_key`
 * first, so the identity gate runs before any argument is validated. The key it yields is bound
 * position by position to `kStateKeyWhere`. `current_state` trusts the stored projection row,
 * while `state_as_of` ignores the projection and resolves the log again under time bounds.
 * `state_history` returns the raw events without resolving them, superseded ones included.
 */
#include "engine/memory/base/state_index/reads.hpp"

#include "common/pytext.hpp"
#include "engine/memory/base/state_index/resolution.hpp"
#include "engine/memory/base/state_index/scope_gate.hpp"
#include "engine/memory/base/state_index/stored_values.hpp"

namespace engine::memory::state_index {

namespace {

// The gate, then the key: an unauthorized reader learns nothing, not even
// which of its arguments are malformed.
StateKey gated_key(core::Connection& conn, const StateQuery& q) {
  // Emptiness is tested before stripping: a missing or empty actor becomes the subject, but an
  // actor made of blanks ends up empty and does not.
  const std::string actor(common::strip(q.actor_principal_id && !q.actor_principal_id->empty()
                                            ? std::string_view(*q.actor_principal_id)
                                            : std::string_view(q.subject_principal_id)));
  if (q.enforce_membership) {
    _authorize_scope(conn, q.tenant_id, q.project_id, q.channel_id, actor, q.subject_principal_id, false);
  }
  // All seven parameters are texts, so a swapped pair would compile; the channel comes before the
  // namespace here, unlike in `StateQuery`.
  return _query_key(q.tenant_id, q.project_id, q.subject_principal_id, q.channel_id, q.namespace_, q.entity,
                    q.predicate);
}

}  // namespace

StateKey _query_key(std::string_view tenant_id, std::string_view project_id, std::string_view subject_principal_id,
                    std::string_view channel_id, std::string_view namespace_, std::string_view entity,
                    std::string_view predicate) {
  StateKey key;
  key[0] = _required(tenant_id, "tenant_id");
  key[1] = _required(project_id, "project_id");
  key[2] = _required(subject_principal_id, "subject_principal_id");
  // The channel is the one part that may be empty, meaning the subject's own scope, so it is
  // stripped but not required.
  key[3] = std::string(common::strip(channel_id));
  key[4] = _required(namespace_, "namespace");
  key[5] = _key(entity, "entity");
  key[6] = _key(predicate, "predicate");
  return key;
}

StateResolution current_state(core::Connection& conn, const StateQuery& query) {
  const StateKey key = gated_key(conn, query);
  const auto row = conn.query_one("SELECT * FROM memory_current_state WHERE " + std::string(kStateKeyWhere),
                                  std::vector<core::Value>(key.begin(), key.end()));
  StateResolution out;
  // `_refresh_key` deletes the row of a key that resolves to nothing, so a missing row is the
  // stored form of "unknown".
  if (!row) {
    out.resolution = "unknown";
    return out;
  }
  const auto& r = *row;
  out.resolution = stored_text(r["resolution"]);
  // An active value may itself be JSON null, so callers must tell it from "no value" by
  // `resolution`.
  if (out.resolution == "active") out.value = _decode(r["value_json"].opt_text());
  // These stay absent for a conflicted key, which has no winning event.
  out.event_id = r["winning_event_id"].opt_int();
  out.event_version = r["event_version"].opt_int();
  out.valid_from = stored_text(r["valid_from"]);
  out.observed_at = stored_text(r["observed_at"]);
  // The ids are stored as JSON array text in ascending order, such as [4,9].
  for (const auto& id : _decode(stored_text(r["candidate_event_ids"]))) out.candidate_event_ids.push_back(id.get<std::int64_t>());
  out.source_ref = r["source_ref"].opt_text();
  out.source_hash = r["source_hash"].opt_text();
  out.extractor_version = r["extractor_version"].opt_text();
  out.policy_version = stored_text(r["policy_version"]);
  return out;
}

StateResolution state_as_of(core::Connection& conn, const StateQuery& query, std::string_view valid_at,
                            const std::optional<std::string>& known_at) {
  const StateKey key = gated_key(conn, query);
  const std::string valid = _canonical_time(valid_at, "valid_at");
  std::optional<std::string> known;
  // An empty `known_at` means no bound, whereas one of blanks only raises the "is required" error.
  if (known_at && !known_at->empty()) known = _canonical_time(*known_at, "known_at");
  return _resolve_rows(_latest_eligible_rows(conn, key, valid, known));
}

std::vector<Json> state_history(core::Connection& conn, const StateQuery& query) {
  const StateKey key = gated_key(conn, query);
  const auto rows = conn.query(
      "SELECT * FROM memory_state_events WHERE " + std::string(kStateKeyWhere) + " ORDER BY valid_from,observed_at,event_id",
      std::vector<core::Value>(key.begin(), key.end()));
  std::vector<Json> items;
  items.reserve(rows.size());
  for (const auto& row : rows) {
    Json item = Json::object();
    const auto& names = row.keys();
    for (std::size_t i = 0; i < names.size(); ++i) {
      // The stored text is left out because its decoded form is added below as `value`.
      if (names[i] != "value_json") item[names[i]] = stored_json(row[i]);
    }
    item["value"] = _decode(row["value_json"].opt_text());
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace engine::memory::state_index
