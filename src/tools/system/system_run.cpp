/*
 * Runs one shell command for the model and returns its outcome as JSON. Execute checks the command
 * against the security level, then against the file-write rules, and only then starts a process,
 * so a refused command has no effect. The time-out and output cap come from the arguments or the
 * defaults, the working folder and cancellation from the turn's context. Two capped buffers
 * collect stdout and stderr while the command runs, and their cleaned text goes into the result
 * with the exit code and timing.
 */
#include "tools/system/system_run.h"

#include <signal.h>

#include <chrono>
#include <cmath>
#include <filesystem>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "tools/system/file_write_block.h"
#include "tools/system/output.h"
#include "tools/system/shell_command.h"
#include "workspace/turn_context.h"

namespace kelvanto::tools::system {

namespace {

// A whole number cut toward zero from a JSON number; nullopt for other types.
std::optional<double> Number(const Json& args, const char* key) {
  // The fraction is kept, since one caller tests the value after Cut and the other before it.
  const Json* v = base::ExactMember(args, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// Casting a double outside the int64_t range is undefined, so NaN becomes 0 and large values
// saturate first: 1e30 gives INT64_MAX, 2.9 gives 2.
int64_t Cut(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2e18) return INT64_MAX;
  if (v <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(std::trunc(v));
}

std::string TrimmedCtxText(const Context& ctx, workspace::CtxKey key) {
  const std::string* v = workspace::CtxValue<std::string>(ctx, key);
  return v ? std::string(base::TrimSpace(*v)) : std::string();
}

}  // namespace

// A code turn whose repository path is blank falls back to the bot folder, but a path that is set
// and does not exist gives "" without trying the bot folder.
std::string commandWorkDirFromContext(const Context& ctx) {
  std::string dir;
  const bool* code = workspace::CtxValue<bool>(ctx, workspace::kCodeModeKey);
  if (code && *code) dir = TrimmedCtxText(ctx, workspace::kRepoPathKey);
  if (dir.empty()) dir = TrimmedCtxText(ctx, workspace::kWorkspaceDirKey);
  if (dir.empty()) return "";
  std::error_code ec;
  // The error_code overload reports a failed lookup as false instead of throwing.
  return std::filesystem::is_directory(dir, ec) ? dir : "";
}

std::string SystemRunTool::Description() const {
  return "Execute a short-lived system command on the user's local desktop backend. Commands use a POSIX shell "
         "contract; on Windows the app routes them through a Git Bash/MSYS-style middleware when available and only "
         "falls back internally if needed. For dev servers, watchers, HTTP servers, or other long-running commands, "
         "use process_start instead.";
}

Json SystemRunTool::Schema() const {
  return Json{{"type", "object"},
              {"properties",
               {{"command", {{"type", "string"}, {"description", "The short-lived command to execute"}}},
                {"timeout", {{"type", "integer"}, {"description", "Timeout in seconds"}, {"default", 30}}},
                {"maxOutputBytes",
                 {{"type", "integer"},
                  {"description", "Maximum bytes to return for stdout and stderr respectively (at most 1048576)"},
                  {"default", 131072}}}}},
              {"required", Json::array({"command"})}};
}

Result<Json> SystemRunTool::Execute(const Context& ctx, const Json& args) const {
  const Json* command_arg = base::ExactMember(args, "command");
  if (!command_arg || !command_arg->is_string()) return Err("command must be a string");
  const std::string command = command_arg->get<std::string>();

  // Worked out on each call: a turn whose context carries "strict" is refused even by a tool built
  // with "open".
  const std::string level = effectiveSecurityLevel(ctx, security_level_, security_level_func_);
  CommandRisk risk = AssessCommandRisk(command, level);
  if (risk.Dangerous) {
    log::Warn()
        .Str("command", command)
        .Str("reason", risk.Reason)
        .Str("category", risk.Category)
        .Str("level", level)
        .Msg("dangerous command detected");
    // Only strict stops here; at other levels a dangerous command is logged and goes on to the
    // file-write check.
    if (level == kLevelStrict) {
      return Json{{"error", SecurityRefusalText(risk)},
                  {"blocked", true},
                  {"reason", risk.Reason},
                  {"category", risk.Category},
                  {"exitCode", -1},
                  {"stdout", ""},
                  {"stderr", "Security: command blocked — " + risk.Reason}};
    }
    if (level == kLevelConfirm) log::Warn().Msg("confirm mode not yet implemented, proceeding with warning");
  }

  if (auto blocked = blockWindowsShellFileWrite(command)) {
    (*blocked)["command"] = command;
    return *blocked;
  }

  int64_t timeout_s = kDefaultRunTimeoutSeconds;
  // Tested after the cut, so 0.5 becomes 0 and keeps the default 30, while 1.9 gives 1 second.
  if (auto t = Number(args, "timeout"); t && Cut(*t) > 0) timeout_s = Cut(*t);
  int64_t max_output = kDefaultMaxOutputBytes;
  // Tested before the cut, so 0.5 passes and becomes a cap of 0, which returns no output; 0 and
  // negatives keep the default.
  if (auto m = Number(args, "maxOutputBytes"); m && *m > 0) max_output = Cut(*m);

  // A time-out beyond what a steady clock can hold is no time-out at all.
  const auto timeout = std::chrono::seconds(std::min<int64_t>(timeout_s, int64_t{100} * 365 * 24 * 3600));
  // The bound is 3,153,600,000 seconds, about 3.2e18 nanoseconds, which fits in int64_t. Deriving
  // from ctx lets a cancelled turn end the command too.
  Context run_ctx = ctx.WithTimeout(timeout);
  const auto started = std::chrono::steady_clock::now();
  // The buffers outlive the command whose reader thread fills them.
  LimitedBuffer out(max_output), err(max_output);
  executil::Cmd cmd = buildShellCommandContext(command);
  configureSystemCommandCancel(cmd);
  // A short-lived command has no reason to outlive the application.
  cmd.SetParentDeathSignal(SIGKILL);
  if (std::string dir = commandWorkDirFromContext(ctx); !dir.empty()) cmd.SetDir(dir);
  cmd.SetEnv(systemCommandEnviron());
  cmd.SetStdout(executil::Stream::Writer([&out](std::string_view chunk) { out.Write(chunk); }));
  cmd.SetStderr(executil::Stream::Writer([&err](std::string_view chunk) { err.Write(chunk); }));

  // A non-zero exit is also an error here, such as "exit status 3", so the result is built whether
  // or not the run succeeded.
  Status run = runSystemCommand(run_ctx, cmd);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // The run says whether the time-out ended the command: the deadline may also pass while
  // what a command that ended in time left is being ended.
  const bool timed_out = !run && is(run.error(), ErrorKind::kDeadline);

  Json result{{"command", command},
              {"stdout", cleanCommandOutputForRuntime(out.Text())},
              {"stderr", cleanCommandOutputForRuntime(err.Text())},
              {"exitCode", cmd.ExitCode()},
              {"timedOut", timed_out},
              {"durationMs", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()},
              {"stdoutTruncated", out.Truncated()},
              {"stderrTruncated", err.Truncated()}};
  addShellBackendResult(result, cmd);
  if (!run) result["error"] = run.error().text();
  return result;
}

}  // namespace kelvanto::tools::system
