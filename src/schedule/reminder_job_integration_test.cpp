// The reminder job against the loopback fake cloud through the real request core: ticks by
// hand, an injected clock, and the events it sends.
#include "schedule/reminder_job.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "cloud/core.h"
#include "cloud/envelope.h"
#include "schedule/service.h"
#include "secrets/store.h"
#include "tests/support/fake_cloud_server.h"

namespace kelvanto::schedule {
namespace {

using base::Json;
using kelvanto::testing::FakeCloudServer;
using namespace std::chrono_literals;

constexpr std::chrono::seconds kGuard{20};
constexpr const char* kRemindersPath = "/api/v1/schedules/reminders";

// A ticker fired by the test.
class HandTicker final : public cloud::Ticker {
 public:
  struct State {
    std::mutex mu;
    std::function<void()> fire;
    bool stopped = false;
    std::chrono::seconds interval{0};
  };
  explicit HandTicker(std::shared_ptr<State> s) : s_(std::move(s)) {}
  void Start(std::function<void()> fire) override {
    std::lock_guard lock(s_->mu);
    s_->fire = std::move(fire);
  }
  void Stop() override {
    std::lock_guard lock(s_->mu);
    s_->stopped = true;
    s_->fire = nullptr;
  }

 private:
  std::shared_ptr<State> s_;
};

class Events {
 public:
  void Emit(std::string_view event, const Json& payload) {
    {
      std::lock_guard lock(mu_);
      got_.emplace_back(std::string(event), payload);
    }
    cv_.notify_all();
  }
  std::vector<Json> Of(std::string_view event) const {
    std::lock_guard lock(mu_);
    std::vector<Json> out;
    for (const auto& [e, p] : got_) {
      if (e == event) out.push_back(p);
    }
    return out;
  }
  bool WaitFor(std::string_view event, size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kGuard, [&] {
      size_t c = 0;
      for (const auto& [e, p] : got_) c += e == event;
      return c >= n;
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Json>> got_;
};

class ReminderJobTest : public ::testing::Test {
 protected:
  ReminderJobTest() {
    cloud_.AddUser("ann", "pw", Json{{"id", "u-1"}});
    cloud::CoreDeps core;
    core.address = [this] { return cloud_.BaseURL(); };
    core.stored_refresh_token = []() -> Result<std::string> { return std::unexpected(secrets::ErrSecretNotFound); };
    core.keep_refresh_token = [](std::string_view) { return Ok(); };
    core_ = std::make_unique<cloud::Core>(std::move(core));

    ReminderJobDeps deps;
    deps.app_ready = [this] { return ready_.load(); };
    deps.access_token = [this] { return core_->currentAccessToken(); };
    deps.reminders = [this](const Context& ctx) {
      int unseen = -1;
      running_at_first_poll_.compare_exchange_strong(unseen, job_->Running() ? 1 : 0);
      return Service([this](const Context& c, std::string_view m, std::string_view p, const Json* b) {
               return core_->cloudJSON(c, m, p, b);
             }).Reminders(ctx);
    };
    deps.refresh = [this](const Context& ctx) { return core_->refreshCurrentCloudToken(ctx); };
    deps.emit = [this](std::string_view e, const Json& p) { events_.Emit(e, p); };
    deps.clock = &clock_;
    deps.make_ticker = [this](std::chrono::seconds interval) {
      auto s = std::make_shared<HandTicker::State>();
      s->interval = interval;
      if (auto hook = std::exchange(on_ticker_, nullptr)) hook();
      std::lock_guard lock(tickersMu_);
      tickers_.push_back(s);
      return std::make_unique<HandTicker>(s);
    };
    job_ = std::make_unique<ReminderJob>(std::move(deps));
  }
  // Shut down before reset: a poll still running after a Stop asks job_ (see deps.reminders),
  // and reset() clears job_ before the destructor joins that poll's thread.
  ~ReminderJobTest() override {
    if (job_) job_->Shutdown();
    job_.reset();
  }

  void SignIn() {
    const Json body = {{"account", "ann"}, {"password", "pw"}};
    auto reply = core_->cloudRequestRaw(Context::Background(), "POST", "/api/v1/auth/login", &body, false, false);
    ASSERT_TRUE(reply) << reply.error().text();
    auto auth = cloud::parseCloudAuthResponse(*reply, "", core_->Now());
    ASSERT_TRUE(auth) << auth.error().text();
    core_->SetSession(auth->cred, auth->user);
  }
  // The tickers made so far and how many are still running.
  std::vector<std::shared_ptr<HandTicker::State>> Tickers() {
    std::lock_guard lock(tickersMu_);
    return tickers_;
  }
  size_t LiveTickers() {
    size_t n = 0;
    for (auto& t : Tickers()) {
      std::lock_guard lock(t->mu);
      n += !t->stopped;
    }
    return n;
  }
  // Fires the current job's ticker once.
  void Tick() {
    auto t = Tickers().back();
    std::function<void()> fire;
    {
      std::lock_guard lock(t->mu);
      fire = t->fire;
    }
    ASSERT_TRUE(fire) << "the job's ticker is not running";
    fire();
  }
  // One more poll, seen through its list event.
  void PollAgain(size_t nth) {
    Tick();
    ASSERT_TRUE(events_.WaitFor(kRemindersEvent, nth));
  }
  void Remind(std::string remind_at) {
    cloud_.SetData("GET", kRemindersPath,
                   Json{{"list", Json::array({Json{{"id", "s1"}, {"remind_level", "URGENT "}, {"remind_at", remind_at}},
                                              Json::object()})}});
  }

  FakeCloudServer cloud_;
  std::unique_ptr<cloud::Core> core_;
  std::atomic<bool> ready_{true};
  base::ManualClock clock_{base::SysTime(std::chrono::seconds(1'800'000'000))};
  Events events_;
  std::mutex tickersMu_;
  std::vector<std::shared_ptr<HandTicker::State>> tickers_;
  std::unique_ptr<ReminderJob> job_;
  // Runs once inside the next start, as its ticker is made (on the starting thread).
  std::function<void()> on_ticker_;
  // Whether the job counted as running when its first poll asked the cloud (-1: no poll yet).
  std::atomic<int> running_at_first_poll_{-1};
};

TEST_F(ReminderJobTest, AReminderIsListedAtEveryPollAndAnnouncedOncePerKeyAndPerThreeDays) {
  SignIn();
  Remind("2026-05-04T09:00:00+08:00");
  ASSERT_TRUE(job_->Start(5));
  EXPECT_EQ(Tickers().back()->interval, 5s);
  ASSERT_TRUE(events_.WaitFor(kRemindersEvent, 1)) << "the first poll happens at once";
  PollAgain(2);
  PollAgain(3);

  const auto lists = events_.Of(kRemindersEvent);
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_EQ(lists[2]["count"], 1) << "the empty object is skipped";
  EXPECT_EQ(lists[2]["items"].size(), 1u);
  ASSERT_TRUE(events_.WaitFor(kReminderEvent, 1));
  const Json first = events_.Of(kReminderEvent).at(0);
  EXPECT_EQ(first["schedule_id"], "s1");
  EXPECT_EQ(first["level"], "urgent");
  EXPECT_EQ(first["title"], "日程提醒");
  EXPECT_EQ(first["content"], "日程提醒");
  EXPECT_EQ(first["sent_at"], base::FormatRFC3339Local(clock_.Now()));
  for (const auto& r : cloud_.Requests(kRemindersPath)) {
    EXPECT_EQ(r.Header("Authorization"), "Bearer " + core_->currentAccessToken());
  }

  // The same schedule with a new reminder time is a new reminder.
  Remind("2026-05-04T09:20:00+08:00");
  PollAgain(4);
  ASSERT_TRUE(events_.WaitFor(kReminderEvent, 2));
  EXPECT_EQ(events_.Of(kReminderEvent)[1]["remind_at"], "2026-05-04T09:20:00+08:00");

  // More than 72 hours after its announcement the key is forgotten at the end of a poll, and
  // the next poll that still returns it announces it again.
  clock_.Advance(72h + 1s);
  PollAgain(5);
  PollAgain(6);
  ASSERT_TRUE(events_.WaitFor(kReminderEvent, 3));
  EXPECT_EQ(job_->SeenCount(), 1u) << "both earlier keys were pruned";

  // Once every thread is joined the counts are final: six lists, three announcements.
  job_->Shutdown();
  EXPECT_EQ(events_.Of(kRemindersEvent).size(), 6u);
  EXPECT_EQ(events_.Of(kReminderEvent).size(), 3u);
}

TEST_F(ReminderJobTest, ATokenErrorRefreshesAndAsksOnceMore) {
  SignIn();
  Remind("t1");
  // The request core's own retry absorbs one expired reply.
  cloud_.FailNextWithExpiredToken(1);
  ASSERT_TRUE(job_->Start(60));
  ASSERT_TRUE(events_.WaitFor(kRemindersEvent, 1));
  EXPECT_EQ(cloud_.Count("/api/v1/auth/refresh-token"), 1u);
  EXPECT_EQ(cloud_.Count(kRemindersPath), 2u);

  // When the core's repeat fails as well, the job refreshes once more and asks again.
  cloud_.FailNextWithExpiredToken(2);
  PollAgain(2);
  EXPECT_EQ(cloud_.Count("/api/v1/auth/refresh-token"), 3u);
  EXPECT_EQ(cloud_.Count(kRemindersPath), 5u);

  // When the second ask fails through the core's repeat too, the poll fails: nothing is sent
  // and the job goes on.
  cloud_.FailNextWithExpiredToken(4);
  auto failed = job_->Poll(Context::Background());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(cloud::isCloudAuthTokenError(failed.error())) << failed.error().text();
  EXPECT_EQ(cloud_.Count(kRemindersPath), 9u);
  EXPECT_EQ(events_.Of(kRemindersEvent).size(), 2u);
  EXPECT_EQ(events_.Of(kReminderEvent).size(), 1u);
  EXPECT_TRUE(job_->Running());
}

TEST_F(ReminderJobTest, RefusedStartsLeaveTheRunningJobAlone) {
  auto signed_out = job_->Start(5);
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().text(), "not logged in");
  EXPECT_TRUE(Tickers().empty());

  SignIn();
  ASSERT_TRUE(job_->Start(0));
  EXPECT_EQ(Tickers().back()->interval, 60s) << "0 means 60 s";
  ASSERT_TRUE(events_.WaitFor(kRemindersEvent, 1));

  core_->ClearSession();
  auto refused = job_->Start(5);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "not logged in");
  ready_ = false;
  auto early = job_->Start(5);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text(), "app not ready");
  EXPECT_TRUE(job_->Running());
  EXPECT_EQ(Tickers().size(), 1u);
  EXPECT_EQ(LiveTickers(), 1u);
}

TEST_F(ReminderJobTest, ConcurrentStartsLeaveOneJobAndStopsKeepTheAnnouncedSet) {
  SignIn();
  Remind("t1");
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  auto start = [&] {
    gate.wait();
    return job_->Start(30);
  };
  auto a = std::async(std::launch::async, start);
  auto b = std::async(std::launch::async, start);
  go.set_value();
  ASSERT_TRUE(a.get());
  ASSERT_TRUE(b.get());
  EXPECT_EQ(Tickers().size(), 2u);
  EXPECT_EQ(LiveTickers(), 1u) << "the first job was replaced, not joined by a second";
  ASSERT_TRUE(events_.WaitFor(kReminderEvent, 1));

  job_->Stop();
  EXPECT_FALSE(job_->Running());
  EXPECT_EQ(LiveTickers(), 0u);
  job_->Stop();  // nothing runs: nothing happens

  // A new job still knows what was announced. Each of the three jobs polled once (a stop
  // lets a poll in progress finish); once they are joined, the counts are final.
  ASSERT_TRUE(job_->Start(30));
  ASSERT_TRUE(events_.WaitFor(kRemindersEvent, 3));
  job_->Shutdown();
  EXPECT_EQ(events_.Of(kRemindersEvent).size(), 3u);
  EXPECT_EQ(events_.Of(kReminderEvent).size(), 1u);
}

// A sign-out while the warm-up's start is under way: the stop waits for that start and ends
// the job it made, rather than finding nothing yet and leaving the new job polling with the
// signed-out account.
TEST_F(ReminderJobTest, AStopDuringAStartEndsTheJobItMade) {
  SignIn();
  Remind("t1");
  std::mutex mu;
  std::condition_variable cv;
  bool stop_returned = false;
  std::thread stopper;
  on_ticker_ = [&] {
    stopper = std::thread([&] {
      job_->Stop();
      std::lock_guard lock(mu);
      stop_returned = true;
      cv.notify_all();
    });
    // Lets the stop finish first if it does not wait for this start (a bound, not a check).
    std::unique_lock lock(mu);
    cv.wait_for(lock, 1s, [&] { return stop_returned; });
  };
  ASSERT_TRUE(job_->Start(30));
  stopper.join();
  EXPECT_FALSE(job_->Running()) << "a stop during the start left its job running";
  EXPECT_EQ(LiveTickers(), 0u);
}

TEST_F(ReminderJobTest, AJobCountsAsRunningFromItsFirstPoll) {
  SignIn();
  Remind("t1");
  ASSERT_TRUE(job_->Start(30));
  ASSERT_TRUE(events_.WaitFor(kRemindersEvent, 1));
  EXPECT_EQ(running_at_first_poll_.load(), 1) << "the first poll came before the job counted as running";
  job_->Stop();
  EXPECT_FALSE(job_->Running());
}

TEST_F(ReminderJobTest, ShutdownEndsAQueryInProgressAndLaterStartsFail) {
  SignIn();
  cloud_.HoldPath(kRemindersPath);
  ASSERT_TRUE(job_->Start(5));
  ASSERT_TRUE(cloud_.WaitForRequests(kRemindersPath, 1));
  job_->Shutdown();  // returns although the cloud never answers
  EXPECT_FALSE(job_->Running());
  EXPECT_TRUE(events_.Of(kRemindersEvent).empty());
  auto late = job_->Start(5);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "app not ready");
  cloud_.Release();
}

}  // namespace
}  // namespace kelvanto::schedule
