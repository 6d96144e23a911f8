#pragma once
// The code final gate: decides whether a code bot's final answer may stand, given what the
// turn knows of its repository work (execution required, a write applied, verification run
// and its outcome, the changed files, the reminders already sent, force-final) and the answer
// text. It gives a reason (or none) and whether to ask the model for one rewrite. It only
// reads its input; it sends nothing.
//
// The gate runs as a two-node graph ("inspect_final" finds the reason, "decide_gate" decides
// whether to ask), built once per process and shared; safe for concurrent use.
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"

namespace kelvanto::agent {

using base::Json;

// Outcome of the last repository verification; empty before the first. (Fields of this type
// are often named like it: spell the type agent::VerificationOutcome there.)
using VerificationOutcome = std::string;
inline constexpr std::string_view kVerificationPassed = "passed";
inline constexpr std::string_view kVerificationFailed = "failed";
inline constexpr std::string_view kVerificationNoCommands = "no_commands";

// The gate's reasons, in the order they are tested.
inline constexpr std::string_view kGateEmptyFinalAnswer = "empty_final_answer";
inline constexpr std::string_view kGateMissingRepoExecution = "missing_repo_execution";
inline constexpr std::string_view kGateCompletionWithoutExecution = "completion_without_execution";
inline constexpr std::string_view kGateVerificationClaimWithoutResult = "verification_claim_without_result";
inline constexpr std::string_view kGateFailedVerificationClaimedRiskless = "failed_verification_claimed_riskless";
inline constexpr std::string_view kGateFailedVerificationClaimedComplete = "failed_verification_claimed_complete";
inline constexpr std::string_view kGateMissingRequiredVerification = "missing_required_verification";

// How much verification a set of changed paths calls for, weakest first.
inline constexpr std::string_view kVerifyLevelNone = "none";
inline constexpr std::string_view kVerifyLevelDiffOnly = "diff_only";
inline constexpr std::string_view kVerifyLevelRecommended = "recommended";
inline constexpr std::string_view kVerifyLevelRequired = "required";
inline constexpr std::string_view kVerifyLevelStrictRequired = "strict_required";

// The gate's input and output.
struct FinalGateState {
  std::string Runtime;  // only "code" is checked
  bool RepoEdited = false;
  bool RepoVerified = false;
  bool RequiresRepoExecution = false;
  bool RepoWriteSucceeded = false;
  bool RepoDiffSeen = false;
  bool RepoVerifySeen = false;
  std::string VerificationOutcome;  // a VerificationOutcome value or empty
  bool ExecutionGateSent = false;  // the execution reminder was already sent
  bool GateSent = false;           // the final-gate reminder was already sent
  bool ForceFinal = false;
  std::vector<std::string> ChangedFiles;
  std::string FinalContent;
  std::string Reason;          // set by "inspect_final"
  bool ShouldRequest = false;  // set by "decide_gate"
};
// Keys "runtime", "repoEdited", "repoVerified", "requiresRepoExecution", "repoWriteSucceeded",
// "repoDiffSeen", "repoVerifySeen", "verificationOutcome" (when not empty), "executionGateSent",
// "gateSent", "forceFinal", "changedFiles" (when not empty), "finalContent", "reason" (when not
// empty), "shouldRequest".
void to_json(Json& j, const FinalGateState& s);

// Runs the gate graph over the state; the result has Reason and ShouldRequest filled. Fails
// only when the graph cannot be built (the caller still holds its input).
Result<FinalGateState> EvaluateFinalGate(const Context& ctx, const FinalGateState& state);
// The reason alone (empty for none). Reads only the runtime, the answer, the execution and
// write flags, the verification facts and the changed files.
std::string FinalGateReasonForState(const FinalGateState& state);
// Whether a reason calls for a rewrite reminder: it is not empty, its reminder (the execution
// reminder for "missing_repo_execution", the final-gate reminder for any other) was not yet
// sent, and the answer was not force-final.
bool finalGateShouldRequest(const FinalGateState& state, std::string_view reason);
// The strongest level any changed path reaches: "strict_required" for sensitive areas (auth,
// secrets, migrations, processes, the model or agent loop, ...), "required" for script and Go
// sources, "recommended" for ".vue", "diff_only" for anything else; "none" without a
// non-empty path.
std::string_view verificationRequirementForChangedFiles(const std::vector<std::string>& paths);

// A Mermaid flowchart (direction "TD") of a freshly built gate graph.
std::string FinalGateMermaid();

// A workflow as the user interface shows it.
struct WorkflowDescription {
  std::string Name;
  std::string Engine;
  std::vector<std::string> Nodes;
  std::string Mermaid;
};
// Keys "name", "engine", "nodes", "mermaid".
void to_json(Json& j, const WorkflowDescription& w);
// The gate's own description: "code_final_gate", the runner's label, its nodes and "END", and
// its Mermaid text.
WorkflowDescription FinalGateWorkflowDescription();

}  // namespace kelvanto::agent
