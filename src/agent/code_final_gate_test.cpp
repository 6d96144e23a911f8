/*
 * Pins down the gate's reasons, path levels, reminder decision, JSON form and self-description.
 * Most tests build a state from a small set of facts plus an answer text, then compare the outcome
 * with literal strings, so renaming a reason or level constant shows up here. The reason table
 * calls the reason function directly; the decision table goes through the whole graph and also
 * compares its verdict with the one from shouldRequestCodeFinalGate.
 */
#include "agent/code_final_gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/final_checks.h"
#include "base/json.h"

namespace kelvanto::agent {
namespace {

// What a code turn knows, built up by the cases below.
struct Facts {
  bool must_execute = false;
  bool wrote = false;
  bool verify_seen = false;
  std::string outcome;
  std::vector<std::string> files;

  // Each step returns a changed copy, so steps can be chained and a shared base such as a const
  // Facts can be extended without altering it.
  Facts Required() const { return with([](Facts& f) { f.must_execute = true; }); }
  Facts Wrote() const { return with([](Facts& f) { f.wrote = true; }); }
  Facts Verified(std::string o) const { return with([&](Facts& f) { f.verify_seen = true, f.outcome = o; }); }
  // Sets the outcome without marking a verification as seen, a mismatch that Verified cannot
  // produce and that the verification-claim check must not accept.
  Facts Outcome(std::string o) const { return with([&](Facts& f) { f.outcome = o; }); }
  Facts Files(std::vector<std::string> p) const { return with([&](Facts& f) { f.files = p; }); }

 private:
  // Copies the object, lets the caller's function change the copy and returns it; this is what
  // keeps the steps const.
  template <class F>
  Facts with(F change) const {
    Facts f = *this;
    change(f);
    return f;
  }
};

// The defaults give a "code" turn that did nothing and owed nothing, so a row spells out just what
// differs from that.
FinalGateState gateState(std::string text, const Facts& f = Facts(), std::string runtime = "code") {
  FinalGateState s;
  s.Runtime = std::move(runtime);
  s.RequiresRepoExecution = f.must_execute;
  s.RepoWriteSucceeded = f.wrote;
  // The reason function does not read RepoEdited or RepoVerified; they are filled to keep the
  // state consistent with the other facts.
  s.RepoEdited = f.wrote;
  s.RepoVerifySeen = f.verify_seen;
  s.VerificationOutcome = f.outcome;
  s.RepoVerified = f.verify_seen && f.outcome == "passed";
  s.ChangedFiles = f.files;
  s.FinalContent = std::move(text);
  return s;
}

TEST(CodeFinalGateTest, Reasons) {
  const Facts required = Facts().Required();
  const Facts wrote = Facts().Wrote();
  const Facts passed = Facts().Wrote().Verified("passed");
  const Facts failed = Facts().Wrote().Verified("failed");
  // Has a changed ".go" file, so verification is "required"; the three below add a different
  // verification outcome to the same write.
  const Facts go_unverified = Facts().Wrote().Files({"internal/x.go"});
  const Facts go_no_commands = go_unverified.Verified("no_commands");
  const Facts go_passed = go_unverified.Verified("passed");
  const Facts go_failed = go_unverified.Verified("failed");
  struct Case {
    std::string name;
    FinalGateState state;
    std::string want;
  };
  // Rows are grouped in the order the gate tests its reasons, and several hold two problems to fix
  // which wins: "tests passed, 已修改" without a write is also an unproven verification claim, yet
  // gives the execution reason. Others show the substring matching: "undone" contains "done" and
  // so counts as a completion claim after a failure. "已完成？不，未修改任何文件" passes because "未修改" admits
  // that nothing was done, although "已完成" is in it too.
  const std::vector<Case> cases = {
      {"other runtime is never checked", gateState("已完成", required, "assistant"), ""},
      {"runtime compared exactly", gateState("", required, "Code"), ""},
      {"blank answer", gateState(" \n\t "), "empty_final_answer"},
      {"blank answer wins over everything", gateState("  ", required), "empty_final_answer"},

      {"required, no write, completion claim", gateState("已完成", required), "missing_repo_execution"},
      {"required, no write, says not modified", gateState("已完成？不，未修改任何文件", required), ""},
      {"required, no write, not executed in capitals", gateState("NOT EXECUTED: need the path", required), ""},
      {"required, write applied", gateState("已完成", Facts().Required().Wrote()), ""},
      {"execution reason comes first", gateState("tests passed, 已修改", required), "missing_repo_execution"},

      {"artifact word and verb", gateState("The file was saved to disk."), "completion_without_execution"},
      {"artifact word and verb far apart", gateState("文件在这里。\n\n刚才已保存"), "completion_without_execution"},
      {"artifact word alone", gateState("see the file below"), ""},
      {"change claim", gateState("Fixed the off-by-one."), "completion_without_execution"},
      {"completion without change claim", gateState("done"), ""},
      {"change claim after a write", gateState("Fixed the off-by-one.", wrote), ""},

      {"verification claim with a pass", gateState("tests passed", passed), ""},
      {"verification claim, no verify run", gateState("Tests Passed", wrote), "verification_claim_without_result"},
      {"verification claim, verify failed", gateState("构建通过", failed), "verification_claim_without_result"},
      {"verification claim, outcome but no call", gateState("验证通过", Facts().Wrote().Outcome("passed")),
       "verification_claim_without_result"},

      {"failed and no risk", gateState("改动很小，无风险", failed), "failed_verification_claimed_riskless"},
      {"failed, no risk wins over complete", gateState("done, no risk", failed), "failed_verification_claimed_riskless"},
      {"failed and done", gateState("done", failed), "failed_verification_claimed_complete"},
      {"failed and undone (substring)", gateState("the undone part is small", failed),
       "failed_verification_claimed_complete"},
      {"failed, completion acknowledged", gateState("已完成，但验证失败", failed), ""},
      {"failed, English acknowledgement", gateState("implemented; the build failed", failed), ""},
      {"failed without a write", gateState("done", Facts().Verified("failed")), ""},

      {".go changed, no verification", gateState("改好了", go_unverified), "missing_required_verification"},
      {".go changed, says cannot verify", gateState("改好了，无法验证", go_unverified), ""},
      {".go changed, no commands", gateState("改好了", go_no_commands), "missing_required_verification"},
      {".go changed, no commands configured", gateState("改好了，未配置验证命令", go_no_commands), ""},
      {".go changed, verification passed", gateState("改好了", go_passed), ""},
      {".go changed, verification failed, no claim", gateState("改好了，还有问题", go_failed), ""},
      {".md changed", gateState("改好了", Facts().Wrote().Files({"docs/guide.md"})), ""},
      {".vue changed", gateState("改好了", Facts().Wrote().Files({"web/App.vue"})), ""},
      {".md under auth", gateState("改好了", Facts().Wrote().Files({"docs/auth.md"})),
       "missing_required_verification"},
  };
  // The row name is printed on a mismatch, since the reason strings alone would not tell which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(FinalGateReasonForState(c.state), c.want) << c.name;
}

TEST(CodeFinalGateTest, VerificationLevelsByPath) {
  using Paths = std::vector<std::string>;
  struct Case {
    Paths paths;
    std::string_view want;
  };
  // Mixed lists appear in both orders to show that the strongest path decides, not the last one.
  // "docs/Auth.md" is strict through its name alone, whatever its suffix, and "ui/ModelPicker.vue"
  // is lifted from "recommended" by "model". Blank paths are skipped, so a list holding nothing
  // else is "none" and not "diff_only".
  const std::vector<Case> cases = {
      {{}, "none"},
      {{"", "   "}, "none"},
      {{"README.md"}, "diff_only"},
      {{"config.json"}, "diff_only"},  // ".json" is not ".js"
      {{"web/App.vue"}, "recommended"},
      {{"cmd/main.go"}, "required"},
      {{" web/Page.TSX "}, "required"},  // trimmed and lower-cased
      {{"a.jsx"}, "required"},
      {{"a.vue", "b.md"}, "recommended"},
      {{"b.md", "a.vue"}, "recommended"},
      {{"a.go", "b.vue"}, "required"},
      {{"b.vue", "a.go"}, "required"},
      {{"docs/Auth.md"}, "strict_required"},
      {{"a.go", "db/migration_7.sql"}, "strict_required"},
      {{"src/agent/loop.cpp"}, "strict_required"},
      {{"ui/ModelPicker.vue"}, "strict_required"},
  };
  for (const auto& c : cases) {
    // These rows have no name, so the path list itself identifies a failing one.
    EXPECT_EQ(verificationRequirementForChangedFiles(c.paths), c.want) << ::testing::PrintToString(c.paths);
  }
}

// The two reminders are tracked apart: each can be asked for once, and the flag of one must not
// silence the other.
TEST(CodeFinalGateTest, DecisionAsksForEachReminderOnce) {
  const Facts required = Facts().Required();
  struct Case {
    std::string name;
    FinalGateState state;
    std::string reason;
    bool request;
  };
  // Takes the state by value, so the three base states below can serve several rows with different
  // flags.
  auto with = [](FinalGateState s, bool exec_sent, bool gate_sent, bool force) {
    s.ExecutionGateSent = exec_sent;
    s.GateSent = gate_sent;
    s.ForceFinal = force;
    return s;
  };
  // Three base answers: one that owes a write, one that claims a change in a turn not asked for
  // any, and one whose text matches no keyword and so has no reason.
  const FinalGateState exec = gateState("已完成", required);
  const FinalGateState claim = gateState("fixed it");
  const FinalGateState fine = gateState("这是解释，没有改动。");
  // With force-final set the reason is still reported while the request is false, so the two
  // results have to be checked separately.
  const std::vector<Case> cases = {
      {"execution reason, nothing sent", with(exec, false, false, false), "missing_repo_execution", true},
      {"execution reason, its reminder sent", with(exec, true, false, false), "missing_repo_execution", false},
      {"execution reason, only the other reminder sent", with(exec, false, true, false), "missing_repo_execution",
       true},
      {"other reason, gate reminder sent", with(claim, false, true, false), "completion_without_execution", false},
      {"other reason, only execution reminder sent", with(claim, true, false, false),
       "completion_without_execution", true},
      {"force-final never asks", with(exec, false, false, true), "missing_repo_execution", false},
      {"no reason", with(fine, false, false, false), "", false},
  };
  for (const auto& c : cases) {
    auto out = EvaluateFinalGate(Context::Background(), c.state);
    // ASSERT and not EXPECT, because the lines below dereference the result, which holds no state
    // on failure.
    ASSERT_TRUE(out) << c.name << ": " << out.error().text();
    EXPECT_EQ(out->Reason, c.reason) << c.name;
    EXPECT_EQ(out->ShouldRequest, c.request) << c.name;
    EXPECT_EQ(out->FinalContent, c.state.FinalContent) << c.name;  // the rest passes through

    // The same state goes through the second entry point, which must agree on both reason and
    // request.
    const CodeFinalGateVerdict verdict = shouldRequestCodeFinalGate(c.state);
    EXPECT_EQ(verdict.Reason, c.reason) << c.name;
    EXPECT_EQ(verdict.Request, c.request) << c.name;
  }
}

TEST(CodeFinalGateTest, VerdictIgnoresTheCallersCancellation) {
  // The gate reads nothing of the context: a cancelled one still gives the verdict.
  auto [ctx, cancel] = Context::Background().WithCancel();
  // Cancelled before the call, so the whole evaluation runs under a cancelled context.
  cancel();
  auto out = EvaluateFinalGate(ctx, gateState("已完成", Facts().Required()));
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->Reason, "missing_repo_execution");
  EXPECT_TRUE(out->ShouldRequest);
}

TEST(CodeFinalGateTest, StateAsJson) {
  FinalGateState s;
  s.Runtime = "code";
  s.FinalContent = "hi";
  // Compared as dumped text, which fixes the key order as well as the values: reordering the
  // assignments in to_json would break this. The outcome, the changed files and the reason are
  // empty here, so their keys must be absent.
  EXPECT_EQ(base::DumpJson(Json(s)),
            R"({"runtime":"code","repoEdited":false,"repoVerified":false,"requiresRepoExecution":false,)"
            R"("repoWriteSucceeded":false,"repoDiffSeen":false,"repoVerifySeen":false,"executionGateSent":false,)"
            R"("gateSent":false,"forceFinal":false,"finalContent":"hi","shouldRequest":false})");
  // Fills the three optional fields, whose keys must now appear.
  s.VerificationOutcome = "failed";
  s.ChangedFiles = {"a.go"};
  s.Reason = "missing_required_verification";
  const Json j = s;
  EXPECT_EQ(j.at("verificationOutcome"), "failed");
  EXPECT_EQ(j.at("changedFiles"), Json::array({"a.go"}));
  EXPECT_EQ(j.at("reason"), "missing_required_verification");
}

TEST(CodeFinalGateTest, MermaidAndWorkflowDescription) {
  // The exact text, line breaks and indentation included. "__start__" and "__end__" stand for the
  // graph's entry and end; the nodes and the edges follow in the order the builder adds them.
  const std::string want =
      "flowchart TD\n"
      "    __start__([START])\n"
      "    inspect_final[\"inspect_final\"]\n"
      "    decide_gate[\"decide_gate\"]\n"
      "    __end__([END])\n"
      "    __start__ --> inspect_final\n"
      "    inspect_final --> decide_gate\n"
      "    decide_gate --> __end__\n";
  EXPECT_EQ(FinalGateMermaid(), want);
  // Both sides are dumped to text, so the order of the keys and of the nodes counts. The end
  // marker is listed as "END" among the nodes, although the chart calls it "__end__".
  EXPECT_EQ(base::DumpJson(Json(FinalGateWorkflowDescription())),
            base::DumpJson(Json{{"name", "code_final_gate"},
                                {"engine", "kelvanto-stategraph"},
                                {"nodes", {"inspect_final", "decide_gate", "END"}},
                                {"mermaid", want}}));
}

}  // namespace
}  // namespace kelvanto::agent
