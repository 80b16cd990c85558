#include "quillmere/api/route_table.hpp"

#include "quillmere/api/decision_routes.hpp"

namespace quillmere::api {

void register_core_routes(CoreApp& app, RouteTableOptions options) {
  register_system_routes(app, std::move(options.system));
  register_decision_routes(app);
}

}  // namespace quillmere::api
