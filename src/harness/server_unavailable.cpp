// Placeholders of the route handlers whose modules have not landed yet. Each
// answers 501 and names what is missing; delete a placeholder when its real
// handler is defined.
#include "harness/server_handlers.hpp"

namespace harness {
namespace {

common::net::Task<void> not_built(RouteCall& call, const char* handler) {
  auto reply = render_http_exception(HTTPException(
      501, std::string(handler) + " is not available in this build yet (" + call.request.method + " " +
               call.request.path + ")"));
  co_await call.writer.send(std::move(reply));
}

}  // namespace

common::net::Task<void> certified_answer(RouteCall& call) { return not_built(call, "certified_answer"); }
common::net::Task<void> chat_completions(RouteCall& call) { return not_built(call, "chat_completions"); }
common::net::Task<void> responses(RouteCall& call) { return not_built(call, "responses"); }

nlohmann::ordered_json fail_open_snapshot() {
  nlohmann::ordered_json out;
  out["counts"] = nlohmann::ordered_json::object();
  out["last_ts"] = nlohmann::ordered_json::object();
  out["last_detail"] = nlohmann::ordered_json::object();
  out["total"] = 0;
  return out;
}

}  // namespace harness
