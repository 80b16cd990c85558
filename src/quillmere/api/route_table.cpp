/*
 * Builds the core API's routes by calling the register function of each area on one app, in a
 * fixed order. Routes that need the time share the clock pointer taken from the system options.
 * The options are passed by value, because the system routes take over their system part.
 */
#include "quillmere/api/route_table.hpp"

#include "quillmere/api/chat/chat_history.hpp"
#include "quillmere/api/chat/chat_rewrite.hpp"
#include "quillmere/api/chat/memory_deletion.hpp"
#include "quillmere/api/context_injection.hpp"
#include "quillmere/api/dashboard_pages.hpp"
#include "quillmere/api/dashboard_state.hpp"
#include "quillmere/api/indexing_routes.hpp"
#include "quillmere/api/project_routes.hpp"
#include "quillmere/api/session_routes.hpp"
#include "quillmere/api/telemetry_live.hpp"
#include "quillmere/api/telemetry_routes.hpp"

namespace quillmere::api {

void register_core_routes(CoreApp& app, RouteTableOptions options) {
  // Copied out before the next statement moves options.system away; reading the clock from it
  // afterwards would rely on a moved-from object.
  const common::Clock* clock = options.system.clock;
  register_system_routes(app, std::move(options.system));
  register_session_routes(app, clock);
  register_telemetry_route(app, clock);
  chat::register_chat_history_routes(app);
  register_context_injection_route(app, clock);
  chat::register_chat_rewrite_routes(app, clock);
  register_baseline_route(app);
  register_project_routes(app);
  register_dashboard_state_routes(app);
  register_dashboard_pages(app);
  register_indexing_routes(app);
  chat::register_memory_deletion_routes(app);
  register_telemetry_live(app);
}

}  // namespace quillmere::api
