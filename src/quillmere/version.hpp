// Version of the core package, reported by the core API server and the core
// command line.
#pragma once

#include <string_view>

namespace quillmere {

inline constexpr std::string_view version = "0.6.11";

}  // namespace quillmere
