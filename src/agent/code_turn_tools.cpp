// The code turn's tool round: every call of the answer announced, run side by side, and its
// result taken in call order, with what the repository tools say about writes, diffs and
// verification.
#include "agent/code_exec_gate.h"
#include "agent/code_turn.h"
#include "agent/final_checks.h"
#include "agent/reminders.h"
#include "base/json.h"
#include "base/log.h"

namespace kelvanto::agent {

namespace {

constexpr std::string_view kRepoWriteTools[] = {"repo_patch", "repo_write", "repo_replace", "repo_ast_edit"};

// The match is exact, so a tool missing from the list above never sets RepoWriteAttempted.
bool IsRepoWriteTool(std::string_view name) {
  for (std::string_view t : kRepoWriteTools) {
    if (name == t) return true;
  }
  return false;
}

// A missing member and one that is not a string both give "", so the caller compares the text
// without a separate presence check.
std::string TextMember(const Json& object, std::string_view key) {
  const Json* v = base::ExactMember(object, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

// Folds one tool result into the turn's repository state. The boolean flags are only ever set
// here, so an earlier success survives a later failure, while VerificationOutcome is overwritten
// and the last repo_verify decides it.
void trackRepoToolResult(codeLoopState& st, const models::ToolCall& call, const ToolOutcome& out) {
  const Error* err = out.err ? &*out.err : nullptr;
  CodeTurnState& code = st.Code;
  // Recorded before the result is looked at, so a write that failed still counts as attempted.
  if (IsRepoWriteTool(call.Name)) code.RepoWriteAttempted = true;
  if (repoEditApplied(call.Name, out.result, err)) {
    st.RepoEditedThisTurn = true;
    code.RepoWriteSucceeded = true;
    // Files from earlier edits go through the cleaning together with the new ones, so the list
    // builds up over the calls.
    std::vector<std::string> files = code.ChangedFiles;
    for (std::string& f : extractRepoChangedFiles(call.Name, out.result)) files.push_back(std::move(f));
    code.ChangedFiles = cleanChangedFiles(files);
  }
  if (call.Name == "repo_diff" && err == nullptr) code.RepoDiffSeen = true;
  if (call.Name == "repo_verify") {
    code.RepoVerifySeen = true;
    // A verification that returned an error counts as seen and failed, but does not set
    // RepoVerifiedThisTurn.
    if (err != nullptr) {
      code.VerificationOutcome = std::string(kVerificationFailed);
    } else {
      st.RepoVerifiedThisTurn = true;
      const std::string status = TextMember(out.result, "status");
      const Json* passed = base::ExactMember(out.result, "passed");
      // This status is tested first, so a result that also carries passed = true is still recorded
      // as having had no commands. After that, either a boolean true or status "ok" is enough; a
      // string "true" is not.
      if (status == kVerificationNoCommands) {
        code.VerificationOutcome = std::string(kVerificationNoCommands);
      } else if ((passed != nullptr && passed->is_boolean() && passed->get<bool>()) || status == "ok") {
        code.VerificationOutcome = std::string(kVerificationPassed);
      } else {
        code.VerificationOutcome = std::string(kVerificationFailed);
      }
    }
  }
}

namespace {

}  // namespace

Result<codeLoopState*> codeLoopExecuteTools(const Context& ctx, codeLoopState* st) {
  Session& s = *st->session;
  const std::vector<models::ToolCall>& calls = st->Resp.ToolCalls;
  std::vector<ToolJob> jobs;
  jobs.reserve(calls.size());
  for (const models::ToolCall& call : calls) {
    if (ctx.Done()) return std::unexpected(cancelTurn(s, ctx));
    const std::string args = toolArgsJSON(call.Params);
    noteToolSignature(*st, call.Name, args);
    st->addStep(toolCallStep(call, args));
    jobs.push_back(ToolJob{call.Name, call.Params});
  }
  // Nothing has been written to the session's messages yet, so a batch that fails or is cancelled
  // ends the turn without a partial set of results.
  Result<std::vector<ToolOutcome>> ran = runToolBatch(ctx, std::move(jobs), turnToolRunner(*st->scope, st->Runtime));
  if (!ran || ctx.Done()) return std::unexpected(cancelTurn(s, ctx));

  bool artifact_due = false;
  std::optional<Error> browser_err;
  for (size_t i = 0; i < calls.size(); ++i) {
    const models::ToolCall& call = calls[i];
    // Outcomes are matched to calls by index, which relies on the batch returning one outcome per
    // job in job order.
    const ToolOutcome& out = (*ran)[i];
    const Error* err = out.err ? &*out.err : nullptr;
    if (shouldRequestBrowserFallback(call.Name, err, st->BrowserFallbackHintSent, st->ForceFinal)) {
      log::Warn().Str("sessionID", s.ID()).Str("tool", call.Name).Err(*err).Msg("browser fallback requested");
      if (!browser_err) browser_err = *err;
    }
    trackRepoToolResult(*st, call, out);
    // The call stands left of || so that it runs for every outcome; with the operands swapped, the
    // first true would skip recording the rest.
    artifact_due = recordToolOutcome(s, *st->scope, *st, call, out) || artifact_due;
    st->addStep(toolResultStep(call, out, st->Limits.MaxToolResultChars));
    s.AppendMessage(toolResultMessage(call, out, st->Limits.MaxToolResultChars));
  }
  // Sent after the loop, so the reminder follows all tool results instead of splitting them, and
  // only the first qualifying error is quoted.
  if (browser_err && !st->BrowserFallbackHintSent) {
    s.AppendControlMessage(userTextMessage(browserFallbackReminderContent(st->Text, &*browser_err)));
    st->BrowserFallbackHintSent = true;
  }
  maybeArtifactWriteReminder(s, *st, artifact_due);
  if (st->Stream && st->Emit != nullptr) (*st->Emit)(models::TurnDelta::Text(""));
  return st;
}

}  // namespace kelvanto::agent
