#include "desktop/desktop_program.h"

#include <cstdio>

#include <fmt/format.h>

#include "app/app.h"
#include "app/app_instance.h"
#include "app/app_menu.h"
#include "base/env.h"
#include "base/memory.h"
#include "config/paths.h"
#include "rpc/bindings.h"
#include "rpc/events.h"
#include "shell/desktop_shell.h"
#include "shell/desktop_tray.h"
#include "ui/assets.h"

namespace kelvanto::desktop {

namespace {

// How the window program names itself in the data folder's lock.
constexpr std::string_view kWindowProgram = "kelvanto";

}  // namespace

int RunDesktopProgram(const DesktopProgramOptions& program) {
  // The one read of the process environment, before any thread starts (base/env.h).
  base::InitEnv();
  base::TuneAllocator();
  base::MemoryRelief relief;
  relief.Install();

  // A running instance shows its window; this process then ends without touching anything.
  if (app::TrySignalExistingInstance()) return 0;

  // Held for the program's life, before anything reads or sweeps the data folder; a headless
  // host on the same folder holds it too.
  auto folder = app::LockDataFolder(kWindowProgram);
  if (!folder) {
    // The instance guard's file may be gone while this folder's window runs: the toolkit's
    // own single-instance lock still hands this launch over to it, when the process holding
    // that identifier is the one holding this folder. A window of another folder, a headless
    // host, or a lock that cannot be taken at all: the folder is not this launch's.
    if (folder.error().kind() != ErrorKind::kPermission) {
      auto holder = app::ReadDataFolderHolder();
      if (holder && holder->program == kWindowProgram &&
          shell::HandOverToRunningWindow(std::string(app::kShellAppID), holder->pid)) {
        return 0;
      }
      // Without a session bus nothing hands the launch over while the holding window is
      // still starting: its guard answers a moment later.
      auto waited = app::WaitForStartingInstance(kWindowProgram, app::kInstanceStartWait);
      if (waited && !*waited) return 0;
      if (waited) {
        folder = std::move(**waited);
      } else {
        folder = std::unexpected(waited.error());
      }
    }
    if (!folder) {
      fmt::print(stderr, "Error: {}\n", folder.error().text());
      return 1;
    }
  }

  // Also sets up the data folders, the default user and configuration on a first run.
  const auto [width, height] = app::InitialWindowSize();

  app::App application(app::kAppName, app::kAppVersion);
  application.SetBuildInfo(app::kAppName, app::kAppVersion);
  application.SetTrayFactory(shell::DesktopTrayFactory(program.observer));
  rpc::Bindings bindings;
  application.RegisterBindings(bindings);
  if (program.on_app) program.on_app(application);

  shell::ShellOptions options;
  options.menu = app::AppMenu();
  options.title = application.AppName();
  options.width = width;
  options.height = height;
  options.min_width = app::kMinWindowWidth;
  options.min_height = app::kMinWindowHeight;
  options.app_id = app::kShellAppID;
  // This process holds its folder's lock: a window already holding the identifier runs on
  // another data folder, and this folder's own window is the one to show.
  options.beside_other_holder = true;
  options.bindings = &bindings;
  options.events = &application.Events();
  options.assets = [](std::string_view path) { return ui::FindAsset(path); };
  options.icon_png = std::string(shell::EmbeddedIconPng());
  // Shared by every account of this computer: the page keeps only display choices there.
  options.web_data_dir = (config::BaseDir() / "webview").string();
  options.observer = program.observer;
  options.on_startup = [&](rpc::Shell* shell) { application.OnStartup(shell); };
  // Closing is the application's decision; the shell never turns it into hiding itself.
  options.on_before_close = [&] { return application.OnBeforeClose(); };
  options.on_shutdown = [&] { application.OnShutdown(); };
  // The launch's own arguments and working folder are ignored.
  options.on_second_instance = [&] { application.ShowMainWindow(); };
  options.on_menu_action = [&](rpc::MenuAction action) { app::RunMenuAction(&application, action); };

  if (auto status = shell::RunShell(std::move(options)); !status) {
    fmt::print(stderr, "Error: {}\n", status.error().text());
    return 1;
  }
  return 0;
}

}  // namespace kelvanto::desktop
