// What the machine offers a local model: memory, free disk, a discrete GPU,
// sorted into a hardware tier with the model size for that tier.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace programs::setup {

/// Sizes in gigabytes of 2^30 bytes; absent when they could not be read.
struct HardwareProfile {
  std::optional<double> ram_gb;
  std::optional<double> disk_free_gb;
  bool has_discrete_gpu = false;
  std::optional<std::string> gpu_name;
  std::optional<double> gpu_vram_gb;
  bool os_supported = true;
  std::string os_name;
  std::vector<std::string> detection_errors;
};

enum class HardwareTier { RECOMMENDED, MINIMUM, BELOW_MINIMUM, UNKNOWN };

/// "recommended", "minimum", "below_minimum", "unknown".
std::string_view to_string(HardwareTier tier);

/// Total RAM (sysinfo), free disk of the home folder's volume (statvfs),
/// then the GPU through engine::hardware's card query.
/// Never throws for a failed probe: the reason joins `detection_errors`.
HardwareProfile detect_hardware();

HardwareTier classify_hardware(const HardwareProfile& profile);

/// A machine of exactly `tier` ("recommended", "minimum", "below_minimum",
/// "unknown"), for pinning the tier in tests of the whole program
/// (QS_TEST_HARDWARE_TIER); nullopt for any other text.
std::optional<HardwareProfile> pinned_profile(std::string_view tier);

/// The pinned profile when QS_TEST_HARDWARE_TIER names a tier, else
/// detect_hardware(): the journey's detector on every path (terminal and
/// window), so a pinned test never depends on the machine's free disk.
HardwareProfile detect_hardware_unless_pinned();

/// "qwen2.5-coder:7b" for RECOMMENDED and UNKNOWN, "qwen2.5-coder:3b" for the others.
std::string recommend_model(HardwareTier tier);

}  // namespace programs::setup
