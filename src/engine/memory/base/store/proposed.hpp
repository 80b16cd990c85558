// A candidate of the read path: one stored memory item and the score that
// proposed it. Ranking builds them, verification and packing pass the same
// objects on, and counterexample resurrection makes new ones.
#pragma once

#include "engine/memory/base/store/routable.hpp"

namespace engine::memory::store {

struct Proposed {
  store::Routable routable;
  /// The ranking score; packing reads it as evidence strength.
  double score = 0.0;

  bool operator==(const Proposed&) const = default;
};

}  // namespace engine::memory::store
