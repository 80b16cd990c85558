/*
 * Reads memory, free disk and the graphics card of a Linux machine, turns those readings into a
 * tier, and turns the tier into a model name. The readings travel in a HardwareProfile whose sizes
 * stay empty when a probe fails, so the classification can tell a missing value from a small one.
 * A profile with fixed numbers can take the place of the probed one and is built so that
 * classify_hardware gives back the tier it was asked for. Nothing is kept between calls.
 */
#include "programs/setup/hardware.hpp"

#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include <chrono>
#include <cstdlib>
#include <exception>

#include "common/pytext.hpp"
#include "engine/hardware/gpu.hpp"
#include "settings/paths.hpp"

namespace programs::setup {

namespace {
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
constexpr double kDiskFloorGb = 10.0;
constexpr double kRamRecommendedGb = 16.0;
constexpr double kVramRecommendedGb = 6.0;
}  // namespace

std::string_view to_string(HardwareTier tier) {
  switch (tier) {
    case HardwareTier::RECOMMENDED: return "recommended";
    case HardwareTier::MINIMUM: return "minimum";
    case HardwareTier::BELOW_MINIMUM: return "below_minimum";
    case HardwareTier::UNKNOWN: break;
  }
  return "unknown";
}

HardwareProfile detect_hardware() {
  HardwareProfile profile;
  struct utsname names {};
  profile.os_name = ::uname(&names) == 0 ? std::string(names.sysname) + " " + names.release : "Linux";
  struct sysinfo info {};
  // totalram counts units of mem_unit bytes: 4194304 units of 4096 bytes come out as 16.0.
  if (::sysinfo(&info) == 0 && info.totalram > 0)
    profile.ram_gb = static_cast<double>(info.totalram) * info.mem_unit / kGiB;
  else
    profile.detection_errors.push_back("RAM detection failed");
  try {
    struct statvfs fs {};
    // The throw sends a failed call down the same path as an exception from the home folder
    // lookup.
    if (::statvfs(settings::paths_detail::home_dir().c_str(), &fs) != 0) throw std::runtime_error("statvfs");
    // f_bavail leaves out the blocks reserved for root, so this is what an ordinary user can fill.
    profile.disk_free_gb = static_cast<double>(fs.f_bavail) * static_cast<double>(fs.f_frsize) / kGiB;
  } catch (const std::exception&) {
    profile.detection_errors.push_back("Disk-free detection failed");
  }
  if (auto gpu = engine::hardware::_detect_gpu_nvidia()) {
    profile.has_discrete_gpu = true;
    profile.gpu_name = gpu->first;
    profile.gpu_vram_gb = gpu->second;
  }
  return profile;
}

HardwareTier classify_hardware(const HardwareProfile& p) {
  if (!p.ram_gb && !p.disk_free_gb) return HardwareTier::UNKNOWN;
  // Disk outranks the rest: 9.9 GB free gives BELOW_MINIMUM even beside 64 GB of RAM. An unread
  // disk size passes.
  if (p.disk_free_gb && *p.disk_free_gb < kDiskFloorGb) return HardwareTier::BELOW_MINIMUM;
  const double ram = p.ram_gb.value_or(0.0);
  // A card of unknown memory counts as large enough, while 32 GB of RAM with a 4 GB card drops to
  // MINIMUM.
  if (p.has_discrete_gpu && ram >= kRamRecommendedGb && (!p.gpu_vram_gb || *p.gpu_vram_gb >= kVramRecommendedGb))
    return HardwareTier::RECOMMENDED;
  if (ram >= kRamRecommendedGb) return HardwareTier::MINIMUM;
  return HardwareTier::BELOW_MINIMUM;
}

std::optional<HardwareProfile> pinned_profile(std::string_view tier) {
  HardwareProfile p;
  p.os_name = "Linux (pinned: " + std::string(tier) + ")";
  if (tier == "recommended") {
    p.ram_gb = 32.0;
    p.disk_free_gb = 500.0;
    p.has_discrete_gpu = true;
    p.gpu_name = "Pinned GPU";
    p.gpu_vram_gb = 8.0;
  } else if (tier == "minimum") {
    p.ram_gb = 16.0;
    p.disk_free_gb = 500.0;
  } else if (tier == "below_minimum") {
    p.ram_gb = 8.0;
    p.disk_free_gb = 500.0;
  } else if (tier == "unknown") {
    // Both sizes stay empty, which is what makes classify_hardware answer UNKNOWN.
    p.detection_errors = {"RAM detection failed", "Disk-free detection failed"};
  } else {
    return std::nullopt;
  }
  return p;
}

HardwareProfile detect_hardware_unless_pinned() {
  // Tests of the whole program pin the hardware tier; nothing else sets it.
  if (const char* tier = std::getenv("QS_TEST_HARDWARE_TIER"))
    if (auto profile = pinned_profile(tier)) return *profile;
  return detect_hardware();
}

std::string recommend_model(HardwareTier tier) {
  return tier == HardwareTier::RECOMMENDED || tier == HardwareTier::UNKNOWN ? "qwen2.5-coder:7b"
                                                                             : "qwen2.5-coder:3b";
}

}  // namespace programs::setup
