// The distinct entity texts of one project's active facts (the rows that
// `fl_active_facts` shows), optionally of one event type: what the entity
// resolution lists as its candidates for every question. The view joins each
// fact row to its session; this read gets the same rows from the index
// `idx_fl_fact_project_entity` and the few degraded sessions instead, so
// that it never touches a fact row. Reads only, on the caller's connection.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/sqlite_compat.hpp"

namespace engine::memory::fact_ledger {

/// One row per distinct `entity` of the facts that `fl_active_facts` holds
/// with COALESCE(project_id,'default') = `project_id` (and `event_type`
/// equal to the given one when it is set), in ascending order of the entity
/// text. Database errors propagate.
std::vector<core::Row> active_entities(core::Connection& conn, std::string_view project_id,
                                            std::optional<std::string_view> event_type = std::nullopt);

}  // namespace engine::memory::fact_ledger
