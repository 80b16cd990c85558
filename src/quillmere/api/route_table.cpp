#include "quillmere/api/route_table.hpp"

namespace quillmere::api {

void register_core_routes(CoreApp& app, RouteTableOptions options) {
  register_system_routes(app, std::move(options.system));
}

}  // namespace quillmere::api
