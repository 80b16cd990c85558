/*
 * Answers GET /system/product with the active product profile and a set of feature switches. The
 * configuration is loaded anew for each request, and the ordered JSON type keeps the keys in the
 * order they are assigned.
 */
#include "engine/overlay/system/system_routes.hpp"

#include "engine/memory/config.hpp"
#include "settings/product.hpp"

namespace engine::overlay {

using json = nlohmann::ordered_json;

json get_system_product() {
  const memory::V6Config cfg = memory::V6Config::load();
  const settings::ProductDefaults defaults = settings::defaults_for(cfg.product_profile);
  json reply;
  reply["product"] = cfg.product_profile;
  reply["scrivan"] = {{"line_ids", cfg.pack_line_ids},
                      {"exact_test_context", cfg.scrivan_exact_test_context_on},
                      {"witness_edits", cfg.scrivan_witness_edits_on},
                      {"speculative_tests", cfg.scrivan_speculative_tests_on}};
  // The first value comes from the profile's defaults, not from the loaded configuration; the
  // second is a constant.
  reply["dialex"] = {{"trusted_category_rung2", defaults.trusted_category_rung2}, {"requires_trusted_category", true}};
  reply["lattis"] = {{"state_index", cfg.enable_state_index}, {"rung3", cfg.enable_rung3_structured}};
  // The double braces matter: with a single pair the JSON library would build a two-element array
  // instead of an object.
  reply["wardel"] = {{"audit_mode", cfg.audit_mode}};
  return reply;
}

void _register_system_routes(core::api::CoreApp& app) {
  app.add_route({.method = "GET",
                 .path = "/system/product",
                 .name = "get_system_product",
                 .plain = [](core::api::RouteCall&) -> core::api::Reply { return get_system_product(); }});
}

}  // namespace engine::overlay
