// The notifier over GDBus. GLib stays inside this file.
#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "tools/system/notifier.h"

namespace kelvanto::tools::system {

namespace {

constexpr const char* kAppName = "Kelvanto";

template <class T>
struct GObjectDeleter {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

// Owns the error that a GLib call stores through &err. GLib wants the pointer null on entry, so
// one holder can serve several calls only if the caller stops at the first failure.
struct GErrorHolder {
  GError* err = nullptr;
  ~GErrorHolder() {
    if (err) g_error_free(err);
  }
  std::string Text() const {
    if (!err) return "unknown error";
    // A remote error carries its D-Bus name inside the message. The name is read first, then
    // stripped from the message and put in front, giving
    // "org.freedesktop.DBus.Error.ServiceUnknown: ..." for a missing service.
    if (g_dbus_error_is_remote_error(err)) {
      gchar* name = g_dbus_error_get_remote_error(err);
      std::string text = std::string(name ? name : "") + ": ";
      g_free(name);
      g_dbus_error_strip_remote_error(err);
      return text + err->message;
    }
    return err->message;
  }
};

// Cancels a GCancellable when the time is up, unless the call finished first: connecting to
// a bus has no time-out of its own.
class CancelAfter {
 public:
  CancelAfter(GCancellable* c, std::chrono::milliseconds timeout)
      : thread_([this, c, timeout] {
          std::unique_lock lock(mu_);
          // The predicate also covers a call that finishes before this thread starts waiting:
          // done_ is already true and the wait returns at once, without cancelling.
          if (!cv_.wait_for(lock, timeout, [this] { return done_; })) g_cancellable_cancel(c);
        }) {}
  ~CancelAfter() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    // Joining here means the thread cannot touch the cancellable once the destructor has returned.
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  // Declared last because the thread starts in the initializer list and uses the mutex, the
  // condition variable and done_ right away.
  std::thread thread_;
};

class DBusNotifier final : public Notifier {
 public:
  DBusNotifier(std::string address, std::chrono::milliseconds timeout)
      : address_(std::move(address)), timeout_(timeout) {}

  Status Notify(std::string_view title, std::string_view body) override {
    GObjectPtr<GCancellable> cancellable(g_cancellable_new());
    // Declared after the cancellable so that it is destroyed first, on every return path. Its time
    // covers address lookup, connecting and the call together.
    CancelAfter deadline(cancellable.get(), timeout_);
    GErrorHolder error;
    std::string address = address_;
    if (address.empty()) {
      gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancellable.get(), &error.err);
      if (!found) return Err("no notification service: {}", error.Text());
      address = found;
      g_free(found);
    }
    GObjectPtr<GDBusConnection> conn(g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable.get(), &error.err));
    if (!conn) return Err("no notification service: {}", error.Text());

    // string_view need not end in a null byte, which the "s" format requires, hence the copies.
    std::string summary(title), text(body);
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // The null stands for an empty "as" array. g_variant_new consumes the builder, and the call
    // below takes over the floating params, so neither is released here.
    GVariant* params = g_variant_new("(susssasa{sv}i)", kAppName, 0u, "", summary.c_str(), text.c_str(), nullptr,
                                     &hints, -1);
    GVariant* reply = g_dbus_connection_call_sync(
        conn.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify", params, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        static_cast<int>(timeout_.count()), cancellable.get(), &error.err);
    // Closed before the reply is checked, so that a failed call closes its connection too.
    g_dbus_connection_close_sync(conn.get(), nullptr, nullptr);
    if (!reply) return Err("notification not sent: {}", error.Text());
    g_variant_unref(reply);
    return Ok();
  }

 private:
  std::string address_;
  std::chrono::milliseconds timeout_;
};

}  // namespace

std::shared_ptr<Notifier> NewDBusNotifier(std::string bus_address, std::chrono::milliseconds timeout) {
  return std::make_shared<DBusNotifier>(std::move(bus_address), timeout);
}

}  // namespace kelvanto::tools::system
