// `doctor`: the eight quick checks of the running pieces, printed with
// hints; the command fails only when a check failed hard ("warn" never
// fails it).
//
// The core API is probed on the port of the configured core address
// (`[tessary] core_url`), here and in `diagnose` and `support-bundle`.
#include <iostream>

#include "programs/cli/entry.hpp"
#include "programs/cli/handlers.hpp"
#include "settings/proxy_config/config.hpp"
#include "engine/diagnostics/doctor.hpp"

namespace programs::cli {

int diagnostic_core_port() { return settings::proxy_config::configured_core_port(); }

void _cmd_doctor(const ParsedArgs&) {
  namespace diag = engine::diagnostics;
  const settings::proxy_config::Config cfg = settings::proxy_config::load_config();
  diag::DoctorOptions options;
  options.harness_port = static_cast<int>(cfg.harness.listen_port);
  options.tovel_core_port = diagnostic_core_port();
  const std::vector<diag::Check> checks = diag::run_doctor(options);
  diag::print_checks(checks);
  for (const diag::Check& check : checks)
    if (check.status == "fail") exit_with(1);
}

}  // namespace programs::cli
