/*
 * Plays the desktop's side of the tray protocol on the session bus, so that a caller can watch an
 * item register, read its properties and menu, and click it. A thread of its own runs a GLib loop
 * that serves the watcher object and receives signals, while the caller's thread makes blocking
 * calls to the item. Both threads share the item's name and path and a change counter under mu_.
 * Registrations and signals raise the counter through Changed, and Await sleeps on it between
 * checks.
 */
#include "shell/testing/fake_status_notifier_host.h"

#include <gio/gio.h>

namespace kelvanto::shell {

using base::Json;

namespace {

constexpr const char* kWatcherXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)XML";

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

// Converts strings, object paths, booleans and 32-bit integers. A value of another type, such as
// an array, becomes JSON null, so its key still appears in ItemProperties.
Json VariantToJson(GVariant* v) {
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH))
    return Json(g_variant_get_string(v, nullptr));
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN)) return Json(g_variant_get_boolean(v) != 0);
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT32)) return Json(g_variant_get_int32(v));
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) return Json(g_variant_get_uint32(v));
  return Json();
}

}  // namespace

struct FakeHostCallbacks {
  static void MethodCall(GDBusConnection* conn, const char* sender, const char*, const char*,
                         const char* method, GVariant* params, GDBusMethodInvocation* inv,
                         gpointer data) {
    auto* host = static_cast<FakeStatusNotifierHost*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const char* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      {
        // The lock must end with this block: Changed below takes mu_ again, and a std::mutex can't
        // be locked twice by one thread.
        std::lock_guard lock(host->mu_);
        // An item names either its object path (on the caller's connection) or a bus name.
        if (service && service[0] == '/') {
          // For example, sender ":1.42" with service "/Tray/Item" is stored as that name and that
          // path, while service "org.example.Item" is stored as the name with the default path.
          host->item_name_ = sender;
          host->item_path_ = service;
        } else {
          host->item_name_ = service ? service : "";
          host->item_path_ = "/StatusNotifierItem";
        }
      }
      g_dbus_connection_emit_signal(conn, nullptr, "/StatusNotifierWatcher",
                                    "org.kde.StatusNotifierWatcher",
                                    "StatusNotifierItemRegistered",
                                    g_variant_new("(s)", service ? service : ""), nullptr);
      host->Changed();
    }
    // Every method gets an empty reply, RegisterStatusNotifierHost included, so no caller is left
    // waiting for its answer.
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  static GVariant* GetProperty(GDBusConnection*, const char*, const char*, const char*,
                               const char* name, GError**, gpointer data) {
    auto* host = static_cast<FakeStatusNotifierHost*>(data);
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    // The one readable property left is RegisteredStatusNotifierItems: name and path joined, such
    // as ":1.42/StatusNotifierItem", or an empty array before an item has registered.
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    std::lock_guard lock(host->mu_);
    if (!host->item_name_.empty())
      g_variant_builder_add(&b, "s", (host->item_name_ + host->item_path_).c_str());
    return g_variant_builder_end(&b);
  }

  static void AnySignal(GDBusConnection*, const char*, const char*, const char*, const char*,
                        GVariant*, gpointer data) {
    static_cast<FakeStatusNotifierHost*>(data)->Changed();
  }
};

// Returns once Loop has asked for the bus name, whether or not it got it. Without a session bus no
// thread starts and HasItem stays false.
FakeStatusNotifierHost::FakeStatusNotifierHost() {
  conn_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!conn_) return;
  thread_ = std::thread([this] { Loop(); });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return started_; });
}

FakeStatusNotifierHost::~FakeStatusNotifierHost() {
  if (thread_.joinable()) {
    g_main_loop_quit(loop_);
    // The thread must end before conn_ is released, because Loop still unsubscribes and
    // unregisters on it after its main loop stops.
    thread_.join();
  }
  if (conn_) g_object_unref(conn_);
}

void FakeStatusNotifierHost::Loop() {
  GMainContext* ctx = g_main_context_new();
  // GDBus delivers calls and signals to the context that is the thread's default when they are
  // registered, so this must come before the registrations below.
  g_main_context_push_thread_default(ctx);
  loop_ = g_main_loop_new(ctx, FALSE);

  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable = {FakeHostCallbacks::MethodCall,
                                              FakeHostCallbacks::GetProperty, nullptr, {}};
  // Exporting the object before requesting the name means that a program which sees the name
  // appear finds the watcher already there.
  guint object = g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher",
                                                   info->interfaces[0], &vtable, this, nullptr,
                                                   nullptr);
  // The null filters let through signals from any sender, path and interface. An item's own change
  // signals thus wake Await; unrelated ones only cost it another check.
  guint subscription = g_dbus_connection_signal_subscribe(
      conn_, nullptr, nullptr, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      FakeHostCallbacks::AnySignal, this, nullptr);
  GVariant* reply = g_dbus_connection_call_sync(
      conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u /* do not queue */),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  // Stays 0 when the call fails, so owned_ becomes false.
  guint32 result = 0;
  if (reply) {
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
  }
  {
    std::lock_guard lock(mu_);
    owned_ = result == 1;  // primary owner
    started_ = true;
  }
  cv_.notify_all();

  g_main_loop_run(loop_);

  g_dbus_connection_signal_unsubscribe(conn_, subscription);
  g_dbus_connection_unregister_object(conn_, object);
  g_dbus_node_info_unref(info);
  g_main_loop_unref(loop_);
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
}

void FakeStatusNotifierHost::Changed() {
  std::lock_guard lock(mu_);
  ++changes_;
  cv_.notify_all();
}

// Calls done at once and again after each change, until it returns true or the limit runs out. It
// runs without mu_ held, so done may call methods that lock it, such as HasItem.
bool FakeStatusNotifierHost::Await(const std::function<bool()>& done,
                                   std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard lock(mu_);
      // The counter is read before done runs. If it is 4 here and a signal makes it 5 during the
      // check, the wait below sees the difference and returns at once instead of missing the
      // change.
      seen = changes_;
    }
    if (done()) return true;
    std::unique_lock lock(mu_);
    // The deadline is fixed before the loop, so many changes in a row don't extend the total wait.
    if (!cv_.wait_until(lock, deadline, [&] { return changes_ != seen; })) return false;
  }
}

bool FakeStatusNotifierHost::HasItem() {
  std::lock_guard lock(mu_);
  return !item_name_.empty();
}

// Asks the item itself on each call. The name and path are copied first so that mu_ isn't held
// during a call that may take up to 5 seconds, when the loop thread may need it. No item or no
// reply gives an empty object.
Json FakeStatusNotifierHost::ItemProperties() {
  std::string name, path;
  {
    std::lock_guard lock(mu_);
    name = item_name_;
    path = item_path_;
  }
  Json out = Json::object();
  if (name.empty()) return out;
  GVariant* reply = g_dbus_connection_call_sync(
      conn_, name.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "GetAll",
      g_variant_new("(s)", kItemInterface), G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE,
      5000, nullptr, nullptr);
  if (!reply) return out;
  GVariantIter* iter = nullptr;
  g_variant_get(reply, "(a{sv})", &iter);
  const char* key = nullptr;
  GVariant* value = nullptr;
  // The key is borrowed from the reply, but each value comes with a reference of its own that must
  // be dropped.
  while (g_variant_iter_next(iter, "{&sv}", &key, &value)) {
    out[key] = VariantToJson(value);
    g_variant_unref(value);
  }
  g_variant_iter_free(iter);
  g_variant_unref(reply);
  return out;
}

// Lists the top level of the item's menu; entries inside submenus aren't walked. An item without a
// menu path, or one that doesn't answer, gives an empty array.
Json FakeStatusNotifierHost::MenuEntries() {
  Json out = Json::array();
  Json props = ItemProperties();
  std::string name;
  {
    std::lock_guard lock(mu_);
    name = item_name_;
  }
  if (!props.contains("Menu") || !props["Menu"].is_string()) return out;
  const char* names[] = {"label", "type", nullptr};
  // Parent 0 is the root of the menu and depth -1 asks for the whole tree.
  GVariant* reply = g_dbus_connection_call_sync(
      conn_, name.c_str(), props["Menu"].get<std::string>().c_str(), "com.canonical.dbusmenu",
      "GetLayout", g_variant_new("(ii^as)", 0, -1, names), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, nullptr);
  if (!reply) return out;
  GVariant* layout = g_variant_get_child_value(reply, 1);  // (ia{sv}av)
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // Each child is wrapped in a variant and must be unboxed first. A child (3, {'label':
    // <'Quit'>}, []) becomes id 3, label "Quit" and type "standard".
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* child_props = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    child_props = g_variant_get_child_value(child, 1);
    Json entry = {{"id", id}, {"label", ""}, {"type", "standard"}};
    const char* label = nullptr;
    // The looked-up strings point into child_props, so they are copied into entry before it is
    // released.
    if (g_variant_lookup(child_props, "label", "&s", &label)) entry["label"] = label;
    const char* type = nullptr;
    if (g_variant_lookup(child_props, "type", "&s", &type)) entry["type"] = type;
    bool visible = true;
    gboolean v = TRUE;
    if (g_variant_lookup(child_props, "visible", "b", &v)) visible = v;
    if (visible) out.push_back(entry);
    g_variant_unref(child_props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return out;
}

// Takes an id as reported by MenuEntries. True means that the item answered the event, not that
// the entry's action has finished.
bool FakeStatusNotifierHost::ClickMenuEntry(int id) {
  Json props = ItemProperties();
  std::string name;
  {
    std::lock_guard lock(mu_);
    name = item_name_;
  }
  if (!props.contains("Menu")) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      conn_, name.c_str(), props["Menu"].get<std::string>().c_str(), "com.canonical.dbusmenu",
      "Event", g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

// Sends the item the protocol's secondary activation at position 0, 0, and returns true once the
// item has replied.
bool FakeStatusNotifierHost::SecondaryActivate() {
  std::string name, path;
  {
    std::lock_guard lock(mu_);
    name = item_name_;
    path = item_path_;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      conn_, name.c_str(), path.c_str(), kItemInterface, "SecondaryActivate",
      g_variant_new("(ii)", 0, 0), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace kelvanto::shell
