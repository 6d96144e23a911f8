#pragma once
// The one way a tool turns a model-given command into a child process, and the launch
// settings every tool command shares:
//
//   executil::Cmd cmd = system::buildShellCommandContext(command);
//   system::configureSystemCommandCancel(cmd);
//   cmd.SetDir(dir).SetEnv(system::systemCommandEnviron());
//   cmd.SetStdout(...).SetStderr(...);
//   Status run = system::runSystemCommand(ctx, cmd);
//   system::addShellBackendResult(result, cmd);
//
// Commands follow a POSIX shell contract: bash when it is on PATH, else /bin/sh. Each child
// runs in a session of its own, and ending it (a cancelled or timed-out context) ends the
// whole tree it started, also descendants that left its session.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "executil/executil.h"

namespace kelvanto::tools::system {

// How long a cancelled command has between SIGTERM to its tree and SIGKILL.
inline constexpr std::chrono::milliseconds kTreeKillDelay{800};
// How long output is still read after the command ended or was cancelled.
inline constexpr std::chrono::milliseconds kOutputWaitDelay{2000};

// The back-end name reported when bash runs a command.
inline constexpr std::string_view kPOSIXBashBackend = "linux-posix-bash";

// The shell program: bash found on PATH, else "/bin/sh". Looked up at every call, so a bash
// installed while the application runs serves the next command.
std::string findPOSIXShell();

// The child process for one command, not started: `bash --noprofile --norc -lc <command>`,
// or `/bin/sh -c <command>` without bash. The command text reaches the shell unchanged.
executil::Cmd buildShellCommandContext(std::string_view command);

// The output wait delay: once the command has ended, output is read at most kOutputWaitDelay
// more (a background job may hold the streams open for hours).
void configureSystemCommandCancel(executil::Cmd& cmd);

// Starts the command and waits for it. When ctx ends first, the command's tree gets SIGTERM
// at once and, kTreeKillDelay later, SIGKILL for whatever of it is left; the run then fails
// with the context's error ("context deadline exceeded", "context canceled"), unless the
// shell itself had already ended: then the run is the shell's own.
// The command runs under a reaper of its own (executil::Cmd::SetReaper): once the shell has
// exited, whatever it left running (background jobs, daemons in sessions of their own,
// double-forked ones that kept no trace of it) is ended the same way before its output is
// collected, so a short-lived command leaves nothing behind, and nothing another command or
// the user started is touched. (Background processes that must live on are process_start's,
// which does not use this.)
Status runSystemCommand(const Context& ctx, executil::Cmd& cmd);

// The environment of every tool command: the application's environment snapshot followed by
// the UTF-8 and shell settings below; a name already present is replaced, so these win.
std::vector<std::string> systemCommandEnviron();
// The same over a given base environment.
std::vector<std::string> systemCommandEnviron(std::vector<std::string> base_env);

// "linux-posix-bash" when the program's file name contains "bash"; otherwise the lower-cased
// file name ("sh"); empty for a command without a program.
std::string shellBackendName(const executil::Cmd& cmd);
std::string shellBackendNameForPath(std::string_view program_path);
// Sets "shellBackend" in a tool result when the back-end name is known. (The Git Bash install
// hints of the PowerShell fallback never apply: bash or sh always runs commands here.)
void addShellBackendResult(base::Json& result, const executil::Cmd& cmd);

}  // namespace kelvanto::tools::system
