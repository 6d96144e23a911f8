/*
 * Checks the path lists and the task state that a Manager keeps in "code-agent/state.json" below
 * the session folder. The state tests drive the manager through its Record calls on a turn's
 * context, then compare the state read back, the file on disk and the number of change
 * notifications. The fixture's hook counts those notifications and keeps the last state it was
 * given. Besides the normal transitions, the tests cover late stops, the limit on kept runs, calls
 * that must change nothing and a damaged state file.
 */
#include <sys/stat.h>

#include <functional>

#include "base/json.h"
#include "codestate/paths.h"
#include "codestate/test_util.h"

namespace kelvanto::codestate {
namespace {

using testing::TaskTest;
namespace fs = std::filesystem;
using base::Json;

TEST(CleanPathsTest, Table) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
  };
  // In the fourth row "a/../../x" cleans to "../x" and is dropped for climbing out, while "a/../b"
  // stays inside as "b". In the fifth only a whole ".git" element counts, so ".gitignore" stays.
  const std::vector<Case> cases = {
      {{"src\\a.cpp", "./src/a.cpp", " src//a.cpp "}, {"src/a.cpp"}},
      {{"b", "a", "b"}, {"a", "b"}},
      {{"", " ", ".", "./", ".."}, {}},
      {{"../x", "a/../../x", "a/../b"}, {"b"}},
      {{".git/config", "sub/.git/HEAD", ".gitignore", "a/.git"}, {".gitignore"}},
      {{std::string("a\0b", 3), "ok"}, {"ok"}},
      {{"/abs/p", "B", "a"}, {"/abs/p", "B", "a"}},  // byte order; absolute paths kept
  };
  // The input is printed with a failure, since the rows have no names.
  for (const Case& c : cases) EXPECT_EQ(CleanPaths(c.in), c.want) << ::testing::PrintToString(c.in);
  // The empty entry goes, and "a", present in both lists, appears once.
  EXPECT_EQ(UnionPaths({"b", "", "a"}, {"a", "c"}), (std::vector<std::string>{"a", "b", "c"}));
}

class StateTest : public TaskTest {
 protected:
  // The hook is set before any test body runs, so notified_ counts from the first operation.
  StateTest() {
    manager_->SetOnChange([this](const SessionRef& ref, const CodeTaskState& s) {
      ++notified_;
      EXPECT_EQ(ref.BotID, "bot1");
      last_ = s;
    });
  }
  // With no id given the run goes in without one, which leaves it to RecordVerification to make
  // one up.
  VerificationRun Run(bool passed, std::string id = "") {
    VerificationRun r;
    r.id = std::move(id);
    r.commands = {"make test"};
    r.status = passed ? "passed" : "failed";
    r.passed = passed;
    return r;
  }
  int notified_ = 0;
  CodeTaskState last_;
};

// Each row applies one operation to the same prepared state and names the status and phase it must
// leave, plus checks of its own. An operation must notify exactly once.
TEST_F(StateTest, EachOperationSetsItsRowOfTheTable) {
  struct Case {
    std::string name;
    std::function<Status(Manager&, const Context&)> op;
    std::string status, phase;
    std::function<void(const CodeTaskState&)> more;
  };
  const std::vector<Case> cases = {
      {"begin", [](Manager& m, const Context& c) { return m.BeginTurn(c); }, "working", "",
       [](const CodeTaskState& s) {
         // A new turn clears the files, the gate reason and the last verification of the turn
         // before, but the history of runs goes on.
         EXPECT_TRUE(s.readFiles.empty() && s.changedFiles.empty() && s.lastGate.empty());
         EXPECT_FALSE(s.lastVerification);
         EXPECT_EQ(s.currentTurnID, "t2");
         EXPECT_EQ(s.verificationRuns.size(), 1u);  // kept
       }},
      {"read", [](Manager& m, const Context& c) { return m.RecordRead(c, {"z.txt"}); }, "working", "reading",
       [](const CodeTaskState& s) {
         // The new path joins the one recorded during the setup, and the gate reason "tests not
         // run" is cleared.
         EXPECT_EQ(s.readFiles, (std::vector<std::string>{"a.txt", "z.txt"}));
         EXPECT_EQ(s.lastGate, "");
       }},
      {"change", [](Manager& m, const Context& c) { return m.RecordChange(c, {"c.txt"}); }, "changed", "editing",
       [](const CodeTaskState& s) {
         EXPECT_EQ(s.changedFiles, (std::vector<std::string>{"b.txt", "c.txt"}));
         EXPECT_EQ(s.lastGate, "");
       }},
      {"verified", [this](Manager& m, const Context& c) { return m.RecordVerification(c, Run(true)); }, "verified",
       "done",
       [](const CodeTaskState& s) {
         // The first run is "verify-1" from the setup; the second came without id and time, so
         // both must have been filled in.
         ASSERT_EQ(s.verificationRuns.size(), 2u);
         EXPECT_TRUE(s.verificationRuns.back().id.starts_with("verify-"));
         EXPECT_GT(s.verificationRuns.back().createdAt, 0);
         ASSERT_TRUE(s.lastVerification);
         EXPECT_EQ(s.lastVerification->id, s.verificationRuns.back().id);
       }},
      {"failed", [this](Manager& m, const Context& c) { return m.RecordVerification(c, Run(false)); },
       "verification_failed", "blocked", [](const CodeTaskState& s) { EXPECT_EQ(s.lastGate, ""); }},
      {"gate", [](Manager& m, const Context& c) { return m.RecordGate(c, "  tests not run "); }, "gated", "blocked",
       [](const CodeTaskState& s) { EXPECT_EQ(s.lastGate, "tests not run"); }},
      {"final", [](Manager& m, const Context& c) { return m.RecordFinal(c); }, "done", "done",
       [](const CodeTaskState& s) { EXPECT_EQ(s.lastGate, ""); }},
      {"phase", [](Manager& m, const Context& c) { return m.RecordPhase(c, " verifying ", ""); }, "gated",
       "verifying", [](const CodeTaskState&) {}},
      {"status", [](Manager& m, const Context& c) { return m.RecordPhase(c, "", "verifying"); }, "verifying",
       "blocked", [](const CodeTaskState&) {}},
  };
  // Kept apart because ref_.SessionDir is rewritten for each row; appending to it directly would
  // pile up the suffixes.
  const std::string sessions = ref_.SessionDir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ref_.SessionDir = sessions + "-" + c.name;  // a fresh task per row
    // A state in the middle of a turn: files read and changed, one run, a gate reason.
    const Context t1 = Turn("t1");
    ASSERT_TRUE(manager_->BeginTurn(t1));
    ASSERT_TRUE(manager_->RecordRead(t1, {"a.txt"}));
    ASSERT_TRUE(manager_->RecordChange(t1, {"b.txt"}));
    ASSERT_TRUE(manager_->RecordVerification(t1, Run(true, "verify-1")));
    // The gate comes last, so each row starts from status "gated" and phase "blocked". The "phase"
    // and "status" rows rely on this: each changes one of the two and expects the other to stay.
    ASSERT_TRUE(manager_->RecordGate(t1, "tests not run"));
    // The setup has notified as well, so only the difference counts.
    const int before = notified_;
    // The operation runs under turn "t2" while the state belongs to "t1", which lets the "begin"
    // row see the turn ID change.
    ASSERT_TRUE(c.op(*manager_, Turn("t2")));
    CodeTaskState s = State();
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.currentPhase, c.phase);
    c.more(s);
    EXPECT_EQ(notified_, before + 1);
    EXPECT_EQ(last_.status, c.status);  // the hook gets the saved state
  }
}

// A stop ends the task of the stopped turn only: a replaced turn ends after its successor
// began, and a turn whose answer was accepted is done.
TEST_F(StateTest, AStoppedTurnLeavesItsTaskStopped) {
  const Context t1 = Turn("t1");
  ASSERT_TRUE(manager_->BeginTurn(t1));
  ASSERT_TRUE(manager_->RecordRead(t1, {"a.txt"}));
  ASSERT_TRUE(manager_->RecordStopped(t1));
  EXPECT_EQ(State().status, "stopped");
  EXPECT_EQ(State().currentPhase, "");
  // A second manager has none of the first one's memory, so it has to get the state from disk.
  Manager reloaded;
  auto stored = reloaded.GetState(ref_);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, "stopped") << "the file says so, not only this manager";
  EXPECT_EQ(stored->readFiles, (std::vector<std::string>{"a.txt"}));

  const Context t2 = Turn("t2");
  ASSERT_TRUE(manager_->BeginTurn(t2));
  const int before = notified_;
  // The stop of "t1" arrives after "t2" began: it succeeds, but changes nothing and notifies
  // nobody.
  ASSERT_TRUE(manager_->RecordStopped(t1));
  EXPECT_EQ(State().status, "working");
  EXPECT_EQ(State().currentTurnID, "t2");
  EXPECT_EQ(notified_, before);

  ASSERT_TRUE(manager_->RecordFinal(t2));
  // The turn is still the current one, but "done" must not turn into "stopped".
  ASSERT_TRUE(manager_->RecordStopped(t2));
  EXPECT_EQ(State().status, "done");
}

TEST_F(StateTest, TheNewestTwentyRunsAreKept) {
  const Context ctx = Turn("t1");
  // Even numbers pass and odd ones fail, so the last of the 21 runs is a failure.
  for (int i = 1; i <= 21; ++i) ASSERT_TRUE(manager_->RecordVerification(ctx, Run(i % 2 == 0, fmt::format("verify-{}", i))));
  CodeTaskState s = State();
  ASSERT_EQ(s.verificationRuns.size(), 20u);
  // One run over the limit of 20 pushes out the oldest, "verify-1".
  EXPECT_EQ(s.verificationRuns.front().id, "verify-2");
  EXPECT_EQ(s.verificationRuns.back().id, "verify-21");
  ASSERT_TRUE(s.lastVerification);
  EXPECT_EQ(s.lastVerification->id, "verify-21");
  // The status follows run 21, which failed, not the passed run 20 before it.
  EXPECT_EQ(s.status, "verification_failed");
}

TEST_F(StateTest, BlankArgumentsAndMissingReferencesChangeNothing) {
  const fs::path file = fs::path(ref_.SessionDir) / "code-agent" / "state.json";
  // Blank after trimming counts as no reason, and the call still succeeds.
  ASSERT_TRUE(manager_->RecordGate(Turn("t1"), " \t"));
  ASSERT_TRUE(manager_->RecordPhase(Turn("t1"), " ", ""));
  // No manager on the context, or a reference that lacks the repository or session folder.
  tools::recordCodeRead(Context::Background(), {"a"});
  SessionRef no_repo = ref_;
  no_repo.RepoPath.clear();
  SessionRef no_dir = ref_;
  no_dir.SessionDir.clear();
  for (const SessionRef& r : {no_repo, no_dir}) {
    Context ctx = tools::WithCodeTaskSession(tools::WithCodeTaskRecorder(Context::Background(), manager_), r);
    // An incomplete reference is not an error: the calls succeed and record nothing.
    EXPECT_TRUE(manager_->RecordChange(ctx, {"a"}));
    EXPECT_TRUE(manager_->EnsureCheckpoint(ctx, {"a"}, "repo_write"));
  }
  // Not even an idle state may have been written by the calls so far.
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(notified_, 0);
  // Only unusable paths: still a read, saved, with the list unchanged.
  ASSERT_TRUE(manager_->RecordRead(Turn("t1"), {".", "../up", ".git/HEAD", ""}));
  CodeTaskState s = State();
  EXPECT_EQ(s.status, "working");
  EXPECT_EQ(s.currentPhase, "reading");
  // Each of the four paths is dropped by the cleaning: the root itself, one climbing out, one
  // inside .git and an empty one.
  EXPECT_TRUE(s.readFiles.empty());
  EXPECT_EQ(notified_, 1);
}

TEST_F(StateTest, StateFileIsPrivateOrderedAndCorrectedOnLoad) {
  ASSERT_TRUE(manager_->BeginTurn(Turn("bot1:s1:42")));
  ASSERT_TRUE(manager_->RecordChange(Turn("bot1:s1:42"), {"x"}));
  const fs::path file = fs::path(ref_.SessionDir) / "code-agent" / "state.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Owner read and write only, with the file type masked off.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto doc = base::ParseJson(Read(file));
  ASSERT_TRUE(doc);
  std::vector<std::string> keys;
  for (auto it = doc->begin(); it != doc->end(); ++it) keys.push_back(it.key());
  // Only fields with content appear besides the fixed ones: "changedFiles" is there for "x", while
  // the empty "plan" and "readFiles" are left out.
  EXPECT_EQ(keys, (std::vector<std::string>{"botID", "sessionID", "repoPath", "status", "currentPhase",
                                            "changedFiles", "updatedAt", "currentTurnID"}));
  // A file that names another bot is read as this session's.
  (*doc)["botID"] = "other";
  ASSERT_TRUE(base::WriteFile(file, base::DumpJson(*doc, 2)));
  EXPECT_EQ(State().botID, "bot1");
}

// A damaged file must neither block the task nor be lost: reading gives a default state, and the
// next save keeps the old bytes under another name.
TEST_F(StateTest, DamagedStateReadsIdleAndIsKeptBesideTheNextSave) {
  const fs::path dir = fs::path(ref_.SessionDir) / "code-agent";
  ASSERT_TRUE(base::MkdirAll(dir));
  // The closing brace is missing, so the text fails as JSON, and the "working" in it must not
  // reach the state.
  ASSERT_TRUE(base::WriteFile(dir / "state.json", "{\"status\": \"working\", \"readFiles\": 7"));
  CodeTaskState s = State();
  EXPECT_EQ(s.status, "idle");
  // The time is set although the file gave none.
  EXPECT_GT(s.updatedAt, 0);
  ASSERT_TRUE(manager_->RecordRead(Turn("t1"), {"a"}));
  EXPECT_EQ(State().readFiles, std::vector<std::string>{"a"});
  int kept = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    // The rest of the name is not fixed, so the copy is found by its prefix.
    if (e.path().filename().string().starts_with("state.json.broken-")) {
      ++kept;
      EXPECT_EQ(Read(e.path()), "{\"status\": \"working\", \"readFiles\": 7");
    }
  }
  // One save over the damaged file leaves exactly one copy.
  EXPECT_EQ(kept, 1);
}

}  // namespace
}  // namespace kelvanto::codestate
