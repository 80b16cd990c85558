// The dashboard's Projects tab: the watched code projects with their
// indexing state, and the controls to add, discover, rescan, relocate, stop
// and restart them through the project registry's routes. Four fixed texts;
// every value from the server is inserted as text. Its style rules also
// carry the button style the Configure my tools tab uses.
#pragma once

#include <string_view>

namespace engine::overlay {

extern const std::string_view PROJECTS_TAB_CSS;
extern const std::string_view PROJECTS_TAB_NAV;
extern const std::string_view PROJECTS_TAB_BODY;
extern const std::string_view PROJECTS_TAB_JS;

}  // namespace engine::overlay
