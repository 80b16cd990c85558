// GET /system/product: which product profile the core runs with and how the
// profiles' bounded capability switches stand in the engine configuration
// right now. The configuration is loaded afresh for every request, so an
// edit of quillmere_v6.toml shows at the next one; `trusted_category_rung2`
// comes from the profile's fixed defaults, which the file cannot change.
#pragma once

#include <nlohmann/json.hpp>

#include "core/api/app.hpp"

namespace engine::overlay {

/// The report: "product", then the objects "scrivan", "dialex", "lattis"
/// and "wardel", in this order. Raises what loading the configuration
/// raises (the route then answers 500).
nlohmann::ordered_json get_system_product();

/// Installs GET /system/product.
void _register_system_routes(core::api::CoreApp& app);

}  // namespace engine::overlay
