// The tray-icon toolkit over GTK 3 and Ayatana AppIndicator.
//
// GTK is used from one thread only: the one that opened the toolkit,
// created the icon and runs its loop. What other threads ask of an icon
// (tooltip, image, menu update, stop) is posted to that loop with
// g_idle_add and done there.
//
// AppIndicator shows the icon as a StatusNotifierItem, its menu exported
// over D-Bus (com.canonical.dbusmenu); where no StatusNotifierWatcher runs
// it falls back to an XEmbed icon in the system tray.

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pelmora_shell/tray_toolkit.hpp"

namespace {

namespace kit = pelmora_shell::tray_toolkit;

template <class Function>
GCallback callback(Function* function) {
  // Through a plain function pointer type: GLib calls it with the signal's
  // own arguments.
  return reinterpret_cast<GCallback>(reinterpret_cast<void (*)()>(function));
}

// A failure inside a click or an update ends neither the loop nor the
// program: it is told on standard error and the tray goes on.
template <class Body>
void guarded(const char* what, Body&& body) noexcept {
  try {
    body();
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "pelmora: tray %s failed: %s\n", what, failure.what());
  } catch (...) {
    std::fprintf(stderr, "pelmora: tray %s failed\n", what);
  }
}

// Runs `work` once on the loop's thread.
void post(std::function<void()> work) {
  auto* task = new std::function<void()>(std::move(work));
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        guarded("update", *static_cast<std::function<void()>*>(data));
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// AppIndicator takes its icon as a file name, so the image is the checked
// path of a file that gdk-pixbuf could read.
class FileImage final : public kit::Image {
 public:
  explicit FileImage(std::string path) : path_(std::move(path)) {}
  const std::string& path() const noexcept { return path_; }

 private:
  std::string path_;
};

// AppIndicator asks GLib for the session bus once, and an icon whose
// first connection failed (a bus daemon slow to take it on a loaded
// machine) never shows and never falls back. The connection is made here
// first, a few times over, and held while the icon lives: GLib hands the
// same one to AppIndicator. Without a bus address there is nothing to
// wait for, and the icon goes to the system tray.
GDBusConnection* session_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0') return nullptr;
  std::string reason;
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (attempt > 0) g_usleep(500 * 1000);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus != nullptr) return bus;
    reason = error != nullptr ? error->message : "no connection";
    if (error != nullptr) g_error_free(error);
  }
  std::fprintf(stderr, "pelmora: tray cannot reach the session bus: %s\n", reason.c_str());
  return nullptr;
}

class GtkIcon final : public kit::Icon {
 public:
  GtkIcon(const std::string& name, std::shared_ptr<const kit::Image> image, const std::string& title, kit::Menu menu)
      : bus_(session_bus()), menu_(GTK_MENU(gtk_menu_new())) {
    g_object_ref_sink(menu_);
    for (kit::Entry& entry : menu) add(std::move(entry));
    // The name is the item's id on the bus (the last step of its object
    // path) and, in the system tray, its window's class.
    image_ = path_of(image);
    indicator_ = app_indicator_new(name.c_str(), image_.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_icon_full(indicator_, image_.c_str(), name.c_str());
    app_indicator_set_title(indicator_, title.c_str());
    app_indicator_set_menu(indicator_, menu_);
    gtk_widget_show_all(GTK_WIDGET(menu_));
    draw_entries();
  }

  ~GtkIcon() override {
    // What other threads posted and the loop has not done yet runs now,
    // while everything it touches is still here.
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    g_object_unref(indicator_);
    gtk_widget_destroy(GTK_WIDGET(menu_));
    g_object_unref(menu_);
    if (bus_ != nullptr) g_object_unref(bus_);
  }

  void set_title(const std::string& title) override {
    post([this, title] { app_indicator_set_title(indicator_, title.c_str()); });
  }

  void set_image(std::shared_ptr<const kit::Image> image) override {
    post([this, path = path_of(image)] {
      // The same file again changes nothing on screen; setting it anew would
      // only make the host reload it.
      if (path == image_) return;
      image_ = path;
      app_indicator_set_icon_full(indicator_, image_.c_str(), "Pelmora");
    });
  }

  void update_menu() override {
    post([this] { draw_entries(); });
  }

  bool visible() const override { return visible_.load(); }

  void stop() override {
    // Once: a second quit would reach GTK after its loop has returned.
    if (!visible_.exchange(false)) return;
    post([this] {
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
      gtk_main_quit();
    });
  }

  void run() override {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    gtk_main();
  }

 private:
  struct Slot {
    GtkIcon* icon = nullptr;
    kit::Entry entry;
    GtkWidget* widget = nullptr;
    gulong handler = 0;
  };

  static std::string path_of(const std::shared_ptr<const kit::Image>& image) {
    const auto* file = dynamic_cast<const FileImage*>(image.get());
    if (file == nullptr) throw std::invalid_argument("not an image of this toolkit");
    return file->path();
  }

  void add(kit::Entry entry) {
    auto slot = std::make_unique<Slot>();
    slot->icon = this;
    if (entry.separator) {
      slot->widget = gtk_separator_menu_item_new();
    } else if (entry.checked) {
      slot->widget = gtk_check_menu_item_new_with_label(entry.text.c_str());
    } else {
      slot->widget = gtk_menu_item_new_with_label(entry.text.c_str());
    }
    gtk_widget_set_sensitive(slot->widget, entry.enabled ? TRUE : FALSE);
    slot->entry = std::move(entry);
    if (slot->entry.action) {
      slot->handler = g_signal_connect(slot->widget, "activate", callback(+[](GtkMenuItem*, gpointer data) {
                                         auto* self = static_cast<Slot*>(data);
                                         guarded("action", [&] { self->entry.action(*self->icon); });
                                       }),
                                       slot.get());
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), slot->widget);
    slots_.push_back(std::move(slot));
  }

  // Texts and check marks as the entries say now. Setting a check mark
  // activates the item in GTK 3, so the entry's own action is held back
  // meanwhile.
  void draw_entries() {
    for (const auto& slot : slots_) {
      const kit::Entry& entry = slot->entry;
      if (entry.live_text) {
        const std::string text = entry.live_text();
        gtk_menu_item_set_label(GTK_MENU_ITEM(slot->widget), text.c_str());
      }
      if (entry.checked) {
        const bool on = entry.checked();
        if (slot->handler != 0) g_signal_handler_block(slot->widget, slot->handler);
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(slot->widget), on ? TRUE : FALSE);
        if (slot->handler != 0) g_signal_handler_unblock(slot->widget, slot->handler);
      }
    }
  }

  GDBusConnection* bus_ = nullptr;
  GtkMenu* menu_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  std::string image_;  // the loop's thread only
  std::vector<std::unique_ptr<Slot>> slots_;
  std::atomic<bool> visible_{true};
};

class GtkToolkit final : public kit::Toolkit {
 public:
  std::shared_ptr<const kit::Image> open_image(const std::string& path) override {
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
    if (pixbuf == nullptr) {
      std::string reason = error != nullptr ? error->message : "unreadable";
      if (error != nullptr) g_error_free(error);
      throw std::runtime_error("cannot open the tray image '" + path + "': " + reason);
    }
    g_object_unref(pixbuf);
    return std::make_shared<FileImage>(path);
  }

  std::unique_ptr<kit::Icon> create_icon(const std::string& name, std::shared_ptr<const kit::Image> image,
                                         const std::string& title, kit::Menu menu) override {
    return std::make_unique<GtkIcon>(name, std::move(image), title, std::move(menu));
  }
};

// GDK's X11 back end fails one assertion of its own, at random, while GTK's
// status icon is embedded in an XEmbed system tray (the fallback where no
// StatusNotifier host runs): a frame-clock thaw without its freeze. Nothing
// of the icon depends on it, so that one message is dropped; every other
// message of GDK goes to GLib's default handler as before.
constexpr std::string_view kEmbeddingAssertion = "gdk_window_thaw_toplevel_updates: assertion";

void gdk_messages(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data) {
  if (message != nullptr && std::string_view(message).starts_with(kEmbeddingAssertion)) return;
  g_log_default_handler(domain, level, message, data);
}

void say(char* why, unsigned long size, const std::string& text) {
  if (why == nullptr || size == 0) return;
  const std::size_t length = std::min<std::size_t>(text.size(), size - 1);
  std::memcpy(why, text.data(), length);
  why[length] = '\0';
}

}  // namespace

extern "C" __attribute__((visibility("default"))) kit::Toolkit* pelmora_systray_open(int version, char* why,
                                                                                      unsigned long size) {
  if (version != kit::INTERFACE_VERSION) {
    say(why, size,
        "the tray toolkit plugin has interface " + std::to_string(kit::INTERFACE_VERSION) + ", not " +
            std::to_string(version));
    return nullptr;
  }
  // GTK would otherwise set the whole program's locale from the
  // environment, and with it how every number is read and written.
  static std::once_flag keep_locale;
  std::call_once(keep_locale, [] {
    gtk_disable_setlocale();
    g_log_set_handler("Gdk", G_LOG_LEVEL_CRITICAL, gdk_messages, nullptr);
  });
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    say(why, size, "GTK cannot open a display");
    return nullptr;
  }
  try {
    return new GtkToolkit;
  } catch (const std::exception& failure) {
    say(why, size, failure.what());
    return nullptr;
  }
}
