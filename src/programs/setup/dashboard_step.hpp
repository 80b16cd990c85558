// Step 8: start the local services, wait until both answer, open the
// dashboard's tools page.
#pragma once

#include <chrono>
#include <string>

#include "programs/setup/framework.hpp"

namespace programs::setup {

struct ReadinessTiming {
  double timeout_s = 180.0;
  std::chrono::milliseconds probe_timeout{1000};
  std::chrono::milliseconds pause{500};
};

/// True when GET `url` answers 200 with a JSON object whose "status" is
/// "alive" within `timeout`; anything else (a foreign program on the port
/// included) is not ready. Never throws.
bool target_alive(const std::string& url, std::chrono::milliseconds timeout);

StepResult show_dashboard_tour(const std::string& dashboard_url, const std::string& harness_health_url,
                               const OpenBrowser& open_browser, const RuntimeStarter& runtime_starter,
                               const ReadinessTiming& timing = {});

}  // namespace programs::setup
