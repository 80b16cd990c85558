// The two browser pages of the core: the usage dashboard (`GET /dashboard`)
// and the live indexing page (`GET /dashboard/indexing`). Both templates are
// files under resources/pages built into the program; they never change at
// run time.
//
// The dashboard template carries seven marker lines (the seven
// `DASHBOARD_MARKERS`, each once, in that order) where an overlay inserts
// tabs through `app.state().dashboard_extras`: every occurrence of a marker
// is replaced by its text, or by what its callable returns on this request.
// A callable that throws is logged and leaves its marker in place. Every
// value the page scripts show comes from the JSON routes and is inserted as
// text, never as markup.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "core/api/app.hpp"

namespace core::api {

extern const std::string_view _DASHBOARD_HTML;
extern const std::string_view _INDEXING_HTML;

/// The exact marker lines, line breaks included, in page order.
inline constexpr std::array<std::string_view, 7> DASHBOARD_MARKERS = {
    "/* ORVO_MONEY_TAB_CSS */\n",      "  <!-- ORVO_MONEY_TAB_NAV -->\n",    "<!-- ORVO_MONEY_TAB_BODY -->\n\n",
    "/* ORVO_MONEY_TAB_JS_INIT */\n",  "/* ORVO_MONEY_TAB_JS_USD */\n",      "/* ORVO_MONEY_TAB_JS_BLOCK1 */\n",
    "/* ORVO_MONEY_TAB_JS_RENDER */\n"};

/// The dashboard page with `extras` applied (null or empty: unchanged).
std::string render_dashboard(const DashboardExtras* extras);

/// Registers `GET /dashboard` and `GET /dashboard/indexing`.
void register_dashboard_pages(CoreApp& app);

}  // namespace core::api
