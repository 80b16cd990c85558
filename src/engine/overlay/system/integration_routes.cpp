/*
 * Connects two routes to the diagnostics functions: one returns the integration report, the other
 * applies or restores the managed configuration. The second checks consent and the action name
 * before it touches anything.
 */
#include "engine/overlay/system/integration_routes.hpp"

#include <filesystem>

#include "engine/errors.hpp"
#include "engine/profile_text.hpp"
#include "engine/tool_config/env_setup.hpp"
#include "engine/diagnostics/integration_health.hpp"

namespace engine::overlay {

void register_integration_routes(core::api::CoreApp& app) {
  using core::api::FieldType;
  app.add_route({.method = "GET",
                 .path = "/api/integrations",
                 .name = "_integration_health",
                 .plain = [](core::api::RouteCall&) -> core::api::Reply {
                   return diagnostics::collect_integrations();
                 }});
  core::api::Route configure{
      .method = "POST", .path = "/api/integrations/configure", .name = "_configure_integration_health"};
  // The defaults make consent explicit but the action optional: a body of {"confirmed": true}
  // applies the configuration, while {"action": "restore"} alone is refused with 400.
  configure.body = std::vector<core::api::Field>{
      {.name = "confirmed", .type = FieldType::Boolean, .default_value = false},
      {.name = "action", .type = FieldType::String, .default_value = "apply"},
  };
  configure.plain = [](core::api::RouteCall& call) -> core::api::Reply {
    if (call.body["confirmed"] != true) throw core::api::HTTPException(400, "Explicit confirmation is required");
    // Binds a reference into the call's body without a copy; get_ref throws on a value that isn't
    // a string, so this relies on the field's String type above.
    const std::string& action = call.body["action"].get_ref<const std::string&>();
    if (action != "restore" && action != "apply")
      throw core::api::HTTPException(400, "Unknown configuration action");
    // A file the writers refuse ends the action: the page gets the reason
    // as JSON, not a bare server error.
    try {
      // Only the three error types caught below become a 409 carrying their own text; any other
      // exception passes out of the handler unchanged.
      return action == "restore" ? diagnostics::restore_integrations() : diagnostics::configure_integrations();
    } catch (const std::filesystem::filesystem_error& e) {
      throw core::api::HTTPException(409, e.what());
    } catch (const engine::UnterminatedBlock& e) {
      throw core::api::HTTPException(409, e.what());
    } catch (const engine::UnicodeDecodeError& e) {
      throw core::api::HTTPException(409, e.what());
    }
  };
  app.add_route(std::move(configure));
}

}  // namespace engine::overlay
