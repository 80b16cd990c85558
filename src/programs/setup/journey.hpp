// The first-run journey: consent, start at login, the local-AI steps and
// their gate, the optional steps, and the services' readiness; the
// onboarding record only when the product is usable.
#pragma once

#include "programs/setup/dashboard_step.hpp"
#include "programs/setup/framework.hpp"
#include "programs/setup/local_ai_steps.hpp"
#include "programs/setup/system_check.hpp"

namespace programs::setup {

/// Seams for tests; the defaults are the real ones.
struct WizardTiming {
  RuntimePoll runtime_poll;
  ReadinessTiming readiness;
  DetectHardware detect = detect_hardware_unless_pinned;
};

struct WizardOptions {
  std::string dashboard_url = DEFAULT_DASHBOARD_URL();
  std::string vsix_path = DEFAULT_VSIX_PATH();
  Prompt prompt;               // required
  OpenBrowser open_browser;    // required
  RuntimeStarter runtime_starter;  // optional
  WizardTiming timing;
};

/// Set to "1" by a launcher that starts the core and the proxy after the
/// journey whatever its end (tools/run.sh): a stop for the local model then
/// leaves out the line saying that nothing was launched.
inline constexpr const char* START_AFTER_SETUP_ENV = "QS_START_AFTER_SETUP";

/// 0 usable, 2 consent declined, 4 local runtime or model not ready, 5
/// local services not ready. Errors of the unguarded parts (consent, start
/// at login, the onboarding record, end of input at those prompts) reach
/// the caller without a finish event.
int run_wizard(const WizardOptions& options);

}  // namespace programs::setup
