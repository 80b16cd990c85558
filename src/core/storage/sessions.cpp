/*
 * Writes both ends of a proxy session's life, one statement each: the insert ignores an id that
 * already exists, while a repeated close overwrites closed_at with its own time.
 */
#include "core/storage/sessions.hpp"

namespace core::storage {

void register_session(Connection& conn, const SessionRecord& record) {
  conn.execute(
      "INSERT OR IGNORE INTO sessions (id, project_id, started_at, client_id, context_hash) VALUES (?, ?, ?, ?, ?)",
      {record.id, record.project_id, record.started_at, record.client_id, record.context_hash});
}

void close_session(Connection& conn, const std::string& session_id, const std::string& closed_at) {
  conn.execute("UPDATE sessions SET closed_at = ? WHERE id = ?", {closed_at, session_id});
}

}  // namespace core::storage
