// Entry point of the desktop program.
#include <cstdio>

#include "desktop/desktop_program.h"
#include "executil/executil.h"

int main() {
  // Orphans of the commands the application runs come back to it (executil.h).
  if (auto st = kelvanto::executil::EnableChildSubreaper(); !st) {
    std::fprintf(stderr, "warning: %s\n", st.error().text().c_str());
  }
  return kelvanto::desktop::RunDesktopProgram();
}
