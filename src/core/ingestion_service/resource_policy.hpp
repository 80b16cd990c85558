// The resource policy of background embedding work: whether the work should
// pause now (own memory above a ceiling, battery power, recent user input,
// tested in that order) and how many embedding calls may run at once. The
// probes report "no signal" when the machine cannot tell, so a machine that
// cannot be probed keeps indexing.
//
// Linux probes: battery from the power-supply class in sysfs, resident size
// from /proc/self/statm, input idle time from `xprintidle` (run from the
// search path with no shell and a 2 s time-out), priority through nice(10).
//
// Logger: "quillmere.layer3.ingestion.resource_policy".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace core::ingestion_service {

inline constexpr double DEFAULT_TYPING_IDLE_SECONDS = 30.0;
inline constexpr std::int64_t DEFAULT_MAX_RAM_BYTES = 1073741824;
inline constexpr std::int64_t DEFAULT_CONCURRENT_EMBEDDINGS_CAP = 4;

struct BatteryState {
  bool on_battery_power = false;
  std::optional<double> percent;
  bool detectable = true;

  bool operator==(const BatteryState&) const = default;
};

/// The state of a machine whose battery cannot be probed.
inline BatteryState undetectable_battery() { return {false, std::nullopt, false}; }
/// The state of a machine without a battery.
inline BatteryState no_battery() { return {false, std::nullopt, true}; }

/// The battery as the power-supply class of sysfs shows it. Never throws.
BatteryState detect_battery_state();
/// The same over another power-supply directory (tests): no directory or
/// nothing readable gives the undetectable state; no supply of type
/// "Battery" the no-battery state. On battery power means: no mains supply
/// reports itself online, or (without a mains supply) the battery reports
/// "Discharging".
BatteryState detect_battery_state_at(const std::filesystem::path& power_supply_dir);

/// Seconds since the last keyboard or mouse input, or none. Never throws.
std::optional<double> detect_idle_seconds();
/// Runs `xprintidle` from PATH (no shell, fixed arguments, stdin and stderr
/// on /dev/null) and reads its milliseconds. A program that does not end
/// within `timeout_seconds` is killed with its process group and reaped.
/// None when the program is missing, fails, times out or prints no integer.
std::optional<double> _linux_idle_seconds(double timeout_seconds = 2.0);

/// Resident set size of this process in bytes (current, not the peak), or
/// none. Never throws.
std::optional<std::int64_t> current_rss_bytes();

/// "below_normal" lowers the priority (niceness +10; true on success, false
/// with a debug line when refused); "normal" changes nothing and gives true.
/// Throws std::invalid_argument("unknown priority level: <level>") otherwise.
bool apply_cpu_priority(const std::string& level = "below_normal");

/// The concurrency derived from `cpu` logical processors (0: unknown):
/// half of them, at least 1, at most DEFAULT_CONCURRENT_EMBEDDINGS_CAP.
std::int64_t derived_concurrent_embeddings(unsigned cpu);

/// Configuration only; every field may be changed between decisions. Not
/// thread-safe for concurrent changes; a decision runs on the caller's
/// thread and may block up to the idle probe's time-out.
struct ResourcePolicy {
  std::string cpu_priority = "below_normal";
  /// None or <= 0: derived from the processor count.
  std::optional<std::int64_t> concurrent_embeddings;
  bool pause_on_battery = true;
  bool pause_on_typing = true;
  double typing_idle_seconds = DEFAULT_TYPING_IDLE_SECONDS;
  /// <= 0 switches the memory test off.
  std::int64_t max_ram_bytes = DEFAULT_MAX_RAM_BYTES;
  std::function<BatteryState()> battery_detector = detect_battery_state;
  std::function<std::optional<double>()> typing_idle_detector = detect_idle_seconds;
  std::function<std::optional<std::int64_t>()> memory_probe = current_rss_bytes;

  /// At least 1.
  std::int64_t effective_concurrent_embeddings() const;
  /// (pause, reason): the first test that triggers decides and later probes
  /// are not called. Reasons: "max-ram:<MiB>MB><MiB>MB", "on-battery",
  /// "recent-input:<s with one decimal>s"; "" without a pause. What a
  /// caller-supplied probe throws propagates.
  std::pair<bool, std::string> should_pause_embedding() const;
  /// cpu_priority, concurrent_embeddings (effective), pause_on_battery,
  /// pause_on_typing, typing_idle_seconds, max_ram_bytes.
  nlohmann::ordered_json to_dict() const;
};

}  // namespace core::ingestion_service
