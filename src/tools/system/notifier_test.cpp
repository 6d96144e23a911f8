// Desktop notifications against a private D-Bus daemon with a small notification service.
#include "tools/system/notifier.h"

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "executil/executil.h"
#include "tests/support/temp_home.h"
#include "tools/system/system_notify.h"

namespace kelvanto::tools::system {
namespace {

// A message bus of our own, so the tests neither reach the user's notification service nor
// depend on one running.
class PrivateBus {
 public:
  // The configuration must be on disk before the daemon starts, as its path is on the command
  // line. The daemon listens on a socket in the temporary directory and lets any client own any
  // name, which the fake service needs.
  PrivateBus() {
    std::string config = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" + dir_.path().string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    EXPECT_TRUE(base::WriteFile(dir_.path() / "bus.conf", config));
    daemon_.SetStdout(executil::Stream::Pipe());
    EXPECT_TRUE(daemon_.Start());
    // Reading up to the newline blocks until the daemon has printed its address. If it exits
    // first, the read ends and the address stays empty or incomplete.
    char c;
    while (::read(daemon_.StdoutPipe(), &c, 1) == 1 && c != '\n') address_.push_back(c);
  }
  ~PrivateBus() {
    (void)daemon_.Kill();
    (void)daemon_.Wait();
  }
  const std::string& address() const { return address_; }

 private:
  testing::TempDir dir_;
  // Uses dir_ in its initializer, so dir_ has to be declared before it.
  executil::Cmd daemon_ = executil::Command(
      "dbus-daemon", {"--config-file=" + (dir_.path() / "bus.conf").string(), "--nofork", "--print-address"});
  std::string address_;
};

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
  </interface>
</node>)";

// Owns org.freedesktop.Notifications on a bus and records what it is asked to show. A silent
// service never answers.
class FakeNotificationService {
 public:
  FakeNotificationService(const std::string& address, bool silent) : silent_(silent) {
    // Started in the body, not in the initializer list: thread_ is declared ahead of the mutex,
    // the condition variable and the flags that Run uses.
    thread_ = std::thread([this, address] { Run(address); });
    std::unique_lock lock(mu_);
    // Waits until Run has tried to take the name, so a test can check owns_name() at once and send
    // without racing the set-up.
    cv_.wait(lock, [this] { return ready_; });
  }
  // Ends the loop and then joins, since Run still uses the members while it cleans up.
  ~FakeNotificationService() {
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool owns_name() const { return owns_name_; }
  // Returns a copy made under the lock, because the service thread may append at the same time.
  std::vector<std::pair<std::string, std::string>> received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<FakeNotificationService*>(self_ptr);
    const gchar* summary = nullptr;
    const gchar* body = nullptr;
    // Children 3 and 4 are the title and the body, after the application name, the replaced id and
    // the icon. "&s" borrows the text from params; emplace_back copies it before the call returns.
    g_variant_get_child(params, 3, "&s", &summary);
    g_variant_get_child(params, 4, "&s", &body);
    {
      std::lock_guard lock(self->mu_);
      self->received_.emplace_back(summary, body);
    }
    if (self->silent_ || g_strcmp0(method, "Notify") != 0) {
      // The handler owns the invocation, so an unanswered one is kept for release after the loop.
      // The call is already recorded by then, even in a silent service.
      self->unanswered_.push_back(invocation);
      return;
    }
    // The notifier checks only that the reply has type "(u)" and drops the value, so any id would
    // do.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
  }

  void Run(const std::string& address) {
    GMainContext* main_context = g_main_context_new();
    // Must come before the object is registered: GDBus delivers its calls in the context that is
    // the thread default at that moment, and loop_ runs this one.
    g_main_context_push_thread_default(main_context);
    GError* err = nullptr;
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    GDBusInterfaceVTable vtable{OnCall, nullptr, nullptr, {}};
    guint id = 0;
    if (conn) {
      id = g_dbus_connection_register_object(conn, "/org/freedesktop/Notifications", info->interfaces[0], &vtable,
                                             this, nullptr, nullptr);
      // The object is registered before the name is requested, so a caller that finds the name
      // also finds the object.
      GVariant* reply = g_dbus_connection_call_sync(
          conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          5000, nullptr, nullptr);
      if (reply) {
        guint32 code = 0;
        g_variant_get(reply, "(u)", &code);
        // Only reply code 1 counts as owning the name; a failed request leaves the flag false.
        owns_name_ = code == 1;
        g_variant_unref(reply);
      }
    } else {
      // After a failed connection the thread still goes on to set ready_, or the constructor would
      // wait forever. The test then sees owns_name() as false.
      g_error_free(err);
    }
    loop_ = g_main_loop_new(main_context, FALSE);
    {
      // loop_ and owns_name_ are written before this lock, so they are visible to the
      // constructor's thread once it sees ready_.
      std::lock_guard lock(mu_);
      ready_ = true;
    }
    cv_.notify_all();
    g_main_loop_run(loop_);

    for (GDBusMethodInvocation* inv : unanswered_) g_object_unref(inv);
    if (conn) {
      g_dbus_connection_unregister_object(conn, id);
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
    g_dbus_node_info_unref(info);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(main_context);
    g_main_context_unref(main_context);
  }

  bool silent_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  bool owns_name_ = false;
  GMainLoop* loop_ = nullptr;
  std::vector<std::pair<std::string, std::string>> received_;
  // Touched only by the service thread, in OnCall and at the end of Run, so it needs no lock.
  std::vector<GDBusMethodInvocation*> unanswered_;
};

TEST(DBusNotifier, ShowsTheNotificationThroughTheService) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  // Declared after the bus, so the service disconnects before the daemon is killed.
  FakeNotificationService service(bus.address(), /*silent=*/false);
  ASSERT_TRUE(service.owns_name());

  SystemNotifyTool tool(NewDBusNotifier(bus.address()));
  auto r = tool.Execute(Context::Background(), Json{{"title", "构建完成"}, {"body", "all 42 tests passed"}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(base::DumpJson(*r), R"({"sent":true,"title":"构建完成","body":"all 42 tests passed"})");
  // Exactly one entry is expected, with the non-ASCII title unchanged after its way through the
  // bus.
  EXPECT_EQ(service.received(), (std::vector<std::pair<std::string, std::string>>{{"构建完成", "all 42 tests passed"}}));

  // A title that is not a string counts as empty.
  auto numeric = tool.Execute(Context::Background(), Json{{"title", 5}, {"body", "b"}});
  ASSERT_TRUE(numeric.has_value());
  EXPECT_EQ((*numeric)["title"], "");
  EXPECT_EQ((*numeric)["sent"], true);
}

// The daemon runs but nobody owns the notification name, so connecting works and the call itself
// fails. The tool still returns a value, with "sent" false and the reason in "error".
TEST(DBusNotifier, NotSentWhenNoServiceAnswers) {
  PrivateBus bus;
  SystemNotifyTool tool(NewDBusNotifier(bus.address()));
  auto r = tool.Execute(Context::Background(), Json{{"title", "t"}, {"body", "b"}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["sent"], false);
  EXPECT_EQ((*r)["title"], "t");
  // The D-Bus error name is found because GErrorHolder::Text puts it in front of the message.
  EXPECT_NE((*r)["error"].get<std::string>().find("org.freedesktop.DBus.Error.ServiceUnknown"), std::string::npos)
      << (*r)["error"];
}

TEST(DBusNotifier, NotSentWhenTheServiceHangs) {
  PrivateBus bus;
  FakeNotificationService service(bus.address(), /*silent=*/true);
  ASSERT_TRUE(service.owns_name());
  // 300 ms instead of the default 3000 keeps the test short. The service receives the call but
  // holds its answer back, so only the time limit can end it.
  Status st = NewDBusNotifier(bus.address(), std::chrono::milliseconds(300))->Notify("t", "b");
  ASSERT_FALSE(st.has_value());
  // This wording belongs to the call step, which shows that the connection had succeeded.
  EXPECT_NE(st.error().text().find("notification not sent"), std::string::npos) << st.error().text();
}

TEST(DBusNotifier, NotSentWithoutABus) {
  // No socket exists at this path, so the connection fails and the error carries the other
  // wording, that of the connecting step.
  Status st = NewDBusNotifier("unix:path=/nonexistent/kelvanto-bus")->Notify("t", "b");
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().text().find("no notification service"), std::string::npos) << st.error().text();
}

}  // namespace
}  // namespace kelvanto::tools::system
