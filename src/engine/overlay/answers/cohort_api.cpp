/*
 * Lets callers of the CohortApi interface reach the baseline cohort functions. Each method
 * forwards to the baseline function of the same name, so a change of cohort behaviour belongs
 * there.
 */
#include "engine/overlay/answers/cohort_api.hpp"

#include "engine/baseline/cohort.hpp"

namespace engine::overlay {

// The `baseline::` qualifier matters in each method: an unqualified call would find the member
// itself and recurse without end.
void OrvoCohortApi::ensure_table(core::Connection& conn) const { baseline::ensure_table(conn); }

bool OrvoCohortApi::is_in_baseline_window(const std::string& project_id, core::Connection& conn) const {
  return baseline::is_in_baseline_window(project_id, conn);
}

std::optional<long long> OrvoCohortApi::days_remaining(const std::string& project_id,
                                                       core::Connection& conn) const {
  return baseline::days_remaining(project_id, conn);
}

void OrvoCohortApi::compute_and_close_baseline(const std::string& project_id, core::Connection& conn) const {
  baseline::compute_and_close_baseline(project_id, conn);
}

std::optional<std::pair<double, double>> OrvoCohortApi::get_baseline_stats(const std::string& project_id,
                                                                           core::Connection& conn) const {
  return baseline::get_baseline_stats(project_id, conn);
}

}  // namespace engine::overlay
