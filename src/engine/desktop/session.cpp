// Opening the session's desktop: the GTK layer is loaded from its module
// only here, so that the core, the proxy and the command line start without
// the toolkit's libraries.
#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/logging.hpp"
#include "common/resources.hpp"
#include "engine/desktop/facility.hpp"

namespace engine::desktop {

namespace {

void log_from_module(int level, const char* message) {
  auto log = common::named_logger("tessary_orvo.desktop");
  if (level >= static_cast<int>(DesktopLogLevel::error)) log->error("{}", message);
  else log->warn("{}", message);
}

// The module beside the program (its resources), else where this build
// wrote it.
std::filesystem::path module_path() {
  if (auto found = common::find_resource(DESKTOP_MODULE)) return *found;
#ifdef QS_DESKTOP_MODULE_BUILT
  return QS_DESKTOP_MODULE_BUILT;
#else
  return {};
#endif
}

using OpenFn = Desktop* (*)(DesktopLogSink, char*, std::size_t);

}  // namespace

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
  const std::filesystem::path path = module_path();
  if (path.empty() || !std::filesystem::exists(path))
    throw DesktopUnavailable(std::string("the desktop module is missing (") + DESKTOP_MODULE + ")");
  // Kept loaded for the process's life: the desktop's objects and callbacks
  // live in it.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    const char* why = ::dlerror();
    throw DesktopUnavailable("cannot load the desktop module " + path.string() + ": " + (why ? why : "unknown error"));
  }
  auto open = reinterpret_cast<OpenFn>(::dlsym(module, "quillmere_desktop_open"));
  if (!open) throw DesktopUnavailable("the desktop module " + path.string() + " has no entry point");
  char error[256] = {0};
  Desktop* desktop = open(&log_from_module, error, sizeof error);
  if (!desktop) throw DesktopUnavailable(error[0] ? error : "cannot open the display");
  return std::shared_ptr<Desktop>(desktop);
}

}  // namespace engine::desktop
