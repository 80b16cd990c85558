// The version of the product (the proxy, the core and the engine ship as one):
// `--version` prints it, and the diagnostics and support bundles report it.
#pragma once

#include <string_view>

namespace common {

inline constexpr std::string_view PRODUCT_VERSION = "0.6.32";

}  // namespace common
