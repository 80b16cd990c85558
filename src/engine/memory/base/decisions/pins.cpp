#include "engine/memory/base/decisions/pins.hpp"

// Set for this file by cmake/DecisionPins.cmake.
#ifndef QS_DECISION_ENDPOINT
#define QS_DECISION_ENDPOINT ""
#endif
#ifndef QS_DECISION_PUBLIC_KEY
#define QS_DECISION_PUBLIC_KEY ""
#endif
#ifndef QS_PACKAGE_VERSION
#error "QS_PACKAGE_VERSION is set by the build"
#endif

namespace engine::memory::decisions {

DecisionPins build_pins() { return DecisionPins{QS_DECISION_ENDPOINT, QS_DECISION_PUBLIC_KEY}; }

std::string client_revision(std::string_view product) {
  const std::string version = product == "scrivan" ? QS_PACKAGE_VERSION : "dev";
  return std::string(product) + "/" + version;
}

}  // namespace engine::memory::decisions
