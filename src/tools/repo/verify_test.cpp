// repo_verify and the diagnostics tools against real shells, go and npm, recording into a
// real code-task manager.
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/ids.h"
#include "base/json.h"
#include "codestate/manager.h"
#include "tests/support/temp_home.h"
#include "tools/repo/verify_tools.h"
#include "executil/process_tree.h"
#include "workspace/turn_context.h"

namespace kelvanto::tools::repo {
namespace {

using base::Json;
namespace fs = std::filesystem;

constexpr std::string_view kGoMod = "module example.com/v\n\ngo 1.19\n";
constexpr std::string_view kGoTest =
    "package v\n\nimport \"testing\"\n\nfunc TestOK(t *testing.T) {}\n";

// Gives each test its own home, repository and task manager. Commands really run in repo_, and
// statuses_ collects the status of every state change the manager reports, in order.
class VerifyTest : public ::testing::Test {
 protected:
  VerifyTest() {
    repo_ = home_.root() / "repo";
    EXPECT_TRUE(base::MkdirAll(repo_));
    ref_ = codestate::SessionRef{"bot1", "s1", (home_.root() / "bots/bot1").string(),
                                 (home_.root() / "bots/bot1/sessions/s1").string(), repo_.string(), "t1"};
    // Some tests write the profile straight into this directory, so it has to exist beforehand.
    EXPECT_TRUE(base::MkdirAll(ref_.BotDir));
    manager_->SetOnChange([this](const codestate::SessionRef&, const codestate::CodeTaskState& s) {
      statuses_.push_back(s.status);
    });
  }
  // A failed ASSERT here ends the helper but not the calling test, which goes on and fails later
  // on its own checks.
  void Write(const std::string& rel, std::string_view text) {
    ASSERT_TRUE(base::MkdirAll((repo_ / rel).parent_path()));
    ASSERT_TRUE(base::WriteFile(repo_ / rel, text, 0644));
  }
  // The smallest module whose "go test ./..." passes: one empty test and no dependencies to fetch.
  void GoModule() {
    Write("go.mod", kGoMod);
    Write("v_test.go", kGoTest);
  }
  // Builds the context a code turn would carry: code mode, repository path, recorder and session.
  // An empty level leaves the security key unset, so the level given to the tool applies.
  Context Turn(std::string level = "") const {
    Context ctx = workspace::WithCtxValue(Context::Background(), workspace::kCodeModeKey, true);
    ctx = workspace::WithCtxValue(ctx, workspace::kRepoPathKey, repo_.string());
    if (!level.empty()) ctx = workspace::WithCtxValue(ctx, workspace::kSecurityLevelKey, std::move(level));
    return tools::WithCodeTaskSession(tools::WithCodeTaskRecorder(ctx, manager_), ref_);
  }
  Json Verify(const Json& args, const Context& ctx, std::string level = "open") {
    RepoVerifyTool tool(std::move(level), nullptr);
    auto r = tool.Execute(ctx, args);
    EXPECT_TRUE(r) << r.error().text();
    // On an error the caller gets a null Json, so its own checks fail instead of reading a value
    // that is not there.
    return r ? *r : Json();
  }
  Json Verify(const Json& args) { return Verify(args, Turn()); }
  // Returns a fresh copy at each call, so a test sees the state as of that moment and has to call
  // again after another run.
  codestate::CodeTaskState State() { return manager_->GetState(ref_).value_or(codestate::CodeTaskState{}); }
  fs::path Profile() const { return fs::path(ref_.BotDir) / "code_verification.json"; }

  kelvanto::testing::TempHome home_;
  fs::path repo_;
  codestate::SessionRef ref_;
  std::shared_ptr<codestate::Manager> manager_ = std::make_shared<codestate::Manager>();
  std::vector<std::string> statuses_;
};

TEST_F(VerifyTest, DetectedCommandsRunInOrderAndTheFirstRunBecomesTheProfile) {
  GoModule();
  Write("frontend/package.json", R"({"name": "f", "scripts": {"build": "node -e \"console.log('built')\""}})");
  Write("package.json", R"({"name": "root", "scripts": {"test": "true"}})");  // no build script
  // The root package.json has no "build" script and adds nothing, so the Go entry is followed
  // directly by the frontend one.
  const std::vector<VerificationCommand> want = {
      {"Go tests", "go test ./...", "test", true, 120},
      {"Frontend build", "npm --prefix frontend run build", "build", true, 120}};
  EXPECT_EQ(detectRepoVerifyCommandProfiles(repo_.string()), want);

  Json r = Verify(Json::object());
  EXPECT_EQ(r["status"], "ok") << r.dump(2);
  EXPECT_EQ(r["passed"], true);
  EXPECT_EQ(r["profileSource"], "detected");
  EXPECT_EQ(r["commands"], Json::array({"go test ./...", "npm --prefix frontend run build"}));
  ASSERT_EQ(r["results"].size(), 2u);
  EXPECT_EQ(r["results"][0]["name"], "Go tests");
  EXPECT_EQ(r["results"][0]["kind"], "test");
  EXPECT_EQ(r["results"][0]["cwd"], repo_.string());
  EXPECT_EQ(r["results"][0]["shellBackend"], "linux-posix-bash");
  // Searches instead of comparing, since npm prints lines of its own around the script's output.
  EXPECT_NE(r["results"][1]["stdout"].get<std::string>().find("built"), std::string::npos);
  // The phase was set before anything ran, and the run recorded after.
  ASSERT_GE(statuses_.size(), 2u);
  EXPECT_EQ(statuses_.front(), "verifying");
  EXPECT_EQ(statuses_.back(), "verified");
  codestate::CodeTaskState s = State();
  ASSERT_EQ(s.verificationRuns.size(), 1u);
  ASSERT_TRUE(s.lastVerification);
  EXPECT_EQ(s.lastVerification->profileSource, "detected");
  EXPECT_EQ(s.currentPhase, "done");

  // The first detected run has written its two commands to the profile file. The second call
  // therefore reports "profile" as its source while running the same list.
  auto text = base::ReadFile(Profile());
  ASSERT_TRUE(text);
  EXPECT_EQ((*base::ParseJson(*text))["commands"].size(), 2u);
  Json again = Verify(Json::object());
  EXPECT_EQ(again["profileSource"], "profile");
  EXPECT_EQ(again["commands"], r["commands"]);
}

TEST_F(VerifyTest, AFailingCommandFailsTheRunWhileTheOthersStillRun) {
  // Four entries, one of them blank, give three commands and three results. "exit 2" stands in the
  // middle to show that the command after it still runs.
  Json r = Verify({{"commands", {"  ", "echo first", "exit 2", " echo after "}}});
  EXPECT_EQ(r["status"], "failed");
  EXPECT_EQ(r["passed"], false);
  EXPECT_EQ(r["profileSource"], "manual");
  // The blank command is skipped without a record; the others keep their trimmed text.
  EXPECT_EQ(r["commands"], Json::array({"echo first", "exit 2", "echo after"}));
  ASSERT_EQ(r["results"].size(), 3u);
  EXPECT_EQ(r["results"][1]["exitCode"], 2);
  EXPECT_EQ(r["results"][1]["error"], "exit status 2");
  EXPECT_EQ(r["results"][2]["exitCode"], 0);
  // The newline that echo prints is not in the record.
  EXPECT_EQ(r["results"][2]["stdout"], "after");
  // A manual command has no separate name, so its trimmed text serves as one.
  EXPECT_EQ(r["results"][2]["name"], "echo after");
  EXPECT_EQ(r["results"][2]["kind"], "manual");
  EXPECT_EQ(State().status, "verification_failed");
  EXPECT_EQ(State().currentPhase, "blocked");
}

TEST_F(VerifyTest, OutputOfExactlyTheCapIsWholeAndOneByteMoreIsCut) {
  // The cap is 10 bytes. The first command writes exactly 10 to stdout; the second writes 11 to
  // stderr and loses the final "A". Using both streams also shows that each has its own flag.
  Json r = Verify({{"commands", {"printf 0123456789", "printf 0123456789A >&2"}}, {"maxOutputBytes", 10}});
  ASSERT_EQ(r["results"].size(), 2u);
  EXPECT_EQ(r["results"][0]["stdout"], "0123456789");
  EXPECT_EQ(r["results"][0]["stdoutTruncated"], false);
  // The running cap keeps the start and puts the marker last, the opposite of the stored copy,
  // which keeps the end and puts the marker first.
  EXPECT_EQ(r["results"][1]["stderr"], "0123456789\n...[truncated]");
  EXPECT_EQ(r["results"][1]["stderrTruncated"], true);
  EXPECT_EQ(r["stdoutTruncated"], false);
  EXPECT_EQ(r["stderrTruncated"], true);
  // Truncation alone does not fail a run.
  EXPECT_EQ(r["passed"], true);
  // The stored stderr is 25 bytes, far below 8192, so this flag comes from the running cap and
  // survives the copy unchanged.
  EXPECT_TRUE(State().lastVerification->stderrTruncated);
}

TEST_F(VerifyTest, TheStoredRunKeepsTheEndOfALongOutputAndTheResultStaysWhole) {
  // 10000 lines (about 98 KB) "line N": the result carries every byte, the task state only the last 8 KiB.
  Json r = Verify({{"commands", {"seq -f 'line %g' 10000"}}});
  const std::string whole = r["results"][0]["stdout"];
  EXPECT_TRUE(whole.starts_with("line 1\nline 2\n"));
  EXPECT_EQ(r["results"][0]["stdoutTruncated"], false);
  // Copies the record, because the state returned by State() is a temporary that is gone after
  // this statement.
  const Json stored = State().lastVerification->results.at(0);
  const std::string kept = stored["stdout"];
  EXPECT_TRUE(kept.starts_with("...[truncated]\n")) << kept.substr(0, 40);
  EXPECT_TRUE(kept.ends_with("line 10000"));
  // 8192 bytes of tail plus the 15 of the marker is the most a stored output can take.
  EXPECT_LE(kept.size(), 8192u + 15u);
  EXPECT_EQ(stored["stdoutTruncated"], true);
  EXPECT_TRUE(State().lastVerification->stdoutTruncated);
}

TEST_F(VerifyTest, ATimeOutEndsTheWholeTreeAlsoWhatLeftTheSession) {
  // The exported variable is inherited by both sleeps, so they can be found by environment even
  // after setsid has taken one out of the session. The random value keeps processes of other test
  // runs from matching.
  const std::string mark = "KV_VERIFY_TEST=" + base::RandomHex(8);
  // The shell waits for its children, so the command can end early only through the 1 s limit. As
  // a manual command it has no time-out of its own and takes the one from the call.
  Json r = Verify({{"commands", {"export " + mark + "; sleep 300 & setsid sleep 300 & wait"}}, {"timeout", 1}});
  ASSERT_EQ(r["results"].size(), 1u);
  EXPECT_EQ(r["results"][0]["timedOut"], true) << r.dump(2);
  EXPECT_EQ(r["passed"], false);
  std::vector<pid_t> left;
  for (pid_t pid : executil::ProcessesWithEnvEntry(mark, 0)) {
    // A process that was listed but has ended since then does not count as left over.
    if (executil::ProcessAlive(pid)) left.push_back(pid);
  }
  EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
}

TEST_F(VerifyTest, TheStrictLevelBlocksDangerousCommandsAndOtherLevelsRunThem) {
  // Names su inside a command substitution, yet merely asks for its version and hides the output,
  // so where it is allowed to run stdout is just "ran".
  const std::string risky = "echo $(su --version >/dev/null 2>&1; echo ran)";
  Json blocked = Verify({{"commands", {risky}}}, Turn(), "strict");
  const Json& b = blocked["results"][0];
  EXPECT_EQ(b["blocked"], true);
  // -1 is the exit code of a command that never started; it fails the run just as the "blocked"
  // flag does.
  EXPECT_EQ(b["exitCode"], -1);
  EXPECT_EQ(b["stdout"], "");
  EXPECT_EQ(b["category"], "privilege");
  EXPECT_EQ(b["stderr"], "Security: command blocked — " + b["reason"].get<std::string>());
  EXPECT_EQ(blocked["passed"], false);
  // The turn's own level wins over the tool's.
  EXPECT_EQ(Verify({{"commands", {risky}}}, Turn("strict"), "open")["results"][0]["blocked"], true);
  for (const char* level : {"open", "confirm"}) {
    Json ran = Verify({{"commands", {risky}}}, Turn(), level);
    // A command that ran has no "blocked" member at all, rather than one set to false.
    EXPECT_FALSE(ran["results"][0].contains("blocked")) << level;
    EXPECT_EQ(ran["results"][0]["stdout"], "ran") << level;
    EXPECT_EQ(ran["passed"], true) << level;
  }
  // A generated file written through the shell is refused at every level.
  Json write = Verify({{"commands", {"cat <<'EOF' > page.html\n<html></html>\nEOF"}}});
  EXPECT_EQ(write["results"][0]["blocked"], true);
  EXPECT_EQ(write["results"][0]["timedOut"], false);
  EXPECT_FALSE(fs::exists(repo_ / "page.html"));
}

TEST_F(VerifyTest, NothingToRunIsAResultAndIsRecorded) {
  GoModule();
  // The module would be detected, so the empty result here is due to "auto" being false alone.
  Json manual = Verify({{"auto", false}});
  EXPECT_EQ(manual["status"], "no_commands");
  EXPECT_EQ(manual["passed"], false);
  EXPECT_EQ(manual["profileSource"], "manual");
  EXPECT_EQ(manual["autoDetectionTried"], false);
  EXPECT_EQ(manual["message"], "未发现默认验证命令，请显式提供 commands 或说明无法验证的原因。");
  EXPECT_EQ(manual["commands"], Json::array());
  EXPECT_EQ(State().lastVerification->status, "no_commands");
  EXPECT_EQ(State().status, "verification_failed");
  // An empty run with detection off leaves no profile behind, so the next call is not bound to an
  // empty list.
  EXPECT_FALSE(fs::exists(Profile()));

  // The profile takes precedence over the go.mod still in the repository. Its one command is
  // disabled, which leaves nothing to run although detection was tried.
  ASSERT_TRUE(base::WriteFile(Profile(), R"({"version": 1, "commands": [
      {"name": "Go tests", "command": "go test ./...", "kind": "test", "enabled": false}]})"));
  Json profile = Verify(Json::object());
  EXPECT_EQ(profile["status"], "no_commands");
  EXPECT_EQ(profile["profileSource"], "profile");
  EXPECT_EQ(profile["autoDetectionTried"], true);
  // Both empty runs were recorded, one for each call.
  EXPECT_EQ(State().verificationRuns.size(), 2u);
}

TEST_F(VerifyTest, AProfileCommandKeepsItsOwnTimeOutWhateverTheCallSays) {
  ASSERT_TRUE(base::WriteFile(Profile(), R"({"commands": [
      {"name": "slow", "command": "sleep 30", "kind": "test", "enabled": true, "timeout": 1}]})"));
  // The sleep of 30 s would pass under the call's 600 s; it times out because the profile's limit
  // of 1 s is used.
  Json r = Verify({{"timeout", 600}});
  EXPECT_EQ(r["profileSource"], "profile");
  ASSERT_EQ(r["results"].size(), 1u);
  EXPECT_EQ(r["results"][0]["timedOut"], true);
  EXPECT_EQ(r["results"][0]["name"], "slow");
  EXPECT_EQ(r["status"], "failed");
}

TEST_F(VerifyTest, AfterTheTurnStopsNoCommandStarts) {
  auto [ctx, cancel] = Turn().WithCancel();
  // Cancelled before Execute is called, so the phase, the loop and the recording all happen with a
  // stopped context.
  cancel();
  Json r = Verify({{"commands", {"touch one", "touch two"}}}, ctx);
  ASSERT_EQ(r["results"].size(), 2u);
  // Each command still gets a record, with the cancellation as its error and not as a time-out, so
  // results keep matching the commands.
  for (const Json& rec : r["results"]) {
    EXPECT_EQ(rec["exitCode"], -1);
    EXPECT_EQ(rec["timedOut"], false);
    EXPECT_EQ(rec["error"], "context canceled");
  }
  EXPECT_FALSE(fs::exists(repo_ / "one"));
  EXPECT_EQ(r["passed"], false);
  EXPECT_EQ(State().verificationRuns.size(), 1u);
}

TEST_F(VerifyTest, OutsideACodeTurnNothingRunsOrIsRecorded) {
  RepoVerifyTool tool("open", nullptr);
  // A bare context has no code mode, so Execute returns its error at the repository lookup, before
  // any phase or command.
  auto r = tool.Execute(Context::Background(), {{"commands", {"touch x"}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "repo tools are only available for Code Agent runtime");
  EXPECT_TRUE(statuses_.empty());
}

// ---- diagnostics ----

class DiagnosticsTest : public VerifyTest {
 protected:
  // The limit goes to the constructor because it is a property of the tool, not an argument of the
  // call.
  Json Run(const Json& args, std::chrono::milliseconds limit = kDiagnosticsTimeout) {
    RepoDiagnosticsTool tool(limit);
    auto r = tool.Execute(Turn(), args);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : Json();
  }
};

TEST_F(DiagnosticsTest, NoProjectFilesMeansNoCommandsAndPassed) {
  // A package.json without a "build" script contributes no command.
  Write("package.json", R"({"scripts": {"test": "x"}})");
  Json r = Run(Json::object());
  // Compares the whole object, so an added member fails the test as well. Unlike repo_verify,
  // having nothing to run counts as passed here.
  EXPECT_EQ(r, (Json{{"root", repo_.string()}, {"path", "."}, {"status", "no_commands"}, {"passed", true},
                     {"commands", Json::array()}, {"results", Json::array()}}));
  EXPECT_TRUE(statuses_.empty());  // diagnostics record nothing
}

TEST_F(DiagnosticsTest, GoThenCargoAndAMissingProgramIsAFailedCommand) {
  GoModule();
  Write("Cargo.toml", "[package]\nname = \"x\"\n");
  // go is in /usr/bin, cargo is not.
  kelvanto::testing::ScopedSnapshotEnv path("PATH", "/usr/bin:/bin");
  // "path" is echoed in the result but does not narrow the commands, which still cover the whole
  // root; they are listed even with "includeCommands" false.
  Json r = Run({{"path", "v_test.go"}, {"includeCommands", false}});
  EXPECT_EQ(r["path"], "v_test.go");
  EXPECT_EQ(r["commands"], Json::array({"go test ./...", "cargo test --all"}));
  EXPECT_EQ(r["status"], "failed");
  EXPECT_EQ(r["passed"], false);
  ASSERT_EQ(r["results"].size(), 2u);
  EXPECT_EQ(r["results"][0]["exitCode"], 0) << r.dump(2);
  // 127 is the shell's own code for a command it cannot find, so a missing program appears as an
  // ordinary failed command.
  EXPECT_EQ(r["results"][1]["exitCode"], 127);
  EXPECT_NE(r["results"][1]["stderr"].get<std::string>().find("cargo: command not found"), std::string::npos);
  EXPECT_EQ(r["results"][1]["error"], "exit status 127");
}

TEST_F(DiagnosticsTest, OutputCapTimeLimitPathAndTheLspTwin) {
  Write("package.json", R"({"scripts": {"build": "node -e \"process.stdout.write('x'.repeat(100))\""}})");
  Json r = Run({{"maxOutputBytes", 10}});
  ASSERT_EQ(r["results"].size(), 1u);
  const std::string out = r["results"][0]["stdout"];
  EXPECT_EQ(r["results"][0]["stdoutTruncated"], true);
  // What survives the cut depends on the lines npm prints first, so the test checks the marker and
  // the length, not the kept bytes.
  EXPECT_TRUE(out.ends_with("\n...[truncated]")) << out;
  EXPECT_LE(out.size(), 10u + 15u);
  EXPECT_EQ(r["status"], "ok");
  // Neither zero nor a string is taken as a cap; with both, the 100 characters arrive uncut.
  for (const Json& bad : {Json(0), Json("many")}) {
    Json whole = Run({{"maxOutputBytes", bad}});
    EXPECT_EQ(whole["results"][0]["stdoutTruncated"], false) << bad;
    EXPECT_NE(whole["results"][0]["stdout"].get<std::string>().find(std::string(100, 'x')), std::string::npos);
  }

  RepoLSPDiagnosticsTool lsp;
  // The twin finds its commands in the same way and adds its mode to the result.
  Json twin = *lsp.Execute(Turn(), Json::object());
  EXPECT_EQ(twin["mode"], "lsp_fallback");
  EXPECT_EQ(twin["commands"], Json::array({"npm run build"}));
  // A path that climbs out of the repository is an error of the call, not a failed result.
  auto escape = lsp.Execute(Turn(), {{"path", "../x"}});
  ASSERT_FALSE(escape);
  EXPECT_EQ(escape.error().text(), "repo path escapes repository: ../x");

  Write("package.json", R"({"scripts": {"build": "sleep 30"}})");
  // 300 ms against a 30 s build makes the time-out certain without slowing the test, and a
  // timed-out command fails the run.
  Json slow = Run(Json::object(), std::chrono::milliseconds(300));
  EXPECT_EQ(slow["results"][0]["timedOut"], true);
  EXPECT_EQ(slow["status"], "failed");
}

}  // namespace
}  // namespace kelvanto::tools::repo
