// Step 6 of the first-run journey: after one question, the proxy's endpoint
// variables in the user's environment, Continue's model entries, the core's
// MCP endpoint in the desktop tools found and the named profiles of the
// terminal agents found. Everything it changes is recorded by the writer
// that changes it, so `env remove` and the dashboard's restore take it back.
#pragma once

#include <string>

#include "programs/setup/framework.hpp"

namespace programs::setup {

/// "env-routing": "skipped" when declined (nothing changed), "failed" when
/// the environment writer raises (no other registration tried), else the
/// outcome of the variables; the three registration phases never change
/// the status. Asks `prompt` exactly once.
StepResult wizard_env_routing(const std::string& daemon_url, const std::string& local_model, const Prompt& prompt);

}  // namespace programs::setup
