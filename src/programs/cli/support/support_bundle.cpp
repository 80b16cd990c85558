// `support-bundle`: writes the sanitised ZIP a user attaches to a support
// ticket (at -o PATH, else in the reports folder with a local-time stamp)
// and prints where it went. The doctor run and the sweep inside it probe
// the proxy on 8080 and the core on 8000 (test overrides aside).
#include <iostream>

#include "programs/cli/entry.hpp"
#include "programs/cli/handlers.hpp"
#include "engine/diagnostics/support_bundle.hpp"
#include "engine/tool_config/integration_detectors.hpp"

namespace programs::cli {

void _cmd_support_bundle(const ParsedArgs& args) {
  namespace diag = engine::diagnostics;
  const std::string path = args.text("output").value_or(diag::default_bundle_path().string());
  diag::BundleOptions options;
  options.doctor.harness_port = options.sweep.harness_port = engine::tool_config::report_harness_port();
  options.doctor.tovel_core_port = options.sweep.core_port = diagnostic_core_port();
  std::filesystem::path written;
  try {
    written = diag::write_support_bundle(path, options);
  } catch (const std::exception& e) {
    std::cerr << "support-bundle: failed to write " << path << ": " << e.what() << std::endl;
    exit_with(1);
  }
  std::cout << "Support bundle: " << written.string() << "\n"
            << "Contents are sanitized \u2014 review before sending if you want extra confidence.\n";
  std::cout.flush();
}

}  // namespace programs::cli
