// Version of the core package, reported by the core API server and the core
// command line.
#pragma once

#include <string_view>

namespace core {

inline constexpr std::string_view version = "0.6.11";

}  // namespace core
