// The doctor: the fixed list of checks run one after another, and their
// console report. Neither keeps state; both run on the caller's thread.
#pragma once

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "engine/diagnostics/doctor_checks.hpp"

namespace engine::diagnostics {

struct DoctorOptions {
  int harness_port = 8080;
  int tovel_core_port = 8000;
  /// Handed unchanged to check_vscode_extension.
  std::optional<std::vector<std::string>> extension_id;
};

/// The eight results, always all of them, in order: harness, cloud-routing,
/// client-endpoints, agent-profiles, ide-built-ins, tovel-core, ollama,
/// vscode-extension; then project-ids when the proxy was asked for project
/// ids the core does not know. Never throws for what a check finds.
std::vector<Check> run_doctor(const DoctorOptions& options = {});

/// The report: title, rule, one line per result ("  [OK  ] name   detail")
/// with a hint line under a non-ok result that has one, rule, and the
/// failure count ("  N check(s) failed.") or "  All hard checks passing.".
void print_checks(const std::vector<Check>& checks, std::ostream& out = std::cout);

}  // namespace engine::diagnostics
