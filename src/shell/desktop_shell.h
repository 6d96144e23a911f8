#pragma once
// The desktop shell: one GTK window with the embedded page, the window menu, dialogs, and
// the toolkit's own single-instance lock. It calls the application's hooks and serves the
// bound methods to the page.
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "rpc/menu.h"
#include "rpc/bindings.h"
#include "rpc/events.h"
#include "rpc/shell.h"
#include "base/error.h"
#include "shell/shell_observer.h"
#include "shell/web_policy.h"

namespace kelvanto::shell {

struct ShellOptions {
  std::string title;
  int width = 1280;
  int height = 820;
  int min_width = 900;
  int min_height = 640;
  // The identifier of the single-instance lock: a second launch with the same identifier
  // activates the first and ends.
  std::string app_id;
  // When another process already holds the identifier, run a window of this process's own
  // beside it (without the lock) instead of activating that one: for a caller that knows
  // the holder serves something else, such as another data folder.
  bool beside_other_holder = false;
  std::vector<rpc::Menu> menu;
  const rpc::Bindings* bindings = nullptr;
  rpc::EventHub* events = nullptr;
  AssetLookup assets;
  std::string icon_png;  // the window's icon; may be empty
  // Where the page keeps what it stores in its browser (the chosen theme and language) from
  // one start to the next; empty keeps nothing beyond this run.
  std::string web_data_dir;
  // Told what the window does (tests and benchmarks); null in the program users run. Must
  // outlive the shell.
  ShellObserver* observer = nullptr;

  // Hooks. on_startup runs once on a thread of its own while the page loads; the page's
  // calls wait for it to finish. on_before_close decides a close (true keeps the window);
  // on_shutdown runs once when the shell ends; on_second_instance when another launch
  // activated this one; on_menu_action for the application's part of a menu entry.
  std::function<void(rpc::Shell*)> on_startup;
  std::function<bool()> on_before_close;
  std::function<void()> on_shutdown;
  std::function<void()> on_second_instance;
  std::function<void(rpc::MenuAction)> on_menu_action;
};

// Runs the shell until the application ends. A launch that finds the lock taken activates
// the holder and returns at once (unless beside_other_holder). An error when the shell cannot run. The Shell handed to
// on_startup stays valid for the rest of the process; once the shell has ended its window
// operations do nothing and its dialogs fail.
Status RunShell(ShellOptions options);

// Only the toolkit's hand-over: when the window holding this identifier is the process
// `holder`, activates it and returns true; false (building nothing) when none runs, another
// process holds the identifier, or the toolkit cannot be reached.
bool HandOverToRunningWindow(const std::string& app_id, pid_t holder);

}  // namespace kelvanto::shell
