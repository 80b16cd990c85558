/*
 * Keeps one row per project and file path, so that a caller can compare a file's present hash with
 * the recorded one and skip unchanged content. The table must be created first: the other
 * statements fail without it.
 */
#include "engine/projects/code_index_files.hpp"

namespace engine::projects {

void apply_code_index_files_schema(core::Connection& conn) {
  conn.execute(
      "CREATE TABLE IF NOT EXISTS code_index_files ("
      " project_id TEXT NOT NULL,"
      " file_path TEXT NOT NULL,"
      " content_sha256 TEXT NOT NULL,"
      " indexed_at TEXT NOT NULL DEFAULT (datetime('now')),"
      " PRIMARY KEY (project_id, file_path))");
  conn.commit();
}

std::map<std::string, std::string, std::less<>> indexed_file_hashes(core::Connection& conn,
                                                                    std::string_view project_id) {
  std::map<std::string, std::string, std::less<>> out;
  // A project without rows gives an empty map, so a comparison against it finds no file recorded.
  for (const auto& row :
       conn.query("SELECT file_path, content_sha256 FROM code_index_files WHERE project_id = ?", {project_id}))
    out.emplace(row[0].as_text(), row[1].as_text());
  return out;
}

void record_indexed_file(core::Connection& conn, std::string_view project_id, std::string_view file_path,
                         std::string_view content_sha256) {
  // The upsert leans on the table's primary key: a second record of the same file replaces the
  // hash and time in its row instead of failing as a duplicate.
  conn.execute(
      "INSERT INTO code_index_files (project_id, file_path, content_sha256, indexed_at) "
      "VALUES (?, ?, ?, datetime('now')) ON CONFLICT(project_id, file_path) DO UPDATE SET "
      "content_sha256 = excluded.content_sha256, indexed_at = excluded.indexed_at",
      {project_id, file_path, content_sha256});
  conn.commit();
}

void forget_indexed_file(core::Connection& conn, std::string_view project_id, std::string_view file_path) {
  conn.execute("DELETE FROM code_index_files WHERE project_id = ? AND file_path = ?", {project_id, file_path});
  conn.commit();
}

}  // namespace engine::projects
