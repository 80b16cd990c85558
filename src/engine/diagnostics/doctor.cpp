/*
 * Runs the checks in a fixed order and lays their results out as an aligned text report. Each
 * check returns a finished Check, and print_checks works from those values alone, so it probes
 * nothing itself. Two of the checks return a row only when they have something to report.
 */
#include "engine/diagnostics/doctor.hpp"

#include <algorithm>

#include "common/pytext.hpp"

namespace engine::diagnostics {

namespace {

constexpr std::string_view kRule = "--------------------------------------------------------";

// A status outside the three known ones still gets its line, marked "?", and does not count as a
// failure.
std::string_view marker(const std::string& status) {
  if (status == "ok") return "OK";
  if (status == "warn") return "WARN";
  if (status == "fail") return "FAIL";
  return "?";
}

/// `text` followed by spaces up to `width` code points.
std::string padded(std::string_view text, std::size_t width) {
  std::string out(text);
  const std::size_t length = common::cp_len(text);
  if (length < width) out.append(width - length, ' ');
  return out;
}

}  // namespace

std::vector<Check> run_doctor(const DoctorOptions& options) {
  std::vector<Check> checks;
  checks.push_back(check_harness_running(options.harness_port));
  checks.push_back(check_routing_surface(options.harness_port));
  checks.push_back(check_managed_endpoint_env(options.harness_port));
  checks.push_back(check_agent_profiles());
  checks.push_back(check_proprietary_ide_boundary());
  checks.push_back(check_tovel_core(options.tovel_core_port));
  checks.push_back(check_ollama());
  if (auto recall = check_embedding_model()) checks.push_back(std::move(*recall));
  checks.push_back(check_vscode_extension(options.extension_id));
  if (auto ids = check_project_ids(options.harness_port, options.tovel_core_port)) checks.push_back(std::move(*ids));
  return checks;
}

void print_checks(const std::vector<Check>& checks, std::ostream& out) {
  // Widths are counted in code points, not bytes, so a name with non-ASCII letters does not push
  // its detail out of line.
  std::size_t width = checks.empty() ? 12 : 0;
  for (const Check& c : checks) width = std::max(width, common::cp_len(c.name));
  out << "\nQuillmere Scrivan - doctor\n" << kRule << "\n";
  int failed = 0;
  for (const Check& c : checks) {
    out << "  [" << padded(marker(c.status), 4) << "] " << padded(c.name, width) << "   " << c.detail << "\n";
    // The detail starts after 9 + width + 3 columns (bracketed marker, name, gap); the hint is
    // indented two more. With width 12 that is 24 and 26.
    if (!c.hint.empty() && c.status != "ok") out << std::string(11 + width + 3, ' ') << c.hint << "\n";
    // Warnings are left out of the count, so a report full of them still ends with "All hard
    // checks passing."
    if (c.status == "fail") ++failed;
  }
  out << kRule << "\n";
  if (failed > 0)
    out << "  " << failed << " check(s) failed.\n";
  else
    out << "  All hard checks passing.\n";
  out << "\n";
  out.flush();
}

}  // namespace engine::diagnostics
