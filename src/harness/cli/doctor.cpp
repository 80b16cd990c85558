// `doctor`: the eight quick checks of the running pieces, printed with
// hints; the command fails only when a check failed hard ("warn" never
// fails it).
//
// The core API is probed on the fixed port 8000 (a core started elsewhere
// is not followed); QS_TEST_CORE_URL replaces the core's address (tests
// only), here and in `diagnose`.
#include <cstdlib>
#include <iostream>

#include "harness/cli/entry.hpp"
#include "harness/cli/handlers.hpp"
#include "harness/config/config.hpp"
#include "tessary_orvo/diagnostics/doctor.hpp"

namespace harness::cli {

int diagnostic_core_port() {
  constexpr int kCorePort = 8000;
  const char* override_url = std::getenv("QS_TEST_CORE_URL");
  if (!override_url || !*override_url) return kCorePort;
  const std::string_view url(override_url);
  const auto colon = url.rfind(':');
  if (colon == std::string_view::npos) return kCorePort;
  int port = 0;
  for (char c : url.substr(colon + 1)) {
    if (c == '/') break;
    if (c < '0' || c > '9') return kCorePort;
    port = port * 10 + (c - '0');
    if (port > 65535) return kCorePort;
  }
  return port > 0 ? port : kCorePort;
}

void _cmd_doctor(const ParsedArgs&) {
  namespace diag = tessary_orvo::diagnostics;
  const config::Config cfg = config::load_config();
  diag::DoctorOptions options;
  options.harness_port = static_cast<int>(cfg.harness.listen_port);
  options.tovel_core_port = diagnostic_core_port();
  const std::vector<diag::Check> checks = diag::run_doctor(options);
  diag::print_checks(checks);
  for (const diag::Check& check : checks)
    if (check.status == "fail") exit_with(1);
}

}  // namespace harness::cli
