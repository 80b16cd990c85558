// The machine's NVIDIA GPUs as background work sees them: the first card's
// name and memory, the current load, and whether GPU-heavy work may start
// now. Probes are best-effort: a failure gives no value, never an error.
// `nvidia-smi` runs from the search path without a shell, for at most 3 s.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace engine::hardware {

/// The first line of the card query's "name, memory.total" CSV (MiB) as
/// (name, memory in GB of 2^30 bytes); nullopt when it cannot be read.
std::optional<std::pair<std::string, double>> parse_nvidia_smi(std::string_view output);

/// (name, memory in GB) of the first NVIDIA GPU, or nullopt.
std::optional<std::pair<std::string, double>> _detect_gpu_nvidia();

/// The largest load in percent over the lines of the load query's output;
/// nullopt when none parses.
std::optional<double> parse_gpu_utilization(std::string_view output);

/// The highest current load across the NVIDIA GPUs, or nullopt when it
/// cannot be determined (no tool, a non-zero exit, unreadable output).
std::optional<double> gpu_utilization_percent();

/// True when the load is strictly below `threshold_percent`. An unknown load
/// is busy when the card query still names a GPU, idle when there is none.
bool gpu_is_idle(double threshold_percent = 20.0);

}  // namespace engine::hardware
