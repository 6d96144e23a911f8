/*
 * Compares what a final answer claims, found by keyword search, with the facts recorded about the
 * turn, and names the first contradiction as a reason. EvaluateFinalGate passes the state through
 * a two-node graph: the first node stores the reason, the second reads it and decides whether a
 * reminder is still due. The compiled graph is shared, while each run works on its own state. The
 * description functions build a fresh graph from the same builder, so what they show follows the
 * nodes and edges that run.
 */
#include "agent/code_final_gate.h"

#include <iterator>
#include <span>

#include "agent/policy_text.h"
#include "base/json.h"
#include "base/text.h"
#include "graph/graph.h"

namespace kelvanto::agent {

namespace {

constexpr std::string_view kCodeRuntime = "code";

// The keyword lists, matched as plain substrings of the lower-cased answer; each is written in
// lower case already (checked below), so the keywords need no lowering at match time.
constexpr std::string_view kCompletionClaim[] = {
    "已完成", "已修改", "已实现", "已修复", "已删除", "已添加", "已生成", "done", "fixed", "implemented",
};
// The counts guard against a lost comma: "done" "fixed" without one would silently join into
// "donefixed", leaving 9 entries and failing the build.
static_assert(std::size(kCompletionClaim) == 10);
// The completion list without "已完成" and "done", which say that work is finished but not that files
// changed. A plain "done" after an explanation therefore needs no write behind it.
constexpr std::string_view kChangeClaim[] = {
    "已修改", "已实现", "已修复", "已删除", "已添加", "已生成", "fixed", "implemented",
};
static_assert(std::size(kChangeClaim) == 8);
// Too common to be a claim alone; an answer counts as claiming a change when it also holds one of
// the verbs below, anywhere in the text.
constexpr std::string_view kArtifactWords[] = {"文件", "路径", "产物", "file", "artifact"};
static_assert(std::size(kArtifactWords) == 5);
constexpr std::string_view kArtifactVerbs[] = {"已创建", "已保存", "已写入", "created", "saved", "written"};
static_assert(std::size(kArtifactVerbs) == 6);
// "test passed" and "tests passed" are both needed, as neither contains the other.
constexpr std::string_view kVerificationClaim[] = {
    "验证通过", "测试通过", "构建通过", "检查通过", "自测通过",
    "test passed", "tests passed", "build passed", "verification passed",
};
static_assert(std::size(kVerificationClaim) == 9);
constexpr std::string_view kNoRiskClaim[] = {
    "无风险", "暂无风险", "没有风险", "no risk", "no remaining risk", "fully complete", "完全完成",
};
static_assert(std::size(kNoRiskClaim) == 7);
// Admissions that nothing was done; they lift the two reasons about a missing write.
constexpr std::string_view kNotExecuted[] = {
    "未执行", "无法执行", "不能执行", "未修改", "没有修改", "需要补充",
    "not executed", "unable to execute", "cannot execute",
};
static_assert(std::size(kNotExecuted) == 9);
// Admissions that no verification was possible; they lift the missing-verification reason but do
// not excuse a claim that tests passed.
constexpr std::string_view kCannotVerify[] = {
    "未运行命令验证", "未配置验证命令", "无法验证", "不能验证", "不适用", "无需命令验证",
    "not verified", "verification not run", "unable to verify", "cannot verify", "not applicable",
};
static_assert(std::size(kCannotVerify) == 11);
constexpr std::string_view kFailureAcknowledged[] = {"验证未通过", "验证失败", "failed"};
static_assert(std::size(kFailureAcknowledged) == 3);

// The answer is lower-cased before matching, so a keyword with a capital could never be found.
// Bytes of the Chinese keywords lie outside 'A' to 'Z' and pass the test.
template <size_t N>
constexpr bool noUpperCase(const std::string_view (&list)[N]) {
  for (std::string_view keyword : list) {
    for (char c : keyword) {
      if (c >= 'A' && c <= 'Z') return false;
    }
  }
  return true;
}
static_assert(noUpperCase(kCompletionClaim) && noUpperCase(kChangeClaim) && noUpperCase(kArtifactWords) &&
              noUpperCase(kArtifactVerbs) && noUpperCase(kVerificationClaim) && noUpperCase(kNoRiskClaim) &&
              noUpperCase(kNotExecuted) && noUpperCase(kCannotVerify) && noUpperCase(kFailureAcknowledged));

// Paths in areas where a wrong change does real harm: any of these calls for verification.
constexpr std::string_view kStrictPathParts[] = {
    "auth", "permission", "secret", "token", "migration", "delete",
    "process", "model", "provider", "agent", "loop",
};
// Matched at the end of the path, dot included, so "config.json" is not taken for ".js". ".tsx"
// and ".jsx" need their own entries because a path ending in them does not end in ".ts" or ".js".
constexpr std::string_view kRequiredSuffixes[] = {".go", ".ts", ".tsx", ".js", ".jsx"};

// Compares case as given; the caller passes a path already lower-cased.
bool endsWithAny(std::string_view text, std::span<const std::string_view> suffixes) {
  for (std::string_view s : suffixes) {
    if (text.ends_with(s)) return true;
  }
  return false;
}

// The order of the edges matters: "decide_gate" reads the Reason that "inspect_final" stored, and
// would see a stale or empty one if it ran first.
graph::StateGraph<FinalGateState> buildFinalGateGraph() {
  graph::StateGraph<FinalGateState> g;
  g.AddNode("inspect_final", "Inspect Code Agent final answer contract",
            [](const Context&, FinalGateState s) -> Result<FinalGateState> {
              s.Reason = FinalGateReasonForState(s);
              return s;
            });
  g.AddNode("decide_gate", "Decide whether one rewrite reminder is required",
            [](const Context&, FinalGateState s) -> Result<FinalGateState> {
              s.ShouldRequest = finalGateShouldRequest(s, s.Reason);
              return s;
            });
  g.SetEntryPoint("inspect_final");
  g.AddEdge("inspect_final", "decide_gate");
  g.AddEdge("decide_gate", graph::kEnd);
  return g;
}

// Built on first use and shared by every turn (the graph holds no turn state).
const Result<graph::Runnable<FinalGateState>>& finalGate() {
  // A function-local static is initialised once even when several threads arrive together. A
  // failed Compile is kept as well, so later calls get the same error without another attempt.
  static const Result<graph::Runnable<FinalGateState>> gate = buildFinalGateGraph().Compile();
  return gate;
}

}  // namespace

void to_json(Json& j, const FinalGateState& s) {
  j = Json::object();
  j["runtime"] = s.Runtime;
  j["repoEdited"] = s.RepoEdited;
  j["repoVerified"] = s.RepoVerified;
  j["requiresRepoExecution"] = s.RequiresRepoExecution;
  j["repoWriteSucceeded"] = s.RepoWriteSucceeded;
  j["repoDiffSeen"] = s.RepoDiffSeen;
  j["repoVerifySeen"] = s.RepoVerifySeen;
  // Left out when empty, so a reader can tell "not verified yet" from an outcome. The same holds
  // for the changed files and the reason below.
  if (!s.VerificationOutcome.empty()) j["verificationOutcome"] = s.VerificationOutcome;
  j["executionGateSent"] = s.ExecutionGateSent;
  j["gateSent"] = s.GateSent;
  j["forceFinal"] = s.ForceFinal;
  if (!s.ChangedFiles.empty()) j["changedFiles"] = s.ChangedFiles;
  j["finalContent"] = s.FinalContent;
  if (!s.Reason.empty()) j["reason"] = s.Reason;
  j["shouldRequest"] = s.ShouldRequest;
}

Result<FinalGateState> EvaluateFinalGate(const Context& ctx, const FinalGateState& state) {
  const auto& gate = finalGate();
  if (!gate) return std::unexpected(gate.error());
  return gate->Invoke(ctx, state);
}

// The checks run from top to bottom and the first hit is returned, so moving one changes which
// reason an answer with several problems gets.
std::string FinalGateReasonForState(const FinalGateState& s) {
  if (s.Runtime != kCodeRuntime) return {};
  const std::string text = base::ToLower(base::TrimSpace(s.FinalContent));
  if (text.empty()) return std::string(kGateEmptyFinalAnswer);

  const bool completion_claim = containsAny(text, kCompletionClaim);
  const bool change_claim = containsAny(text, kChangeClaim) ||
                            (containsAny(text, kArtifactWords) && containsAny(text, kArtifactVerbs));
  const bool verification_claim = containsAny(text, kVerificationClaim);
  const bool no_risk_claim = containsAny(text, kNoRiskClaim);
  const bool not_executed = containsAny(text, kNotExecuted);
  const bool cannot_verify = containsAny(text, kCannotVerify);
  const std::string_view level = verificationRequirementForChangedFiles(s.ChangedFiles);
  // Both flags are false for an empty outcome and for "no_commands".
  const bool passed = s.VerificationOutcome == kVerificationPassed;
  const bool failed = s.VerificationOutcome == kVerificationFailed;

  // Needs no claim in the text: the request called for a change and none was written. It precedes
  // the change-claim check because this reason has its own reminder flag.
  if (s.RequiresRepoExecution && !s.RepoWriteSucceeded && !not_executed) {
    return std::string(kGateMissingRepoExecution);
  }
  // A turn that required execution has already returned above in this situation, so this catches a
  // claimed change in a turn that was not asked for one.
  if (change_claim && !s.RepoWriteSucceeded && !not_executed) return std::string(kGateCompletionWithoutExecution);
  // Needs both the call and a pass; an outcome of "passed" without a verification seen does not
  // support the claim.
  if (verification_claim && !(s.RepoVerifySeen && passed)) return std::string(kGateVerificationClaimWithoutResult);
  // Comes before the completion check, so "done, no risk" after a failure is reported as riskless.
  // It does not depend on a write.
  if (failed && no_risk_claim) return std::string(kGateFailedVerificationClaimedRiskless);
  if (s.RepoWriteSucceeded && failed && completion_claim && !containsAny(text, kFailureAcknowledged)) {
    return std::string(kGateFailedVerificationClaimedComplete);
  }
  const bool needs_verification = level == kVerifyLevelRequired || level == kVerifyLevelStrictRequired;
  // A verification that ran and failed satisfies this check; only a claim contradicting the
  // failure is stopped, by the checks above. "no_commands" counts as not verified even though the
  // call was seen.
  if (needs_verification && !cannot_verify &&
      (!s.RepoVerifySeen || s.VerificationOutcome == kVerificationNoCommands)) {
    return std::string(kGateMissingRequiredVerification);
  }
  return {};
}

bool finalGateShouldRequest(const FinalGateState& s, std::string_view reason) {
  if (reason.empty() || s.ForceFinal) return false;
  // Two separate flags, so having sent one reminder does not use up the other.
  const bool sent = reason == kGateMissingRepoExecution ? s.ExecutionGateSent : s.GateSent;
  return !sent;
}

// Raises the level while walking the paths and never lowers it, so their order does not affect the
// result. The returned view points at a constant and outlives the arguments.
std::string_view verificationRequirementForChangedFiles(const std::vector<std::string>& paths) {
  std::string_view level = kVerifyLevelNone;
  for (const std::string& path : paths) {
    const std::string p = base::ToLower(base::TrimSpace(path));
    if (p.empty()) continue;
    // Matches directories and file names alike, and returns at once because no level is stronger.
    if (containsAny(p, kStrictPathParts)) return kVerifyLevelStrictRequired;
    if (endsWithAny(p, kRequiredSuffixes)) {
      level = kVerifyLevelRequired;
    } else if (p.ends_with(".vue")) {
      // Keeps an earlier "required": {"a.go", "b.vue"} stays "required", while {"b.md", "a.vue"}
      // rises from "diff_only" to "recommended".
      if (level != kVerifyLevelRequired) level = kVerifyLevelRecommended;
    } else if (level == kVerifyLevelNone) {
      level = kVerifyLevelDiffOnly;
    }
  }
  return level;
}

std::string FinalGateMermaid() { return buildFinalGateGraph().Mermaid("TD"); }

void to_json(Json& j, const WorkflowDescription& w) {
  j = Json::object();
  j["name"] = w.Name;
  j["engine"] = w.Engine;
  j["nodes"] = w.Nodes;
  j["mermaid"] = w.Mermaid;
}

WorkflowDescription FinalGateWorkflowDescription() {
  const graph::StateGraph<FinalGateState> g = buildFinalGateGraph();
  WorkflowDescription w;
  w.Name = "code_final_gate";
  w.Engine = std::string(graph::kEngineName);
  w.Nodes = g.NodeNames();
  // NodeNames gives the added nodes without the end marker, so it is appended here.
  w.Nodes.emplace_back(graph::kEnd);
  w.Mermaid = g.Mermaid("TD");
  return w;
}

}  // namespace kelvanto::agent
