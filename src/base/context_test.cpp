/*
 * Checks how cancellation, deadlines and values pass between parent and child contexts, and that a
 * sleeping thread notices a cancel. Most cases build a small chain from the background context,
 * end one link and look at its neighbours. The threaded cases ask for sleeps of a day or longer,
 * so they finish promptly only if the cancel wakes the sleeper.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace kelvanto {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundIsNeverDone) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.StopToken().stop_possible());
  // A zero sleep is already over when the wait begins; it counts as completed because no deadline
  // shortened it and nothing was cancelled.
  EXPECT_TRUE(bg.SleepFor(0ns));
}

TEST(Context, CancelReachesChildrenButNotParents) {
  auto [parent, cancel_parent] = Context::Background().WithCancel();
  auto [child, cancel_child] = parent.WithCancel();
  // A value child has no stop source of its own and shares the one of `child`, while `grandchild`
  // gets a separate source linked to that one. Cancelling `child` below therefore covers both ways
  // a cancel travels down.
  Context valued = child.WithValue("k", 1);
  auto [grandchild, cancel_grandchild] = valued.WithCancel();

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(valued.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  auto err = child.Err();
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().text(), "context canceled");
  EXPECT_TRUE(is(err.error(), ErrorKind::kCanceled));
  EXPECT_TRUE(grandchild.StopToken().stop_requested());

  // Made after cancel_child(), which left the parent live, so this child starts live and ends
  // through cancel_parent().
  auto [sibling, cancel_sibling] = parent.WithCancel();
  cancel_parent();
  EXPECT_TRUE(parent.Done());
  EXPECT_TRUE(sibling.Done());
  // A child made after its parent was cancelled starts cancelled.
  auto [late, cancel_late] = parent.WithCancel();
  EXPECT_TRUE(late.Done());
  cancel_late();
  cancel_sibling();
  cancel_grandchild();
  cancel_child();  // cancelling twice is harmless
}

// The cancel function holds the stop state rather than the context, so it may be called after
// every copy of the context is destroyed.
TEST(Context, CancelOutlivesTheContext) {
  std::function<void()> cancel;
  {
    auto pair = Context::Background().WithCancel();
    cancel = pair.second;
  }
  cancel();  // the context is gone; the call must still be safe
  auto [parent, cancel_parent] = Context::Background().WithCancel();
  { auto child = parent.WithCancel(); }
  cancel_parent();  // the child's link to the parent was removed with it
  EXPECT_TRUE(parent.Done());
}

TEST(Context, DeadlineExceeded) {
  Context past = Context::Background().WithDeadline(Context::Clock::now() - 1s);
  EXPECT_TRUE(past.Done());
  auto err = past.Err();
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().text(), "context deadline exceeded");
  EXPECT_TRUE(is(err.error(), ErrorKind::kDeadline));
  EXPECT_FALSE(past.StopToken().stop_requested());  // a deadline is not a cancel
  // The deadline lies in the past, so the hour is cut to nothing and the call returns at once.
  EXPECT_FALSE(past.SleepFor(1h));

  // A child keeps the earlier of the two deadlines.
  Context later = past.WithDeadline(Context::Clock::now() + 1h);
  EXPECT_EQ(later.Deadline(), past.Deadline());
  EXPECT_TRUE(later.Done());
  // Inherits the expired deadline but has its own stop source, so it is done before anyone cancels
  // it. Once cancelled, its error changes, because Err looks at cancellation first.
  auto [cancellable, cancel] = past.WithCancel();
  EXPECT_TRUE(cancellable.Done());
  EXPECT_EQ(cancellable.Err().error().text(), "context deadline exceeded");
  cancel();
  EXPECT_EQ(cancellable.Err().error().text(), "context canceled");

  Context far = Context::Background().WithTimeout(1h);
  EXPECT_FALSE(far.Done());
  ASSERT_TRUE(far.Deadline().has_value());
  // A negative timeout gives a deadline one second ago, which is earlier than the inherited one
  // and so replaces it in the child alone.
  Context sooner = far.WithTimeout(-1s);
  EXPECT_LT(*sooner.Deadline(), *far.Deadline());
  EXPECT_TRUE(sooner.Done());
  EXPECT_FALSE(far.Done());
}

TEST(Context, ValuesNewestFirstAndTyped) {
  Context a = Context::Background().WithValue("workspace", std::string("/w1"));
  // From `b` upwards the chain reads workspace=/w2, level=3, workspace=/w1, so a lookup of
  // "workspace" stops at /w2 before it reaches the value set in `a`.
  Context b = a.WithValue("level", 3).WithValue("workspace", std::string("/w2"));
  auto [c, cancel] = b.WithCancel();
  ASSERT_NE(c.Value<std::string>("workspace"), nullptr);
  EXPECT_EQ(*c.Value<std::string>("workspace"), "/w2");
  EXPECT_EQ(*a.Value<std::string>("workspace"), "/w1");  // parents do not see children's values
  EXPECT_EQ(a.Value<int>("level"), nullptr);
  ASSERT_NE(c.Value<int>("level"), nullptr);
  EXPECT_EQ(*c.Value<int>("level"), 3);
  EXPECT_EQ(c.Value<long>("level"), nullptr);  // wrong type
  EXPECT_EQ(c.Value<int>("missing"), nullptr);
  cancel();
}

TEST(Context, SleepForWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  bool slept_fully = true;
  // The sleeper gets its own copy of the context and writes slept_fully by reference; the join
  // makes that write visible to the check. It does not matter whether cancel() runs before or
  // after the sleep begins, since a wait on an already stopped token returns at once.
  std::thread sleeper([&, c = ctx] { slept_fully = c.SleepFor(24h); });
  cancel();
  sleeper.join();
  EXPECT_FALSE(slept_fully);

  // The same through a parent's cancel and a value child in between.
  auto [parent, cancel_parent] = Context::Background().WithCancel();
  Context child = parent.WithValue("k", 1).WithTimeout(24h);
  std::thread sleeper2([&] { slept_fully = child.SleepFor(24h); });
  cancel_parent();
  sleeper2.join();
  EXPECT_FALSE(slept_fully);

  EXPECT_TRUE(Context::Background().SleepFor(1ms));
}

TEST(Context, HugeTimeoutsMeanWaitForever) {
  // "Forever" must not overflow into a deadline in the past.
  constexpr auto kForever = std::chrono::nanoseconds::max();
  // The sum of now and the timeout is held at the clock's maximum, so the deadline exists but is
  // not reached.
  Context forever = Context::Background().WithTimeout(kForever);
  EXPECT_FALSE(forever.Done());
  auto [ctx, cancel] = forever.WithCancel();
  bool slept_fully = true;
  // Both the sleep's end and the inherited deadline sit at the clock's maximum, so the deadline
  // does not count as the earlier one, and the false result comes from the cancel.
  std::thread sleeper([&, c = ctx] { slept_fully = c.SleepFor(kForever); });
  cancel();
  sleeper.join();
  EXPECT_FALSE(slept_fully);
}

}  // namespace
}  // namespace kelvanto
