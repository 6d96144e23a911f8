/*
 * Runs recorders from several threads against shared sessions, then compares the state on disk
 * with lists rebuilt from the loop indices. Each session has its own folder and turn but the same
 * repository, so threads meet both within a session and across sessions.
 */
#include <thread>

#include "codestate/test_util.h"

namespace kelvanto::codestate {
namespace {

namespace fs = std::filesystem;
using ConcurrencyTest = testing::TaskTest;

// Eight threads, two per session, record reads, changes and checkpoints into four sessions
// of one repository at once; every file stays readable and nothing recorded is lost.
TEST_F(ConcurrencyTest, ParallelRecordersKeepEveryPath) {
  constexpr int kSessions = 4;
  constexpr int kThreads = 8;
  constexpr int kFiles = 12;
  std::vector<SessionRef> refs;
  for (int s = 0; s < kSessions; ++s) {
    SessionRef r = ref_;
    r.SessionID = fmt::format("s{}", s);
    r.SessionDir = (home_.root() / "bots/bot1/sessions" / r.SessionID).string();
    r.TurnID = fmt::format("bot1:{}:1", r.SessionID);
    refs.push_back(r);
  }
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kFiles; ++i) Write(fmt::format("t{}/f{}.txt", t, i), "x");
  }
  // The hook runs on the recording threads after the lock is released, so calls can overlap and a
  // plain int would race.
  std::atomic<int> notified{0};
  manager_->SetOnChange([&](const SessionRef&, const CodeTaskState&) { ++notified; });
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const Context ctx = tools::WithCodeTaskSession(tools::WithCodeTaskRecorder(Context::Background(), manager_),
                                                     refs[t % kSessions]);
      for (int i = 0; i < kFiles; ++i) {
        const std::string rel = fmt::format("t{}/f{}.txt", t, i);
        tools::recordCodeRead(ctx, {rel});
        EXPECT_TRUE(tools::ensureCodeCheckpoint(ctx, {rel}, "repo_write"));
        tools::recordCodeChange(ctx, {rel});
      }
    });
  }
  // Destroying a jthread joins it, so all recording has ended before the state is read.
  threads.clear();
  for (int s = 0; s < kSessions; ++s) {
    auto state = manager_->GetState(refs[s]);
    ASSERT_TRUE(state) << state.error().text();
    std::vector<std::string> want;
    // Session 1 was served by threads 1 and 5, since t % 4 is 1 for both, which gives 24 paths.
    for (int t = s; t < kThreads; t += kSessions) {
      for (int i = 0; i < kFiles; ++i) want.push_back(fmt::format("t{}/f{}.txt", t, i));
    }
    // Recorded lists are sorted as text, so f10 comes before f2.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(state->readFiles, want);
    EXPECT_EQ(state->changedFiles, want);
    // One turn, one checkpoint holding every file the session's two threads changed.
    ASSERT_EQ(state->checkpoints.size(), 1u);
    std::vector<std::string> snapped;
    for (const auto& f : state->checkpoints[0].files) snapped.push_back(f.path);
    EXPECT_EQ(snapped, want);
  }
  // One call for each read, checkpoint and change: 8 * 12 * 3 = 288.
  EXPECT_EQ(notified.load(), kThreads * kFiles * 3);
}

}  // namespace
}  // namespace kelvanto::codestate
