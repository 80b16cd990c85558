// A prepared core database and an opted-in project directory, shared by the
// indexing engine's tests, with helpers to write sources and read rows back.
#pragma once

#include "core/storage/db.hpp"
#include "core/ingestion/opt_in.hpp"
#include "core/ingestion/progress.hpp"
#include "core/storage/schema.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace indexing_test {

namespace fs = std::filesystem;

/// A Python module of `functions` five-line functions (over 50 lines from 11
/// on, so each function is a chunk of its own); function `edited` (if any)
/// returns a different value.
inline std::string py_module(int functions, int edited = -1, const std::string& header = "") {
  std::string out = header;
  for (int k = 0; k < functions; ++k) {
    out += "def func_" + std::to_string(k) + "():\n";
    out += "    x = " + std::to_string(k) + "\n";
    out += k == edited ? "    return x + 1\n\n\n" : "    return x\n\n\n";
  }
  return out;
}

inline void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  if (!content.empty()) {
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  }
  ::close(fd);
}

/// Where each chunk row of `c` stands apart from the order in which files
/// were written: id -> "<file path>#<rank among that file's rows by id>". A
/// file's rows get ascending ids in the order they are written, whichever
/// files are written before it, so two databases that store the same rows
/// map them to the same places whatever their ids.
inline std::map<std::int64_t, std::string> chunk_places(core::Connection& c) {
  std::map<std::int64_t, std::string> out;
  std::string file;
  int rank = 0;
  for (const auto& r : c.query("SELECT id, project_id, file_path FROM " + std::string(core::storage::CODE_CHUNKS_TABLE) +
                               " ORDER BY project_id, file_path, id")) {
    const std::string here = r[1].as_text() + " " + r[2].as_text();
    rank = here == file ? rank + 1 : 0;
    file = here;
    out[r[0].as_int()] = r[2].as_text() + "#" + std::to_string(rank);
  }
  return out;
}

class ProjectDb : public ::testing::Test {
 public:
  testsupport::TempDir tmp;
  fs::path root = fs::weakly_canonical(tmp.path()) / "proj";
  fs::path db_path = tmp.path() / "core.db";
  core::Connection conn = open_conn();
  const std::string project_id = "p1";

  core::Connection open_conn() {
    fs::create_directories(root);
    auto c = core::storage::open_core_file(db_path);
    core::storage::init_db(c);
    return c;
  }

  void opt_in() { core::ingestion::record_opt_in(conn, root); }

  fs::path write(const std::string& rel, std::string_view content) {
    auto path = root / rel;
    write_file(path, content);
    return path;
  }

  std::string chunks_table() const { return std::string(core::storage::CODE_CHUNKS_TABLE); }

  /// (line_start, line_end, stable_hash) of the file's chunk rows, by id.
  std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> rows(const fs::path& path) {
    std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> out;
    for (const auto& r : conn.query("SELECT line_start, line_end, stable_hash FROM " + chunks_table() +
                                        " WHERE project_id = ? AND file_path = ? ORDER BY id",
                                    {project_id, path.string()}))
      out.emplace_back(r[0].as_int(), r[1].as_int(), r[2].as_text());
    return out;
  }
  std::int64_t row_count(const fs::path& path) { return static_cast<std::int64_t>(rows(path).size()); }
  std::int64_t all_rows() {
    return conn.scalar("SELECT COUNT(*) FROM " + chunks_table() + " WHERE project_id = ?", {project_id})->as_int();
  }
  std::optional<std::string> hash_row(const fs::path& path) {
    auto v = conn.scalar("SELECT content_hash FROM file_hashes WHERE project_id = ? AND file_path = ?",
                         {project_id, path.string()});
    if (!v) return std::nullopt;
    return v->as_text();
  }
  std::int64_t hash_rows() {
    return conn.scalar("SELECT COUNT(*) FROM file_hashes WHERE project_id = ?", {project_id})->as_int();
  }
  /// Every (file_path, line_start, line_end, stable_hash) of the project,
  /// sorted: the comparable state of the stored code.
  std::set<std::tuple<std::string, std::int64_t, std::int64_t, std::string>> snapshot() {
    std::set<std::tuple<std::string, std::int64_t, std::int64_t, std::string>> out;
    for (const auto& r : conn.query("SELECT file_path, line_start, line_end, stable_hash FROM " + chunks_table() +
                                        " WHERE project_id = ?",
                                    {project_id}))
      out.emplace(r[0].as_text(), r[1].as_int(), r[2].as_int(), r[3].as_text());
    return out;
  }
  /// Every chunk row of `c`, ids and every column included, in id order: what
  /// two ways of writing the same files must leave alike.
  std::vector<std::string> chunk_rows(core::Connection& c) const {
    std::vector<std::string> out;
    for (const auto& r : c.query("SELECT id, project_id, file_path, language, line_start, line_end, stable_hash, text,"
                                 " token_estimate FROM " + chunks_table() + " ORDER BY id"))
      out.push_back(std::to_string(r[0].as_int()) + " " + r[1].as_text() + " " + r[2].as_text() + " " +
                    r[3].as_text() + " " + std::to_string(r[4].as_int()) + "-" + std::to_string(r[5].as_int()) + " " +
                    r[6].as_text() + " " + std::to_string(r[8].as_int()) + " " + r[7].as_text());
    return out;
  }
  /// The same with each id given as its place (chunk_places), in order of
  /// file and place: what a first index leaves whichever file it writes first.
  std::vector<std::string> placed_chunk_rows(core::Connection& c) const {
    const auto places = chunk_places(c);
    std::vector<std::string> out;
    for (const auto& r : c.query("SELECT id, project_id, file_path, language, line_start, line_end, stable_hash, text,"
                                 " token_estimate FROM " + chunks_table() + " ORDER BY project_id, file_path, id"))
      out.push_back(places.at(r[0].as_int()) + " " + r[1].as_text() + " " + r[3].as_text() + " " +
                    std::to_string(r[4].as_int()) + "-" + std::to_string(r[5].as_int()) + " " + r[6].as_text() + " " +
                    std::to_string(r[8].as_int()) + " " + r[7].as_text());
    return out;
  }
};

}  // namespace indexing_test
