// GET /api/integrations (the integration health report) and POST
// /api/integrations/configure ({"confirmed": true, "action": "apply" or
// "restore"}: the recommended routing of the user's coding tools, or its
// removal). Both run on the worker pool: the report's live MCP probe calls
// this same server. The core's Host and Origin policy stands in front of
// them, so a page of a foreign origin changes nothing.
#pragma once

#include "core/api/app.hpp"

namespace engine::overlay {

/// Installs both routes.
void register_integration_routes(core::api::CoreApp& app);

}  // namespace engine::overlay
