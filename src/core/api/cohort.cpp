/*
 * Creates one no-op cohort object on the first call and shares it afterwards.
 */
#include "core/api/cohort.hpp"

namespace core::api {

std::shared_ptr<const CohortApi> _default_cohort_api() {
  static const std::shared_ptr<const CohortApi> instance = std::make_shared<_NoOpCohortApi>();
  return instance;
}

}  // namespace core::api
