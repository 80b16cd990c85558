/*
 * Maintains the table of current state and the event log it is derived from: one function refills
 * the table key by key from the logged events, the other walks a project's events and checks that
 * they still form unbroken hash chains. The rebuild happens inside one transaction, while the
 * check only reads. Since an event's hash covers the hash before it, the check carries the head of
 * each chain from row to row.
 */
#include "tessary_orvo/memory/state_index/maintenance.hpp"

#include <map>
#include <tuple>

#include "common/json_text.hpp"
#include "common/logging.hpp"
#include "tessary_orvo/memory/state_index/resolution.hpp"
#include "tessary_orvo/memory/state_index/stored_values.hpp"

namespace tessary_orvo::memory::state_index {

namespace {

using ChainKey = std::tuple<std::string, std::string, std::string, std::string, std::string>;

// The hash the row's stored columns reproduce, or none when they cannot be
// written as canonical JSON at all (text that is not UTF-8, say): such a
// row was not written by the append path.
std::optional<std::string> recomputed_hash(const quillmere::Row& row, std::int64_t version,
                                           const std::string& previous) {
  Json members = Json::object();
  for (const auto name : kHashedRequestColumns) {
    const auto& v = row[name];
    // A blob yields no hash, and an absent hash compares unequal to any stored one, so
    // verify_event_chains reports such a row as broken.
    if (v.type() == quillmere::Value::Type::blob) return std::nullopt;
    members[std::string(name)] = stored_json(v);
  }
  try {
    return _event_hash_of_members(std::move(members), stored_text(row["observed_at"]), version, previous);
  } catch (const common::JsonEncodeError&) {
    return std::nullopt;
  }
}

}  // namespace

Json ChainReport::to_json() const {
  Json out{{"ok", ok}, {"count", count}, {"broken_at", broken_at ? Json(*broken_at) : Json(nullptr)}};
  if (ok) out["keys"] = keys;
  return out;
}

std::int64_t rebuild_current_state(quillmere::Connection& conn, const common::Clock& clock) {
  // Takes the write lock before the keys are read, so no other connection can append an event
  // between that read and the refill.
  conn.execute("BEGIN IMMEDIATE");
  try {
    const auto keys = conn.query(
        "SELECT DISTINCT tenant_id,project_id,subject_principal_id,channel_id,namespace,entity_key,predicate_key "
        "FROM memory_state_events");
    conn.execute("DELETE FROM memory_current_state");
    for (const auto& k : keys) {
      // The key goes back as the raw stored values in SELECT order, which must match the
      // placeholders of kStateKeyWhere.
      std::vector<quillmere::Value> params(k.values().begin(), k.values().end());
      const auto latest = conn.query_one("SELECT * FROM memory_state_events WHERE " + std::string(kStateKeyWhere) +
                                             " ORDER BY event_id DESC LIMIT 1",
                                         quillmere::Params(std::move(params)));
      if (!latest) continue;
      const StateKey key{stored_text((*latest)["tenant_id"]),     stored_text((*latest)["project_id"]),
                         stored_text((*latest)["subject_principal_id"]), stored_text((*latest)["channel_id"]),
                         stored_text((*latest)["namespace"]),     stored_text((*latest)["entity_key"]),
                         stored_text((*latest)["predicate_key"])};
      _refresh_key(conn, key, _now(clock));
    }
    conn.commit();
    return static_cast<std::int64_t>(keys.size());
  } catch (...) {
    // A failed rollback is logged and swallowed, so the throw below still passes on the error that
    // ended the rebuild.
    try {
      conn.rollback();
    } catch (const std::exception& e) {
      common::named_logger("state_index")->warn("rollback after rebuild_current_state failed: {}", e.what());
    }
    throw;
  }
}

ChainReport verify_event_chains(quillmere::Connection& conn, std::string_view tenant_id, std::string_view project_id) {
  auto cursor = conn.execute(
      "SELECT * FROM memory_state_events WHERE tenant_id=? AND project_id=? "
      "ORDER BY subject_principal_id,channel_id,namespace,entity_key,predicate_key,event_version",
      {tenant_id, project_id});
  ChainReport report;
  std::map<ChainKey, std::pair<std::int64_t, std::string>> heads;
  while (auto row = cursor.fetchone()) {
    ++report.count;
    if (!report.ok) continue;  // the rest is only counted
    const auto& r = *row;
    ChainKey key{stored_text(r["subject_principal_id"]), stored_text(r["channel_id"]), stored_text(r["namespace"]),
                 stored_text(r["entity_key"]), stored_text(r["predicate_key"])};
    auto it = heads.find(key);
    // A key not met before starts at version 0 with _GENESIS, so its first event must carry
    // version 1 and name that hash as its predecessor. With versions 1, 2, 4 the third row fails,
    // since 4 is not 2 + 1.
    const std::int64_t head_version = it == heads.end() ? 0 : it->second.first;
    const std::string head_hash = it == heads.end() ? _GENESIS : it->second.second;
    const auto& version = r["event_version"];
    const bool linked = version.type() == quillmere::Value::Type::integer && version.as_int() == head_version + 1 &&
                        stored_text(r["previous_event_hash"]) == head_hash;
    const std::string event_hash = stored_text(r["event_hash"]);
    if (!linked || recomputed_hash(r, head_version + 1, head_hash) != event_hash) {
      report.ok = false;
      report.broken_at = r["event_id"].as_int();
      continue;
    }
    heads[key] = {head_version + 1, event_hash};
  }
  // Set for an intact log alone; after a break the map holds just the chains met up to that point.
  if (report.ok) report.keys = static_cast<std::int64_t>(heads.size());
  return report;
}

}  // namespace tessary_orvo::memory::state_index
