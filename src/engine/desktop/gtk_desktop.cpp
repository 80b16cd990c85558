// The session's desktop through GTK 3: the status icon is a
// StatusNotifierItem (Ayatana AppIndicator) with a GTK menu, notification
// balloons go to org.freedesktop.Notifications on the session bus, and the
// dialogs are GTK modal message boxes. GTK is single-threaded: every change
// of the icon is posted to the main loop, whatever thread asks for it.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>

#include "engine/desktop/facility.hpp"

namespace engine::desktop {

namespace fs = std::filesystem;

namespace {

// The program's log, handed over when the module is opened.
DesktopLogSink program_log = nullptr;

// Without a sink the message is dropped. The text passed to the sink is valid only during the
// call.
void log_line(DesktopLogLevel level, const std::string& message) {
  if (program_log) program_log(static_cast<int>(level), message.c_str());
}

// Runs `fn` on the GTK main loop (at once when called there).
void on_main_loop(std::function<void()> fn) {
  // GLib's C interface carries one plain pointer, so the function moves to the heap. The last
  // callback deletes it once GLib is done with it, whether it ran at once or later.
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Removes the source after one run; otherwise the loop would call the function again and
        // again.
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// A private folder for the icon files the indicator reads by name.
fs::path icon_folder() {
  const char* runtime = g_get_user_runtime_dir();
  // The process id keeps the folders of two running programs apart. The cache directory serves
  // when no runtime directory is known.
  fs::path dir = fs::path(runtime && *runtime ? runtime : g_get_user_cache_dir()) /
                 ("quillmere-tray-" + std::to_string(::getpid()));
  std::error_code ec;
  // Errors are not reported here; if the folder cannot be made, saving the icon in write_icon
  // fails and logs it.
  fs::create_directories(dir, ec);
  fs::permissions(dir, fs::perms::owner_all, ec);
  return dir;
}

// The image as a PNG file in `dir`; its name changes with the content so the
// indicator reloads it. A file that GdkPixbuf cannot decode gives the magenta
// fallback.
std::string write_icon(const fs::path& dir, const Image& image, int& counter) {
  // Stays null when there is no PNG or it cannot be decoded, which leads to the second block
  // below.
  GdkPixbuf* pixbuf = nullptr;
  if (!image.png.empty()) {
    // The stream does not copy the bytes; `image` outlives it, because the stream is released
    // right after decoding.
    GInputStream* in = g_memory_input_stream_new_from_data(image.png.data(), static_cast<gssize>(image.png.size()), nullptr);
    GError* error = nullptr;
    pixbuf = gdk_pixbuf_new_from_stream(in, nullptr, &error);
    g_object_unref(in);
    if (!pixbuf) {
      log_line(DesktopLogLevel::warning, "failed to load icon at " + image.source + " (" +
                                             (error ? error->message : "unknown error") + "); using fallback");
      if (error) g_error_free(error);
    }
  }
  if (!pixbuf) {
    // Without raw pixels, as after a failed PNG, the fallback is 16 by 16. Otherwise the image's
    // own size is used.
    const int width = image.rgba.empty() ? 16 : image.width, height = image.rgba.empty() ? 16 : image.height;
    pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
    // The copy needs exactly width × height × 4 bytes, so 16 by 16 needs 1024. Any other length
    // would read past the buffer or leave pixels unset, and gets the fallback colour instead.
    if (image.rgba.size() == static_cast<std::size_t>(width * height * 4)) {
      guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
      // A pixbuf row may be padded beyond width × 4 bytes, so the target advances by the stride
      // and the source by the packed row length.
      const int stride = gdk_pixbuf_get_rowstride(pixbuf);
      for (int y = 0; y < height; ++y)
        std::copy_n(image.rgba.data() + static_cast<std::size_t>(y * width * 4), width * 4, pixels + y * stride);
    } else {
      gdk_pixbuf_fill(pixbuf, 0xff00ffff);
    }
  }
  // Counted up and not reused, so each call gives a name the indicator has not seen from this
  // icon.
  const std::string name = "tray-icon-" + std::to_string(++counter);
  const fs::path file = dir / (name + ".png");
  GError* error = nullptr;
  // A failed save is only logged; the name is still returned, and the tray then has no file for
  // it.
  if (!gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr)) {
    log_line(DesktopLogLevel::warning, "cannot write the tray icon " + file.string() + ": " +
                                           (error ? error->message : "unknown error"));
    if (error) g_error_free(error);
  }
  g_object_unref(pixbuf);
  // The previous file is no longer needed.
  std::error_code ec;
  // Removes the file before the previous one: writing number 3 deletes number 1. Number 2 stays,
  // because the indicator still refers to it until the caller hands over the new name. For the
  // first two images there is nothing to delete, and the error is ignored.
  fs::remove(dir / ("tray-icon-" + std::to_string(counter - 2) + ".png"), ec);
  return name;
}

using SharedAction = std::shared_ptr<std::function<void()>>;

// Builds a new GTK menu for the indicator from the entries in their order. Labels are taken
// literally, without mnemonics. A separator gets no handler, and an item without an action can be
// chosen but does nothing.
GtkWidget* build_menu(const Menu& menu) {
  GtkWidget* widget = gtk_menu_new();
  for (const auto& entry : menu) {
    GtkWidget* item = entry.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(entry.text.c_str());
    if (!entry.separator) {
      gtk_widget_set_sensitive(item, entry.enabled ? TRUE : FALSE);
      if (entry.action) {
        // The action is shared so that a menu replaced while it runs (a
        // modal dialog runs the loop) does not take it away.
        auto* action = new SharedAction(std::make_shared<std::function<void()>>(entry.action));
        // The heap copy of the shared pointer belongs to the signal connection and is deleted with
        // it, when the item goes away.
        g_signal_connect_data(
            item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
              // This second reference keeps the function alive until it returns, even if the item
              // and its connection are destroyed meanwhile.
              SharedAction keep = *static_cast<SharedAction*>(data);
              try {
                (*keep)();
              } catch (const std::exception& error) {
                // The error is caught here because a C++ exception must not travel through GTK's C
                // frames.
                log_line(DesktopLogLevel::error, std::string("menu action failed: ") + error.what());
              }
            }),
            action, [](gpointer data, GClosure*) { delete static_cast<SharedAction*>(data); }, GConnectFlags(0));
      }
    }
    // GTK 3 widgets start hidden, so an item that is not shown would be missing from the menu.
    gtk_widget_show(item);
    gtk_menu_shell_append(GTK_MENU_SHELL(widget), item);
  }
  return widget;
}

// A tray icon backed by an AppIndicator, which finds its picture by name in a folder. The setters
// post their work to the main loop and compare there with the last values handed over, so these
// members are not touched by the threads that call the setters.
class GtkTrayIcon final : public TrayIcon {
 public:
  GtkTrayIcon(const std::string& name, const Image& image, const std::string& title, Menu menu)
      : dir_(icon_folder()) {
    // The file must exist before the indicator is created, since the indicator receives only its
    // name.
    const std::string icon = write_icon(dir_, image, counter_);
    // Remembered so that a first set_image with the same picture writes no second file.
    last_png_ = image.png;
    last_rgba_ = image.rgba;
    indicator_ = app_indicator_new(name.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    // Makes the indicator look up icon names in this folder; without it the bare name would be
    // searched in the icon theme.
    app_indicator_set_icon_theme_path(indicator_, dir_.c_str());
    app_indicator_set_icon_full(indicator_, icon.c_str(), title.c_str());
    app_indicator_set_title(indicator_, title.c_str());
    title_ = title;
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_menu(indicator_, GTK_MENU(build_menu(menu)));
  }
  ~GtkTrayIcon() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // An unchanged image, menu or title is not handed to the indicator again
  // (each hand-over is a file write or a D-Bus export).
  void set_image(const Image& image) override {
    // The image is captured by value, because the caller's object may be gone when the function
    // runs.
    on_main_loop([this, image] {
      if (image.png == last_png_ && image.rgba == last_rgba_) return;
      last_png_ = image.png;
      last_rgba_ = image.rgba;
      const std::string icon = write_icon(dir_, image, counter_);
      // The title goes along as the icon's accessible description.
      app_indicator_set_icon_full(indicator_, icon.c_str(), title_.c_str());
    });
  }
  void set_menu(Menu menu) override {
    on_main_loop([this, menu = std::move(menu)] {
      // A text key of the menu, one line per entry: "-" for a separator, "+" or "~" before the
      // text of an enabled or disabled item. An enabled Open, a separator and a disabled Quit give
      // "+Open", "-" and "~Quit". Actions are not part of the key, so a menu that differs only in
      // them is not handed over, and the earlier actions stay.
      std::string shape;
      for (const auto& entry : menu)
        shape += (entry.separator ? "-" : (entry.enabled ? "+" : "~") + entry.text) + '\n';
      if (shape == last_menu_) return;
      last_menu_ = shape;
      app_indicator_set_menu(indicator_, GTK_MENU(build_menu(menu)));
    });
  }
  void set_title(const std::string& title) override {
    on_main_loop([this, title] {
      if (title == title_) return;
      title_ = title;
      app_indicator_set_title(indicator_, title.c_str());
    });
  }
  void run() override {
    // A stop that came before run is remembered, so the loop is not entered at all.
    if (stopped_) return;
    running_ = true;
    gtk_main();
    running_ = false;
  }
  void stop() override {
    // Set before the post, so that a run that has not started yet can see it.
    stopped_ = true;
    on_main_loop([this] {
      // Tested on the main loop, as gtk_main_quit may be called only while a gtk_main is running.
      if (running_) gtk_main_quit();
    });
  }
  // Sends the balloon from the calling thread and blocks it until the notification service
  // answers, for at most 5 seconds. Throws std::runtime_error with the bus's message when there is
  // no session bus or the call fails.
  void notify(const std::string& message, const std::string& title) override {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
      // The text is copied first, because the message is freed together with the error.
      const std::string text = error ? error->message : "no session bus";
      if (error) g_error_free(error);
      throw std::runtime_error(text);
    }
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // The 0 asks for a new balloon and not the replacement of an earlier one, and -1 leaves the
    // display time to the service. g_variant_new consumes both builders, so they need no clean-up.
    // The reply is the balloon's id, which is not kept.
    GVariant* result = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "Notify",
        g_variant_new("(susssasa{sv}i)", "Quillmere Scrivan", 0u, "", title.c_str(), message.c_str(), &actions,
                      &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_object_unref(bus);
    if (!result) {
      const std::string text = error ? error->message : "notification refused";
      if (error) g_error_free(error);
      throw std::runtime_error(text);
    }
    g_variant_unref(result);
  }

 private:
  fs::path dir_;
  int counter_ = 0;
  std::string title_;
  std::string last_png_;
  std::vector<std::uint8_t> last_rgba_;
  // Empty at first and not set by the constructor, so the first set_menu that has entries is
  // handed over even if it equals the initial menu.
  std::string last_menu_;
  AppIndicator* indicator_ = nullptr;
  // Atomic because `stop` may come from another thread than the one in `run`.
  std::atomic<bool> running_{false};
  std::atomic<bool> stopped_{false};
};

// Calls one of the window's handlers, keeping an error inside the loop.
void call_handler(const std::function<void()>& fn, const char* what) {
  // Handlers are optional; an unset one is skipped, since calling an empty std::function would
  // throw.
  if (!fn) return;
  try {
    fn();
  } catch (const std::exception& error) {
    log_line(DesktopLogLevel::error, std::string(what) + " failed: " + error.what());
  }
}

// The setup window. Fonts are asked by name (Segoe UI, Consolas) with
// Pango's Sans and Monospace behind them.
class GtkSetupWindow final : public SetupWindow {
 public:
  // Builds all widgets from top to bottom, connects the handlers, starts the timer and shows the
  // window last. The answer field and all buttons start disabled; set_entry, set_button and
  // enable_link_buttons turn them on.
  GtkSetupWindow(const SetupWindowSpec& spec, SetupWindowEvents events) : events_(std::move(events)) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!window_) throw DesktopUnavailable("cannot create the setup window");
    gtk_window_set_title(GTK_WINDOW(window_), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), 860, 700);
    GdkGeometry minimum{};
    minimum.min_width = 680;
    minimum.min_height = 520;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &minimum, GDK_HINT_MIN_SIZE);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css,
                                    "#qs-heading { font-family: \"Segoe UI\", Sans; font-size: 18pt; font-weight: bold; }"
                                    "#qs-log { font-family: Consolas, Monospace; font-size: 10pt; }",
                                    -1, nullptr);
    // The style applies to the whole screen's windows of this program, so the rules select by the
    // widget names set below. The screen keeps its own reference, which is why ours can be
    // released.
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_set_border_width(GTK_CONTAINER(box), 14);
    gtk_container_add(GTK_CONTAINER(window_), box);
    GtkWidget* heading = left_label(spec.heading, 0);
    gtk_widget_set_name(heading, "qs-heading");
    gtk_box_pack_start(GTK_BOX(box), heading, FALSE, FALSE, 0);
    GtkWidget* intro = left_label(spec.intro, 0);
    gtk_box_pack_start(GTK_BOX(box), intro, FALSE, FALSE, 0);
    gtk_widget_set_margin_bottom(intro, 10);

    GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroller), GTK_SHADOW_IN);
    log_ = gtk_text_view_new();
    gtk_widget_set_name(log_, "qs-log");
    gtk_text_view_set_editable(GTK_TEXT_VIEW(log_), FALSE);
    gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(log_), FALSE);
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(log_), GTK_WRAP_WORD);
    gtk_container_add(GTK_CONTAINER(scroller), log_);
    // The only child that expands, so the log takes the extra height when the window grows.
    gtk_box_pack_start(GTK_BOX(box), scroller, TRUE, TRUE, 0);
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(gtk_text_view_get_buffer(GTK_TEXT_VIEW(log_)), &end);
    // With left gravity off, the mark stays behind text inserted at its place, that is, at the end
    // of the log.
    end_mark_ = gtk_text_buffer_create_mark(gtk_text_view_get_buffer(GTK_TEXT_VIEW(log_)), nullptr, &end, FALSE);

    prompt_ = left_label(spec.prompt, 800);
    gtk_widget_set_margin_top(prompt_, 10);
    gtk_widget_set_margin_bottom(prompt_, 4);
    gtk_box_pack_start(GTK_BOX(box), prompt_, FALSE, FALSE, 0);

    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    entry_ = gtk_entry_new();
    gtk_entry_set_invisible_char(GTK_ENTRY(entry_), 0x2022);
    gtk_widget_set_sensitive(entry_, FALSE);
    gtk_box_pack_start(GTK_BOX(row), entry_, TRUE, TRUE, 0);
    button_ = gtk_button_new_with_label(spec.button_caption.c_str());
    gtk_widget_set_sensitive(button_, FALSE);
    gtk_box_pack_start(GTK_BOX(row), button_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), row, FALSE, FALSE, 0);

    GtkWidget* frame = gtk_frame_new(spec.link_group_title.c_str());
    gtk_widget_set_margin_top(frame, 10);
    GtkWidget* inner = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_container_set_border_width(GTK_CONTAINER(inner), 8);
    gtk_container_add(GTK_CONTAINER(frame), inner);
    link_status_ = left_label(spec.link_status, 790);
    gtk_box_pack_start(GTK_BOX(inner), link_status_, FALSE, FALSE, 0);
    GtkWidget* links = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    open_button_ = gtk_button_new_with_label(spec.open_caption.c_str());
    copy_button_ = gtk_button_new_with_label(spec.copy_caption.c_str());
    gtk_widget_set_sensitive(open_button_, FALSE);
    gtk_widget_set_sensitive(copy_button_, FALSE);
    gtk_box_pack_start(GTK_BOX(links), open_button_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(links), copy_button_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(inner), links, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), frame, FALSE, FALSE, 0);

    connect(button_, "clicked", &SetupWindowEvents::submit);
    // Return in the field and a click on the button lead to the same handler. A disabled field
    // cannot take the key.
    connect(entry_, "activate", &SetupWindowEvents::submit);
    connect(open_button_, "clicked", &SetupWindowEvents::reopen);
    connect(copy_button_, "clicked", &SetupWindowEvents::copy);
    // Connected apart from the others because this signal expects a return value: TRUE stops GTK
    // from destroying the window by itself.
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       call_handler(static_cast<GtkSetupWindow*>(self)->events_.close, "closing the window");
                       return TRUE;  // the handler destroys the window itself
                     }),
                     this);
    // The timer holds a bare pointer to this object, so it must end before the object does. If a
    // tick destroys the window, the source still continues once; the next tick sees `destroyed_`
    // and ends it.
    timer_ = g_timeout_add(50, +[](gpointer self) -> gboolean {
      auto* window = static_cast<GtkSetupWindow*>(self);
      if (window->destroyed_) {
        // Cleared so that the destructor does not remove a source that is already gone.
        window->timer_ = 0;
        return G_SOURCE_REMOVE;
      }
      call_handler(window->events_.tick, "the setup window's update");
      return G_SOURCE_CONTINUE;
    }, this);
    gtk_widget_show_all(window_);
  }
  ~GtkSetupWindow() override {
    // Needed even after `destroy`, which leaves the timer in place until its next tick.
    if (timer_) g_source_remove(timer_);
    if (!destroyed_) gtk_widget_destroy(window_);
  }

  void append_log(const std::string& text) override {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(log_));
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(buffer, &end);
    // Invalid UTF-8 would be refused by the buffer as a whole.
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
      gtk_text_buffer_insert(buffer, &end, text.data(), static_cast<gint>(text.size()));
    } else {
      // Replaces the invalid bytes and returns a new string that ends in a zero byte, hence the
      // length -1 and the g_free.
      gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
      gtk_text_buffer_insert(buffer, &end, fixed, -1);
      g_free(fixed);
    }
    // The insertion invalidates earlier iterators, so the end is fetched anew.
    gtk_text_buffer_get_end_iter(buffer, &end);
    gtk_text_buffer_move_mark(buffer, end_mark_, &end);
    // Scrolls by mark and not by iterator, because GTK works out the height of new lines later and
    // a mark stays valid until then.
    gtk_text_view_scroll_mark_onscreen(GTK_TEXT_VIEW(log_), end_mark_);
  }
  void set_prompt(const std::string& text) override { gtk_label_set_text(GTK_LABEL(prompt_), text.c_str()); }
  void set_entry(bool enabled, bool masked) override {
    gtk_widget_set_sensitive(entry_, enabled ? TRUE : FALSE);
    gtk_entry_set_visibility(GTK_ENTRY(entry_), masked ? FALSE : TRUE);
  }
  // Returns a copy; GTK owns the text and may change or free it at the next edit.
  std::string entry_text() override { return gtk_entry_get_text(GTK_ENTRY(entry_)); }
  void clear_entry() override { gtk_entry_set_text(GTK_ENTRY(entry_), ""); }
  void focus_entry() override {
    // The window is raised first, as focus inside a window in the background would not receive the
    // keys.
    gtk_window_present(GTK_WINDOW(window_));
    gtk_widget_grab_focus(entry_);
  }
  // Looks at the field's present state to place the focus, so when both change, set_entry has to
  // come before set_button.
  void set_button(const std::string& caption, bool enabled) override {
    gtk_button_set_label(GTK_BUTTON(button_), caption.c_str());
    gtk_widget_set_sensitive(button_, enabled ? TRUE : FALSE);
    // With nothing to type, Return presses the button.
    if (enabled && !gtk_widget_get_sensitive(entry_)) gtk_widget_grab_focus(button_);
  }
  void set_link_status(const std::string& text) override {
    gtk_label_set_text(GTK_LABEL(link_status_), text.c_str());
  }
  void enable_link_buttons() override {
    gtk_widget_set_sensitive(open_button_, TRUE);
    gtk_widget_set_sensitive(copy_button_, TRUE);
  }
  bool copy_to_clipboard(const std::string& text) override {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!clipboard) return false;
    gtk_clipboard_clear(clipboard);
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    // Asks the clipboard manager to keep the text after the program ends. The loop below handles
    // the requests this causes; it also dispatches other waiting events, so window handlers can
    // run before this call returns.
    gtk_clipboard_store(clipboard);
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    return true;
  }
  // May be called repeatedly, also from inside a handler. It emits no "delete-event", so `close`
  // is not called. Afterwards the widget pointers are dead, and the methods that use them must not
  // be called.
  void destroy() override {
    if (destroyed_) return;
    destroyed_ = true;
    gtk_widget_destroy(window_);
    // Without a running loop, as when the window is destroyed before `run`, there is nothing to
    // quit.
    if (running_) gtk_main_quit();
  }
  bool destroyed() const override { return destroyed_; }
  void run() override {
    if (destroyed_) return;
    running_ = true;
    gtk_main();
    running_ = false;
  }

 private:
  // A left-aligned label. `wrap_width` is a rough pixel width taken at 8 pixels per character: 800
  // gives at most 100 characters, 790 gives 98. With 0 the text does not wrap.
  static GtkWidget* left_label(const std::string& text, int wrap_width) {
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_widget_set_halign(label, GTK_ALIGN_START);
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    if (wrap_width > 0) {
      gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
      gtk_label_set_max_width_chars(GTK_LABEL(label), wrap_width / 8);
      gtk_widget_set_hexpand(label, TRUE);
      // The label fills the row so that wrapping can use its width; the xalign of 0 keeps the text
      // at the left.
      gtk_widget_set_halign(label, GTK_ALIGN_FILL);
    }
    return label;
  }
  // A signal passes one data pointer, so this pairs the window with the handler to call.
  struct Binding {
    GtkSetupWindow* self;
    std::function<void()> SetupWindowEvents::*handler;
  };
  void connect(GtkWidget* widget, const char* signal, std::function<void()> SetupWindowEvents::*handler) {
    auto* binding = new Binding{this, handler};
    g_signal_connect_data(
        widget, signal, G_CALLBACK(+[](GtkWidget*, gpointer data) {
          // The handler is looked up in `events_` at the time of the signal, through the pointer
          // to member.
          auto* b = static_cast<Binding*>(data);
          call_handler(b->self->events_.*(b->handler), "a setup window action");
        }),
        binding, [](gpointer data, GClosure*) { delete static_cast<Binding*>(data); }, GConnectFlags(0));
  }

  SetupWindowEvents events_;
  // The window owns the widgets below; destroying it destroys them too, so they are not released
  // one by one.
  GtkWidget* window_ = nullptr;
  GtkWidget* log_ = nullptr;
  GtkTextMark* end_mark_ = nullptr;
  GtkWidget* prompt_ = nullptr;
  GtkWidget* entry_ = nullptr;
  GtkWidget* button_ = nullptr;
  GtkWidget* link_status_ = nullptr;
  GtkWidget* open_button_ = nullptr;
  GtkWidget* copy_button_ = nullptr;
  // The GLib source id of the tick; 0 means there is none to remove.
  guint timer_ = 0;
  bool destroyed_ = false;
  // A plain flag suffices, unlike in the tray icon, because all calls come on the event-loop
  // thread.
  bool running_ = false;
};

class GtkDesktop final : public Desktop {
 public:
  std::unique_ptr<TrayIcon> create_icon(const std::string& name, const Image& image, const std::string& title,
                                        Menu menu) override {
    return std::make_unique<GtkTrayIcon>(name, image, title, std::move(menu));
  }
  bool confirm(const std::string& title, const std::string& body) override {
    // Cancel, Escape and closing the box give other responses and so count as false.
    return run_dialog(GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK_CANCEL, title, body) == GTK_RESPONSE_OK;
  }
  void inform(const std::string& caption, const std::string& message) override {
    run_dialog(GTK_MESSAGE_INFO, GTK_BUTTONS_OK, caption, message);
  }
  void alert(const std::string& caption, const std::string& message) override {
    run_dialog(GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, caption, message);
  }
  std::unique_ptr<SetupWindow> create_setup_window(const SetupWindowSpec& spec, SetupWindowEvents events) override {
    return std::make_unique<GtkSetupWindow>(spec, std::move(events));
  }

 private:
  // A modal box on the main loop; the calling thread waits for the answer.
  static int run_dialog(GtkMessageType type, GtkButtonsType buttons, const std::string& title,
                        const std::string& text) {
    // Copies the arguments, including both strings, so it can run here or on the main loop.
    auto show = [=] {
      // The text goes through "%s", so a percent sign in it is not read as a format.
      GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, buttons, "%s", text.c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
      gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
      // As on the platform's message box, the first button (OK) answers Return.
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
      if (GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK))
        gtk_widget_grab_focus(ok);
      // Runs a nested loop until the box is answered, so timers, posted functions and menu actions
      // go on meanwhile.
      const int answer = gtk_dialog_run(GTK_DIALOG(dialog));
      gtk_widget_destroy(dialog);
      return answer;
    };
    // A thread that owns the main loop has to show the box itself: if it posted and waited, it
    // would block the very loop that should answer.
    if (g_main_context_is_owner(g_main_context_default()) || g_main_context_acquire(g_main_context_default())) {
      return show();
    }
    std::mutex mutex;
    std::condition_variable done;
    std::optional<int> answer;
    // Capturing locals by reference works because this thread stays in the wait below until the
    // answer is stored.
    on_main_loop([&] {
      const int value = show();
      std::lock_guard lock(mutex);
      answer = value;
      // Notified while the lock is held, so the waiting thread cannot return and destroy the
      // condition variable during this call.
      done.notify_all();
    });
    std::unique_lock lock(mutex);
    // The predicate covers an answer that arrives before the wait begins, as well as wake-ups
    // without one.
    done.wait(lock, [&] { return answer.has_value(); });
    return *answer;
  }
};

}  // namespace

}  // namespace engine::desktop

// The module's one entry point (see facility.hpp).
extern "C" __attribute__((visibility("default"))) engine::desktop::Desktop* quillmere_desktop_open(
    engine::desktop::DesktopLogSink log, char* error, std::size_t error_size) {
  using namespace engine::desktop;
  // Set first, so the sink is in place before any object of this module can log.
  program_log = log;
  // Unlike gtk_init, this returns false without a display and does not end the program. The caller
  // then gets null and, if it gave a buffer, the reason, cut to the buffer's size.
  if (!gtk_init_check(nullptr, nullptr)) {
    if (error && error_size) std::snprintf(error, error_size, "%s", "cannot open the display");
    return nullptr;
  }
  // Ownership passes to the caller as a bare pointer; Desktop's virtual destructor lets it be
  // deleted through the base type.
  return new GtkDesktop();
}
