// The logger every route of the memory engine's overlay writes to.
#pragma once

namespace engine::overlay {

inline constexpr const char* OVERLAY_LOGGER = "tessary_orvo.api_overlay";

}  // namespace engine::overlay
