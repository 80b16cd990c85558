// The in-memory desktop: icons, menus, balloons and dialogs recorded in
// memory, dialog answers scripted. For tests and for runs without a desktop.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "engine/desktop/facility.hpp"

namespace engine::desktop {

class MemoryDesktop;

class MemoryTrayIcon final : public TrayIcon {
 public:
  explicit MemoryTrayIcon(MemoryDesktop& desktop) : desktop_(desktop) {}
  void set_image(const Image& image) override;
  void set_menu(Menu menu) override;
  void set_title(const std::string& title) override;
  void run() override;
  void stop() override;
  void notify(const std::string& message, const std::string& title) override;

 private:
  MemoryDesktop& desktop_;
};

struct Balloon {
  std::string message;
  std::string title;
};
struct DialogShown {
  std::string kind;  // "confirm", "inform" or "alert"
  std::string title;
  std::string text;
};

/// The setup window's widgets as plain state. The test plays the user:
/// it sets `entry`, and calls `events` (tick, submit, close, ...) itself.
class MemorySetupWindow final : public SetupWindow {
 public:
  MemorySetupWindow(SetupWindowSpec spec_, SetupWindowEvents events_)
      : spec(std::move(spec_)), events(std::move(events_)), prompt(spec.prompt), button(spec.button_caption),
        link_status(spec.link_status) {}
  void append_log(const std::string& text) override { log += text; }
  void set_prompt(const std::string& text) override { prompt = text; }
  void set_entry(bool enabled, bool masked_) override {
    entry_enabled = enabled;
    masked = masked_;
  }
  std::string entry_text() override { return entry; }
  void clear_entry() override { entry.clear(); }
  void focus_entry() override { focused = true; }
  void set_button(const std::string& caption, bool enabled) override {
    button = caption;
    button_enabled = enabled;
  }
  void set_link_status(const std::string& text) override { link_status = text; }
  void enable_link_buttons() override { link_buttons_enabled = true; }
  bool copy_to_clipboard(const std::string& text) override {
    if (fail_clipboard) return false;
    clipboard = text;
    return true;
  }
  void destroy() override { is_destroyed = true; }
  bool destroyed() const override { return is_destroyed; }
  /// Ticks until destroyed, as the event loop would.
  void run() override;

  SetupWindowSpec spec;
  SetupWindowEvents events;
  std::string log;
  std::string prompt;
  std::string entry;
  bool entry_enabled = false;
  bool masked = false;
  bool focused = false;
  std::string button;
  bool button_enabled = false;
  std::string link_status;
  bool link_buttons_enabled = false;
  std::string clipboard;
  bool fail_clipboard = false;
  bool is_destroyed = false;
};

class MemoryDesktop final : public Desktop {
 public:
  std::unique_ptr<TrayIcon> create_icon(const std::string& name, const Image& image, const std::string& title,
                                        Menu menu) override;
  bool confirm(const std::string& title, const std::string& body) override;
  void inform(const std::string& caption, const std::string& message) override;
  void alert(const std::string& caption, const std::string& message) override;
  std::unique_ptr<SetupWindow> create_setup_window(const SetupWindowSpec& spec, SetupWindowEvents events) override;
  /// The last setup window made (owned by its caller); null before.
  MemorySetupWindow* setup_window = nullptr;
  /// Makes create_setup_window throw DesktopUnavailable.
  bool fail_window = false;

  /// Scripts the next confirmation answers (true: OK); an empty script
  /// answers Cancel. `fail_dialogs` makes every dialog throw.
  void script_confirm(bool answer);
  bool fail_dialogs = false;
  /// Makes create_icon throw DesktopUnavailable.
  bool fail_icon = false;

  // Snapshots of what was shown (thread-safe).
  std::string icon_name() const;
  Image image() const;
  Menu menu() const;
  std::string title() const;
  /// The title the icon was made with (later titles do not change it).
  std::string first_title() const;
  std::vector<Balloon> balloons() const;
  std::vector<DialogShown> dialogs() const;
  bool running() const;
  int menu_updates() const;
  /// Waits until `pred` holds over the menu or `timeout_ms` passes.
  bool wait_for(const std::function<bool(const MemoryDesktop&)>& pred, int timeout_ms) const;
  /// Runs the action of the first enabled item whose text is `text` on the
  /// calling thread; false when there is none.
  bool click(const std::string& text);

 private:
  friend class MemoryTrayIcon;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string name_;
  Image image_;
  Menu menu_;
  std::string title_;
  std::string first_title_;
  std::vector<Balloon> balloons_;
  std::vector<DialogShown> dialogs_;
  std::deque<bool> confirm_answers_;
  bool running_ = false;
  bool stopped_ = false;
  int menu_updates_ = 0;
};

}  // namespace engine::desktop
