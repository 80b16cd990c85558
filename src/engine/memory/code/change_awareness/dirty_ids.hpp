// The ids of the facts and assertions of a project that a code change has
// flagged dirty (see dirty_marks.hpp for how flags are set): what the read
// path drops as stale. Read-only queries on the caller's connection.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/sqlite_compat.hpp"

namespace engine::memory::change_awareness {

/// Ids of the project's active facts flagged dirty, in the database's
/// order. Database errors reach the caller; writes nothing.
std::vector<std::int64_t> dirty_fact_ids(core::Connection& conn, std::string_view project_id);

/// The same over assertions.
std::vector<std::int64_t> dirty_assertion_ids(core::Connection& conn, std::string_view project_id);

}  // namespace engine::memory::change_awareness
