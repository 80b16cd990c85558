/*
 * Turns a coverage SQLite file into a map from line numbers to the context names that ran them.
 * The constructor admits a file only after its schema version matches, then reads the arc flag,
 * which contexts_by_lineno later uses to choose between the arc table and the packed line bitmaps.
 * Both routes fill the same ordered sets, so the result has one shape whichever table held the
 * data. All queries share the one connection opened at construction.
 */
#include "engine/memory/code/runtime_test_index/coverage_data.hpp"

#include "common/pytext.hpp"
#include "core/sqlite_compat.hpp"
#include "engine/errors.hpp"

#include <set>

namespace engine::memory::runtime_test_index {

std::vector<long long> numbits_to_nums(std::string_view numbits) {
  std::vector<long long> out;
  for (std::size_t i = 0; i < numbits.size(); ++i) {
    const auto byte = static_cast<unsigned char>(numbits[i]);
    for (int bit = 0; bit < 8; ++bit) {
      if (byte & (1u << bit)) out.push_back(static_cast<long long>(i) * 8 + bit);
    }
  }
  return out;
}

CoverageDataFile::CoverageDataFile(const std::string& path)
    : db_(std::make_unique<core::Connection>(path, core::Connection::ReadOnly{})), path_(path) {
  std::optional<core::Value> version;
  // The connection is opened before this block, so a failure to open keeps its own type; only a
  // failing version query, such as one on a missing table, becomes a ValueError.
  try {
    version = db_->scalar("SELECT version FROM coverage_schema");
  } catch (const core::Error&) {
    throw ValueError("Data file " + common::py_repr(path) + " doesn't seem to be a coverage data file");
  }
  // A missing row or a value that is not an integer is refused too, and the type test has to come
  // before as_int.
  if (!version || version->type() != core::Value::Type::integer ||
      version->as_int() != COVERAGE_SCHEMA_VERSION) {
    const std::string shown = !version ? "None" : version->type() == core::Value::Type::integer
                                                      ? std::to_string(version->as_int())
                                                      : common::py_repr(version->as_text());
    throw ValueError("Couldn't use data file " + common::py_repr(path) + ": wrong schema: " + shown + " instead of " +
                     std::to_string(COVERAGE_SCHEMA_VERSION));
  }
  // Without this row the flag stays false; text is parsed, and text that is no number counts as 0.
  for (const auto& row : db_->query("SELECT value FROM meta WHERE key = 'has_arcs'")) {
    const auto& v = row[0];
    has_arcs_ = v.type() == core::Value::Type::integer ? v.as_int() != 0 : common::parse_int(v.as_text()).value_or(0) != 0;
  }
}

// Defined here because the header only forward-declares core::Connection, and unique_ptr needs the
// complete type to delete it.
CoverageDataFile::~CoverageDataFile() = default;

std::vector<std::string> CoverageDataFile::measured_files() const {
  std::vector<std::string> out;
  for (const auto& row : db_->query("SELECT path FROM file")) out.push_back(row[0].as_text());
  return out;
}

std::map<long long, std::vector<std::string>> CoverageDataFile::contexts_by_lineno(const std::string& filename) const {
  std::map<long long, std::set<std::string>> lines;
  const auto file_id = db_->scalar("SELECT id FROM file WHERE path = ?", {filename});
  if (file_id) {
    if (has_arcs_) {
      for (const auto& row : db_->query("SELECT arc.fromno, arc.tono, context.context FROM arc, context "
                                        "WHERE arc.file_id = ? AND arc.context_id = context.id",
                                        {*file_id})) {
        for (std::size_t end = 0; end < 2; ++end) {
          const long long line = row[end].as_int();
          if (line > 0) lines[line].insert(row[2].as_text());
        }
      }
    } else {
      for (const auto& row : db_->query("SELECT l.numbits, c.context FROM line_bits l, context c "
                                        "WHERE l.context_id = c.id AND l.file_id = ?",
                                        {*file_id})) {
        for (long long line : numbits_to_nums(row[0].as_text())) lines[line].insert(row[1].as_text());
      }
    }
  }
  std::map<long long, std::vector<std::string>> out;
  for (auto& [line, contexts] : lines) out[line].assign(contexts.begin(), contexts.end());
  return out;
}

}  // namespace engine::memory::runtime_test_index
