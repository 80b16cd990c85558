// Semantic types of ledger entities for typed counting.
//
// Until the type lattice is built, `refresh_ledger_types` leaves the types as
// they are; activation already calls it at the place where the ledger-shape
// types are refreshed.
#pragma once

#include <cstdint>

#include "quillmere/sqlite_compat.hpp"

namespace tessary_orvo::memory::answer_evidence {

/// Re-derives the "ledger-shape" semantic type of every (project, entity) of
/// the active and superseded, non-duplicate fact rows, commits (deferred
/// under a `ledger::BatchScope`) and returns by how much the connection's
/// change count grew. Database errors propagate.
std::int64_t refresh_ledger_types(quillmere::Connection& conn);

}  // namespace tessary_orvo::memory::answer_evidence
