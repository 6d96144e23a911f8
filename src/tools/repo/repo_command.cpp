#include <signal.h>

#include <algorithm>

#include "base/json.h"
#include "tools/repo/frame.h"
#include "tools/repo/verify_tools.h"
#include "tools/system/output.h"
#include "tools/system/shell_command.h"

namespace kelvanto::tools::repo {

base::Json runRepoShellCommand(const Context& ctx, const std::string& root, std::string_view command,
                               std::chrono::milliseconds limit, int64_t max_output) {
  const auto started = std::chrono::steady_clock::now();
  Context run_ctx = ctx.WithTimeout(limit);
  // The buffers outlive the command whose reader threads fill them.
  system::LimitedBuffer out(max_output), err(max_output);
  executil::Cmd cmd = system::buildShellCommandContext(command);
  system::configureSystemCommandCancel(cmd);
  // A verification has no reason to outlive the application.
  cmd.SetParentDeathSignal(SIGKILL);
  cmd.SetDir(root);
  cmd.SetEnv(system::systemCommandEnviron());
  cmd.SetStdout(executil::Stream::Writer([&out](std::string_view chunk) { out.Write(chunk); }));
  cmd.SetStderr(executil::Stream::Writer([&err](std::string_view chunk) { err.Write(chunk); }));

  Status run = system::runSystemCommand(run_ctx, cmd);
  // The run's own word: the deadline may pass while a command that ended in time is ended.
  const bool timed_out = !run && is(run.error(), ErrorKind::kDeadline);
  const auto elapsed = std::chrono::steady_clock::now() - started;

  base::Json record{{"command", std::string(command)},
                    {"cwd", DisplayRoot(root)},
                    {"exitCode", cmd.ExitCode()},
                    {"timedOut", timed_out},
                    {"durationMs", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()},
                    {"stdout", system::cleanCommandOutputForRuntime(out.Text())},
                    {"stderr", system::cleanCommandOutputForRuntime(err.Text())},
                    {"stdoutTruncated", out.Truncated()},
                    {"stderrTruncated", err.Truncated()}};
  system::addShellBackendResult(record, cmd);
  if (!run) record["error"] = run.error().text();
  return record;
}

}  // namespace kelvanto::tools::repo
