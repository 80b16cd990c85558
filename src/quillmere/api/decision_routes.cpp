/*
 * Adds one GET route to the core app; its handler ignores the request and takes the decision
 * counters' snapshot at each call.
 */
#include "quillmere/api/decision_routes.hpp"

#include "tessary_orvo/memory/bridges/decision_counters.hpp"

namespace quillmere::api {

void register_decision_routes(CoreApp& app) {
  Route decisions{.method = "GET", .path = "/system/decisions", .name = "decision_counters"};
  decisions.plain = [](RouteCall&) -> Reply { return tessary_orvo::memory::bridges::decisions_snapshot(); };
  app.add_route(std::move(decisions));
}

}  // namespace quillmere::api
