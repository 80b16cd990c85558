// The Money tab of the core's dashboard page: what the memory saved on
// coding-agent and editor traffic (a hero total, input, cache and output
// cards, the progress towards the subscription price taken as a goal, a
// baseline banner, a local-model badge and a filterable, sortable session
// table). Seven fixed texts, each placed by the overlay at one marker line of
// the page; the tab makes no request of its own and renders from the page's
// state and session list after every load.
//
// Every value taken from the server is inserted into the page as text
// (textContent, attributes set one by one), never as markup.
#pragma once

#include <string_view>

namespace engine::overlay {

/// Style rules (at "/* ORVO_MONEY_TAB_CSS */").
extern const std::string_view MONEY_TAB_CSS;
/// The tab label, indented by two blanks, ending in a line break.
extern const std::string_view MONEY_TAB_NAV;
/// The panel "tab-money" with its sub-panel "mpanel-coding".
extern const std::string_view MONEY_TAB_BODY;
/// The subscription-goal variables, with the four default assignments
/// "SUBSCRIPTION_USD=11.03", "SUBSCRIPTION_FX_RATE=1.36",
/// "SUBSCRIPTION_FX_DATE='2026-06-13'" and "SUBSCRIPTION_FX_SOURCE='fallback'"
/// character for character, and Money as the default tab.
extern const std::string_view MONEY_TAB_JS_INIT;
/// Money arithmetic in integer cents and its display forms.
extern const std::string_view MONEY_TAB_JS_USD;
/// Filter, sort, table, progress bar and `renderMoney`.
extern const std::string_view MONEY_TAB_JS_BLOCK1;
/// Start-up: wires the filter bar.
extern const std::string_view MONEY_TAB_JS_RENDER;

}  // namespace engine::overlay
