// The ledger's two named refusals. Both are invalid-value errors, so a caller
// that handles engine::ValueError handles these too; the ledger's other
// checks (unknown type, status or level, importance out of range, unknown id)
// raise ValueError itself.
#pragma once

#include "engine/errors.hpp"

namespace engine::memory::ledger {

/// A fact, assertion or abstraction write without its source list.
class ProvenanceRequired : public ValueError {
 public:
  using ValueError::ValueError;
};

/// A merge of a record whose type must be kept word for word.
class ExactRecordProtected : public ValueError {
 public:
  using ValueError::ValueError;
};

}  // namespace engine::memory::ledger
