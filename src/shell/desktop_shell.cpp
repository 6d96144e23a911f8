/*
 * Runs one GTK application with a single window around a web page and lets other threads drive it.
 * RunShell creates the shell, whose Run registers the application and enters the main loop;
 * activation builds the window, loads the page and runs the start-up hook on a thread of its own.
 * Window commands are posted to the GTK thread, while dialogs are created there and the calling
 * thread waits for them to close. When the loop ends, open dialogs are closed and the start-up
 * thread is joined before the shutdown hook, then Run drains the page's calls.
 * HandOverToRunningWindow only activates an instance that is already running.
 */
#include "shell/desktop_shell.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "base/log.h"
#include "shell/gtk_thread.h"
#include "shell/menus.h"
#include "shell/web_view.h"

namespace kelvanto::shell {
namespace {

// How long the end of the shell waits for page calls that are still running.
constexpr std::chrono::seconds kCallDrainWait{5};

// Closed when an information dialog has gone.
struct DialogDone {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  void Finish() {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu);
    // The flag makes the order irrelevant: a dialog closed before the wait begins lets it return
    // at once, and a spurious wake-up goes back to waiting.
    cv.wait(lock, [&] { return done; });
  }
};

const char* EditingCommand(rpc::MenuAction action) {
  switch (action) {
    case rpc::MenuAction::kCut:
      return WEBKIT_EDITING_COMMAND_CUT;
    case rpc::MenuAction::kCopy:
      return WEBKIT_EDITING_COMMAND_COPY;
    case rpc::MenuAction::kPaste:
      return WEBKIT_EDITING_COMMAND_PASTE;
    case rpc::MenuAction::kSelectAll:
      return WEBKIT_EDITING_COMMAND_SELECT_ALL;
    default:
      // Tells OnMenuAction that the page has nothing to execute for this action.
      return nullptr;
  }
}

// Returns a reference the caller must release, or nullptr when the data is empty or cannot be
// decoded, in which case the window simply gets no icon.
GdkPixbuf* PixbufFromPng(const std::string& png) {
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* pix = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                              nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pix = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the pixbuf, so without a reference of our own it would go with the loader
    // below.
    if (pix) g_object_ref(pix);
  } else {
    // A loader must be closed before its last reference goes, also after bad data.
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pix;
}

// The void commands return before they have taken effect. Their posted closures hold a bare
// `this`, which stays valid because RunShell never deletes the object.
class DesktopShell final : public rpc::Shell {
 public:
  explicit DesktopShell(ShellOptions options) : opts_(std::move(options)) {}

  Status Run();

  void ShowWindow() override {
    gtk_thread::Post([this] {
      // Tested when the closure runs, not when it is posted, since the window may be destroyed in
      // between.
      if (!window_) return;
      gtk_widget_show(window_);
      gtk_window_present(GTK_WINDOW(window_));
    });
  }
  void UnminimiseWindow() override {
    gtk_thread::Post([this] {
      if (window_) gtk_window_deiconify(GTK_WINDOW(window_));
    });
  }
  void SetAlwaysOnTop(bool on) override {
    gtk_thread::Post([this, on] {
      if (window_) gtk_window_set_keep_above(GTK_WINDOW(window_), on);
    });
  }
  void HideWindow() override {
    gtk_thread::Post([this] {
      if (window_) gtk_widget_hide(window_);
    });
  }
  Status InfoDialog(std::string_view title, std::string_view message,
                    std::string_view button) override;
  Result<std::string> FolderDialog(std::string_view title, std::string_view start_dir) override;
  // Not unconditional: RequestClose asks on_before_close first, and that hook may keep the window.
  void Quit() override {
    gtk_thread::Post([this] { RequestClose(); });
  }

 private:
  static void OnStartupSignal(GApplication*, gpointer self) {
    static_cast<DesktopShell*>(self)->InstallMenu();
  }
  static void OnActivate(GApplication*, gpointer self) {
    static_cast<DesktopShell*>(self)->Activate();
  }
  static void OnShutdownSignal(GApplication*, gpointer self) {
    static_cast<DesktopShell*>(self)->Shutdown();
  }
  static gboolean OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer self) {
    auto* shell = static_cast<DesktopShell*>(self);
    // TRUE stops GTK's default handling, which would destroy the window; so a hook that returns
    // true keeps it, and no hook means it closes.
    return shell->opts_.on_before_close && shell->opts_.on_before_close() ? TRUE : FALSE;
  }
  static void OnWindowDestroy(GtkWidget*, gpointer self) {
    static_cast<DesktopShell*>(self)->window_ = nullptr;
  }
  static void OnVisibleChanged(GObject* window, GParamSpec*, gpointer self) {
    // The observer needs no test here, as BuildWindow connects this handler only when there is
    // one.
    static_cast<DesktopShell*>(self)->opts_.observer->WindowVisible(
        gtk_widget_get_visible(GTK_WIDGET(window)) != 0);
  }
  static void OnMenuAction(GSimpleAction*, GVariant*, gpointer data);
  // The end of the session (SIGTERM) or Ctrl+C in a terminal: quit as the menu's Quit does,
  // or, before start-up has finished, close as the window's close button does.
  static gboolean OnTerminate(gpointer self) {
    // GLib calls this from the main loop and not inside the signal handler itself, so hooks, locks
    // and GTK calls are allowed.
    auto* shell = static_cast<DesktopShell*>(self);
    if (shell->started_.IsOpen() && shell->opts_.on_menu_action)
      shell->opts_.on_menu_action(rpc::MenuAction::kQuit);
    else
      shell->RequestClose();
    // The source stays installed, so a repeated signal is handled too and Run can remove it by its
    // id.
    return G_SOURCE_CONTINUE;
  }

  // Makes the application object with these flags and registers it on the bus.
  Status Register(GApplicationFlags flags);
  void InstallMenu();
  void Activate();
  void BuildWindow();
  void RequestClose();
  void Shutdown();
  GtkWidget* MakeDialog(const std::string& title, const std::string& message,
                        const std::string& button);

  ShellOptions opts_;
  GtkApplication* gapp_ = nullptr;
  GtkWidget* window_ = nullptr;  // GTK thread
  // Created with the window but released only at the end of Run, so it outlasts window_ while
  // calls are still running.
  std::unique_ptr<PageView> page_;
  // Opened on the start-up thread once on_startup has returned; page_ holds a pointer to it.
  StartGate started_;
  std::thread startup_thread_;
  // 0 means that no sink was attached, as when the application was never activated.
  rpc::EventHub::SinkId sink_id_ = 0;
  bool activated_ = false;
  std::atomic<bool> ended_{false};  // the main loop has ended
  std::set<GtkWidget*> dialogs_;  // open information dialogs; GTK thread
  struct ActionData {
    DesktopShell* shell;
    rpc::MenuAction action;
  };
  // Held by pointer because the signal handlers keep each element's address, which must not move
  // when the vector grows.
  std::vector<std::unique_ptr<ActionData>> actions_;
};

void DesktopShell::OnMenuAction(GSimpleAction*, GVariant*, gpointer data) {
  auto* a = static_cast<ActionData*>(data);
  // An editing action is carried out in the page and then still reported to on_menu_action below;
  // the other actions are only reported.
  if (const char* command = EditingCommand(a->action); command && a->shell->page_)
    a->shell->page_->ExecuteEditingCommand(command);
  if (a->shell->opts_.on_menu_action) a->shell->opts_.on_menu_action(a->action);
}

void DesktopShell::InstallMenu() {
  GMenu* bar = g_menu_new();
  for (const rpc::Menu& menu : opts_.menu) {
    GMenu* sub = g_menu_new();
    for (const rpc::MenuEntry& entry : menu.entries) {
      std::string name(ActionName(entry.action));
      // Two entries with the same action share one GAction, so it is created and connected only
      // for the first. Each entry still gets its own menu line, and if both have an accelerator
      // the later one replaces the earlier.
      if (!g_action_map_lookup_action(G_ACTION_MAP(gapp_), name.c_str())) {
        GSimpleAction* action = g_simple_action_new(name.c_str(), nullptr);
        actions_.push_back(std::make_unique<ActionData>(ActionData{this, entry.action}));
        g_signal_connect(action, "activate", G_CALLBACK(OnMenuAction), actions_.back().get());
        g_action_map_add_action(G_ACTION_MAP(gapp_), G_ACTION(action));
        // The action map keeps its own reference.
        g_object_unref(action);
      }
      std::string detailed = "app." + name;
      g_menu_append(sub, entry.title.c_str(), detailed.c_str());
      std::string accel = AcceleratorFor(entry);
      if (!accel.empty()) {
        const char* accels[] = {accel.c_str(), nullptr};
        gtk_application_set_accels_for_action(gapp_, detailed.c_str(), accels);
      }
    }
    g_menu_append_submenu(bar, menu.title.c_str(), G_MENU_MODEL(sub));
    g_object_unref(sub);
  }
  // GTK takes a menu bar only from a registered primary instance, which is why this runs from the
  // startup signal.
  gtk_application_set_menubar(gapp_, G_MENU_MODEL(bar));
  g_object_unref(bar);
}

void DesktopShell::Activate() {
  if (activated_) {
    // Another launch got past the application's own guard and activated this instance.
    if (opts_.on_second_instance) opts_.on_second_instance();
    return;
  }
  activated_ = true;
  BuildWindow();
  // Needs the page_ that BuildWindow made, and comes before Load so that events sent while the
  // page loads already have a sink.
  if (opts_.events) sink_id_ = opts_.events->Attach(page_->EventSink());
  page_->Load();
  gtk_widget_show_all(window_);
  // The hook gets a thread of its own so that the main loop keeps running; called on this thread,
  // a slow hook would freeze the window. The gate opens only after the hook returns, and
  // StartupDone is reported from that same thread.
  startup_thread_ = std::thread([this] {
    if (opts_.on_startup) opts_.on_startup(this);
    started_.Open();
    if (opts_.observer) opts_.observer->StartupDone();
  });
}

void DesktopShell::BuildWindow() {
  window_ = gtk_application_window_new(gapp_);
  gtk_window_set_title(GTK_WINDOW(window_), opts_.title.c_str());
  // The minimum wins over a smaller wish: a width of 800 with a minimum of 1024 opens at 1024.
  gtk_window_set_default_size(GTK_WINDOW(window_), std::max(opts_.width, opts_.min_width),
                              std::max(opts_.height, opts_.min_height));
  GdkGeometry hints{};
  hints.min_width = opts_.min_width;
  hints.min_height = opts_.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (GdkPixbuf* icon = PixbufFromPng(opts_.icon_png)) {
    gtk_window_set_icon(GTK_WINDOW(window_), icon);
    g_object_unref(icon);
  }
  g_signal_connect(window_, "delete-event", G_CALLBACK(OnDeleteEvent), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(OnWindowDestroy), this);
  if (opts_.observer)
    g_signal_connect(window_, "notify::visible", G_CALLBACK(OnVisibleChanged), this);

  page_ = std::make_unique<PageView>(PageView::Options{
      .bindings = opts_.bindings,
      .assets = opts_.assets,
      .started = &started_,
      .observer = opts_.observer,
      .data_dir = opts_.web_data_dir,
  });
  gtk_container_add(GTK_CONTAINER(window_), page_->widget());
}

void DesktopShell::RequestClose() {
  if (opts_.on_before_close && opts_.on_before_close()) return;  // kept (hidden to tray)
  if (window_) {
    // Destroying the widget directly raises no delete-event, so on_before_close is not asked a
    // second time.
    gtk_widget_destroy(window_);  // the application ends with its last window
  } else {
    g_application_quit(G_APPLICATION(gapp_));
  }
}

GtkWidget* DesktopShell::MakeDialog(const std::string& title, const std::string& message,
                                    const std::string& button) {
  // A hidden window is not used as parent; the dialog then stands on its own.
  GtkWindow* parent =
      window_ && gtk_widget_get_visible(window_) ? GTK_WINDOW(window_) : nullptr;
  // The "%s" keeps percent signs in the message from being read as a format. If the parent is
  // destroyed the dialog goes with it, which also runs the destroy handler that releases a waiting
  // caller.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT,
                                             GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
                                             message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), button.c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  return dialog;
}

Status DesktopShell::InfoDialog(std::string_view title, std::string_view message,
                                std::string_view button) {
  std::string t(title), m(message), b(button);
  if (ended_) return Err("the window has closed");
  // Waiting on the condition here would block the very loop that has to deliver the click, so the
  // GTK thread uses gtk_dialog_run, which runs a nested loop.
  if (gtk_thread::IsCurrent()) {
    GtkWidget* dialog = MakeDialog(t, m, b);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return Ok();
  }
  // Shared with the destroy handler, so the mutex outlives Finish even when the waiting thread
  // returns and drops its reference first.
  auto done = std::make_shared<DialogDone>();
  bool shown = gtk_thread::Call([&] {
    GtkWidget* dialog = MakeDialog(t, m, b);
    dialogs_.insert(dialog);
    // The response code does not matter: the button and closing the dialog both lead to destroy.
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer) {
                       gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     nullptr);
    struct Closing {
      DesktopShell* shell;
      std::shared_ptr<DialogDone> done;
      std::string title;
    };
    // Completion hangs on destroy, not on response, because Shutdown and the parent's end destroy
    // the dialog without any response. The closure's notify frees Closing once the handler is
    // disconnected.
    g_signal_connect_data(
        dialog, "destroy", G_CALLBACK(+[](GtkWidget* d, gpointer data) {
          auto* c = static_cast<Closing*>(data);
          c->shell->dialogs_.erase(d);
          if (c->shell->opts_.observer) c->shell->opts_.observer->Dialog({.title = c->title, .open = false});
          c->done->Finish();
        }),
        new Closing{this, done, t},
        [](gpointer data, GClosure*) { delete static_cast<Closing*>(data); }, GConnectFlags(0));
    gtk_widget_show_all(dialog);
    if (opts_.observer) opts_.observer->Dialog({.title = t, .message = m, .button = b, .open = true});
  });
  if (!shown) return Err("the window has closed");
  done->Wait();
  return Ok();
}

Result<std::string> DesktopShell::FolderDialog(std::string_view title, std::string_view start_dir) {
  // The path is written before Finish takes the mutex, and read after Wait has held it, so it
  // needs no lock of its own. It stays empty when the user cancels, which is a result and not an
  // error.
  struct Choice {
    DialogDone done;
    std::string path;
  };
  std::string t(title), start(start_dir);
  if (ended_) return Err("the window has closed");
  auto make = [this, &t, &start] {
    GtkWindow* parent = window_ && gtk_widget_get_visible(window_) ? GTK_WINDOW(window_) : nullptr;
    GtkWidget* dialog =
        gtk_file_chooser_dialog_new(t.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                    GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    if (!start.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start.c_str());
    return dialog;
  };
  auto chosen = [](GtkWidget* dialog) {
    std::string path;
    // Null when the selection has no local path, which then reads like a cancelled dialog.
    if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      path = file;
      g_free(file);
    }
    return path;
  };
  if (gtk_thread::IsCurrent()) {
    GtkWidget* dialog = make();
    // The name has to be read before the dialog is destroyed.
    std::string path = gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT ? chosen(dialog) : "";
    gtk_widget_destroy(dialog);
    return path;
  }
  auto choice = std::make_shared<Choice>();
  bool shown = gtk_thread::Call([&] {
    GtkWidget* dialog = make();
    dialogs_.insert(dialog);
    // Freed when the dialog's destroy handler goes, after the last response.
    auto* keep = new std::shared_ptr<Choice>(choice);
    struct Responding {
      std::shared_ptr<Choice>* keep;
      // `chosen` captures nothing, so +chosen turns it into a plain function pointer that the C
      // callback's data can carry.
      std::string (*chosen)(GtkWidget*);
    };
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          auto* r = static_cast<Responding*>(data);
          // The path goes in before the destroy call, since that call runs the handler that wakes
          // the waiting thread.
          if (response == GTK_RESPONSE_ACCEPT) (*r->keep)->path = r->chosen(GTK_WIDGET(d));
          gtk_widget_destroy(GTK_WIDGET(d));
        }),
        new Responding{keep, +chosen}, [](gpointer data, GClosure*) { delete static_cast<Responding*>(data); },
        GConnectFlags(0));
    struct Closing {
      DesktopShell* shell;
      std::shared_ptr<Choice>* keep;
    };
    g_signal_connect_data(
        dialog, "destroy", G_CALLBACK(+[](GtkWidget* d, gpointer data) {
          auto* c = static_cast<Closing*>(data);
          c->shell->dialogs_.erase(d);
          (*c->keep)->done.Finish();
        }),
        new Closing{this, keep},
        [](gpointer data, GClosure*) {
          auto* c = static_cast<Closing*>(data);
          delete c->keep;
          delete c;
        },
        GConnectFlags(0));
    gtk_widget_show_all(dialog);
  });
  if (!shown) return Err("the window has closed");
  choice->done.Wait();
  return choice->path;
}

void DesktopShell::Shutdown() {
  // From here on nothing is run for other threads: a thread waiting for the GTK thread
  // gives up instead of holding up the end.
  gtk_thread::Detach();
  ended_ = true;
  // Works on a copy because each destroy handler erases its dialog from dialogs_. It also has to
  // come before the join below: a start hook waiting in a dialog would otherwise never finish.
  for (GtkWidget* dialog : std::set<GtkWidget*>(dialogs_)) gtk_widget_destroy(dialog);
  // The start hook finishes before the shutdown hook runs.
  if (startup_thread_.joinable()) startup_thread_.join();
  // Detached ahead of the shutdown hook, so events sent during the hook no longer go to the page.
  if (opts_.events && sink_id_) opts_.events->Detach(sink_id_);
  if (opts_.on_shutdown) opts_.on_shutdown();
  if (opts_.observer) opts_.observer->Shutdown();
}

// Success does not mean that this process is the primary instance; Run checks for a remote one
// afterwards. On failure gapp_ is released and null again.
Status DesktopShell::Register(GApplicationFlags flags) {
  gapp_ = gtk_application_new(opts_.app_id.c_str(), flags);
  g_signal_connect(gapp_, "startup", G_CALLBACK(OnStartupSignal), this);
  g_signal_connect(gapp_, "activate", G_CALLBACK(OnActivate), this);
  g_signal_connect(gapp_, "shutdown", G_CALLBACK(OnShutdownSignal), this);
  GError* err = nullptr;
  if (!g_application_register(G_APPLICATION(gapp_), nullptr, &err)) {
    std::string text = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    g_object_unref(gapp_);
    gapp_ = nullptr;
    return Err("register the application {}: {}", opts_.app_id, text);
  }
  return Ok();
}

Status DesktopShell::Run() {
  // Unlike gtk_init, this check returns on failure instead of ending the process, so the caller
  // gets an error.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return Err("cannot open display: {}", display ? display : "");
  }
  gtk_thread::Attach();
  if (auto registered = Register(G_APPLICATION_DEFAULT_FLAGS); !registered) {
    // The loop will not run after this, so the thread attached above is given up before returning.
    gtk_thread::Detach();
    return registered;
  }
  if (g_application_get_is_remote(G_APPLICATION(gapp_)) && opts_.beside_other_holder) {
    // The holder serves something else: this window runs beside it, without the lock.
    log::Info().Str("appID", opts_.app_id).Msg("another window holds the application identifier; running beside it");
    // Released first because Register overwrites gapp_. With the non-unique flag the new object
    // does not compete for the identifier and acts as a primary instance of its own.
    g_object_unref(gapp_);
    if (auto registered = Register(G_APPLICATION_NON_UNIQUE); !registered) {
      gtk_thread::Detach();
      return registered;
    }
  }
  // 0 means no source was added, as in a remote instance, which only activates the holder and
  // ends.
  guint term = 0, intr = 0;
  if (!g_application_get_is_remote(G_APPLICATION(gapp_))) {
    term = g_unix_signal_add(SIGTERM, OnTerminate, this);
    intr = g_unix_signal_add(SIGINT, OnTerminate, this);
  }
  // A second instance only activates the first; the arguments are not passed on.
  g_application_run(G_APPLICATION(gapp_), 0, nullptr);
  if (term) g_source_remove(term);
  if (intr) g_source_remove(intr);

  // Set here as well because GLib emits the shutdown signal only on a primary instance.
  ended_ = true;
  bool drained = true;
  // Waits at most kCallDrainWait, 5 seconds, and yields false if calls are still running then.
  if (page_) drained = page_->Close(kCallDrainWait);
  if (window_) gtk_widget_destroy(window_);
  gtk_thread::Detach();
  if (!drained) {
    // A call still running would outlive the objects it uses: end here, as a normal end.
    log::Warn().Msg("page calls still running at exit");
    // _Exit skips destructors, exit handlers and the flushing of stdio, so buffered output is
    // written out first.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  page_.reset();
  g_object_unref(gapp_);
  gapp_ = nullptr;
  return Ok();
}

// The process that owns `name` on the bus, as the bus itself reports it; 0 when unknown.
pid_t IdentifierOwnerPid(GDBusConnection* bus, const std::string& name) {
  if (!bus) return 0;
  // Any failure, such as a name without an owner, gives a null reply and so 0. The call blocks,
  // with -1 standing for the default timeout, and the expected type "(u)" rejects a reply of
  // another shape.
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (!reply) return 0;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<pid_t>(pid);
}

}  // namespace

// True only when the process `holder` itself owns app_id on the bus and was sent the activation.
// Without a display, or with another owner, nothing is activated and the caller gets false.
bool HandOverToRunningWindow(const std::string& app_id, pid_t holder) {
  if (!gtk_init_check(nullptr, nullptr)) return false;
  GtkApplication* gapp = gtk_application_new(app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  GError* err = nullptr;
  bool handed = false;
  // If nobody owns the identifier, this temporary object becomes the primary instance itself; it
  // is then not remote, the bus is not asked, and the unref below gives it up.
  if (g_application_register(G_APPLICATION(gapp), nullptr, &err) && g_application_get_is_remote(G_APPLICATION(gapp)) &&
      IdentifierOwnerPid(g_application_get_dbus_connection(G_APPLICATION(gapp)), app_id) == holder) {
    g_application_activate(G_APPLICATION(gapp));
    // The activation is a message on the session bus: sent before the object goes.
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(gapp));
    if (bus) g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    handed = true;
  }
  if (err) g_error_free(err);
  g_object_unref(gapp);
  return handed;
}

// Blocks until the main loop has ended, and may not return at all: Run ends the process itself
// when page calls outlast the drain wait.
Status RunShell(ShellOptions options) {
  // The application keeps the shell it was started with and may still call it from its
  // own threads after the window has gone (a show retry, a late dialog); those calls then
  // do nothing. So the object is left to the end of the process.
  static DesktopShell* shell = nullptr;
  shell = new DesktopShell(std::move(options));
  return shell->Run();
}

}  // namespace kelvanto::shell
