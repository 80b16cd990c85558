/*
 * Learns about NVIDIA GPUs by running nvidia-smi and parsing its CSV output. The parsers take
 * plain text and the functions that run the tool feed them, returning nullopt when it fails or
 * prints nothing usable. gpu_is_idle combines the load reading with detection.
 */
#include "engine/hardware/gpu.hpp"

#include <algorithm>
#include <chrono>

#include "common/logging.hpp"
#include "common/pytext.hpp"
#include "engine/hardware/tool_run.hpp"

namespace engine::hardware {

namespace {

constexpr auto kToolLimit = std::chrono::seconds(3);

std::optional<ToolRun> nvidia_smi(const char* query) {
  auto run = run_tool({"nvidia-smi", query, "--format=csv,noheader,nounits"}, kToolLimit);
  if (!run) common::named_logger("tessary_orvo.hardware")->debug("nvidia-smi did not run to its end ({})", query);
  return run;
}

}  // namespace

// Only the first line counts, so with several GPUs the first one listed is reported. The tool
// gives memory in MiB; 24576 becomes 24.0 GiB.
std::optional<std::pair<std::string, double>> parse_nvidia_smi(std::string_view output) {
  const std::string_view line = output.substr(0, output.find('\n'));
  const auto comma = line.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const std::string name(common::strip(line.substr(0, comma)));
  const auto mib = common::parse_float(line.substr(comma + 1));
  if (name.empty() || !mib) return std::nullopt;
  return std::make_pair(name, *mib / 1024.0);
}

std::optional<std::pair<std::string, double>> _detect_gpu_nvidia() {
  const auto run = nvidia_smi("--query-gpu=name,memory.total");
  if (!run || run->exit_status != 0) return std::nullopt;
  const std::string_view out = common::strip(run->output);
  if (out.empty()) return std::nullopt;
  return parse_nvidia_smi(out);
}

// The busiest GPU decides: lines "5" and "80" give 80. Lines that are not numbers are skipped, and
// nullopt means none was readable.
std::optional<double> parse_gpu_utilization(std::string_view output) {
  std::optional<double> best;
  for (const std::string& line : common::splitlines(common::strip(output))) {
    const auto value = common::parse_float(line);
    if (value && (!best || *value > *best)) best = value;
  }
  return best;
}

std::optional<double> gpu_utilization_percent() {
  const auto run = nvidia_smi("--query-gpu=utilization.gpu");
  if (!run || run->exit_status != 0) return std::nullopt;
  return parse_gpu_utilization(run->output);
}

// A load equal to the threshold is not idle. Without a reading, a detected GPU counts as busy and
// no detected GPU counts as idle; that path runs the tool a second time.
bool gpu_is_idle(double threshold_percent) {
  if (const auto load = gpu_utilization_percent()) return *load < threshold_percent;
  return !_detect_gpu_nvidia().has_value();
}

}  // namespace engine::hardware
