// `diagnose`: the full, release-blocking sweep of the user journey. Prints
// the table (or, with --json, only the report as JSON), always keeps the
// report as an evidence file (in the reports folder unless -o names one)
// and says where, and exits 1 unless every required check
// passed. Errors it does not expect (a configuration that cannot be read,
// an evidence path that cannot be written) end the command as any uncaught
// error does.
#include <ctime>
#include <filesystem>
#include <iostream>

#include "programs/cli/entry.hpp"
#include "programs/cli/handlers.hpp"
#include "settings/proxy_config/config.hpp"
#include "engine/diagnostics/support_bundle.hpp"
#include "engine/diagnostics/sweep.hpp"

namespace programs::cli {

std::string local_time_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
  return buf;
}

void _cmd_diagnose(const ParsedArgs& args) {
  namespace diag = engine::diagnostics;
  const settings::proxy_config::Config cfg = settings::proxy_config::load_config();
  diag::SweepOptions options;
  options.core_port = diagnostic_core_port();
  options.harness_port = static_cast<int>(cfg.harness.listen_port);
  options.required_providers = args.list("require_provider");
  options.since = args.text("since");
  options.required_project = args.text("project");
  const nlohmann::ordered_json report = diag::run_full_diagnostics(options);

  const bool as_json = args.flag("json");
  if (as_json)
    std::cout << diag::report_json(report) << "\n";
  else
    diag::print_report(report);
  std::string path = args.text("output").value_or("");
  if (path.empty())
    path = (diag::reports_folder() / ("quillmere-scrivan-diagnostics-" + local_time_stamp() + ".json")).string();
  const std::filesystem::path written = diag::write_report(report, path);
  // With --json standard output holds the one document alone.
  (as_json ? std::cerr : std::cout) << "Evidence: " << written.string() << std::endl;
  std::cout.flush();
  if (report.value("overall", "") != "pass") exit_with(1);
}

}  // namespace programs::cli
