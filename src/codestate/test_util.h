/*
 * Builds a small world for tests of a code-task Manager: a home folder with a repository under it,
 * a session reference pointing at both, and one manager shared by the calls of a test. Turn()
 * packs manager and reference into a context, while State() asks the same manager about that
 * session. Read() and Write() work on the files directly.
 */
#pragma once
// A temporary session folder and repository for the code-task tests.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "codestate/manager.h"
#include "tests/support/temp_home.h"

namespace kelvanto::codestate::testing {

namespace fs = std::filesystem;

class TaskTest : public ::testing::Test {
 protected:
  // gtest's fatal ASSERT macros cannot be used in a constructor, hence EXPECT.
  TaskTest() {
    repo_ = home_.root() / "repo";
    EXPECT_TRUE(base::MkdirAll(repo_));
    ref_ = SessionRef{"bot1", "s1", (home_.root() / "bots/bot1").string(),
                      (home_.root() / "bots/bot1/sessions/s1").string(), repo_.string(), "bot1:s1:1"};
  }
  // The turn's context: the manager and the reference with this turn identifier.
  Context Turn(const std::string& turn_id) {
    SessionRef r = ref_;
    r.TurnID = turn_id;
    return tools::WithCodeTaskSession(tools::WithCodeTaskRecorder(Context::Background(), manager_), r);
  }
  CodeTaskState State() {
    auto s = manager_->GetState(ref_);
    EXPECT_TRUE(s) << s.error().text();
    // A failed lookup is recorded and the test goes on with an empty state.
    return s ? *s : CodeTaskState{};
  }
  std::string Read(const fs::path& p) {
    auto t = base::ReadFile(p);
    return t ? *t : "<" + t.error().text() + ">";
  }
  void Write(const std::string& rel, const std::string& text) {
    // ASSERT leaves only Write(); the calling test continues.
    ASSERT_TRUE(base::MkdirAll((repo_ / rel).parent_path()));
    ASSERT_TRUE(base::WriteFile(repo_ / rel, text, 0644));
  }
  fs::path CheckpointsDir() const { return fs::path(ref_.SessionDir) / "code-agent" / "checkpoints"; }

  // Declared first, so it outlives repo_, ref_ and manager_.
  kelvanto::testing::TempHome home_;
  fs::path repo_;
  SessionRef ref_;
  std::shared_ptr<Manager> manager_ = std::make_shared<Manager>();
};

}  // namespace kelvanto::codestate::testing
