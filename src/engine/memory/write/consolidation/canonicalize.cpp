/*
 * Turns free relation phrases and subject names into stable keys, and judges by cosine whether a
 * new assertion is close enough to a stored one to replace it. Both key functions start from
 * ledger::normalize_entity, so variants which that function folds together share one lookup.
 * Relations go through a fixed in-memory table. Subjects go through the database, first by exact
 * alias and then by embedding similarity within the project; the outcome is stored as an alias, so
 * the next call with that surface needs no model.
 */
#include "engine/memory/write/consolidation/canonicalize.hpp"

#include <map>

#include "engine/memory/base/store/embeddings.hpp"
#include "engine/memory/base/ledger/batch.hpp"
#include "engine/memory/base/ledger/clock.hpp"
#include "engine/memory/base/ledger/text.hpp"

namespace engine::memory::consolidation {

namespace {

// The keys have to be in the form normalize_entity produces, because the lookup is exact and a key
// in another form would never match. The table is built once, on the first call.
const std::map<std::string, std::string, std::less<>>& relation_synonyms() {
  static const std::map<std::string, std::string, std::less<>> table{
      {"is", "has_value"},
      {"is set to", "has_value"},
      {"set to", "has_value"},
      {"equals", "has_value"},
      {"is equal to", "has_value"},
      {"is now", "has_value"},
      {"is named", "has_value"},
      {"is called", "has_value"},
      {"has value", "has_value"},
      {"defaults to", "has_value"},
      {"is configured to", "has_value"},
      {"uses", "has_value"},
      {"is imported from", "located_in"},
      {"imported from", "located_in"},
      {"lives in", "located_in"},
      {"is located in", "located_in"},
      {"is defined in", "located_in"},
      {"is in", "located_in"},
      {"is pinned to", "has_version"},
      {"pins", "has_version"},
      {"is version", "has_version"},
      {"requires", "has_version"},
      {"is at version", "has_version"},
      {"is at", "has_endpoint"},
      {"is reachable at", "has_endpoint"},
      {"routes to", "has_endpoint"},
  };
  return table;
}

}  // namespace

std::string type_relation(std::string_view relation) {
  std::string n = ledger::normalize_entity(relation);
  const auto& table = relation_synonyms();
  // A phrase is never cut down to a shorter key: "is at" gives has_endpoint, while "is at version"
  // gives has_version.
  if (const auto it = table.find(n); it != table.end()) return it->second;
  return n;
}

std::string canonicalize_entity(core::Connection& conn, std::string_view project_id, std::string_view subject,
                                const llm::EmbedFn& embed_fn, double tau) {
  const std::string project(project_id);
  const std::string surface = ledger::normalize_entity(subject);
  if (const auto hit = conn.scalar("SELECT canonical_id FROM entity_aliases WHERE project_id = ? AND surface_norm = ?",
                                   {project, surface})) {
    conn.execute("UPDATE entity_aliases SET uses = uses + 1 WHERE project_id = ? AND surface_norm = ?",
                 {project, surface});
    ledger::commit_write(conn);
    return "c" + std::to_string(hit->as_int());
  }
  const std::vector<double> vector = embed_fn(std::string(subject));
  std::optional<std::int64_t> best_id;
  double best = -1.0;
  for (const core::Row& row :
       conn.query("SELECT id, embedding FROM canonical_entities WHERE project_id = ? ORDER BY id", {project})) {
    const double similarity = store::cosine(vector, store::unpack_stored_embedding(row[1]));
    // The strict comparison works with ORDER BY id to settle ties: if ids 3 and 7 both score 0.90,
    // 3 is kept.
    if (similarity > best) {
      best = similarity;
      best_id = row[0].as_int();
    }
  }
  std::int64_t canonical_id = 0;
  // With tau 0.85, a best score of 0.86 joins the stored entity and 0.84 mints a new one. A
  // project without entities leaves best_id empty and so mints whatever tau is.
  if (best_id && best >= tau) {
    canonical_id = *best_id;
  } else {
    conn.execute(
        "INSERT INTO canonical_entities (project_id, canonical_form, embedding, created_at) VALUES (?, ?, ?, ?)",
        {project, surface, core::Blob{store::pack_embedding(vector)}, ledger::_now()});
    canonical_id = conn.last_insert_rowid();
  }
  conn.execute(
      "INSERT OR IGNORE INTO entity_aliases (project_id, surface_norm, canonical_id, uses) VALUES (?, ?, ?, 1)",
      {project, surface, canonical_id});
  // A writer that recorded this surface first keeps it; its id is the key
  // every later look-up of the surface reaches, so it is ours too.
  const auto recorded = conn.scalar("SELECT canonical_id FROM entity_aliases WHERE project_id = ? AND surface_norm = ?",
                                    {project, surface});
  ledger::commit_write(conn);
  return "c" + std::to_string(recorded ? recorded->as_int() : canonical_id);
}

bool is_real_contradiction(std::string_view active_embedding_blob, std::span<const double> new_vec, double tau) {
  try {
    // At tau 0.45 a cosine of 0.50 gives true and 0.40 gives false. Unpacking sits inside the try
    // as well, so a malformed blob takes the same path as a failed comparison.
    return store::cosine(store::unpack_embedding(active_embedding_blob), new_vec) >= tau;
  } catch (...) {
    return true;
  }
}

}  // namespace engine::memory::consolidation
