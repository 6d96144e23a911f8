// The history repairs a turn relies on: its one-shot control messages leave again after the
// model call, and a turn stopped between tool calls leaves no half-answered group behind.
#include <gtest/gtest.h>

#include "agent/context_test_util.h"
#include "agent/history_shaping.h"

namespace kelvanto::agent {
namespace {

using testing::Assistant;
using testing::Calls;
using testing::Msg;
using testing::Shape;
using testing::TestAgent;
using testing::ToolResult;
using testing::User;
using V = std::vector<std::string>;

class SessionHistoryTest : public ::testing::Test {
 protected:
  std::shared_ptr<Session> NewSession(std::vector<models::Message> history) {
    agent_ = TestAgent(clock_);
    return agent_->GetOrCreateSessionWithContext("k", "", nullptr, history);
  }
  base::ManualClock clock_{base::SysTime{}};
  std::shared_ptr<Agent> agent_;
};

TEST_F(SessionHistoryTest, AllControlMessagesOfAStepAndOnlyThoseAreRemoved) {
  // The user's own text may look like a control message; it is not one of the step's.
  auto s = NewSession({User("[system: this is what I typed]")});
  s->AppendMessage(Calls({"a"}));
  s->AppendMessage(ToolResult("a"));
  s->AppendControlMessage(User("[system:browser_fallback] try the browser"));
  s->AppendControlMessage(User("  [system:artifact_write] use the write tool"));
  s->removeStepControlMessages();
  EXPECT_EQ(Shape(s->Messages()), (V{"user:[system: this is what I typed]", "assistant(a)", "tool[a]:ok"}))
      << "both of the step's reminders go, the user's message stays";

  s->removeStepControlMessages();
  EXPECT_EQ(s->MessageCount(), 3u) << "a step without reminders removes nothing";

  // A reminder of an earlier step that somehow remained is not this step's to remove.
  s->AppendMessage(User("[system:x] left over"));
  s->AppendControlMessage(User("[system:x] fresh"));
  s->AppendMessage(Assistant("[system: not a control message]"));
  s->removeStepControlMessages();
  EXPECT_EQ(Shape(s->Messages()), (V{"user:[system: this is what I typed]", "assistant(a)", "tool[a]:ok",
                                     "user:[system:x] left over", "assistant:[system: not a control message]"}));
}

TEST_F(SessionHistoryTest, ControlMessagesMovedByCompactionAreStillFoundAndResetForgetsThem) {
  auto s = NewSession({User("q")});
  s->AppendControlMessage(User("[system:r] same text"));
  s->AppendControlMessage(User("[system:r] same text"));
  s->AppendMessage(Assistant("answer"));  // appended after them: they are no longer last
  s->removeStepControlMessages();
  EXPECT_EQ(Shape(s->Messages()), (V{"user:q", "assistant:answer"}));

  s->AppendControlMessage(User("[system:r] pending"));
  s->Reset();
  s->AppendMessage(User("[system:r] pending"));  // typed by the user after the reset
  s->removeStepControlMessages();
  EXPECT_EQ(s->MessageCount(), 1u) << "a reset forgets the step's reminders";
}

TEST_F(SessionHistoryTest, CancelledTurnLeavesNoHalfToolGroup) {
  const Error cancelled("context canceled", ErrorKind::kCanceled);

  // Cancelled after the first of three results was stored.
  auto s = NewSession({User("q"), Calls({"a", "b", "c"}), ToolResult("a", "done")});
  s->repairOpenToolCalls(cancelled);
  EXPECT_EQ(Shape(s->Messages()), (V{"user:q", "assistant(a,b,c)", "tool[a]:done", "tool[b]:Error: context canceled",
                                     "tool[c]:Error: context canceled"}));
  EXPECT_EQ(Shape(sanitizeMessages(s->Messages())), Shape(s->Messages())) << "a complete group: requests keep it";

  // Cancelled before any result (parallel calls record none).
  auto none = NewSession({User("q"), Calls({"x"}, "checking")});
  none->repairOpenToolCalls(cancelled);
  EXPECT_EQ(Shape(none->Messages()), (V{"user:q", "assistant(x):checking", "tool[x]:Error: context canceled"}));

  // A complete history is left alone, as is one without tool calls.
  auto complete = NewSession({User("q"), Calls({"a"}), ToolResult("a"), Assistant("final")});
  complete->repairOpenToolCalls(cancelled);
  EXPECT_EQ(complete->MessageCount(), 4u);
  auto plain = NewSession({User("q")});
  plain->repairOpenToolCalls(cancelled);
  EXPECT_EQ(plain->MessageCount(), 1u);

  // Results out of call order still count as answers.
  auto reordered = NewSession({User("q"), Calls({"a", "b"}), ToolResult("b")});
  reordered->repairOpenToolCalls(cancelled);
  EXPECT_EQ(Shape(reordered->Messages()), (V{"user:q", "assistant(a,b)", "tool[b]:ok", "tool[a]:Error: context canceled"}));
}

}  // namespace
}  // namespace kelvanto::agent
