/*
 * Rebuilds the current-state projection from the event log and checks the log's hash chains. The
 * rebuild replaces the projection in one transaction, refreshing each key found in the events. The
 * check walks one project's events in key and version order, recomputes each hash from the stored
 * columns and stops checking at the first row that does not fit. It repeats the linking rule of
 * the append path, so a change to what is hashed there has to be matched here.
 */
#include "engine/memory/base/state_index/maintenance.hpp"

#include <array>
#include <unordered_map>

#include "common/json_text.hpp"
#include "common/logging.hpp"
#include "engine/memory/base/state_index/resolution.hpp"
#include "engine/memory/base/state_index/stored_values.hpp"

namespace engine::memory::state_index {

namespace {

// Where each column the walk reads sits in the rows of one statement.
struct ChainColumns {
  // Parallel to kHashedRequestColumns: entry i is the row position of the i-th hashed column.
  std::array<std::size_t, kHashedRequestColumns.size()> hashed{};
  std::size_t event_id = 0, observed_at = 0, event_version = 0, previous_event_hash = 0, event_hash = 0;
  // Five columns are enough to tell keys apart, since the walk's query fixes tenant and project.
  std::array<std::size_t, 5> key{};

  explicit ChainColumns(const std::vector<std::string>& names) {
    // Positions are found by name because the walk selects *, so the table's column order does not
    // matter. A missing column throws before any row is read.
    const auto at = [&](std::string_view name) {
      for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return i;
      throw core::OperationalError("no such column: " + std::string(name));
    };
    for (std::size_t i = 0; i < hashed.size(); ++i) hashed[i] = at(kHashedRequestColumns[i]);
    event_id = at("event_id");
    observed_at = at("observed_at");
    event_version = at("event_version");
    previous_event_hash = at("previous_event_hash");
    event_hash = at("event_hash");
    const std::string_view key_names[] = {"subject_principal_id", "channel_id", "namespace", "entity_key",
                                          "predicate_key"};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = at(key_names[i]);
  }
};

// The hash the row's stored columns reproduce, or none when they cannot be
// written as canonical JSON at all (a BLOB, text that is not UTF-8, an
// infinite number): such a row was not written by the append path.
std::optional<std::string> recomputed_hash(const core::Row& row, const ChainColumns& cols, std::int64_t version,
                                           const std::string& previous, nlohmann::json& members) {
  for (std::size_t i = 0; i < cols.hashed.size(); ++i) {
    const auto& v = row[cols.hashed[i]];
    // An empty result never equals a stored hash, so the walk reports such a row as broken.
    if (v.type() == core::Value::Type::blob) return std::nullopt;
    members[std::string(kHashedRequestColumns[i])] = stored_json<nlohmann::json>(v);
  }
  try {
    return _event_hash_of_members(members, stored_text(row[cols.observed_at]), version, previous);
  } catch (const common::JsonEncodeError&) {
    return std::nullopt;
  }
}

}  // namespace

Json ChainReport::to_json() const {
  Json out{{"ok", ok}, {"count", count}, {"broken_at", broken_at ? Json(*broken_at) : Json(nullptr)}};
  // Left out for a broken log, where the walk has met only the keys up to the break.
  if (ok) out["keys"] = keys;
  return out;
}

std::int64_t rebuild_current_state(core::Connection& conn, const common::Clock& clock) {
  // Kept outside the try block: if the caller already has a transaction open, this statement fails
  // and no rollback follows, so the caller's pending writes survive.
  conn.execute("BEGIN IMMEDIATE");
  try {
    const auto keys = conn.query(
        "SELECT DISTINCT tenant_id,project_id,subject_principal_id,channel_id,namespace,entity_key,predicate_key "
        "FROM memory_state_events");
    // Emptying the table first also drops projection rows whose key has no events. Readers on
    // other connections do not see the gap before the commit.
    conn.execute("DELETE FROM memory_current_state");
    for (const auto& k : keys) {
      // The stored values are bound back unchanged, in the column order of the DISTINCT query,
      // which has to stay the order that kStateKeyWhere expects.
      std::vector<core::Value> params(k.values().begin(), k.values().end());
      const auto latest = conn.query_one("SELECT * FROM memory_state_events WHERE " + std::string(kStateKeyWhere) +
                                             " ORDER BY event_id DESC LIMIT 1",
                                         core::Params(std::move(params)));
      if (!latest) continue;
      const StateKey key{stored_text((*latest)["tenant_id"]),     stored_text((*latest)["project_id"]),
                         stored_text((*latest)["subject_principal_id"]), stored_text((*latest)["channel_id"]),
                         stored_text((*latest)["namespace"]),     stored_text((*latest)["entity_key"]),
                         stored_text((*latest)["predicate_key"])};
      _refresh_key(conn, key, _now(clock));
    }
    conn.commit();
    // Counts distinct keys across all tenants and projects, not events.
    return static_cast<std::int64_t>(keys.size());
  } catch (...) {
    try {
      conn.rollback();
    } catch (const std::exception& e) {
      common::named_logger("state_index")->warn("rollback after rebuild_current_state failed: {}", e.what());
    }
    // Rethrows the error that stopped the rebuild; a rollback failure has been logged and handled
    // by then.
    throw;
  }
}

ChainReport verify_event_chains(core::Connection& conn, std::string_view tenant_id, std::string_view project_id) {
  auto cursor = conn.execute(
      "SELECT * FROM memory_state_events WHERE tenant_id=? AND project_id=? "
      "ORDER BY subject_principal_id,channel_id,namespace,entity_key,predicate_key,event_version",
      {tenant_id, project_id});
  const ChainColumns cols(cursor.column_names());
  ChainReport report;
  // The walk meets each key's versions together, so the head table is
  // consulted only when the key changes.
  std::unordered_map<std::string, std::pair<std::int64_t, std::string>> heads;
  std::string key, previous_key;
  // Points into the map. References to elements of an unordered_map survive a rehash, so adding
  // keys does not invalidate it.
  std::pair<std::int64_t, std::string>* head = nullptr;
  nlohmann::json members = nlohmann::json::object();  // reused: every row sets every member
  while (auto row = cursor.fetchone()) {
    ++report.count;
    // Reading goes on after a break so that count still covers every event of the project.
    if (!report.ok) continue;  // the rest is only counted
    const auto& r = *row;
    key.clear();
    for (auto i : cols.key) {
      key += stored_text(r[i]);
      // The separator keeps neighbouring parts apart: without it ("ab", "c") and ("a", "bc") would
      // form the same key.
      key += '\0';
    }
    if (head == nullptr || key != previous_key) {
      // A new key starts at version 0 with _GENESIS, so its first row has to be version 1 and name
      // _GENESIS as previous hash.
      head = &heads.try_emplace(key, 0, _GENESIS).first->second;
      previous_key = key;
    }
    const auto& version = r[cols.event_version];
    // The type is tested before as_int is called. With versions 1, 2, 4 the third row fails,
    // because 3 was expected, and broken_at is the event_id of version 4.
    const bool linked = version.type() == core::Value::Type::integer && version.as_int() == head->first + 1 &&
                        stored_text(r[cols.previous_event_hash]) == head->second;
    std::string event_hash = stored_text(r[cols.event_hash]);
    // An unlinked row is rejected without hashing. For a linked one the hash is recomputed from
    // the expected version and predecessor, which catches a changed column even when the links
    // still agree.
    if (!linked || recomputed_hash(r, cols, head->first + 1, head->second, members) != event_hash) {
      report.ok = false;
      report.broken_at = r[cols.event_id].as_int();
      continue;
    }
    // The head moves only after both checks pass, so the next row is compared with a verified
    // predecessor.
    head->first += 1;
    head->second = std::move(event_hash);
  }
  if (report.ok) report.keys = static_cast<std::int64_t>(heads.size());
  return report;
}

}  // namespace engine::memory::state_index
