// The core API's route table, registered in one place and in one order:
// the system routes, then (as their areas land) sessions, projects,
// telemetry, context, baseline, dashboards, indexing, memory deletion,
// rewrite context and the live socket. The "/mcp" mount is served by the
// application itself (see app.hpp).
#pragma once

#include "core/api/app.hpp"
#include "core/api/system_routes.hpp"

namespace core::api_server {

struct RouteTableOptions {
  api::SystemRouteOptions system;
};

/// Registers every core route on `app`, in table order.
void register_core_routes(api::CoreApp& app, RouteTableOptions options = {});

}  // namespace core::api_server
