/*
 * Keeps one rules text per project, written by an upsert and read back as a plain string.
 */
#include "engine/memory/base/ledger/invariants.hpp"

#include "engine/memory/base/ledger/batch.hpp"
#include "engine/memory/base/ledger/clock.hpp"

namespace engine::memory::ledger {

using core::Value;

void set_invariant_memory(core::Connection& conn, std::string_view project_id,
                          std::optional<std::string_view> text) {
  // The conflict on `project_id` turns a second insert into an update, so a project never gets two
  // rows.
  conn.execute(
      "INSERT INTO project_invariants (project_id, invariant_memory, updated_at) VALUES (?, ?, ?) "
      "ON CONFLICT(project_id) DO UPDATE SET invariant_memory = excluded.invariant_memory, "
      "updated_at = excluded.updated_at",
      {Value(project_id), Value(text), Value(_now())});
  commit_write(conn);
}

std::string get_invariant_memory(core::Connection& conn, std::string_view project_id) {
  auto text = conn.scalar("SELECT invariant_memory FROM project_invariants WHERE project_id = ?",
                          {Value(project_id)});
  // A missing row and a NULL text both read as empty, just like a stored empty text.
  if (!text || text->is_null()) return {};
  return text->as_text();
}

}  // namespace engine::memory::ledger
