// The production CoverageContexts: a Coverage.py SQLite data file (schema
// version 7, as written by coverage 5.x to 7.x), read-only, answering as
// coverage's own CoverageData does: files looked up by their exact recorded
// path; line data from `line_bits` numbits (byte i, bit j is line 8i+j);
// with meta "has_arcs", the positive ends of the `arc` rows.
//
// Not thread-safe: one reader per thread.
#pragma once

#include "engine/memory/code/runtime_test_index/records.hpp"

#include <memory>
#include <string>

namespace core {
class Connection;
}

namespace engine::memory::runtime_test_index {

inline constexpr int COVERAGE_SCHEMA_VERSION = 7;

class CoverageDataFile final : public CoverageContexts {
 public:
  /// Opens the data file read-only. Throws core::OperationalError when
  /// it cannot be opened and engine::ValueError when it is not a
  /// coverage data file or has another schema version (named in the
  /// message).
  explicit CoverageDataFile(const std::string& path);
  ~CoverageDataFile() override;

  std::vector<std::string> measured_files() const override;
  std::map<long long, std::vector<std::string>> contexts_by_lineno(const std::string& filename) const override;
  bool has_arcs() const { return has_arcs_; }

 private:
  std::unique_ptr<core::Connection> db_;
  std::string path_;
  bool has_arcs_ = false;
};

/// The line numbers of a numbits blob, ascending.
std::vector<long long> numbits_to_nums(std::string_view numbits);

}  // namespace engine::memory::runtime_test_index
