// Staleness signals that code changes leave on stored memory: the ids of
// the facts and assertions that a change to a file or symbol they depend on
// has flagged dirty. Read-only queries on the caller's connection.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "quillmere/sqlite_compat.hpp"

namespace tessary_orvo::memory::change_awareness {

/// Ids of the project's active facts flagged dirty, in the database's
/// order. Database errors reach the caller; writes nothing.
std::vector<std::int64_t> dirty_fact_ids(quillmere::Connection& conn, std::string_view project_id);

/// The same over assertions.
std::vector<std::int64_t> dirty_assertion_ids(quillmere::Connection& conn, std::string_view project_id);

}  // namespace tessary_orvo::memory::change_awareness
