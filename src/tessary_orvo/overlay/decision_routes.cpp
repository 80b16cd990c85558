/*
 * Adds GET /system/decisions, whose handler calls decisions_snapshot() anew for each request, so
 * the reply shows the counters as they stand at that moment.
 */
#include "tessary_orvo/overlay/decision_routes.hpp"

#include "tessary_orvo/memory/bridges/decision_counters.hpp"

namespace tessary_orvo::overlay {

void register_decision_routes(quillmere::api::CoreApp& app) {
  using quillmere::api::Reply;
  using quillmere::api::Route;
  using quillmere::api::RouteCall;
  Route decisions{.method = "GET", .path = "/system/decisions", .name = "decision_counters"};
  decisions.plain = [](RouteCall&) -> Reply { return memory::bridges::decisions_snapshot(); };
  app.add_route(std::move(decisions));
}

}  // namespace tessary_orvo::overlay
