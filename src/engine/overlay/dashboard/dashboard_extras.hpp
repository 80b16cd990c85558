// The dashboard extras: at mount the overlay fills the core page's seven
// marker lines with the Money tab and its own Accuracy, Projects and
// Configure my tools tabs (always in that order), and rebuilds the Money
// tab's init script on every page request with today's subscription goal.
#pragma once

#include <string>

#include "core/api/app.hpp"
#include "core/pricing/fx.hpp"

namespace engine::overlay {

/// The Money tab's init script with the live goal, rate, date and source.
/// A date other than YYYY-MM-DD or a source other than "BankOfCanada" or
/// "fallback" (they come from the network) is refused like any other
/// failure: the info line "FX substitution failed; falling back to static
/// rate: <error>" and the built-in script. Never throws.
std::string _js_init_with_live_fx();
/// The same over a given goal computation (tests).
std::string _js_init_with_goal(const std::function<core::pricing::SubscriptionGoal()>& goal);

/// Stores the marker map as `app.state().dashboard_extras`.
void _register_dashboard_extras(core::api::CoreApp& app);

}  // namespace engine::overlay
