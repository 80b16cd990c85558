// Small builders shared by the bridge tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json_text.hpp"
#include "engine/memory/base/store/proposed.hpp"
#include "engine/memory/base/store/routable.hpp"

namespace bridge_fixtures {

using engine::memory::store::Proposed;
using engine::memory::store::Routable;

// Sets only kind, id, text and status. The remaining fields keep the defaults of Routable, so a
// test that depends on one of them has to set it afterwards.
inline Routable routable(std::string kind, std::int64_t id, std::string text = "some memory text",
                         std::string status = "active") {
  Routable r;
  r.kind = std::move(kind);
  r.id = id;
  r.text = std::move(text);
  r.status = std::move(status);
  return r;
}

// Takes the score ahead of the text, unlike routable, which has no score; positional calls must
// keep to this order.
inline Proposed proposed(std::string kind, std::int64_t id, double score = 0.5, std::string text = "some memory text",
                         std::string status = "active") {
  return Proposed{routable(std::move(kind), id, std::move(text), std::move(status)), score};
}

inline nlohmann::ordered_json json(std::string_view text) { return common::parse_json(text); }

/// A JSON array of texts.
inline nlohmann::ordered_json id_list(const std::vector<std::string>& ids) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& id : ids) list.push_back(id);
  return list;
}

}  // namespace bridge_fixtures

#include "core/sqlite_compat.hpp"
#include "engine/memory/base/store/embeddings.hpp"

namespace bridge_fixtures {

/// Inserts a fact row into a database with the store schema; returns its id.
inline std::int64_t insert_fact(core::Connection& conn, std::string_view project, std::string_view text,
                                const std::vector<double>& embedding, std::string_view status = "active",
                                std::int64_t id = 0) {
  // An id of zero or less is bound as NULL, which leaves the choice of id to SQLite. The embedding
  // is packed into a blob first. All rows share the same timestamps, so these cannot order them.
  conn.execute(
      "INSERT INTO facts (id, project_id, type, text, embedding, importance, uses, created_at, valid_from, "
      "recorded_at, source_episode_ids, status) VALUES (?, ?, 'mutable_fact', ?, ?, 5, 0, "
      "'2024-05-01T10:00:00Z', '2024-05-01T10:00:00Z', '2024-05-01T10:00:00Z', '[1]', ?)",
      {id > 0 ? core::Value(id) : core::Value(nullptr), core::Value(project), core::Value(text),
       core::Value(core::Blob{engine::memory::store::pack_embedding(embedding)}),
       core::Value(status)});
  conn.commit();
  // Reads the id of the last insert on this connection, so no other insert may come between.
  return conn.last_insert_rowid();
}

/// A supported abstraction whose provenance lists `source_fact_ids` (JSON).
inline Proposed abstraction(std::int64_t id, std::string provenance, std::vector<double> embedding = {1.0, 0.0}) {
  // The provenance is stored as the text given, without being parsed, so a test can also pass
  // malformed JSON.
  Proposed p = proposed("abstraction", id, 0.9, "a generalisation");
  p.routable.provenance = std::move(provenance);
  p.routable.embedding = std::move(embedding);
  return p;
}

}  // namespace bridge_fixtures
