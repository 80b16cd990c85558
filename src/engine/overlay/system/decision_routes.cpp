/*
 * Adds one GET route whose handler ignores the request and takes the policy bridges' snapshot anew
 * on each call, not once at registration.
 */
#include "engine/overlay/system/decision_routes.hpp"

#include "engine/memory/policy/bridges/frame.hpp"

namespace engine::overlay {

void register_decision_routes(core::api::CoreApp& app) {
  using core::api::Reply;
  using core::api::Route;
  using core::api::RouteCall;
  Route decisions{.method = "GET", .path = "/system/decisions", .name = "decision_counters"};
  decisions.plain = [](RouteCall&) -> Reply { return memory::bridges::decisions_snapshot(); };
  app.add_route(std::move(decisions));
}

}  // namespace engine::overlay
