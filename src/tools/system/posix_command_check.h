#pragma once
// The command risk check for POSIX commands: the line is read as the shell reads it, each
// simple command's program resolved through the wrappers that run another program (env,
// nice, timeout, xargs, find -exec, sh -c, eval …; see shellread/programs.h), and the checks
// look at the programs and their arguments, never at text inside an argument.
// Pure and stateless: safe to call from any thread.
#include <string_view>

#include "tools/system/command_security.h"

namespace kelvanto::tools::system {

// The first check that a program of `command` fails, in this order: recursive removal of /,
// ~, $HOME or a top-level system folder; formatting or writing a disk; shutdown and reboot;
// running as another user; recursive permission changes on those folders; a download run as
// code; a fork bomb. With `strict` also: a program whose name is known only when the line
// runs (a command word with $, a substitution or a glob; code from a variable, a pipe or a
// process substitution given to a shell, eval or source), and a line that cannot be read.
CommandRisk AssessPOSIXCommandRisk(std::string_view command, bool strict);

}  // namespace kelvanto::tools::system
