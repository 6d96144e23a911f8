#pragma once
// The tools that run the repository's own commands: "repo_verify" (verification commands
// from the call, the bot's profile or the repository's files, under the security level,
// recorded in the code-task state) and "repo_diagnostics" / "repo_lsp_diagnostics" (the
// project's fixed build and test commands as a quick check, recorded nowhere).
//
// Commands run one after another at the repository root through the shell layer of
// system_run: each in a session of its own, its whole tree ended (SIGTERM, SIGKILL 800 ms
// later) when its time-out passes or the turn stops, output read at most 2 s after that, and
// each stream capped while the command runs.
//
// Stateless apart from their construction values: safe for concurrent calls.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/code_task_port.h"
#include "tools/system/command_security.h"
#include "tools/tool.h"

namespace kelvanto::tools::repo {

inline constexpr int64_t kVerifyTimeoutSeconds = 120;
inline constexpr int64_t kVerifyMaxOutputBytes = 131072;
inline constexpr std::chrono::milliseconds kDiagnosticsTimeout{60000};
inline constexpr int64_t kDiagnosticsMaxOutputBytes = 65536;
inline constexpr std::string_view kNoVerifyCommandsMessage =
    "未发现默认验证命令，请显式提供 commands 或说明无法验证的原因。";

// One command run at `root`: {"command", "cwd", "exitCode", "timedOut", "durationMs",
// "stdout", "stderr", "stdoutTruncated", "stderrTruncated", "shellBackend", "error" when the
// run failed}. A stream past `max_output` bytes keeps its first bytes and the truncation
// marker. The environment is the application's with the UTF-8 and shell settings winning.
// Never fails: a command that cannot start, fails or times out says so inside.
base::Json runRepoShellCommand(const Context& ctx, const std::string& root, std::string_view command,
                               std::chrono::milliseconds limit, int64_t max_output);

// ---- repo_verify ----
using VerificationCommand = tools::CodeVerificationCommand;

// What the root's files show, in order, each enabled with 120 s: go.mod → "go test ./...",
// package.json with a "build" script → "npm run build", frontend/package.json likewise →
// "npm --prefix frontend run build", Cargo.toml → "cargo test --all".
std::vector<VerificationCommand> detectRepoVerifyCommandProfiles(const std::string& root);
// One "manual" command per non-blank text, trimmed.
std::vector<VerificationCommand> explicitVerificationCommandSpecs(const std::vector<std::string>& commands);
// The trimmed, non-blank command lines, in order ("enabled" not looked at).
std::vector<std::string> verificationCommandStrings(const std::vector<VerificationCommand>& commands);

// The copy of a command record kept in the code-task state: each output longer than 8 KiB
// keeps its last 8 KiB (where a failing build or test says why) after "...[truncated]\n",
// and its truncation flag is set. Every recorder call rewrites state.json and sends the
// whole state to the page, and the state keeps 20 runs: whole outputs (up to 2 x 128 KiB
// per command) would make each of those writes megabytes (bench/code_state_bench.cpp).
base::Json storedVerificationRecord(base::Json record);

class RepoVerifyTool : public Tool {
 public:
  RepoVerifyTool(system::SecurityLevel level, system::SecurityLevelFunc level_func)
      : security_level_(std::move(level)), security_level_func_(std::move(level_func)) {}

  std::string Name() const override { return "repo_verify"; }
  std::string Description() const override;
  Json Schema() const override;
  // Fails only without a repository; a failed or empty run is a result, recorded in the
  // code-task state either way.
  Result<Json> Execute(const Context& ctx, const Json& args) const override;

  // One command's record (see runRepoShellCommand), or the refusal of the security checks
  // ("blocked", "reason", "category") without running it.
  Json runVerifyCommand(const Context& ctx, const std::string& root, const std::string& command,
                        int64_t timeout_seconds, int64_t max_output) const;

 private:
  system::SecurityLevel security_level_;
  system::SecurityLevelFunc security_level_func_;
};

// ---- repo_diagnostics ----
// The root's build and test commands, in the order of detectRepoVerifyCommandProfiles.
std::vector<std::string> diagnosticCommands(const std::string& root);

class RepoDiagnosticsTool : public Tool {
 public:
  // `per_command`: each command's limit (tests shorten it).
  explicit RepoDiagnosticsTool(std::chrono::milliseconds per_command = kDiagnosticsTimeout)
      : perCommand_(per_command) {}
  std::string Name() const override { return "repo_diagnostics"; }
  std::string Description() const override;
  Json Schema() const override;
  // {"root", "path", "status" ("no_commands", "ok", "failed"), "passed", "commands",
  // "results"}; fails only with the root and path errors.
  Result<Json> Execute(const Context& ctx, const Json& args) const override;

 private:
  std::chrono::milliseconds perCommand_;
};

// The same commands, presented as a language-server entry point; adds "mode": "lsp_fallback".
class RepoLSPDiagnosticsTool : public RepoDiagnosticsTool {
 public:
  using RepoDiagnosticsTool::RepoDiagnosticsTool;
  std::string Name() const override { return "repo_lsp_diagnostics"; }
  std::string Description() const override;
  Result<Json> Execute(const Context& ctx, const Json& args) const override;
};

}  // namespace kelvanto::tools::repo
