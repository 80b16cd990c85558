/*
 * Serves two endpoints over the integration diagnostics: GET /api/integrations returns what
 * collect_integrations() gathers, and POST /api/integrations/configure applies or restores the
 * configuration. The POST does neither unless the body confirms it and names a known action. A
 * request that fails those checks gets 400, while a file that stands in the way gives 409.
 */
#include "tessary_orvo/overlay/integration_routes.hpp"

#include <filesystem>

#include "tessary_orvo/errors.hpp"
#include "tessary_orvo/profile_text.hpp"
#include "tessary_orvo/tool_config/env_setup.hpp"
#include "tessary_orvo/diagnostics/integration_health.hpp"

namespace tessary_orvo::overlay {

void register_integration_routes(quillmere::api::CoreApp& app) {
  using quillmere::api::FieldType;
  app.add_route({.method = "GET",
                 .path = "/api/integrations",
                 .name = "_integration_health",
                 .plain = [](quillmere::api::RouteCall&) -> quillmere::api::Reply {
                   return diagnostics::collect_integrations();
                 }});
  quillmere::api::Route configure{
      .method = "POST", .path = "/api/integrations/configure", .name = "_configure_integration_health"};
  // The defaults stand in for absent fields, so a body without either one counts as an unconfirmed
  // "apply" and is refused.
  configure.body = std::vector<quillmere::api::Field>{
      {.name = "confirmed", .type = FieldType::Boolean, .default_value = false},
      {.name = "action", .type = FieldType::String, .default_value = "apply"},
  };
  configure.plain = [](quillmere::api::RouteCall& call) -> quillmere::api::Reply {
    if (call.body["confirmed"] != true) throw quillmere::api::HTTPException(400, "Explicit confirmation is required");
    const std::string& action = call.body["action"].get_ref<const std::string&>();
    // Checked before the call, because the choice below treats anything other than "restore" as
    // apply.
    if (action != "restore" && action != "apply")
      throw quillmere::api::HTTPException(400, "Unknown configuration action");
    // A file the writers refuse ends the action: the page gets the reason
    // as JSON, not a bare server error.
    try {
      // Exceptions of types not listed below are not turned into a 409 and leave the handler as
      // they are.
      return action == "restore" ? diagnostics::restore_integrations() : diagnostics::configure_integrations();
    } catch (const std::filesystem::filesystem_error& e) {
      throw quillmere::api::HTTPException(409, e.what());
    } catch (const tessary_orvo::UnterminatedBlock& e) {
      throw quillmere::api::HTTPException(409, e.what());
    } catch (const tessary_orvo::UnicodeDecodeError& e) {
      throw quillmere::api::HTTPException(409, e.what());
    }
  };
  app.add_route(std::move(configure));
}

}  // namespace tessary_orvo::overlay
