#include "tools/cron/cron_manager.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"

namespace kelvanto::tools::cron {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand; moving it wakes the scheduler.
class ManualCronClock final : public WaitableClock {
 public:
  explicit ManualCronClock(base::SysTime t) : now_(t) {}
  base::SysTime Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(std::chrono::seconds d) {
    std::vector<std::pair<std::mutex*, std::condition_variable*>> waiters;
    {
      std::lock_guard lock(mu_);
      now_ += d;
      waiters = waiters_;
    }
    // Under the waiter's own mutex, so the wake-up cannot fall between its check and its wait.
    for (auto [m, cv] : waiters) {
      std::lock_guard lock(*m);
      cv->notify_all();
    }
  }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::optional<base::SysTime> until,
                 const std::function<bool()>& wake) override {
    {
      std::lock_guard l(mu_);
      waiters_.emplace_back(lock.mutex(), &cv);
    }
    // Every move of the clock ends the wait, so a scheduler with nothing due still records
    // that it has looked at the new time.
    const base::SysTime entered = Now();
    cv.wait(lock, [&] { return wake() || Now() != entered || (until && Now() >= *until); });
    std::lock_guard l(mu_);
    std::erase(waiters_, std::pair<std::mutex*, std::condition_variable*>(lock.mutex(), &cv));
  }

 private:
  mutable std::mutex mu_;
  base::SysTime now_;
  std::vector<std::pair<std::mutex*, std::condition_variable*>> waiters_;
};

// Polls until the condition holds; the bound only turns a hang into a failure.
bool WaitFor(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 15s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Runs fired jobs on the scheduler's own thread, so a pass is complete once it is checked.
void Inline(std::function<void()> job) { job(); }

TEST(CronManager, EverySecondFiresOncePerSecondUntilRemoved) {
  auto clock = std::make_shared<ManualCronClock>(base::FromUnixMilli(1777630830000));
  CronManager mgr(clock, Inline);
  std::atomic<int> runs{0};
  ASSERT_TRUE(mgr.AddJob("tick", "* * * * * *", [&] { ++runs; }));
  mgr.Start();
  // The first pass sets the next run from the start time.
  ASSERT_TRUE(WaitFor([&] { return mgr.scheduler().CheckedThrough().has_value(); }));
  auto advance_and_settle = [&](std::chrono::seconds d) {
    clock->Advance(d);
    const base::SysTime now = clock->Now();
    ASSERT_TRUE(WaitFor([&] { return mgr.scheduler().CheckedThrough() >= now; }));
  };
  for (int i = 1; i <= 3; ++i) {
    advance_and_settle(1s);
    EXPECT_EQ(runs.load(), i);
  }
  mgr.RemoveJob("tick");
  for (int i = 0; i < 3; ++i) advance_and_settle(1s);
  EXPECT_EQ(runs.load(), 3) << "no run after removal";
  mgr.Stop();
}

TEST(CronManager, ReplacedIdentifierRunsOnlyTheNewJob) {
  auto clock = std::make_shared<ManualCronClock>(base::FromUnixMilli(1777630830000));
  CronManager mgr(clock, Inline);
  std::atomic<int> old_runs{0}, new_runs{0};
  ASSERT_TRUE(mgr.AddJob("j", "* * * * * *", [&] { ++old_runs; }));
  ASSERT_TRUE(mgr.AddJob("j", "@every 2s", [&] { ++new_runs; }));
  EXPECT_EQ(mgr.ListJobs(), std::vector<std::string>{"j"});
  mgr.Start();
  ASSERT_TRUE(WaitFor([&] { return mgr.scheduler().CheckedThrough().has_value(); }));
  clock->Advance(2s);
  const base::SysTime now = clock->Now();
  ASSERT_TRUE(WaitFor([&] { return mgr.scheduler().CheckedThrough() >= now; }));
  EXPECT_EQ(old_runs.load(), 0);
  EXPECT_EQ(new_runs.load(), 1);
  mgr.RemoveJob("j");
  EXPECT_TRUE(mgr.ListJobs().empty());
}

// Records the logger's JSON lines.
class RecordingSink : public log::Sink {
 public:
  Status Write(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
    return Ok();
  }
  size_t Count(std::string_view part) {
    std::lock_guard lock(mu);
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(part) != std::string::npos;
    }));
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(CronTool, ActionsAndTheirTexts) {
  auto mgr = std::make_shared<CronManager>(std::make_shared<ManualCronClock>(base::FromUnixMilli(0)), Inline);
  CronTool tool(mgr);
  auto call = [&](const Json& args) { return tool.Execute(Context::Background(), args); };

  auto five = call({{"action", "add"}, {"jobId", "job1"}, {"schedule", "* * * * *"}});
  ASSERT_FALSE(five.has_value());
  EXPECT_EQ(five.error().text(), "add cron job job1: expected exactly 6 fields, found 5: [* * * * *]");
  EXPECT_EQ(*call({{"action", "list"}}), Json::array());
  EXPECT_EQ(call({{"action", "add"}, {"jobId", "x"}}).error().text(), "add cron job x: empty spec string");

  // A fired job reaches nobody: the model learns so before it calls and in what it reads back,
  // so it does not tell the user a reminder is set.
  for (const std::string& told : {tool.Description(), std::string(kFiredJobNote)}) {
    EXPECT_NE(told.find("nothing is shown to the user"), std::string::npos) << told;
    EXPECT_NE(told.find("Do not use this tool for reminders"), std::string::npos) << told;
  }
  const Json note = std::string(kFiredJobNote);
  EXPECT_EQ(*call({{"action", "add"}, {"jobId", "daily"}, {"schedule", "@daily"}, {"message", "remind me"}}),
            (Json{{"status", "added"}, {"jobId", "daily"}, {"note", note}}));
  EXPECT_EQ(*call({{"action", "add"}, {"schedule", "@every 10m"}}),
            (Json{{"status", "added"}, {"jobId", ""}, {"note", note}}));
  EXPECT_EQ(*call({{"action", "list"}}), (Json{"", "daily"}));
  EXPECT_EQ(*call({{"action", "remove"}, {"jobId", "nope"}}), (Json{{"status", "removed"}, {"jobId", "nope"}}));
  EXPECT_EQ(*call({{"action", "remove"}, {"jobId", "daily"}}), (Json{{"status", "removed"}, {"jobId", "daily"}}));
  EXPECT_EQ(*call({{"action", "list"}}), (Json{""}));

  EXPECT_EQ(call({{"action", "List"}}).error().text(), "unknown cron action: List");
  EXPECT_EQ(call(Json::object()).error().text(), "unknown cron action: ");
  EXPECT_EQ(call({{"action", 3}}).error().text(), "unknown cron action: ");
}

TEST(CronTool, ShortRealRunLogsEachExecution) {
  auto sink = std::make_shared<RecordingSink>();
  log::Reset();
  log::Install(sink);
  {
    auto mgr = NewCronManager();
    mgr->Start();
    CronTool tool(mgr);
    ASSERT_TRUE(tool.Execute(Context::Background(), {{"action", "add"}, {"jobId", "tick"}, {"schedule", "* * * * * *"}}));
    EXPECT_TRUE(WaitFor([&] { return sink->Count(R"("jobId":"tick")") >= 2; }));
    ASSERT_TRUE(tool.Execute(Context::Background(), {{"action", "remove"}, {"jobId", "tick"}}));
    mgr->Stop();
  }
  EXPECT_EQ(sink->Count(R"("message":"cron scheduler started")"), 1u);
  EXPECT_EQ(sink->Count(R"("message":"cron scheduler stopped")"), 1u);
  EXPECT_GE(sink->Count(R"("message":"cron job executed")"), 2u);
  log::Reset();
}

}  // namespace
}  // namespace kelvanto::tools::cron
