// The desktop of this session. Without a graphical session nothing can be
// shown, which the callers see as DesktopUnavailable.
#include <cstdlib>
#include <string>

#include "tessary_orvo/desktop/facility.hpp"

namespace tessary_orvo::desktop {

bool graphical_session_present() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

std::shared_ptr<Desktop> open_session_desktop() {
  if (!graphical_session_present())
    throw DesktopUnavailable("no graphical session: neither DISPLAY nor WAYLAND_DISPLAY is set");
  throw DesktopUnavailable("this build has no desktop toolkit");
}

}  // namespace tessary_orvo::desktop
