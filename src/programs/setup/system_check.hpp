// Step 1: the machine's resources, its hardware tier and the model size.
#pragma once

#include <functional>

#include "programs/setup/framework.hpp"
#include "programs/setup/hardware.hpp"

namespace programs::setup {

/// "16.0 GB"; "(unknown) GB" for an absent value.
std::string _format_gb(std::optional<double> value, std::string_view unit = "GB");

using DetectHardware = std::function<HardwareProfile()>;

/// Prints the summary, sets `ctx.chosen_model` by tier (or by the user's
/// answer below the minimum; "s" or anything else sets `skip_local_ai`).
/// `detect` stands in for `detect_hardware` in tests.
StepResult wizard_system_check(WizardContext& ctx, const Prompt& prompt,
                               const DetectHardware& detect = detect_hardware);

}  // namespace programs::setup
