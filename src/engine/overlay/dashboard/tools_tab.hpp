// The dashboard's Configure my tools tab: the integration health of the
// supported coding tools, with apply and restore of the managed
// configuration. Four fixed texts; every value from the server is inserted
// as text. Its buttons use the Projects tab's button style.
#pragma once

#include <string_view>

namespace engine::overlay {

extern const std::string_view TOOLS_TAB_CSS;
extern const std::string_view TOOLS_TAB_NAV;
extern const std::string_view TOOLS_TAB_BODY;
extern const std::string_view TOOLS_TAB_JS;

}  // namespace engine::overlay
