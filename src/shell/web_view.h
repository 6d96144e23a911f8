#pragma once
// The web view that shows the embedded page: its files are served from memory under the
// "kelvanto" scheme, the receiver of the page's bridge is injected before the page's scripts
// run, calls run on worker threads and their results and the application's events are
// handed back to the page on the GTK thread.
#include <gtk/gtk.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "rpc/bindings.h"
#include "rpc/events.h"
#include "rpc/call_pool.h"
#include "shell/shell_observer.h"
#include "shell/web_policy.h"

namespace kelvanto::shell {

// Opened once the application's start hook has finished; calls wait for it.
class StartGate {
 public:
  void Open();
  void Wait();
  bool IsOpen();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class PageView {
 public:
  struct Options {
    const rpc::Bindings* bindings = nullptr;
    AssetLookup assets;
    StartGate* started = nullptr;
    ShellObserver* observer = nullptr;  // may be null
    // The page's stored data (local storage, cookies, caches) survives restarts here; empty
    // keeps it in memory for this run only.
    std::string data_dir;
  };
  // GTK thread only, as every method but Emit.
  explicit PageView(Options options);
  ~PageView();
  PageView(const PageView&) = delete;
  PageView& operator=(const PageView&) = delete;

  GtkWidget* widget() const;
  void Load();
  // Runs an editing command ("Cut", "Copy", "Paste", "SelectAll") in the page.
  void ExecuteEditingCommand(const char* command);
  // The view is going away: replies and events still on their way are dropped, calls not
  // yet started are dropped. Waits at most `wait` for running calls; true when none is left.
  bool Close(std::chrono::milliseconds wait);

  // The application's events; any thread.
  std::shared_ptr<rpc::EventSink> EventSink();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<rpc::CallPool> pool_;
};

}  // namespace kelvanto::shell
