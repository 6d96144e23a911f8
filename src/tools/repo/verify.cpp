/*
 * Picks the commands that check a repository, runs them one after another at its root and reports
 * the outcome twice: to the caller, and with shortened outputs to the code-task state. Execute
 * prefers commands given in the call and otherwise lets resolveCodeVerificationCommands choose,
 * handing it what the root's files suggest. Each command goes through runVerifyCommand, which may
 * refuse it, and its record then decides whether the run passed. The phase is set before the first
 * command and the run is recorded after the last. A failing command or an empty list is a result,
 * not an error.
 */
#include <algorithm>
#include <chrono>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "repo/files.h"
#include "tools/repo/frame.h"
#include "tools/repo/verify_tools.h"
#include "tools/system/file_write_block.h"

namespace kelvanto::tools::repo {

namespace {

constexpr size_t kStoredOutputTail = 8192;
constexpr std::string_view kStoredCutMarker = "...[truncated]\n";

// Cuts from the front, so the end survives. With 10000 bytes the copy starts at byte 1808, or a
// little later if that byte continues a UTF-8 character, and the 15-byte marker goes before it.
// Text of 8192 bytes or less returns early with its flag untouched, so a flag already set by the
// running cap stays true.
void KeepTail(Json& record, const char* stream, const char* flag) {
  Json* text = record.contains(stream) ? &record[stream] : nullptr;
  if (!text || !text->is_string()) return;
  const std::string& s = text->get_ref<const std::string&>();
  if (s.size() <= kStoredOutputTail) return;
  size_t from = s.size() - kStoredOutputTail;
  // Start on a character boundary, not inside a UTF-8 sequence.
  while (from < s.size() && (static_cast<unsigned char>(s[from]) & 0xC0) == 0x80) ++from;
  *text = std::string(kStoredCutMarker) + s.substr(from);
  record[flag] = true;
}

// A missing member, or one that is not a boolean, reads as false. Execute relies on this for
// "blocked", which an ordinary record does not carry.
bool Flag(const Json& record, const char* key) {
  const Json* v = base::ExactMember(record, key);
  return v && v->is_boolean() && v->get<bool>();
}

int64_t Millis(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// A limit beyond what a steady clock can hold is no limit at all.
std::chrono::milliseconds Seconds(int64_t s) {
  // The cap is 3,153,600,000 s, about 3.2e18 ns, which still fits the 9.2e18 of a signed 64-bit
  // nanosecond count. Without it a huge "timeout" would overflow in the conversion to milliseconds
  // or when added to a clock reading.
  return std::chrono::seconds(std::min<int64_t>(s, int64_t{100} * 365 * 24 * 3600));
}

}  // namespace

// Taking the record by value lets the caller keep its own untrimmed one.
Json storedVerificationRecord(Json record) {
  KeepTail(record, "stdout", "stdoutTruncated");
  KeepTail(record, "stderr", "stderrTruncated");
  return record;
}

// The order of these checks is the order of the list. A root with both package files gets two
// entries named "Frontend build", told apart by their command alone.
std::vector<VerificationCommand> detectRepoVerifyCommandProfiles(const std::string& root) {
  std::vector<VerificationCommand> out;
  const std::string base = root + "/";
  if (kelvanto::repo::fileExists(base + "go.mod")) {
    out.push_back({"Go tests", "go test ./...", "test", true, kVerifyTimeoutSeconds});
  }
  if (kelvanto::repo::packageJSONHasScript(base + "package.json", "build")) {
    out.push_back({"Frontend build", "npm run build", "build", true, kVerifyTimeoutSeconds});
  }
  if (kelvanto::repo::packageJSONHasScript(base + "frontend/package.json", "build")) {
    out.push_back({"Frontend build", "npm --prefix frontend run build", "build", true, kVerifyTimeoutSeconds});
  }
  if (kelvanto::repo::fileExists(base + "Cargo.toml")) {
    out.push_back({"Cargo tests", "cargo test --all", "test", true, kVerifyTimeoutSeconds});
  }
  return out;
}

std::vector<VerificationCommand> explicitVerificationCommandSpecs(const std::vector<std::string>& commands) {
  std::vector<VerificationCommand> out;
  for (const std::string& c : commands) {
    std::string text(base::TrimSpace(c));
    if (text.empty()) continue;
    // The text doubles as the name. Time-out 0 means the command has no limit of its own, so
    // Execute uses the one from the call.
    out.push_back({text, text, "manual", true, 0});
  }
  return out;
}

// Skips blanks by the same rule as the loop in Execute, which keeps "commands" and "results" the
// same length and in step.
std::vector<std::string> verificationCommandStrings(const std::vector<VerificationCommand>& commands) {
  std::vector<std::string> out;
  for (const VerificationCommand& c : commands) {
    std::string text(base::TrimSpace(c.command));
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

std::string RepoVerifyTool::Description() const {
  return "Code Agent only. Run repository verification commands such as tests, builds, type checks, or lint checks "
         "in the active repository on the user's local Kelvanto backend. Commands use a POSIX shell contract; on "
         "Windows the app routes them through a Git Bash/MSYS-style middleware when available and only falls back "
         "internally if needed.";
}

Json RepoVerifyTool::Schema() const {
  return Json{{"type", "object"},
              {"properties",
               {{"commands",
                 {{"type", "array"},
                  {"items", {{"type", "string"}}},
                  {"description", "Verification commands to run in repository root, in order"}}},
                {"timeout", {{"type", "integer"}, {"default", kVerifyTimeoutSeconds}}},
                {"maxOutputBytes", {{"type", "integer"}, {"default", kVerifyMaxOutputBytes}}},
                {"auto", {{"type", "boolean"}, {"default", true}}}}}};
}

Json RepoVerifyTool::runVerifyCommand(const Context& ctx, const std::string& root, const std::string& command,
                                      int64_t timeout_seconds, int64_t max_output) const {
  const auto started = std::chrono::steady_clock::now();
  const std::string level = system::effectiveSecurityLevel(ctx, security_level_, security_level_func_);
  const system::CommandRisk risk = system::AssessCommandRisk(command, level);
  // The risk is assessed at every level but refuses the command only at strict. The refusal has
  // the same members as a command that ran, plus the three that explain it.
  if (risk.Dangerous && level == system::kLevelStrict) {
    return Json{{"command", command},
                {"cwd", DisplayRoot(root)},
                {"exitCode", -1},
                {"timedOut", false},
                {"durationMs", Millis(started)},
                {"stdout", ""},
                {"stderr", "Security: command blocked — " + risk.Reason},
                {"stdoutTruncated", false},
                {"stderrTruncated", false},
                {"blocked", true},
                {"reason", risk.Reason},
                {"category", risk.Category}};
  }
  if (auto blocked = system::blockWindowsShellFileWrite(command)) {
    // The check supplies the refusal itself; the members added here tie it to this command and
    // give it the fields readers expect of any record.
    Json record = std::move(*blocked);
    record["command"] = command;
    record["cwd"] = DisplayRoot(root);
    record["durationMs"] = Millis(started);
    record["timedOut"] = false;
    return record;
  }
  return runRepoShellCommand(ctx, root, command, Seconds(timeout_seconds), max_output);
}

Result<Json> RepoVerifyTool::Execute(const Context& ctx, const Json& args) const {
  // Leaves before the phase is set, so a call without a repository does not touch the task state.
  const std::string root = KV_TRY(repoRootFromContext(ctx));
  tools::recordCodePhase(ctx, "verifying", "verifying");
  const auto started = std::chrono::steady_clock::now();

  const Json* auto_arg = args.is_object() ? base::ExactMember(args, "auto") : nullptr;
  // Only a real boolean false turns detection off: a missing "auto", or the string "false", leaves
  // it on.
  const bool auto_detect = !(auto_arg && auto_arg->is_boolean()) || auto_arg->get<bool>();
  std::vector<VerificationCommand> specs =
      explicitVerificationCommandSpecs(stringSliceParam(args, "commands").value_or(std::vector<std::string>{}));
  std::string source = "manual";
  // Explicit commands win over detection. With none given and "auto" false, the list stays empty
  // and the source stays "manual".
  if (specs.empty() && auto_detect) {
    auto resolved = tools::resolveCodeVerificationCommands(ctx, detectRepoVerifyCommandProfiles(root));
    specs = std::move(resolved.commands);
    source = std::move(resolved.source);
  }
  const std::vector<std::string> commands = verificationCommandStrings(specs);

  // Tests the trimmed texts rather than specs, so a list of nothing but blank commands also ends
  // here.
  if (commands.empty()) {
    const int64_t took = Millis(started);
    tools::CodeVerificationRun run;
    run.status = "no_commands";
    run.durationMs = took;
    run.profileSource = source;
    run.message = std::string(kNoVerifyCommandsMessage);
    tools::recordCodeVerification(ctx, std::move(run));
    log::Warn().Str("repo", root).Str("profileSource", source).Bool("autoDetectionTried", auto_detect)
        .Msg("repo_verify no verification commands found");
    return Json{{"status", "no_commands"},
                {"commands", Json::array()},
                {"results", Json::array()},
                {"passed", false},
                {"durationMs", took},
                {"profileSource", source},
                {"stdoutTruncated", false},
                {"stderrTruncated", false},
                {"message", kNoVerifyCommandsMessage},
                {"autoDetectionTried", auto_detect}};
  }

  const int64_t timeout_arg = IntArg(args, "timeout", kVerifyTimeoutSeconds);
  const int64_t max_output = IntArg(args, "maxOutputBytes", kVerifyMaxOutputBytes);
  Json results = Json::array();
  std::vector<Json> stored;
  bool passed = true, out_cut = false, err_cut = false;
  for (const VerificationCommand& spec : specs) {
    const std::string text(base::TrimSpace(spec.command));
    if (text.empty()) continue;
    // A profile command with time-out 1 keeps it even if the call says 600; a manual command with
    // 0 gets the 600.
    const int64_t timeout = spec.timeout >= 1 ? spec.timeout : timeout_arg;
    Json record = runVerifyCommand(ctx, root, text, timeout, max_output);
    if (!spec.name.empty()) record["name"] = spec.name;
    if (!spec.kind.empty()) record["kind"] = spec.kind;
    const Json* code = base::ExactMember(record, "exitCode");
    // A record without an integer exit code counts as failed too. The loop goes on after a
    // failure, so later commands still get their records.
    if (Flag(record, "blocked") || Flag(record, "timedOut") || !code || !code->is_number_integer() ||
        code->get<int64_t>() != 0) {
      passed = false;
    }
    out_cut = out_cut || Flag(record, "stdoutTruncated");
    err_cut = err_cut || Flag(record, "stderrTruncated");
    // Must come before the move below, which empties record.
    stored.push_back(storedVerificationRecord(record));
    results.push_back(std::move(record));
  }
  const int64_t took = Millis(started);
  const std::string status = passed ? "ok" : "failed";

  tools::CodeVerificationRun run;
  run.commands = commands;
  run.status = status;
  run.passed = passed;
  run.durationMs = took;
  run.profileSource = source;
  // Reads the flags again from the shortened copies, because KeepTail may have set more. An output
  // of 98 KB under the default cap is whole in the result but marked truncated in the recorded
  // run.
  for (const Json& r : stored) {
    run.stdoutTruncated = run.stdoutTruncated || Flag(r, "stdoutTruncated");
    run.stderrTruncated = run.stderrTruncated || Flag(r, "stderrTruncated");
  }
  run.results = std::move(stored);
  tools::recordCodeVerification(ctx, std::move(run));
  (passed ? log::Info() : log::Warn())
      .Str("repo", root)
      .Any("commands", Json(commands))
      .Str("status", status)
      .Bool("passed", passed)
      .Int("durationMs", took)
      .Str("profileSource", source)
      .Msg("repo_verify completed");

  return Json{{"status", status},
              {"commands", commands},
              {"results", std::move(results)},
              {"passed", passed},
              {"durationMs", took},
              {"profileSource", source},
              {"stdoutTruncated", out_cut},
              {"stderrTruncated", err_cut}};
}

}  // namespace kelvanto::tools::repo
