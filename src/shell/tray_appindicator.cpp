#include "shell/tray_appindicator.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "shell/gtk_thread.h"

namespace kelvanto::shell {
namespace {

constexpr const char* kIndicatorId = "kelvanto";

// The object path under which the library exports the item for kIndicatorId.
constexpr const char* kItemPath = "/org/ayatana/NotificationItem/kelvanto";

// Touched on the GTK thread only, but for `destroyed`.
struct Indicator {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  GDBusConnection* bus = nullptr;
  guint filter = 0;
  bool click_handler_active = false;
  TrayBackend::Events events;
  std::atomic<bool> destroyed{false};  // also read by the thread that made the icon
};

struct ItemData {
  std::shared_ptr<Indicator> ind;
  uint32_t id;
};

void OnItemActivate(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<ItemData*>(data);
  if (!item->ind->destroyed && item->ind->events.item_activated)
    item->ind->events.item_activated(item->id);
}

void FreeItemData(gpointer data, GClosure*) { delete static_cast<ItemData*>(data); }

// A panel's secondary activation of the item (a middle click) is the icon click. The
// library only maps it onto a visible entry of the menu, which would make it a menu click,
// so the call is noticed on its way in; the library still answers it.
GDBusMessage* WatchActivation(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                              gpointer data) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
    return message;
  const char* member = g_dbus_message_get_member(message);
  if (g_strcmp0(g_dbus_message_get_path(message), kItemPath) != 0 ||
      g_strcmp0(g_dbus_message_get_interface(message), "org.kde.StatusNotifierItem") != 0 ||
      (g_strcmp0(member, "SecondaryActivate") != 0 &&
       g_strcmp0(member, "XAyatanaSecondaryActivate") != 0))
    return message;
  // This runs on the bus's own thread.
  gtk_thread::Post([ind = *static_cast<std::shared_ptr<Indicator>*>(data)] {
    if (!ind->destroyed && ind->click_handler_active && ind->events.icon_activated)
      ind->events.icon_activated();
  });
  return message;
}

void FreeIndicatorRef(gpointer data) { delete static_cast<std::shared_ptr<Indicator>*>(data); }

class AppIndicatorBackend : public TrayBackend {
 public:
  AppIndicatorBackend() : ind_(std::make_shared<Indicator>()) {}

  Status Create(Events events) override {
    bool created = gtk_thread::Call([ind = ind_, events = std::move(events)]() mutable {
      if (ind->destroyed) return;  // quit before it was made: make nothing
      ind->events = std::move(events);
      ind->indicator = app_indicator_new(kIndicatorId, "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
      ind->menu = gtk_menu_new();
      g_object_ref_sink(ind->menu);
      app_indicator_set_menu(ind->indicator, GTK_MENU(ind->menu));
      // The library exports the item on the process's shared session connection.
      ind->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      if (ind->bus)
        ind->filter = g_dbus_connection_add_filter(ind->bus, WatchActivation,
                                                   new std::shared_ptr<Indicator>(ind),
                                                   FreeIndicatorRef);
      app_indicator_set_status(ind->indicator, APP_INDICATOR_STATUS_ACTIVE);
    });
    if (!created) return Err("the desktop shell has ended");
    if (ind_->destroyed) return Err("the tray was stopped before it started");
    return Ok();
  }

  Status SetIconFile(const std::filesystem::path& png) override {
    // By absolute path: panels load it as a file, and so does the library's own fallback
    // icon. (An icon theme folder instead sends that fallback through a search-path loop
    // that reads past its array.)
    std::string path = png.string();
    return Posted([ind = ind_, path] {
      if (!ind->destroyed) app_indicator_set_icon_full(ind->indicator, path.c_str(), "Kelvanto");
    });
  }

  Status SetTooltip(const std::string& text) override {
    return Posted([ind = ind_, text] {
      if (!ind->destroyed) app_indicator_set_title(ind->indicator, text.c_str());
    });
  }

  Status InsertItem(size_t position, uint32_t id, const std::string& title,
                    bool separator) override {
    return Posted([ind = ind_, position, id, title, separator] {
      if (ind->destroyed) return;
      GtkWidget* item = separator ? gtk_separator_menu_item_new()
                                  : gtk_menu_item_new_with_label(title.c_str());
      if (!separator)
        g_signal_connect_data(item, "activate", G_CALLBACK(OnItemActivate),
                              new ItemData{ind, id}, FreeItemData, GConnectFlags(0));
      gtk_menu_shell_insert(GTK_MENU_SHELL(ind->menu), item, static_cast<gint>(position));
      gtk_widget_show(item);
    });
  }

  void SetClickHandlerActive(bool active) override {
    (void)Posted([ind = ind_, active] { ind->click_handler_active = active; });
  }

  // Hosts open the menu themselves; a program cannot pop it up.
  void ShowMenu() override {}

  void Destroy() override {
    (void)Posted([ind = ind_] {
      if (ind->destroyed) return;
      ind->destroyed = true;
      ind->events = {};
      // Hidden, not freed: the library leaves idle callbacks on the indicator and its menu
      // that may still run after this (the end of the main loop dispatches them), and it
      // does not cancel them when the object goes. The tray is never made again, and the
      // item leaves the bus with the process.
      if (ind->indicator) app_indicator_set_status(ind->indicator, APP_INDICATOR_STATUS_PASSIVE);
      if (ind->bus) {
        if (ind->filter) g_dbus_connection_remove_filter(ind->bus, ind->filter);
        g_object_unref(ind->bus);
        ind->bus = nullptr;
      }
    });
  }

 private:
  static Status Posted(std::function<void()> fn) {
    if (!gtk_thread::Post(std::move(fn))) return Err("the desktop shell has ended");
    return Ok();
  }

  std::shared_ptr<Indicator> ind_;
};

}  // namespace

std::unique_ptr<TrayBackend> NewAppIndicatorBackend() {
  return std::make_unique<AppIndicatorBackend>();
}

}  // namespace kelvanto::shell
