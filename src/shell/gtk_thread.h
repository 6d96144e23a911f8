#pragma once
// The one thread that runs GTK. Work for the window, the web view and the tray is handed to
// it from any thread; once its loop has ended, posted work is dropped and waits return.
#include <functional>

namespace kelvanto::shell::gtk_thread {

// The calling thread runs GTK from now on.
void Attach();
// The GTK loop has ended: later posts are refused and pending waits give up.
void Detach();
bool IsCurrent();
// Runs `fn` on the GTK thread: at once when called there, else at its next idle moment.
// False when the loop has ended (the work is dropped).
bool Post(std::function<void()> fn);
// Runs `fn` on the GTK thread and waits until it ran. False when it could not run (the
// loop ended before it did).
bool Call(std::function<void()> fn);

}  // namespace kelvanto::shell::gtk_thread
