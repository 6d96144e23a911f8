// The notification stream against the fake cloud over real HTTP: events as they arrive,
// errors, token renewal and the retry schedule, with the waits injected.
#include "cloud/notification_stream.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "base/json.h"
#include "cloud/core.h"
#include "cloud/envelope.h"
#include "secrets/store.h"
#include "tests/support/fake_cloud_server.h"

namespace kelvanto::cloud {
namespace {

using namespace std::chrono_literals;
using base::Json;
using testing::FakeCloudServer;
using testing::RecordedRequest;
using testing::ResponseWriter;
using testing::SseWriter;

constexpr std::string_view kPath = "/api/v1/notifications/stream";

// The tests inject the stream's callbacks and check what these recorded. emit, wait and pause
// write events_, delays_ and pauses_ under mu_, since the stream calls them from its reader
// thread. A test may read the vectors without the lock once the stream has been destroyed, because
// the destructor joins the reader. Wait for the expected state first, then destroy the stream,
// then compare.
class NotificationStreamTest : public ::testing::Test {
 protected:
  NotificationStreamTest() {
    cloud_.AddUser("ann", "pw", Json{{"id", "u-1"}});
    CoreDeps deps;
    deps.address = [this] { return cloud_.BaseURL(); };
    // No refresh token is on disk, so a test starts signed out until it calls SignIn.
    deps.stored_refresh_token = []() -> Result<std::string> { return std::unexpected(secrets::ErrSecretNotFound); };
    deps.keep_refresh_token = [](std::string_view) { return Ok(); };
    core_ = std::make_unique<Core>(std::move(deps));
  }

  // Logs in over HTTP as the user the constructor added and puts the parsed credential into the
  // core, so that later stream requests carry a token the fake cloud issued. It returns void
  // because gtest's ASSERT macros can only be used in functions that do.
  void SignIn() {
    const Json body = {{"account", "ann"}, {"password", "pw"}};
    auto reply = core_->cloudRequestRaw(Context::Background(), "POST", "/api/v1/auth/login", &body, false, false);
    ASSERT_TRUE(reply) << reply.error().text();
    auto auth = parseCloudAuthResponse(*reply, "", core_->Now());
    ASSERT_TRUE(auth);
    core_->SetSession(auth->cred, auth->user);
  }

  // Each attempt's answer, by attempt number (1, 2, ...).
  void Route(std::function<void(int attempt, const RecordedRequest&, ResponseWriter&)> f) {
    // f is captured by value because the route outlives this call. The counter is raised before f
    // runs, so the first request is attempt 1.
    cloud_.AddStreamRoute("GET", std::string(kPath), [this, f](const RecordedRequest& req, ResponseWriter& w) {
      f(++attempts_, req, w);
    });
  }

  // Starts a stream whose waits are recorded; the `waits`-th wait ends the reader.
  std::unique_ptr<NotificationStream> Run(size_t waits) {
    // The limit is stored before Start creates the reader, so the wait callback cannot see an
    // older value.
    limit_ = waits;
    auto ns = std::make_unique<NotificationStream>(NotificationStreamDeps{
        .core = core_.get(),
        .emit = [this](std::string_view name, const Json& payload) {
          // Name and payload are joined into one string, so a null payload reads as
          // "notification:connected null" and a whole sequence can be compared at once.
          std::lock_guard lock(mu_);
          events_.push_back(std::string(name) + " " + base::DumpJson(payload));
          cv_.notify_all();
        },
        .wait = [this](const Context& ctx, std::chrono::seconds d) {
          std::lock_guard lock(mu_);
          delays_.push_back(d.count());
          cv_.notify_all();
          // The current wait is already in delays_ here. With a limit of 2, the first wait gives 1
          // < 2 and lets the reader go on, the second gives 2 < 2 and ends it: two waits, so two
          // attempts when each is followed by one.
          return delays_.size() < limit_ && !ctx.Done();
        },
        .pause = [this](const Context&, std::chrono::milliseconds d) {
          std::lock_guard lock(mu_);
          // Returns at once without sleeping, which keeps the pacing test fast. The event count
          // taken here shows where in the sequence the pause fell.
          pauses_.emplace_back(events_.size(), d.count());
          return true;
        },
        .now = [] { return std::chrono::steady_clock::time_point{}; }});  // time stands still
    auto s = ns->Start(Context::Background());
    EXPECT_TRUE(s) << s.error().text();
    return ns;
  }

  // Waits until the reader ended by the wait limit, then joins it.
  void Finish(std::unique_ptr<NotificationStream>& ns) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, 30s, [&] { return delays_.size() >= limit_; }));
    // The lock has to go before the join: a reader still about to enter one of the callbacks would
    // wait for mu_ while this thread waited for the reader.
    lock.unlock();
    ns.reset();
  }

  // For tests that must act while the stream is still open. It looks through all events recorded
  // so far, so one that arrived before the call counts as well; false means 30 s went by without
  // it.
  bool WaitForEvent(std::string_view prefix) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] {
      for (auto& e : events_)
        if (e.starts_with(prefix)) return true;
      return false;
    });
  }

  FakeCloudServer cloud_;
  std::unique_ptr<Core> core_;
  // Atomic because the route's handler raises it while it answers a request, not the test's own
  // code.
  std::atomic<int> attempts_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::vector<int64_t> delays_;
  std::vector<std::pair<size_t, int64_t>> pauses_;  // (events emitted before it, its length in ms)
  size_t limit_ = 0;
};

// The pieces cut a field value, a field name and the blank line's place apart from each other, so
// the parser has to carry an unfinished line from one read to the next.
TEST_F(NotificationStreamTest, EventsSplitAcrossReadsArePassedOnWhole) {
  SignIn();
  Route([this](int, const RecordedRequest& req, ResponseWriter& w) {
    EXPECT_EQ(req.Header("Accept"), "text/event-stream");
    EXPECT_EQ(req.Header("Cache-Control"), "no-cache");
    EXPECT_EQ(req.Header("Authorization"), "Bearer " + core_->currentAccessToken());
    SseWriter sse(w);
    sse.Start();
    // Put together, this is an "update" event with two data lines, a comment between them and the
    // blank line, then a data line with no line end. That last one becomes an event only because
    // the body ends, and its type is back to "message".
    for (std::string_view piece : {"event: up", "date\r\nda", "ta: a\r\n", "data: b\r\n: note\r\n", "\r\n",
                                   "data:  {\"x\":1}  "})
      sse.Raw(piece);
    sse.End();
  });
  auto ns = Run(1);
  Finish(ns);
  EXPECT_EQ(events_, (std::vector<std::string>{
                         "notification:connected null",
                         R"(notification:event {"type":"update","data":"a\nb"})",
                         R"(notification:event {"type":"message","data":"{\"x\":1}"})",
                         "notification:disconnected null",
                     }));
}

// A cloud that never pauses: the events reach the page in bursts of kNotificationBurst with
// the pacing's pause between them (time stands still here, so each pause is a whole window),
// all of them and in order.
TEST_F(NotificationStreamTest, AFloodOfEventsIsPacedNotDropped) {
  SignIn();
  constexpr size_t kEvents = 1000;
  Route([](int, const RecordedRequest&, ResponseWriter& w) {
    SseWriter sse(w);
    sse.Start();
    std::string body;
    // The whole flood is built first and sent as one body, so that the server's own timing puts no
    // gaps between the events.
    for (size_t i = 0; i < kEvents; ++i) body += "data: " + std::to_string(i) + "\n\n";
    sse.Raw(body);
    sse.End();
  });
  auto ns = Run(1);
  Finish(ns);
  // The two extra entries are "connected" in front and "disconnected" at the end, which is why
  // event i sits at index i + 1 below.
  ASSERT_EQ(events_.size(), kEvents + 2);
  for (size_t i = 0; i < kEvents; ++i) {
    EXPECT_EQ(events_[i + 1], R"(notification:event {"type":"message","data":")" + std::to_string(i) + R"("})");
  }
  std::vector<std::pair<size_t, int64_t>> want;
  // Pauses are expected after 50, 100 and so on up to 950 events, 19 in all. None follows number
  // 1000, since the pause comes before the next event and there is no next one. The first entry is
  // therefore (51, 250).
  for (size_t n = kNotificationBurst; n < kEvents; n += kNotificationBurst) {
    want.emplace_back(n + 1, kNotificationWindow.count());  // + "connected"
  }
  EXPECT_EQ(pauses_, want);
}

// The stream was accepted before the long line arrived, so the failed attempt still reports
// "connected" and "disconnected", and its error comes after both. The second attempt adds three
// more events, which makes six.
TEST_F(NotificationStreamTest, AnOverlongLineIsAnErrorAndTheNextAttemptFollowsTheSchedule) {
  SignIn();
  Route([](int attempt, const RecordedRequest&, ResponseWriter& w) {
    SseWriter sse(w);
    sse.Start();
    // 2 MiB of data against the line limit of 1 MiB.
    if (attempt == 1) sse.Raw("data: " + std::string(2u << 20, 'x') + "\n\n");
    else sse.Raw("data: ok\n\n");
    sse.End();
  });
  auto ns = Run(2);
  Finish(ns);
  ASSERT_EQ(events_.size(), 6u) << ::testing::PrintToString(events_);
  EXPECT_EQ(events_[0], "notification:connected null");
  EXPECT_EQ(events_[1], "notification:disconnected null");
  EXPECT_TRUE(events_[2].starts_with(R"(notification:error {"error":")")) << events_[2];
  EXPECT_NE(events_[2].find("exceeds"), std::string::npos) << events_[2];
  EXPECT_EQ(events_[4], R"(notification:event {"type":"message","data":"ok"})");
  // The good second attempt is followed by 10 s, not 0: an accepted stream does not start the
  // schedule again.
  EXPECT_EQ(delays_, (std::vector<int64_t>{0, 10}));
}

TEST_F(NotificationStreamTest, UnauthorizedRenewsTheTokenAndRetriesWithoutAWait) {
  SignIn();
  // The core still holds its token and believes it valid; the cloud alone knows better, so the
  // first attempt is bound to get the 401.
  cloud_.ExpireAccessTokens();
  Route([this](int, const RecordedRequest& req, ResponseWriter& w) {
    if (!cloud_.BearerValid(req)) {
      w.Respond(401, "no");
      return;
    }
    SseWriter sse(w);
    sse.Start();
    sse.Raw("data: hi\n\n");
    sse.End();
  });
  auto ns = Run(2);
  Finish(ns);
  // One renewal is enough: the retry has to use the new token rather than ask for another.
  EXPECT_EQ(cloud_.Count("/api/v1/auth/refresh-token"), 1u);
  ASSERT_GE(events_.size(), 2u);
  EXPECT_EQ(events_[0], R"(notification:error {"error":"notification stream unauthorized; refreshed token"})");
  EXPECT_EQ(events_[1], "notification:connected null");
  EXPECT_EQ(delays_.front(), 0);
}

// Neither answer is an accepted stream, so each of the five attempts yields a single error event,
// with no "connected" or "disconnected" around it.
TEST_F(NotificationStreamTest, FailedAttemptsWaitZeroTenTwentyThenThirty) {
  SignIn();
  Route([](int attempt, const RecordedRequest&, ResponseWriter& w) {
    // Odd attempts fail by status and even ones by content type. The padded body and the
    // mixed-case header show that the error text trims the one and lower-cases the other.
    if (attempt % 2) w.Respond(503, "  down  ");
    else w.Respond(200, R"({"code":0,"data":{}})", {{"Content-Type", "Application/JSON"}});
  });
  auto ns = Run(5);
  Finish(ns);
  EXPECT_EQ(delays_, (std::vector<int64_t>{0, 10, 20, 30, 30}));
  ASSERT_EQ(events_.size(), 5u);
  EXPECT_EQ(events_[0], R"(notification:error {"error":"notification stream status 503 Service Unavailable: down"})");
  EXPECT_EQ(events_[1],
            R"(notification:error {"error":"notification stream unexpected content-type \"application/json\": {\"code\":0,\"data\":{}}"})");
}

TEST_F(NotificationStreamTest, StopEndsAReadAtOnceAndStartNeedsASignIn) {
  NotificationStream idle({.core = core_.get(), .emit = [](std::string_view, const Json&) {}, .wait = {}});
  idle.Stop();  // nothing runs: nothing happens
  EXPECT_FALSE(idle.Running());
  // The address is configured here, so the missing sign-in is the reason left for the refusal.
  auto refused = idle.Start(Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "not logged in");

  SignIn();
  Route([](int, const RecordedRequest&, ResponseWriter& w) {
    SseWriter sse(w);
    sse.Start();
    // A comment line yields no event, and the handler then holds the response open, so the reader
    // is waiting in a read when Stop comes.
    sse.Raw(": keep\n");
    w.WaitClientClose();
  });
  // The limit of 100 is out of reach here, so it must be Stop that ends the reader and not the
  // wait callback.
  auto ns = Run(100);
  ASSERT_TRUE(WaitForEvent("notification:connected"));
  EXPECT_TRUE(ns->Running());
  ns->Stop();
  EXPECT_FALSE(ns->Running());
  ns.reset();  // joins the reader
  // The read that Stop broke off is not reported as an error, because the stream was no longer
  // wanted.
  EXPECT_EQ(events_, (std::vector<std::string>{"notification:connected null", "notification:disconnected null"}));
}

TEST(NotificationStreamAddress, WithoutAnAddressTheStreamDoesNotStart) {
  Core core({.address = [] { return std::string(); }});
  // With a session in place, the refusal can only come from the empty address and not from the
  // sign-in check.
  core.SetSession(Credential{.AccessToken = "t", .RefreshToken = "r"}, Json::object());
  std::atomic<int> waits{0};
  NotificationStream ns({.core = &core,
                         .emit = [](std::string_view, const Json&) {},
                         .wait = [&](const Context&, std::chrono::seconds) {
                           ++waits;
                           return false;
                         }});
  auto s = ns.Start(Context::Background());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "cloud service address not configured");
  EXPECT_FALSE(ns.Running());
  EXPECT_EQ(waits, 0);  // no attempt, so no retry schedule either
}

}  // namespace
}  // namespace kelvanto::cloud
