// Entry point of the desktop program.
#include <chrono>

#include "desktop/desktop_program.h"
#include "executil/executil.h"

int main() {
  const int status = kelvanto::desktop::RunDesktopProgram();
  // Commands still running under their reapers, with their whole trees (executil.h).
  kelvanto::executil::endAllLeftovers(std::chrono::seconds(1));
  return status;
}
