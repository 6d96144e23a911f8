// Entry point of the desktop program.
#include "desktop/desktop_program.h"

int main() { return kelvanto::desktop::RunDesktopProgram(); }
