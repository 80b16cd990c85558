// The dashboard's Accuracy tab: the memory engine's accuracy counters from
// GET /memory/accuracy-metrics (window chosen in the tab), polled every 30
// seconds while the page is open. Four fixed texts; every value from the
// server is inserted as text.
#pragma once

#include <string_view>

namespace engine::overlay {

extern const std::string_view ACCURACY_TAB_CSS;
extern const std::string_view ACCURACY_TAB_NAV;
extern const std::string_view ACCURACY_TAB_BODY;
extern const std::string_view ACCURACY_TAB_JS;

}  // namespace engine::overlay
