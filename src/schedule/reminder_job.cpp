#include "schedule/reminder_job.h"

#include <atomic>
#include <condition_variable>
#include <stop_token>
#include <thread>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "cloud/envelope.h"

namespace kelvanto::schedule {

// One job: its context, ticker and thread. The thread and the ticker refer to it by plain
// pointer; its owner keeps it alive until the thread was joined.
struct ReminderJob::Run {
  Context ctx = Context::Background();
  std::function<void()> cancel;
  std::unique_ptr<cloud::Ticker> ticker;
  std::mutex mu;
  std::condition_variable cv;
  bool tick = false;     // a tick arrived since the last poll began (mu)
  bool stopped = false;  // (mu)
  std::atomic<bool> done{false};
  std::jthread thread;

  void Wake(bool stop) {
    {
      std::lock_guard lock(mu);
      (stop ? stopped : tick) = true;
    }
    cv.notify_all();
  }
  // Ends the waits and the ticker; the thread ends after its current poll.
  void StopNow() {
    if (cancel) cancel();
    Wake(true);
    if (ticker) ticker->Stop();
  }
};

ReminderJob::ReminderJob(ReminderJobDeps deps) : deps_(std::move(deps)) {
  std::tie(queries_, cancelQueries_) = deps_.lifetime.WithCancel();
  if (!deps_.is_token_error) deps_.is_token_error = [](const Error& e) { return cloud::isCloudAuthTokenError(e); };
  if (!deps_.make_ticker) {
    deps_.make_ticker = [](std::chrono::seconds interval) {
      return cloud::NewIntervalTicker(std::chrono::duration_cast<std::chrono::milliseconds>(interval));
    };
  }
}

ReminderJob::~ReminderJob() { Shutdown(); }

base::SysTime ReminderJob::now() const { return deps_.clock ? deps_.clock->Now() : base::SystemClock().Now(); }

Status ReminderJob::Start(int64_t interval_seconds) {
  std::lock_guard start(startMu_);
  if (deps_.app_ready && !deps_.app_ready()) return Err("app not ready");
  if (base::IsBlank(deps_.access_token ? deps_.access_token() : std::string())) return Err("not logged in");
  {
    std::lock_guard lock(mu_);
    if (shutdown_) return Err("app not ready");
  }
  stopRunning();
  const std::chrono::seconds interval(interval_seconds > 0 ? interval_seconds : kDefaultReminderIntervalSeconds);
  auto run = std::make_shared<Run>();
  std::tie(run->ctx, run->cancel) = deps_.lifetime.WithCancel();
  run->ticker = deps_.make_ticker(interval);
  // Listed as running before its first poll can announce anything: a status asked after the
  // first reminder says running, and a Stop (a sign-out) waits for this start and then ends it.
  {
    std::lock_guard lock(mu_);  // shutdown_ cannot change meanwhile: Shutdown takes startMu_
    running_ = run;
  }
  log::Info().Int("interval", interval.count()).Msg("schedule reminder job started");
  Run* raw = run.get();
  run->ticker->Start([raw] { raw->Wake(false); });
  run->thread = std::jthread([this, raw] {
    runLoop(raw);
    raw->done.store(true);
  });
  return Ok();
}

void ReminderJob::Stop() {
  std::lock_guard start(startMu_);
  stopRunning();
}

void ReminderJob::stopRunning() {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mu_);
    run = std::move(running_);
  }
  if (!run) return;
  run->StopNow();
  log::Info().Msg("schedule reminder job stopped");
  {
    std::lock_guard lock(mu_);
    retired_.push_back(std::move(run));
  }
  reap(false);
}

bool ReminderJob::Running() const {
  std::lock_guard lock(mu_);
  return running_ != nullptr;
}

size_t ReminderJob::SeenCount() const {
  std::lock_guard lock(mu_);
  return seen_.Size();
}

void ReminderJob::Shutdown() {
  {
    std::lock_guard start(startMu_);  // a start under way finishes first
    std::lock_guard lock(mu_);
    shutdown_ = true;
  }
  Stop();
  cancelQueries_();
  reap(true);
}

void ReminderJob::reap(bool all) {
  std::vector<std::shared_ptr<Run>> finished;
  {
    std::lock_guard lock(mu_);
    std::erase_if(retired_, [&](std::shared_ptr<Run>& r) {
      if (!all && !r->done.load()) return false;
      finished.push_back(std::move(r));
      return true;
    });
  }
  for (auto& r : finished) {
    if (r->thread.joinable()) r->thread.join();
  }
}

void ReminderJob::runLoop(Run* run) {
  const Context ctx = run->ctx;
  // The application's end ends the job as a stop does.
  std::stop_callback on_end(ctx.StopToken(), [run] { run->Wake(true); });
  auto poll = [&] {
    if (auto s = Poll(ctx); !s && !ctx.Done()) {
      log::Warn().Err(s.error()).Msg("schedule reminder poll failed");
    }
  };
  poll();
  for (;;) {
    {
      std::unique_lock lock(run->mu);
      run->cv.wait(lock, [run] { return run->tick || run->stopped; });
      if (run->stopped) return;
      run->tick = false;
    }
    poll();
  }
}

Status ReminderJob::Poll(const Context& job_ctx) {
  if (!deps_.reminders) return Err("schedule service is not initialized");
  Result<Json> reply = deps_.reminders(queries_);
  if (!reply && deps_.is_token_error(reply.error())) {
    if (!deps_.refresh) return std::unexpected(reply.error());
    KV_TRY(deps_.refresh(job_ctx));
    reply = deps_.reminders(queries_);
  }
  if (!reply) return std::unexpected(reply.error());
  const base::SysTime t = now();
  std::vector<Json> items = extractScheduleReminderItems(*reply, t);
  const bool ready = deps_.emit && (!deps_.app_ready || deps_.app_ready());
  if (ready) {
    Json payload = Json::object();
    payload["items"] = items;
    payload["count"] = items.size();
    deps_.emit(kRemindersEvent, payload);
  }
  std::vector<size_t> fresh;
  {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < items.size(); ++i) {
      const std::string key = scheduleReminderDedupKey(items[i]);
      if (!key.empty() && seen_.MarkIfNew(key, t)) fresh.push_back(i);
    }
    seen_.Prune(t);
  }
  if (ready) {
    for (size_t i : fresh) deps_.emit(kReminderEvent, items[i]);
  }
  return Ok();
}

}  // namespace kelvanto::schedule
