// The overlay's cohort object for the core API: each operation is the
// baseline cohort's (engine/baseline/cohort) with the same arguments,
// its result and errors passed through unchanged. No state.
#pragma once

#include "core/api/cohort.hpp"

namespace engine::overlay {

class OrvoCohortApi final : public core::api::CohortApi {
 public:
  void ensure_table(core::Connection& conn) const override;
  bool is_in_baseline_window(const std::string& project_id, core::Connection& conn) const override;
  std::optional<long long> days_remaining(const std::string& project_id, core::Connection& conn) const override;
  void compute_and_close_baseline(const std::string& project_id, core::Connection& conn) const override;
  std::optional<std::pair<double, double>> get_baseline_stats(const std::string& project_id,
                                                              core::Connection& conn) const override;
};

}  // namespace engine::overlay
