// The project registry's HTTP routes on the core API, installed once by the
// overlay before the server takes requests: the core's own
// "/projects/register" route is removed (through the route table's seam)
// and the registry's routes are appended in a fixed order:
//   POST /projects/register, POST /projects/active,
//   GET /api/projects/active, GET /api/projects
// followed by the operation, relocation, discovery and stop routes
// (operation_routes.hpp).
//
// Changing routes commit their registry writes, queue one operation with
// the application's operation manager and answer at once; they never watch
// or scan a folder on the request thread. Refusals answer {"detail": ...}
// with the fixed texts of identity.hpp, registration.hpp and
// active_project.hpp; a body that does not fit its fields answers 422.
#pragma once

#include "core/api/app.hpp"

namespace engine::projects {

/// Installs the routes (see above) and makes the operation manager.
void register_project_routes(core::api::CoreApp& app);

}  // namespace engine::projects
