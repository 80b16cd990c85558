// The tray's status vocabulary, the record the poll loop writes and the menu
// reads, and the mapping from a status to its menu label and icon image.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/desktop/facility.hpp"

namespace programs::tray {

inline constexpr const char* OLLAMA_STATUS_READY = "ready";
inline constexpr const char* OLLAMA_STATUS_NO_MODELS = "running_no_models";
inline constexpr const char* OLLAMA_STATUS_WRONG_MODEL = "running_wrong_model";
inline constexpr const char* OLLAMA_STATUS_UNREACHABLE = "unreachable";
inline constexpr const char* OLLAMA_STATUS_UNKNOWN = "unknown";
inline constexpr const char* TRAY_STATUS_DAEMON_UNREACHABLE = "daemon_unreachable";

/// What the last poll found. Written by the poll thread only.
struct TrayState {
  bool daemon_reachable = false;
  std::string ollama_status = OLLAMA_STATUS_UNKNOWN;
  std::optional<nlohmann::json> daemon_info;
  std::optional<double> last_poll_at;
  std::optional<std::string> last_error;

  /// "daemon_unreachable" while the core is not reached, else the stored
  /// local-model status.
  std::string effective_status() const;
};

/// The one-line menu label: "● " and the status's wording.
std::string status_label(const std::string& status);

/// The icon file name of a status on this platform family ("Darwin" uses
/// one template file for every status).
std::string icon_file_for_status(const std::string& status, const std::string& platform_name);

/// The status's icon from `assets_dir` (default: the resolved assets
/// directory); a missing or unreadable file gives the magenta fallback and a
/// warning. Never throws.
engine::desktop::Image load_icon_for_status(const std::string& status, const std::string& platform_name,
                                    const std::optional<std::filesystem::path>& assets_dir = std::nullopt);

/// The image of a PNG file, read whole and checked; the fallback and a
/// warning when it is missing or not a PNG image. Never throws.
engine::desktop::Image _safe_image_open(const std::filesystem::path& path);

/// A new 16 × 16 image, every pixel (255, 0, 255, 255).
engine::desktop::Image _fallback_image();

/// The icon directory: `programs/tray/assets` beside the executable,
/// else `assets` beside it, else the source tree's assets directory; the last
/// candidate when none exists.
std::filesystem::path _resolve_assets_dir();

/// The directory resolved once at first use.
const std::filesystem::path& assets_dir();

}  // namespace programs::tray
