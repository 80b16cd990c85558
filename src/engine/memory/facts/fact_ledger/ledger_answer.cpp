/*
 * Tests membership by an exact, linear search of the fixed operation list.
 */
#include "engine/memory/facts/fact_ledger/ledger_answer.hpp"

#include <algorithm>

namespace engine::memory::fact_ledger {

bool is_op(std::string_view name) { return std::find(OPS.begin(), OPS.end(), name) != OPS.end(); }

}  // namespace engine::memory::fact_ledger
