// Requests for a project id the core does not know: the core answers them
// with the empty block and marks it, and the proxy counts them per id here,
// so that `GET /health/detail` (under "unknown_project_ids"), `status` and
// `doctor` can name the id a tool was pointed at.
//
// Thread safety: one process-wide lock guards the counts; both operations
// hold it only for in-memory work and may be called from any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace proxy::memory_client {

/// Distinct ids kept by name; requests for further ids count in the total.
inline constexpr std::size_t UNKNOWN_PROJECT_IDS_KEPT = 20;

/// Counts one request for `project_id` (by name only when it is UTF-8).
/// Never throws.
void note_unknown_project(std::string_view project_id) noexcept;

/// {"counts": {id: n, ...} in order of first appearance, "total": n}; a
/// consistent copy. Never throws.
nlohmann::ordered_json unknown_projects_snapshot();

/// Empties the counts (tests; the running proxy never resets them).
void reset_unknown_projects() noexcept;

}  // namespace proxy::memory_client
