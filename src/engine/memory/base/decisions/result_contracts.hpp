// The result contract of every decision operation and the entry that applies
// the right one. A result that breaks its contract is refused whole with the
// contract's fixed message; a result that passes is handed on unchanged.
//
// Pure and thread-safe; the tables are built on first use and never change.
#pragma once

#include <string_view>
#include <vector>

#include "engine/memory/base/decisions/contract_rules.hpp"

namespace engine::memory::decisions {

/// Contracts of the retrieval, temporal, context, recall, resurrection,
/// verification, contradiction and governance operations (dispatch order
/// 1 to 10).
const std::vector<Contract>& store_side_contracts();

/// Checks `value`, the result of a decision for `operation`: an object
/// ("private-engine result must be an object"), free of raw-content names at
/// "decision.result", then the contract of the operation ("unsupported
/// private-engine operation" when there is none). Returns a copy of `value`.
/// Throws PrivateEngineContractError.
Json validate_result(std::string_view operation, const Json& value);

}  // namespace engine::memory::decisions
