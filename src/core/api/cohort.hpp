// The baseline-cohort interface of the core API: whether a project is in its
// baseline measurement window and what that window measured. The core itself
// has no cohorts (the no-op object below answers); an overlay mounted onto
// the application installs its own object in the application state.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/sqlite_compat.hpp"

namespace core::api {

/// Each operation works on the connection it is given and opens nothing of
/// its own; errors propagate. Implementations are immutable and may be used
/// from several threads at once (each with its own connection).
class CohortApi {
 public:
  virtual ~CohortApi() = default;
  virtual void ensure_table(Connection& conn) const = 0;
  virtual bool is_in_baseline_window(const std::string& project_id, Connection& conn) const = 0;
  /// Whole days left in the window, or nullopt when not in one.
  virtual std::optional<long long> days_remaining(const std::string& project_id, Connection& conn) const = 0;
  virtual void compute_and_close_baseline(const std::string& project_id, Connection& conn) const = 0;
  /// (average user turns per session, average output tokens), or nullopt.
  virtual std::optional<std::pair<double, double>> get_baseline_stats(const std::string& project_id,
                                                                      Connection& conn) const = 0;
};

/// No project is ever in a window; no statistics exist; touches no table.
class _NoOpCohortApi final : public CohortApi {
 public:
  void ensure_table(Connection&) const override {}
  bool is_in_baseline_window(const std::string&, Connection&) const override { return false; }
  std::optional<long long> days_remaining(const std::string&, Connection&) const override { return std::nullopt; }
  void compute_and_close_baseline(const std::string&, Connection&) const override {}
  std::optional<std::pair<double, double>> get_baseline_stats(const std::string&, Connection&) const override {
    return std::nullopt;
  }
};

/// The process's one no-op cohort object.
std::shared_ptr<const CohortApi> _default_cohort_api();

}  // namespace core::api
