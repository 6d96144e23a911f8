/*
 * Finds the check commands that suit a repository, runs them one after another at its root and
 * folds their outcomes into a single verdict. The command list comes from the same detection that
 * verification uses, and each command's record is kept in the result, so a failing command is data
 * for the model and not a tool error. The LSP variant runs the same path and only marks the result
 * with its mode.
 */
#include "base/json.h"
#include "repo/paths.h"
#include "tools/repo/frame.h"
#include "tools/repo/verify_tools.h"

namespace kelvanto::tools::repo {

std::vector<std::string> diagnosticCommands(const std::string& root) {
  // The same files decide as for verification; the path the model names does not narrow
  // them, every command runs at the root.
  std::vector<std::string> out;
  for (const VerificationCommand& c : detectRepoVerifyCommandProfiles(root)) out.push_back(c.command);
  return out;
}

std::string RepoDiagnosticsTool::Description() const {
  return "Code Agent only. Run lightweight repository diagnostics or focused compile checks without starting a dev "
         "server.";
}

Json RepoDiagnosticsTool::Schema() const {
  return Json{{"type", "object"},
              {"properties",
               {{"path",
                 {{"type", "string"}, {"description", "Optional repository-relative file or directory to focus diagnostics"}}},
                {"maxOutputBytes", {{"type", "integer"}, {"default", kDiagnosticsMaxOutputBytes}}},
                {"includeCommands", {{"type", "boolean"}, {"default", true}}}}}};
}

Result<Json> RepoDiagnosticsTool::Execute(const Context& ctx, const Json& args) const {
  const std::string root = KV_TRY(repoRootFromContext(ctx));
  // The path is only resolved and echoed back, yet one that safeRepoPath rejects still ends the
  // call before a command runs.
  const auto path = KV_TRY(kelvanto::repo::safeRepoPath(root, StringArg(args, "path")));
  // "includeCommands" is accepted for the model's sake; the commands are always listed.
  const int64_t max_output = IntArg(args, "maxOutputBytes", kDiagnosticsMaxOutputBytes);
  const std::vector<std::string> commands = diagnosticCommands(root);
  Json results = Json::array();
  bool passed = true;
  for (const std::string& command : commands) {
    Json record = runRepoShellCommand(ctx, root, command, perCommand_, max_output);
    const Json* code = base::ExactMember(record, "exitCode");
    // Only an integer exit code of 0 without a timeout counts as a pass; a missing or non-integer
    // code is a failure. The loop goes on after a failure, so the model sees the outcome of every
    // command.
    if (record["timedOut"].get<bool>() || !code || !code->is_number_integer() || code->get<int64_t>() != 0) {
      passed = false;
    }
    results.push_back(std::move(record));
  }
  // With no commands the loop never runs and "passed" stays true, which is why "status" tests for
  // an empty list first and reports "no_commands".
  return Json{{"root", root},
              {"path", path.rel},
              {"status", commands.empty() ? "no_commands" : passed ? "ok" : "failed"},
              {"passed", passed},
              {"commands", commands},
              {"results", std::move(results)}};
}

std::string RepoLSPDiagnosticsTool::Description() const {
  return "Code Agent only. LSP-style diagnostics entrypoint with deterministic repository diagnostics fallback.";
}

Result<Json> RepoLSPDiagnosticsTool::Execute(const Context& ctx, const Json& args) const {
  Json out = KV_TRY(RepoDiagnosticsTool::Execute(ctx, args));
  out["mode"] = "lsp_fallback";
  return out;
}

}  // namespace kelvanto::tools::repo
