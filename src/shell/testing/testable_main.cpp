// kelvanto-testable: the desktop program as users run it, plus the observer that reports
// the window's facts to a test (KELVANTO_TEST_REPORT) and runs its probe in the page
// (KELVANTO_TEST_PROBE). Built only with the tests.
#include "app/app.h"
#include "desktop/desktop_program.h"
#include "shell/testing/test_report.h"

int main() {
  using namespace kelvanto;
  // Lives to the end of the process, like the shell that calls it.
  static shell::TestReport report;
  desktop::DesktopProgramOptions options;
  if (report.enabled()) {
    options.observer = &report;
    options.on_app = [](app::App& application) { report.SetEvents(&application.Events()); };
  }
  return desktop::RunDesktopProgram(options);
}
