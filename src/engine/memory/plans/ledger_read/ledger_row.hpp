// What the plan executor and the answer checks see of one fact-ledger row,
// and the project scope of a ledger read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace engine::memory::ledger_read {

/// One active fact row as the readers hand it out: id, stored number and
/// unit, the value as spoken, the effective date and the entity, plus the
/// verbatim quote where referent grouping needs it (absent otherwise).
struct LedgerRow {
  std::int64_t event_id = 0;
  std::optional<double> value_num;
  std::optional<std::string> unit;
  std::optional<std::string> value_text;
  std::optional<std::string> t_valid;
  std::optional<std::string> entity;
  std::optional<std::string> quote;

  bool operator==(const LedgerRow&) const = default;
};

/// Which projects a ledger read covers. There is deliberately no default:
/// a caller states either the checked project id or that it reads every
/// project, so a forgotten argument can never widen a read.
/// The clause a read of fact rows (as `f`) appends for one project: the
/// row's own project column. Every ledger keeps it NOT NULL (a row written
/// without one holds "default"), so the session's project never stands in
/// for it, and the project's index finds the rows instead of a scan of every
/// project's.
inline constexpr std::string_view kRowProjectClause = " AND f.project_id = ?";

class ProjectFilter {
 public:
  /// Rows of this project only (a row without a project counts as "default").
  /// The id is used as given: callers pass one that passed require_project_id.
  static ProjectFilter only(std::string project_id) { return ProjectFilter(std::move(project_id)); }
  /// Rows of every project.
  static ProjectFilter all_projects() { return ProjectFilter(std::nullopt); }

  const std::optional<std::string>& project_id() const { return id_; }

 private:
  explicit ProjectFilter(std::optional<std::string> id) : id_(std::move(id)) {}
  std::optional<std::string> id_;
};

}  // namespace engine::memory::ledger_read
