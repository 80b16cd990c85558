/*
 * Decides what a state key holds from its events and writes that answer to the projection. The row
 * queries pick the events inside optional time bounds and drop those superseded by another event
 * inside the same bounds. `_resolve_rows` then looks only at the latest `valid_from` and yields a
 * winner, a deletion or a conflict, without touching the database. `_refresh_key` chains the two
 * without bounds and stores the result, while `_validate_supersession` checks a correction against
 * the event it names. Timestamps are compared as text throughout, so they must be in canonical
 * form.
 */
#include "engine/memory/base/state_index/resolution.hpp"

#include <algorithm>
#include <set>
#include <tuple>

#include "engine/memory/base/state_index/stored_values.hpp"

namespace engine::memory::state_index {

namespace {

std::vector<core::Value> key_params(const StateKey& key) {
  return std::vector<core::Value>(key.begin(), key.end());
}

}  // namespace

void _validate_supersession(core::Connection& conn, const EventRequest& request) {
  if (!request.supersedes_event_id) return;
  // The first seven columns must stay in `StateKey` order, since the loop below compares by
  // position; `observed_at` is read as column 7.
  const auto row = conn.query_one(
      "SELECT tenant_id,project_id,subject_principal_id,channel_id,namespace,entity_key,predicate_key,observed_at "
      "FROM memory_state_events WHERE event_id=?",
      {*request.supersedes_event_id});
  if (!row) throw StateSupersessionError("supersedes_event_id does not exist");
  const StateKey key = _state_key_args(request);
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (stored_text((*row)[i]) != key[i]) {
      throw StateSupersessionError("supersedes_event_id belongs to a different state key");
    }
  }
  // An equal time is refused too. When the request gives no time, nothing is compared here.
  if (request.observed_at_request && *request.observed_at_request <= stored_text((*row)[7])) {
    throw StateSupersessionError("a correction must be observed after the event it supersedes");
  }
}

// Both bounds are inclusive. Their parameters are appended in the order their placeholders join
// the SQL, so the two must be changed together.
std::vector<core::Row> _eligible_rows(core::Connection& conn, const StateKey& key,
                                           const std::optional<std::string>& valid_at,
                                           const std::optional<std::string>& known_at) {
  std::string sql = "SELECT * FROM memory_state_events WHERE " + std::string(kStateKeyWhere);
  auto params = key_params(key);
  if (valid_at) {
    sql += " AND valid_from<=?";
    params.emplace_back(*valid_at);
  }
  if (known_at) {
    sql += " AND observed_at<=?";
    params.emplace_back(*known_at);
  }
  sql += " ORDER BY valid_from, observed_at, event_id";
  auto rows = conn.query(sql, core::Params(std::move(params)));
  // Only corrections inside the bounds count: if event 5 supersedes event 3 but was observed after
  // `known_at`, it is not among the rows and event 3 remains eligible.
  std::set<std::int64_t> superseded;
  for (const auto& row : rows) {
    const auto& s = row["supersedes_event_id"];
    if (!s.is_null()) superseded.insert(s.as_int());
  }
  if (superseded.empty()) return rows;
  // The set is complete before anything is removed, so chains work: if 7 supersedes 5 and 5
  // supersedes 3, only 7 stays.
  std::erase_if(rows, [&](const core::Row& row) { return superseded.count(row["event_id"].as_int()) > 0; });
  return rows;
}

// Gives the rows of `_eligible_rows` that share the greatest `valid_from`, which is all
// `_resolve_rows` uses, so the full rows of older events are never fetched.
std::vector<core::Row> _latest_eligible_rows(core::Connection& conn, const StateKey& key,
                                                  const std::optional<std::string>& valid_at,
                                                  const std::optional<std::string>& known_at) {
  // The superseded ids are filtered for NULL because NOT IN over a list holding a NULL matches no
  // row. The maximum is taken after superseded events are gone: if a March event is superseded by
  // one valid from January, January can become the latest.
  std::string bounded = "SELECT event_id, valid_from, supersedes_event_id FROM memory_state_events WHERE " +
                        std::string(kStateKeyWhere);
  auto params = key_params(key);
  if (valid_at) {
    bounded += " AND valid_from<=?";
    params.emplace_back(*valid_at);
  }
  if (known_at) {
    bounded += " AND observed_at<=?";
    params.emplace_back(*known_at);
  }
  // Superseded ids come only from rows inside the bounds, as in
  // _eligible_rows.
  const std::string sql =
      "WITH bounded AS MATERIALIZED (" + bounded +
      "), eligible AS MATERIALIZED (SELECT event_id, valid_from FROM bounded WHERE event_id NOT IN "
      "(SELECT supersedes_event_id FROM bounded WHERE supersedes_event_id IS NOT NULL)) "
      "SELECT * FROM memory_state_events WHERE event_id IN (SELECT event_id FROM eligible "
      "WHERE valid_from=(SELECT MAX(valid_from) FROM eligible)) ORDER BY valid_from, observed_at, event_id";
  return conn.query(sql, core::Params(std::move(params)));
}

StateResolution _resolve_rows(const std::vector<core::Row>& rows) {
  StateResolution out;
  if (rows.empty()) {
    out.resolution = "unknown";
    return out;
  }
  std::string latest;
  for (const auto& row : rows) latest = std::max(latest, stored_text(row["valid_from"]));
  // These point into `rows` and are used only while the caller's vector is alive.
  std::vector<const core::Row*> candidates;
  for (const auto& row : rows) {
    if (stored_text(row["valid_from"]) == latest) candidates.push_back(&row);
  }
  std::vector<std::int64_t> ids;
  // Two events agree when operation and value text are both equal. Canonical JSON makes equal
  // values equal texts, and a delete, with no text, differs from a set of null.
  std::set<std::pair<std::string, std::optional<std::string>>> signatures;
  for (const auto* row : candidates) {
    ids.push_back((*row)["event_id"].as_int());
    signatures.emplace(stored_text((*row)["operation"]), (*row)["value_json"].opt_text());
  }
  std::sort(ids.begin(), ids.end());
  // If events 4 and 9 start at the same instant, one setting "blue" and the other "green", the
  // result is "conflicted" with candidates [4, 9] and no value, event id or source.
  if (signatures.size() > 1) {
    out.resolution = "conflicted";
    out.valid_from = latest;
    std::string observed;
    for (const auto* row : candidates) observed = std::max(observed, stored_text((*row)["observed_at"]));
    out.observed_at = observed;
    out.candidate_event_ids = std::move(ids);
    return out;
  }
  // Among agreeing events the latest observation wins, then the higher version, then the higher
  // id, so the winner does not depend on row order.
  const auto order = [](const core::Row* r) {
    return std::make_tuple(stored_text((*r)["observed_at"]), (*r)["event_version"].as_int(),
                           (*r)["event_id"].as_int());
  };
  const core::Row* winner = candidates.front();
  for (const auto* row : candidates) {
    if (order(row) > order(winner)) winner = row;
  }
  const core::Row& w = *winner;
  // A deletion is an answer with a winning event and its source, unlike "unknown", which has
  // neither.
  if (stored_text(w["operation"]) == "delete") {
    out.resolution = "deleted";
  } else {
    out.resolution = "active";
    out.value = _decode(w["value_json"].opt_text());
  }
  out.event_id = w["event_id"].as_int();
  out.event_version = w["event_version"].as_int();
  out.valid_from = stored_text(w["valid_from"]);
  out.observed_at = stored_text(w["observed_at"]);
  out.candidate_event_ids = std::move(ids);
  out.source_ref = stored_text(w["source_ref"]);
  out.source_hash = stored_text(w["source_hash"]);
  out.extractor_version = stored_text(w["extractor_version"]);
  return out;
}

// Opens no transaction, so reading the log and writing the row are atomic only inside one held by
// the caller. With no bounds given, events whose `valid_from` lies in the future take part too.
StateResolution _refresh_key(core::Connection& conn, const StateKey& key, std::string_view updated_at) {
  StateResolution resolved = _resolve_rows(_latest_eligible_rows(conn, key));
  // A row left behind would keep serving the old answer, as `current_state` reads the projection
  // alone. A "deleted" key does keep its row.
  if (resolved.resolution == "unknown") {
    conn.execute("DELETE FROM memory_current_state WHERE " + std::string(kStateKeyWhere), key_params(key));
    return resolved;
  }
  Json ids = Json::array();
  for (auto id : resolved.candidate_event_ids) ids.push_back(id);
  // The seven key parts and the twelve values below must follow the column list of the INSERT,
  // which binds them by position.
  auto params = key_params(key);
  params.emplace_back(resolved.resolution);
  // An active null is stored as the text "null"; SQL NULL is kept for results without a value.
  params.emplace_back(resolved.resolution == "active" ? core::Value(_canonical_json(resolved.value))
                                                      : core::Value());
  params.emplace_back(resolved.event_id);
  params.emplace_back(resolved.event_version);
  params.emplace_back(resolved.valid_from);
  params.emplace_back(resolved.observed_at);
  params.emplace_back(_canonical_json(ids));
  params.emplace_back(resolved.source_ref);
  params.emplace_back(resolved.source_hash);
  params.emplace_back(resolved.extractor_version);
  params.emplace_back(STATE_POLICY_VERSION);
  params.emplace_back(updated_at);
  // The update replaces every column outside the key, so when an active key becomes conflicted its
  // old winner, value and source are cleared to NULL.
  conn.execute(
      "INSERT INTO memory_current_state(tenant_id,project_id,subject_principal_id,channel_id,namespace,entity_key,"
      "predicate_key,resolution,value_json,winning_event_id,event_version,valid_from,observed_at,"
      "candidate_event_ids,source_ref,source_hash,extractor_version,policy_version,updated_at) "
      "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) "
      "ON CONFLICT(tenant_id,project_id,subject_principal_id,channel_id,namespace,entity_key,predicate_key) "
      "DO UPDATE SET resolution=excluded.resolution,value_json=excluded.value_json,"
      "winning_event_id=excluded.winning_event_id,event_version=excluded.event_version,"
      "valid_from=excluded.valid_from,observed_at=excluded.observed_at,"
      "candidate_event_ids=excluded.candidate_event_ids,source_ref=excluded.source_ref,"
      "source_hash=excluded.source_hash,extractor_version=excluded.extractor_version,"
      "policy_version=excluded.policy_version,updated_at=excluded.updated_at",
      core::Params(std::move(params)));
  return resolved;
}

}  // namespace engine::memory::state_index
