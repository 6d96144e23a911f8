#pragma once
// What the application object needs of the desktop shell that hosts it. The GTK window
// implements it; the headless host implements it without a window. Every method may be
// called from any thread; implementations post GTK work to the GTK main thread.
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvanto::rpc {

class Shell {
 public:
  virtual ~Shell() = default;
  virtual void ShowWindow() = 0;
  virtual void UnminimiseWindow() = 0;
  virtual void SetAlwaysOnTop(bool on) = 0;
  virtual void HideWindow() = 0;
  // An information dialog with one button; returns when it is closed.
  virtual Status InfoDialog(std::string_view title, std::string_view message,
                            std::string_view button) = 0;
  // A folder chooser titled `title` that opens at `start_dir`; returns when it is closed with
  // the chosen folder, or an empty text when the user cancelled.
  virtual Result<std::string> FolderDialog(std::string_view title, std::string_view start_dir) = 0;
  // Ends the shell's main loop; the shell then runs the before-close and shutdown hooks.
  virtual void Quit() = 0;
};

}  // namespace kelvanto::rpc
