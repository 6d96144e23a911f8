#pragma once
// Runs the desktop program: hands a second launch over to the running instance, builds the
// application object and its window menu, and runs the window with it until the application
// ends. Returns the process's exit code.
#include <functional>

#include "shell/shell_observer.h"

namespace kelvanto::app {
class App;
}

namespace kelvanto::desktop {

struct DesktopProgramOptions {
  // Told what the window does; null in the program users run.
  shell::ShellObserver* observer = nullptr;
  // Called once the application object exists, before the window starts.
  std::function<void(app::App&)> on_app;
};

int RunDesktopProgram(const DesktopProgramOptions& options = {});

}  // namespace kelvanto::desktop
