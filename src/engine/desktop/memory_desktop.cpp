/*
 * Plays the tray icon, dialogs and setup window in memory, so that one thread can drive them while
 * another looks on. MemoryTrayIcon keeps no state of its own: it writes into the MemoryDesktop it
 * refers to, which must therefore outlive it. The icon's methods and the desktop's snapshots share
 * one mutex, and changes to what is shown wake waiters through changed_. MemorySetupWindow stands
 * apart and uses neither.
 */
#include "engine/desktop/memory_desktop.hpp"

#include <chrono>
#include <thread>

namespace engine::desktop {

void MemoryTrayIcon::set_image(const Image& image) {
  std::lock_guard lock(desktop_.mutex_);
  desktop_.image_ = image;
  desktop_.changed_.notify_all();
}

void MemoryTrayIcon::set_menu(Menu menu) {
  std::lock_guard lock(desktop_.mutex_);
  desktop_.menu_ = std::move(menu);
  // create_icon counts its own menu as well, so an icon made and then given one new menu reads 2.
  ++desktop_.menu_updates_;
  desktop_.changed_.notify_all();
}

void MemoryTrayIcon::set_title(const std::string& title) {
  std::lock_guard lock(desktop_.mutex_);
  desktop_.title_ = title;
  desktop_.changed_.notify_all();
}

void MemoryTrayIcon::run() {
  std::unique_lock lock(desktop_.mutex_);
  desktop_.running_ = true;
  desktop_.changed_.notify_all();
  // The wait gives up the mutex while it sleeps, so other threads can still change and read the
  // desktop. stopped_ is not cleared here, so a stop() that came before run() makes it return at
  // once.
  desktop_.changed_.wait(lock, [&] { return desktop_.stopped_; });
  desktop_.running_ = false;
  desktop_.changed_.notify_all();
}

void MemoryTrayIcon::stop() {
  std::lock_guard lock(desktop_.mutex_);
  desktop_.stopped_ = true;
  desktop_.changed_.notify_all();
}

void MemoryTrayIcon::notify(const std::string& message, const std::string& title) {
  std::lock_guard lock(desktop_.mutex_);
  desktop_.balloons_.push_back({message, title});
  desktop_.changed_.notify_all();
}

std::unique_ptr<TrayIcon> MemoryDesktop::create_icon(const std::string& name, const Image& image,
                                                     const std::string& title, Menu menu) {
  if (fail_icon) throw DesktopUnavailable("no desktop session");
  std::lock_guard lock(mutex_);
  name_ = name;
  image_ = image;
  title_ = title;
  first_title_ = title;
  menu_ = std::move(menu);
  ++menu_updates_;
  changed_.notify_all();
  return std::make_unique<MemoryTrayIcon>(*this);
}

bool MemoryDesktop::confirm(const std::string& title, const std::string& body) {
  std::lock_guard lock(mutex_);
  // Thrown before anything is recorded, so a failed dialog leaves no entry in dialogs_ and uses up
  // no scripted answer.
  if (fail_dialogs) throw std::runtime_error("dialog unavailable");
  dialogs_.push_back({"confirm", title, body});
  bool answer = false;
  if (!confirm_answers_.empty()) {
    answer = confirm_answers_.front();
    confirm_answers_.pop_front();
  }
  changed_.notify_all();
  return answer;
}

std::unique_ptr<SetupWindow> MemoryDesktop::create_setup_window(const SetupWindowSpec& spec,
                                                                SetupWindowEvents events) {
  if (fail_window) throw DesktopUnavailable("no setup window in this desktop");
  auto window = std::make_unique<MemorySetupWindow>(spec, std::move(events));
  // Taken before ownership passes to the caller; the pointer is good only while the caller keeps
  // the window.
  setup_window = window.get();
  return window;
}

void MemorySetupWindow::run() {
  while (!is_destroyed) {
    if (events.tick) events.tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void MemoryDesktop::inform(const std::string& caption, const std::string& message) {
  std::lock_guard lock(mutex_);
  if (fail_dialogs) throw std::runtime_error("dialog unavailable");
  dialogs_.push_back({"inform", caption, message});
  changed_.notify_all();
}

void MemoryDesktop::alert(const std::string& caption, const std::string& message) {
  std::lock_guard lock(mutex_);
  if (fail_dialogs) throw std::runtime_error("dialog unavailable");
  dialogs_.push_back({"alert", caption, message});
  changed_.notify_all();
}

void MemoryDesktop::script_confirm(bool answer) {
  std::lock_guard lock(mutex_);
  confirm_answers_.push_back(answer);
}

std::string MemoryDesktop::icon_name() const {
  std::lock_guard lock(mutex_);
  return name_;
}
Image MemoryDesktop::image() const {
  std::lock_guard lock(mutex_);
  return image_;
}
Menu MemoryDesktop::menu() const {
  std::lock_guard lock(mutex_);
  return menu_;
}
std::string MemoryDesktop::title() const {
  std::lock_guard lock(mutex_);
  return title_;
}
std::string MemoryDesktop::first_title() const {
  std::lock_guard lock(mutex_);
  return first_title_;
}
std::vector<Balloon> MemoryDesktop::balloons() const {
  std::lock_guard lock(mutex_);
  return balloons_;
}
std::vector<DialogShown> MemoryDesktop::dialogs() const {
  std::lock_guard lock(mutex_);
  return dialogs_;
}
bool MemoryDesktop::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}
int MemoryDesktop::menu_updates() const {
  std::lock_guard lock(mutex_);
  return menu_updates_;
}

bool MemoryDesktop::wait_for(const std::function<bool(const MemoryDesktop&)>& pred, int timeout_ms) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    // The predicate runs without the mutex because the snapshot methods it calls lock it, and
    // std::mutex is not recursive. A change that lands between this test and the wait goes
    // unnoticed by the wait, so each wait is cut to 20 ms and the predicate is tried again.
    if (pred(*this)) return true;
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(20));
  }
  // One last try catches a change made during the final wait; with a timeout of 0 it is the only
  // try.
  return pred(*this);
}

bool MemoryDesktop::click(const std::string& text) {
  std::function<void()> action;
  {
    // The action is copied under the lock and run after it is released: an action that calls
    // set_menu would otherwise lock the same mutex twice, and could replace the entry it is
    // running from.
    std::lock_guard lock(mutex_);
    for (const auto& entry : menu_)
      if (!entry.separator && entry.text == text && entry.enabled && entry.action) {
        action = entry.action;
        break;
      }
  }
  if (!action) return false;
  action();
  return true;
}

}  // namespace engine::desktop
