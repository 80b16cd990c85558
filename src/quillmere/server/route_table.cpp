/*
 * Registers the core API's routes on one app by calling each feature area's registration function
 * in a fixed sequence. The system options go to the system routes alone, while their clock is also
 * handed to the session, telemetry, context injection and chat rewrite routes.
 */
#include "quillmere/server/route_table.hpp"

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

namespace quillmere::server {

void register_core_routes(api::CoreApp& app, RouteTableOptions options) {
  // Copied out before the next line moves `options.system` away, so the later registrations do not
  // read a moved-from object.
  const common::Clock* clock = options.system.clock;
  api::register_system_routes(app, std::move(options.system));
  api::register_session_routes(app, clock);
  api::register_telemetry_route(app, clock);
  api::chat::register_chat_history_routes(app);
  api::register_context_injection_route(app, clock);
  api::chat::register_chat_rewrite_routes(app, clock);
  api::register_baseline_route(app);
  api::register_project_routes(app);
  api::register_dashboard_state_routes(app);
  api::register_dashboard_pages(app);
  api::register_indexing_routes(app);
  api::chat::register_memory_deletion_routes(app);
  api::register_telemetry_live(app);
}

}  // namespace quillmere::server
