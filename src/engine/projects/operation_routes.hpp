// The registry's second group of routes, appended after the registration
// routes in this order:
//   GET /api/project-operations/{operation_id}
//   POST /api/projects/{project_id}/rescan, POST .../watch,
//   POST .../relocate, GET /api/projects/discovery-options,
//   POST /api/projects/discover, DELETE /api/projects/{project_id}
// Changing routes commit their registry and opt-in changes, queue one
// operation and answer at once with its fields; discovery's bounded scan is
// the one scan that runs on the request thread. A discovered repository that
// the registry refuses as a deny-listed folder is named in "errors" and left
// out of "registered".
#pragma once

#include "core/api/app.hpp"
#include "engine/projects/operation_manager.hpp"

namespace engine::projects {

inline constexpr const char* DISCOVERY_PRIVACY_NOTE =
    "Local paths only; symlinks, junctions, system folders, dependency caches, network drives and removable drives "
    "are not scanned by default.";

void register_operation_routes(core::api::CoreApp& app, std::shared_ptr<ProjectOperationManager> operations);

}  // namespace engine::projects
