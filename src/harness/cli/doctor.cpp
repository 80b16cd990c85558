// `doctor`: the eight quick checks of the running pieces, printed with
// hints; the command fails only when a check failed hard ("warn" never
// fails it).
//
// The core API is probed on the port of the configured core address
// (`[tessary] core_url`), here and in `diagnose` and `support-bundle`.
#include <iostream>

#include "harness/cli/entry.hpp"
#include "harness/cli/handlers.hpp"
#include "tessary_orvo/proxy_config/config.hpp"
#include "tessary_orvo/diagnostics/doctor.hpp"

namespace harness::cli {

int diagnostic_core_port() { return tessary_orvo::proxy_config::configured_core_port(); }

void _cmd_doctor(const ParsedArgs&) {
  namespace diag = tessary_orvo::diagnostics;
  const tessary_orvo::proxy_config::Config cfg = tessary_orvo::proxy_config::load_config();
  diag::DoctorOptions options;
  options.harness_port = static_cast<int>(cfg.harness.listen_port);
  options.tovel_core_port = diagnostic_core_port();
  const std::vector<diag::Check> checks = diag::run_doctor(options);
  diag::print_checks(checks);
  for (const diag::Check& check : checks)
    if (check.status == "fail") exit_with(1);
}

}  // namespace harness::cli
