// The stored result of indexing a fixed tree of a few hundred files, held
// against a golden file: a first sweep, a sweep after edits (changed,
// emptied, removed and new files), and single-file reindexes as the watcher
// makes them. Every chunk row (by file in id order, with its text's digest), every
// hash row and every result of the passes must stay byte for byte what the
// golden file says, whatever is changed in how the writes are made (hashes
// and text digests are cut to 16 hex digits to keep the file small).
//
// QS_UPDATE_GOLDEN=1 rewrites the golden file from the current build.
#include "indexing_fixture.hpp"

#include "common/hashing.hpp"
#include "core/indexing/branch_switch.hpp"
#include "core/indexing/reindex.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

using namespace indexing_test;
namespace ix = core::indexing;

// A small deterministic generator (the same on every platform).
struct Lcg {
  std::uint64_t state;
  std::uint64_t below(std::uint64_t n) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (state >> 33) % n;
  }
};

std::string py_file(Lcg& rng, int file, int edit) {
  std::string out = "import os\n\n\n";
  const int functions = 3 + static_cast<int>(rng.below(18));
  for (int k = 0; k < functions; ++k) {
    // Every seventh function is the same in every file: hashes shared
    // across files. Every fifth file repeats one body twice: hashes shared
    // within a file.
    const bool shared = k % 7 == 3;
    const std::string name = shared ? "shared_helper" : "f" + std::to_string(file) + "_" + std::to_string(k);
    out += "def " + name + "(value):\n";
    const int lines = 1 + static_cast<int>(rng.below(6));
    for (int l = 0; l < lines; ++l)
      out += "    value = value * " + std::to_string(shared ? l + 2 : static_cast<int>(rng.below(97))) + "\n";
    out += "    return value" + std::string(k == edit ? " + 1" : "") + "\n\n\n";
    if (file % 5 == 0 && k == 1) out += "def twin(value):\n    return value\n\n\ndef twin(value):\n    return value\n\n\n";
  }
  if (file % 3 == 0) {
    out += "class Holder" + std::to_string(file) + ":\n";
    for (int m = 0; m < 4; ++m) out += "    def m" + std::to_string(m) + "(self):\n        return " + std::to_string(m) + "\n\n";
  }
  return out;
}

std::string js_file(Lcg& rng, int file, bool typed) {
  std::string out;
  const int functions = 2 + static_cast<int>(rng.below(14));
  for (int k = 0; k < functions; ++k) {
    out += "export function g" + std::to_string(file) + "_" + std::to_string(k) + (typed ? "(a: number): number {\n" : "(a) {\n");
    const int lines = 1 + static_cast<int>(rng.below(8));
    for (int l = 0; l < lines; ++l) out += "  a = a + " + std::to_string(rng.below(1000)) + ";\n";
    out += "  return a;\n}\n\n";
  }
  out += "const table = {\n  one: 1,\n  two: 2,\n};\n";
  return out;
}

class IndexGolden : public ProjectDb {
 protected:
  std::vector<std::pair<std::string, std::string>> files;  // relative path, content

  void make_tree() {
    Lcg rng{42};
    for (int i = 0; i < 240; ++i) {
      const std::string dir = "pkg" + std::to_string(i % 9) + (i % 4 == 0 ? "/sub" : "");
      const int kind = static_cast<int>(rng.below(10));
      if (kind < 6) {
        files.emplace_back(dir + "/mod" + std::to_string(i) + ".py", py_file(rng, i, -1));
      } else if (kind < 8) {
        files.emplace_back(dir + "/mod" + std::to_string(i) + ".js", js_file(rng, i, false));
      } else {
        files.emplace_back(dir + "/mod" + std::to_string(i) + ".ts", js_file(rng, i, true));
      }
    }
    files.emplace_back("pkg0/empty.py", "");
    files.emplace_back("pkg0/notes.txt", "not source\n");
    files.emplace_back("node_modules/dep/index.js", "export const x = 1;\n");
    files.emplace_back("pkg1/crlf.py", "def crlf():\r\n    return 1\r\n");
    for (const auto& [rel, content] : files) write(rel, content);
  }

  std::string rel(const std::string& path) const {
    const std::string prefix = root.string() + "/";
    return path.rfind(prefix, 0) == 0 ? path.substr(prefix.size()) : path;
  }

  std::string describe_rel(ix::ReindexResult r) const {
    r.file_path = rel(r.file_path);
    return ix::describe(r);
  }

  // The comparable stored state: chunk rows by file and id (each id shown
  // as its rank among its file's rows: a first index writes the files in the
  // order they are ready), hash rows by path.
  void dump_rows(std::ostringstream& out) {
    const auto places = chunk_places(conn);
    for (const auto& r : conn.query("SELECT id, file_path, language, line_start, line_end, stable_hash, text,"
                                    " token_estimate FROM " + chunks_table() +
                                        " WHERE project_id = ? ORDER BY file_path, id",
                                    {project_id}))
      out << "chunk " << places.at(r[0].as_int()).substr(places.at(r[0].as_int()).rfind('#') + 1) << ' '
          << rel(r[1].as_text()) << ' ' << r[2].as_text() << ' ' << r[3].as_int()
          << '-' << r[4].as_int() << ' ' << r[5].as_text().substr(0, 16) << ' ' << r[7].as_int() << ' '
          << common::sha256_hex(r[6].as_text()).substr(0, 16) << '\n';
    for (const auto& r : conn.query("SELECT file_path, content_hash FROM file_hashes WHERE project_id = ?"
                                    " ORDER BY file_path",
                                    {project_id}))
      out << "hash " << rel(r[0].as_text()) << ' ' << r[1].as_text() << '\n';
  }

  // With `any_order` (a first index) the results are listed by path.
  void dump_sweep(std::ostringstream& out, const ix::SweepResult& s, bool any_order = false) {
    out << "sweep new=" << s.new_files << " modified=" << s.modified_files << " deleted=" << s.deleted_files
        << " unchanged=" << s.unchanged_files << " skipped=" << s.skipped_files << " added=" << s.chunks_added
        << " removed=" << s.chunks_removed << " kept=" << s.chunks_unchanged << " embedded=" << s.chunks_embedded
        << '\n';
    std::vector<std::string> results;
    for (const auto& r : s.file_results) results.push_back("result " + describe_rel(r) + "\n");
    if (any_order) std::sort(results.begin(), results.end());
    for (const auto& line : results) out << line;
  }
};

TEST_F(IndexGolden, FirstIndexEditsAndReindexesStoreWhatTheGoldenFileHolds) {
  make_tree();
  std::ostringstream out;

  out << "== first sweep\n";
  dump_sweep(out, ix::sweep_branch_switch(conn, project_id, root), true);
  dump_rows(out);

  // Edits while nothing watched: changed functions, an emptied file, removed
  // files, new files, and a file that became non-source by name.
  Lcg rng{7};
  for (int i = 0; i < 240; i += 11) {
    const auto& [path, content] = files[static_cast<std::size_t>(i)];
    if (path.ends_with(".py")) write(path, py_file(rng, i, 2));
    else write(path, content + "export function added" + std::to_string(i) + "() {\n  return 1;\n}\n");
  }
  write(files[5].first, "");
  for (int i = 13; i < 240; i += 37) fs::remove(root / files[static_cast<std::size_t>(i)].first);
  for (int i = 0; i < 6; ++i) write("fresh/new" + std::to_string(i) + ".py", py_file(rng, 500 + i, -1));

  out << "== sweep after edits\n";
  dump_sweep(out, ix::sweep_branch_switch(conn, project_id, root));
  dump_rows(out);

  out << "== unchanged sweep\n";
  dump_sweep(out, ix::sweep_branch_switch(conn, project_id, root));

  // The watcher's road: one file at a time, each committed.
  out << "== single-file reindexes\n";
  const fs::path edited = root / files[20].first;
  write(files[20].first, files[20].first.ends_with(".py") ? py_file(rng, 20, 0) : files[20].second + "\n// edited\n");
  out << "result " << describe_rel(ix::reindex_file(conn, project_id, root, edited, {.vec_loaded = false})) << '\n';
  fs::remove(root / files[30].first);
  out << "result "
      << describe_rel(ix::reindex_file(conn, project_id, root, root / files[30].first, {.vec_loaded = false})) << '\n';
  out << "result "
      << describe_rel(ix::reindex_file(conn, project_id, root, root / "fresh/new0.py", {.vec_loaded = false})) << '\n';
  dump_rows(out);

  const fs::path golden = testsupport::source_dir() / "tests/core/indexing/golden/index_golden.txt";
  if (const char* update = std::getenv("QS_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    fs::create_directories(golden.parent_path());
    std::ofstream(golden, std::ios::binary) << out.str();
  }
  std::ifstream in(golden, std::ios::binary);
  ASSERT_TRUE(in) << golden;
  std::stringstream want;
  want << in.rdbuf();
  // Line by line, so that a failure names the first differing line.
  std::istringstream got_lines(out.str()), want_lines(want.str());
  std::string got_line, want_line;
  int line = 0;
  while (true) {
    const bool more_got = static_cast<bool>(std::getline(got_lines, got_line));
    const bool more_want = static_cast<bool>(std::getline(want_lines, want_line));
    ++line;
    if (!more_got && !more_want) break;
    ASSERT_EQ(more_got, more_want) << "line " << line << " present on one side only";
    ASSERT_EQ(got_line, want_line) << "line " << line;
  }
}

}  // namespace
