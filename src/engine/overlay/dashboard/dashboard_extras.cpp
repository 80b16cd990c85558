/*
 * Assembles the texts that extend the dashboard page and stores them in the application state
 * under the page's markers. Styles, navigation, bodies and scripts of four tabs are joined in the
 * same tab order. One entry is a function instead of a text: it fills the subscription goal and
 * exchange rate into a script template, or returns the template as it is when that fails.
 */
#include "engine/overlay/dashboard/dashboard_extras.hpp"

#include <cstdio>

#include "common/logging.hpp"
#include "core/api/dashboard_pages.hpp"
#include "engine/overlay/dashboard/accuracy_tab.hpp"
#include "engine/overlay/dashboard/money_tab.hpp"
#include "engine/overlay/base/overlay_log.hpp"
#include "engine/overlay/dashboard/projects_tab.hpp"
#include "engine/overlay/dashboard/tools_tab.hpp"

namespace engine::overlay {

namespace {

// The search resumes after the inserted text. Otherwise a replacement that contains the search
// text, such as an unchanged rate, would loop forever. The search text must not be empty.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
}

std::string fixed(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

bool is_iso_date(const std::string& s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

}  // namespace

// Checks the values before copying the template, so an exception yields the untouched static
// script and not a half-filled one.
std::string _js_init_with_goal(const std::function<core::pricing::SubscriptionGoal()>& goal) {
  try {
    const auto g = goal();
    // The date and source reach a script: only the two known forms pass.
    if (!is_iso_date(g.fx_date)) throw std::runtime_error("unexpected rate date " + g.fx_date);
    if (g.fx_source != "BankOfCanada" && g.fx_source != "fallback")
      throw std::runtime_error("unexpected rate source " + g.fx_source);
    std::string out(MONEY_TAB_JS_INIT);
    // Each search text must match the template character for character; if the template's default
    // changes, the replacement silently does nothing.
    replace_all(out, "SUBSCRIPTION_USD=11.03", "SUBSCRIPTION_USD=" + fixed(g.goal_usd, 2));
    replace_all(out, "SUBSCRIPTION_FX_RATE=1.36", "SUBSCRIPTION_FX_RATE=" + fixed(g.fx_rate, 4));
    replace_all(out, "SUBSCRIPTION_FX_DATE='2026-06-13'", "SUBSCRIPTION_FX_DATE='" + g.fx_date + "'");
    replace_all(out, "SUBSCRIPTION_FX_SOURCE='fallback'", "SUBSCRIPTION_FX_SOURCE='" + g.fx_source + "'");
    return out;
  } catch (const std::exception& e) {
    common::named_logger(OVERLAY_LOGGER)->info("FX substitution failed; falling back to static rate: {}", e.what());
    return std::string(MONEY_TAB_JS_INIT);
  }
}

std::string _js_init_with_live_fx() { return _js_init_with_goal(core::pricing::compute_subscription_goal_usd); }

void _register_dashboard_extras(core::api::CoreApp& app) {
  const auto& m = core::api::DASHBOARD_MARKERS;
  core::api::DashboardExtras extras;
  extras.emplace(std::string(m[0]), concat({MONEY_TAB_CSS, ACCURACY_TAB_CSS, PROJECTS_TAB_CSS, TOOLS_TAB_CSS}));
  extras.emplace(std::string(m[1]), concat({MONEY_TAB_NAV, ACCURACY_TAB_NAV, PROJECTS_TAB_NAV, TOOLS_TAB_NAV}));
  extras.emplace(std::string(m[2]),
                 concat({MONEY_TAB_BODY, ACCURACY_TAB_BODY, PROJECTS_TAB_BODY, TOOLS_TAB_BODY}));
  // Stored as a callable, so registration itself does not compute the rate.
  extras.emplace(std::string(m[3]), std::function<std::string()>(_js_init_with_live_fx));
  extras.emplace(std::string(m[4]), std::string(MONEY_TAB_JS_USD));
  extras.emplace(std::string(m[5]), std::string(MONEY_TAB_JS_BLOCK1));
  extras.emplace(std::string(m[6]),
                 concat({MONEY_TAB_JS_RENDER, ACCURACY_TAB_JS, PROJECTS_TAB_JS, TOOLS_TAB_JS}));
  app.state().dashboard_extras.set_value(std::move(extras));
}

}  // namespace engine::overlay
