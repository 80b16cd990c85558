// Result contracts of the answer-side and store operations: model routing,
// confidence, answer surfacing and certification, plan selection, entity
// resolution, the write gate, consolidation, card-and-loci planning and the
// state index (dispatch order 11 to 22). Applied through validate_result.
#pragma once

#include <vector>

#include "engine/memory/base/decisions/contract_rules.hpp"

namespace engine::memory::decisions {

const std::vector<Contract>& answer_side_contracts();

}  // namespace engine::memory::decisions
