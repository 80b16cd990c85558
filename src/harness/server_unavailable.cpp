// Placeholders of the route handlers whose modules have not landed yet. Each
// answers 501 and names what is missing; delete a placeholder when its real
// handler is defined.
#include "harness/provider_resolution.hpp"
#include "harness/server_handlers.hpp"

namespace harness {
namespace {

common::net::Task<void> not_built(RouteCall& call, const char* handler) {
  auto reply = render_http_exception(HTTPException(
      501, std::string(handler) + " is not available in this build yet (" + call.request.method + " " +
               call.request.path + ")"));
  co_await call.writer.send(std::move(reply));
}

// The provider roads refuse an unknown provider (400) before anything else,
// even while the rest of the road is missing.
common::net::Task<void> provider_road_not_built(RouteCall& call, const char* handler, std::string protocol) {
  AppState& state = _init_app_state(call.app);
  auto body = co_await _read_json_body(call.request);
  std::string provider = _resolve_provider_id(*state.config, call.provider_id, model_text(body), protocol);
  if (protocol == "anthropic") (void)_request_anthropic_shim(*state.config, provider);
  else (void)_provider_upstream(*state.config, provider);
  co_await not_built(call, handler);
}

}  // namespace

common::net::Task<void> chat_completions(RouteCall& call) {
  return provider_road_not_built(call, "chat_completions", "openai");
}
common::net::Task<void> responses(RouteCall& call) { return provider_road_not_built(call, "responses", "openai"); }

}  // namespace harness
