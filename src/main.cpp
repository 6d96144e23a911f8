// Entry point of the desktop program.
#include <chrono>
#include <cstdio>

#include "desktop/desktop_program.h"
#include "executil/executil.h"
#include "executil/process_tree.h"

int main() {
  // Orphans of the commands the application runs come back to it (executil.h).
  if (auto st = kelvanto::executil::EnableChildSubreaper(); !st) {
    std::fprintf(stderr, "warning: %s\n", st.error().text().c_str());
  }
  const int status = kelvanto::desktop::RunDesktopProgram();
  // What the commands left, except what was launched to outlive us (executil.h).
  kelvanto::executil::endAllLeftovers(std::chrono::seconds(1));
  return status;
}
