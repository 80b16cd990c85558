// What the tray and the setup window need of the desktop: a status icon
// with a menu and notification balloons, and modal message dialogs. The
// desktop implementation (GTK) and an in-memory stand-in for tests both
// implement this interface.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace engine::desktop {

/// An image of four 8-bit channels (red, green, blue, alpha), or the PNG
/// file it was read from. `png` holds the file's bytes when the image came
/// from a file; `rgba` holds width × height × 4 bytes otherwise.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
  std::string png;
  std::string source;  // the file, empty for a made image
};

/// One menu entry: a separator, or an item with a text, an action (or none),
/// an enabled flag and a default flag.
struct MenuEntry {
  bool separator = false;
  std::string text;
  std::function<void()> action;
  bool enabled = true;
  bool is_default = false;

  static MenuEntry separator_entry() { return MenuEntry{true, {}, {}, true, false}; }
};
using Menu = std::vector<MenuEntry>;

/// A live status icon. Setters may be called from any thread.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual void set_image(const Image& image) = 0;
  virtual void set_menu(Menu menu) = 0;
  virtual void set_title(const std::string& title) = 0;
  /// Runs the event loop on the calling thread until `stop`.
  virtual void run() = 0;
  /// Ends `run`; callable from any thread, also before `run`.
  virtual void stop() = 0;
  /// A notification balloon.
  virtual void notify(const std::string& message, const std::string& title) = 0;
};

/// Raised when no desktop session can be reached (no display, no bus).
class DesktopUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The fixed texts of the setup window.
struct SetupWindowSpec {
  std::string title;
  std::string heading;
  std::string intro;
  std::string prompt;  // the prompt line's first text
  std::string link_group_title;
  std::string link_status;  // the link group's first status line
  std::string open_caption;
  std::string copy_caption;
  std::string button_caption;
};

/// What the setup window reports, all on its event-loop thread: `tick`
/// every 50 ms while it exists, `submit` (the button, or Return in the
/// answer field), `close` (the window manager's close control; the window
/// stays until `destroy`), and the link group's two buttons.
struct SetupWindowEvents {
  std::function<void()> tick;
  std::function<void()> submit;
  std::function<void()> close;
  std::function<void()> reopen;
  std::function<void()> copy;
};

/// The setup window: a read-only log, a prompt line, an answer field with
/// its button, and a link-recovery group with two buttons (disabled until
/// `enable_link_buttons`). Every call is made on the event-loop thread.
class SetupWindow {
 public:
  virtual ~SetupWindow() = default;
  /// Adds `text` at the end of the log as it is and scrolls to it.
  virtual void append_log(const std::string& text) = 0;
  virtual void set_prompt(const std::string& text) = 0;
  /// The answer field: editable or not, every character shown as "•" or not.
  virtual void set_entry(bool enabled, bool masked) = 0;
  virtual std::string entry_text() = 0;
  virtual void clear_entry() = 0;
  virtual void focus_entry() = 0;
  virtual void set_button(const std::string& caption, bool enabled) = 0;
  virtual void set_link_status(const std::string& text) = 0;
  virtual void enable_link_buttons() = 0;
  /// Puts `text` on the clipboard and serves it at once; false on failure.
  virtual bool copy_to_clipboard(const std::string& text) = 0;
  /// Closes the window, which ends `run`.
  virtual void destroy() = 0;
  virtual bool destroyed() const = 0;
  /// Runs the event loop on the calling thread until `destroy`.
  virtual void run() = 0;
};

/// The desktop's facilities.
class Desktop {
 public:
  virtual ~Desktop() = default;
  /// Creates the icon (shown until stopped). Throws DesktopUnavailable.
  virtual std::unique_ptr<TrayIcon> create_icon(const std::string& name, const Image& image,
                                                const std::string& title, Menu menu) = 0;
  /// Modal OK/Cancel box; true only for OK. Throws when it cannot be shown.
  virtual bool confirm(const std::string& title, const std::string& body) = 0;
  /// Modal information box with one OK button; returns once closed. Throws
  /// when it cannot be shown.
  virtual void inform(const std::string& caption, const std::string& message) = 0;
  /// The same box with the error icon.
  virtual void alert(const std::string& caption, const std::string& message) = 0;
  /// The setup window, shown (860 by 700, at least 680 by 520). Throws
  /// DesktopUnavailable when it cannot be created.
  virtual std::unique_ptr<SetupWindow> create_setup_window(const SetupWindowSpec& spec, SetupWindowEvents events) = 0;
};

/// The desktop of this session: the GTK desktop when a graphical session
/// (DISPLAY or WAYLAND_DISPLAY) can be opened. The GTK layer is a module of
/// its own, loaded here, so that the program needs the toolkit's libraries
/// only when the tray or a window opens. Throws DesktopUnavailable.
std::shared_ptr<Desktop> open_session_desktop();

/// What the desktop module reports to the program's log.
enum class DesktopLogLevel { warning = 1, error = 2 };
using DesktopLogSink = void (*)(int level, const char* message);

/// The module's file name, found among the program's resources.
inline constexpr const char* DESKTOP_MODULE = "desktop/libquillmere-desktop-gtk.so";

/// True when DISPLAY or WAYLAND_DISPLAY is set and not empty.
bool graphical_session_present();

}  // namespace engine::desktop
