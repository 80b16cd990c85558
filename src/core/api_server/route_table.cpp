/*
 * Calls each area's registration function once on the given application, which fixes the order of
 * the route table.
 */
#include "core/api_server/route_table.hpp"

#include "core/api/chat/chat_history.hpp"
#include "core/api/chat/chat_rewrite.hpp"
#include "core/api/chat/memory_deletion.hpp"
#include "core/api/context_injection.hpp"
#include "core/api/dashboard_pages.hpp"
#include "core/api/dashboard_state.hpp"
#include "core/api/indexing_routes.hpp"
#include "core/api/project_routes.hpp"
#include "core/api/session_routes.hpp"
#include "core/api/telemetry_live.hpp"
#include "core/api/telemetry_routes.hpp"

namespace core::api_server {

void register_core_routes(api::CoreApp& app, RouteTableOptions options) {
  // Copied out before options.system is moved from on the next line. It may be null, in which case
  // the telemetry routes fall back to the system clock.
  const common::Clock* clock = options.system.clock;
  api::register_system_routes(app, std::move(options.system));
  api::register_session_routes(app, clock);
  api::register_telemetry_route(app, clock);
  api::chat::register_chat_history_routes(app);
  api::register_context_injection_route(app, clock);
  api::chat::register_chat_rewrite_routes(app, clock);
  // Registered apart from the telemetry posts, though it shares their source file, so that it
  // keeps its own place in the table.
  api::register_baseline_route(app);
  api::register_project_routes(app);
  api::register_dashboard_state_routes(app);
  api::register_dashboard_pages(app);
  api::register_indexing_routes(app);
  api::chat::register_memory_deletion_routes(app);
  api::register_telemetry_live(app);
}

}  // namespace core::api_server
