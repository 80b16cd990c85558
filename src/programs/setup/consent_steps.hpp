// The two unnumbered steps at the start of the journey: legal consent and
// the start-at-login choice.
#pragma once

#include "programs/setup/framework.hpp"

namespace programs::setup {

/// "legal-consent": skipped when consent is current; otherwise shows the
/// notice and asks; "y"/"yes" (any case, blanks around) records consent.
/// Errors of writing the record reach the caller.
StepResult wizard_legal_consent(const Prompt& prompt);

/// "start-at-login": records the answer in the consent record; yes points
/// to `install` (this build registers nothing itself).
StepResult wizard_windows_startup_opt_in(const Prompt& prompt);

}  // namespace programs::setup
