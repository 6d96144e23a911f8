#include "stream/scheduler.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace kelvanto::stream {
namespace {

using std::chrono::milliseconds;

TEST(ThreadScheduler, RunsTasksByDeadlineAndSkipsCancelledOnes) {
  std::mutex mu;
  std::vector<std::string> ran;
  std::promise<void> done;
  auto record = [&](std::string name) {
    return [&, name] {
      std::lock_guard lock(mu);
      ran.push_back(name);
      if (ran.size() == 4) done.set_value();
    };
  };
  {
    ThreadScheduler timers;
    // The first task holds the worker, so the due task behind it is still pending when
    // cancelled.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    timers.After(milliseconds(20), record("late"));
    timers.After(milliseconds(0), [released, first = record("first")] {
      released.wait();
      first();
    });
    auto dropped = timers.After(milliseconds(0), record("cancelled"));
    EXPECT_TRUE(timers.Cancel(dropped));
    EXPECT_FALSE(timers.Cancel(dropped)) << "a task is cancelled once";
    release.set_value();
    // A task may arm another and cancel a pending one without deadlocking the worker.
    Scheduler::TaskId victim = timers.After(std::chrono::hours(1), record("victim"));
    timers.After(milliseconds(5), [&, victim, arm = record("arming"), armed = record("armed")] {
      arm();
      EXPECT_TRUE(timers.Cancel(victim));
      timers.After(milliseconds(0), armed);
    });
    timers.After(std::chrono::hours(2), record("never"));  // dropped by the destructor
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }
  ASSERT_EQ(ran.size(), 4u);
  EXPECT_EQ(ran[0], "first");
  EXPECT_EQ(ran[1], "arming") << "of two due tasks the earlier deadline runs first";
  // "armed" is due when "arming" ran, which may be before or after "late" falls due.
  EXPECT_EQ(std::set<std::string>(ran.begin() + 2, ran.end()), (std::set<std::string>{"armed", "late"}));
}

TEST(ManualScheduler, AdvanceRunsWhatFallsDueIncludingTasksArmedOnTheWay) {
  ManualScheduler timers;
  std::vector<std::string> ran;
  timers.After(milliseconds(50), [&] {
    ran.push_back("a@" + std::to_string(timers.Now().count()));
    timers.After(milliseconds(30), [&] { ran.push_back("b@" + std::to_string(timers.Now().count())); });
  });
  timers.Advance(milliseconds(49));
  EXPECT_TRUE(ran.empty());
  timers.Advance(milliseconds(40));
  EXPECT_EQ(ran, (std::vector<std::string>{"a@50", "b@80"}));
  EXPECT_EQ(timers.Now(), milliseconds(89));
  EXPECT_EQ(timers.Pending(), 0u);
}

}  // namespace
}  // namespace kelvanto::stream
