// PDF ingestion through the application's literature service: the bound methods, the task
// and notification events, a library re-opened during a task and a bounded shutdown.
#include <gtest/gtest.h>

#include <condition_variable>

#include "app/literature_service.h"
#include "base/hash.h"
#include "base/json.h"
#include "config/paths.h"
#include "tests/support/temp_home.h"

namespace kelvanto::app {
namespace {

using base::Json;

// Runs PDF ingestion through the literature service with stages that are fakes and do no real
// work. Make builds the service, whose emit function records events and wakes the Wait helpers.
// Setting held_ parks a task inside the OCR stage until Release or a cancel, so a test can open
// the library again or stop the service midway, and waiting_ tells it when the task has got there.
// The stages run beside the test, which is why they share one mutex and one condition variable.
class LiteratureTasksTest : public ::testing::Test {
 protected:
  // A service whose document stages are instant fakes; the OCR stage waits while `held_`.
  std::unique_ptr<LiteratureService> Make(std::chrono::nanoseconds shutdown_wait = std::chrono::minutes(1)) {
    LiteratureDeps deps;
    deps.emit = [this](std::string_view name, const Json& payload) {
      std::lock_guard lock(mu_);
      events_.emplace_back(std::string(name), payload);
      // Wakes the waiting test, which then looks through the recorded events again.
      cv_.notify_all();
    };
    deps.pipeline_shutdown_wait = shutdown_wait;
    deps.ingest_stages = [this](std::shared_ptr<literature::Service> lib) {
      ingest::Stages s;
      s.callOCR = [this](const Context& ctx, const ingest::PipelineOptions&,
                         const std::string&) -> Result<ingest::OCRSubmission> {
        std::unique_lock lock(mu_);
        // Counted and announced before the wait. The lock is held until the wait begins, so a
        // Release that follows WaitHeld cannot slip in between and be missed.
        ++waiting_;
        cv_.notify_all();
        std::stop_token st = ctx.StopToken();
        // Returns at once with true when nothing is held. A stop request ends the wait as well,
        // and then gives false if the stage is still held.
        const bool passed = cv_.wait(lock, st, [&] { return !held_; });
        --waiting_;
        if (!passed) return Err("context canceled");
        // The address is only carried along: the next stage is a fake that returns its text
        // without a request.
        return ingest::OCRSubmission{.id = "o1", .result_url = "http://127.0.0.1:9/r", .raw = "{}"};
      };
      s.downloadOCRResult = [](const Context&, const ingest::PipelineOptions&,
                               const ingest::PipelineTask&) -> Result<ingest::OCRDownload> {
        return ingest::OCRDownload{.result_path = "", .text = "ocr text"};
      };
      s.generateMarkdown = [](const Context&, const std::string&, const ingest::PipelineTask&) -> Result<std::string> {
        return std::string("# Held Paper\n\nText of the held paper.\n");
      };
      s.extractMetadata = [](const std::string&) { return ingest::StageMetadata{.Title = "Held Paper"}; };
      // Captures the library this pipeline was opened with, so a task that outlives a re-opening
      // still stores its paper through that one.
      s.upsertPaperFromMarkdown = [lib](const Context& ctx, const std::string& md, const ingest::PipelineTask& t) {
        return lib->UpsertPaper(ctx, {.Title = "Held Paper", .ContentMarkdown = md, .FileName = t.FileName});
      };
      return s;
    };
    return std::make_unique<LiteratureService>(std::move(deps));
  }

  // Looks through everything recorded so far, so an event that came before the call counts too.
  // The predicate runs with mu_ held and must not call Events, which would lock it again. A wait
  // of one minute without a match gives false.
  bool WaitEvent(const std::function<bool(const std::string&, const Json&)>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(1), [&] {
      for (const auto& [n, p] : events_) {
        if (pred(n, p)) return true;
      }
      return false;
    });
  }
  bool WaitTaskStatus(const std::string& id, const std::string& status) {
    return WaitEvent([&](const std::string& n, const Json& p) {
      // The name is tested first, so id and status are read only from task payloads.
      return n == "literature:task" && p["id"] == id && p["status"] == status;
    });
  }
  // True once a task stands in the OCR stage. Without this wait a test could act before the task
  // got there.
  bool WaitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(1), [&] { return waiting_ > 0; });
  }
  void Release() {
    {
      // The flag changes under the lock, so a stage that has just tested it cannot miss the
      // wake-up.
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  std::vector<std::pair<std::string, Json>> Events() {
    // Returns a copy, so a test can walk the events while more arrive.
    std::lock_guard lock(mu_);
    return events_;
  }
  static std::vector<ingest::PDFUpload> One(std::string name) {
    return {{.FileName = std::move(name), .FileBytesBase64 = base::Base64Encode("%PDF-1.4 x")}};
  }

  kelvanto::testing::TempHome home_;
  const std::string user_ = "u-1";
  std::mutex mu_;
  // The _any kind is needed because the plain condition variable has no wait that takes a stop
  // token.
  std::condition_variable_any cv_;
  bool held_ = false;
  int waiting_ = 0;
  std::vector<std::pair<std::string, Json>> events_;
};

TEST_F(LiteratureTasksTest, WithoutALibrary) {
  // InitLiteratureService is not called, so there is no pipeline: the list is empty and the other
  // methods fail.
  auto s = Make();
  EXPECT_TRUE(s->ListLiteratureTasks(100)->empty());
  EXPECT_EQ(s->UploadLiteraturePDFs(One("a.pdf")).error().text(), literature::kNotReady);
  EXPECT_EQ(s->RetryLiteratureTask("t").error().text(), literature::kNotReady);
  EXPECT_EQ(s->DeleteLiteratureTask("t").error().text(), literature::kNotReady);
}

TEST_F(LiteratureTasksTest, NotificationCopiesBecomeNotificationEvents) {
  auto s = Make();
  // Needs no library, since the method goes straight to the emit function and the events are there
  // when it returns.
  s->emitLiteratureTaskEvent({.ID = "a", .FileName = "a.pdf", .Status = "notify_failed", .Error = "ocr: down "});
  s->emitLiteratureTaskEvent({.ID = "b", .FileName = " b.pdf ", .Status = "notify_completed"});
  s->emitLiteratureTaskEvent({.ID = "c", .FileName = "c.pdf", .Status = "ocr_done"});
  const auto ev = Events();
  // Two events for a, two for b and one for c, so the notifications stand at indexes 1 and 3.
  ASSERT_EQ(ev.size(), 5u);
  EXPECT_EQ(ev[0].first, "literature:task");
  EXPECT_EQ(ev[0].second["id"], "a");
  EXPECT_EQ(ev[1].first, "notification:event");
  const Json& failed = ev[1].second;
  EXPECT_EQ(failed["type"], "message");
  EXPECT_EQ(failed["data"]["type"], "system");
  EXPECT_EQ(failed["data"]["level"], "important");
  EXPECT_EQ(failed["data"]["scope"], "literature_task");
  EXPECT_EQ(failed["data"]["title"], "文献处理失败");
  EXPECT_EQ(failed["data"]["content"], "a.pdf ocr: down");
  // An RFC 3339 time to the second takes at least 20 characters, the shortest ending in Z.
  EXPECT_TRUE(failed["data"]["sent_at"].get<std::string>().size() >= 20);
  EXPECT_EQ(ev[3].second["data"]["level"], "normal");
  EXPECT_EQ(ev[3].second["data"]["title"], "文献处理完成");
  EXPECT_EQ(ev[3].second["data"]["content"], "b.pdf");
  EXPECT_EQ(ev[4].first, "literature:task");  // other statuses send the task only
}

TEST_F(LiteratureTasksTest, UploadRunsToOneCompletionNotice) {
  auto s = Make();
  s->InitLiteratureService(user_);
  auto tasks = s->UploadLiteraturePDFs(One("paper.pdf"));
  ASSERT_TRUE(tasks) << tasks.error().text();
  const std::string id = (*tasks)[0].ID;
  ASSERT_TRUE(WaitEvent([](const std::string& n, const Json& p) {
    return n == "notification:event" && p["data"]["title"] == "文献处理完成";
  }));
  // Waits for the runner to finish, so that a second notice, if one were sent, would be recorded
  // before the count.
  ASSERT_TRUE(s->Pipeline()->WaitIdle(std::chrono::minutes(1)));
  int notices = 0, task_events = 0;
  for (const auto& [n, p] : Events()) {
    // The comparison adds 1 for a notification and 0 for any other event.
    notices += n == "notification:event";
    if (n != "literature:task") continue;
    ++task_events;
    // The OCR text (up to the whole result) stays out of the events the page gets at every step.
    EXPECT_FALSE(p.contains("ocrResult")) << p.dump();
  }
  EXPECT_EQ(notices, 1);
  // A lower bound, so the test does not depend on the exact number of steps reported.
  EXPECT_GT(task_events, 10);
  auto list = s->ListLiteratureTasks(100);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].status, "completed");
  EXPECT_TRUE(std::filesystem::exists(config::LiteratureTasksPath(user_)));
  ASSERT_TRUE(s->DeleteLiteratureTask(id));
  EXPECT_TRUE(s->ListLiteratureTasks(100)->empty());
  s->Stop(Context::Background());
}

TEST_F(LiteratureTasksTest, ReopenedLibraryLetsAHeldTaskComplete) {
  auto s = Make();
  s->InitLiteratureService(user_);
  // Set before the upload, so the task is sure to stop in the OCR stage.
  held_ = true;
  auto tasks = s->UploadLiteraturePDFs(One("held.pdf"));
  ASSERT_TRUE(tasks);
  const std::string id = (*tasks)[0].ID;
  ASSERT_TRUE(WaitHeld());
  s->InitLiteratureService(user_);  // sign-in or settings save
  auto list = s->ListLiteratureTasks(100);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  // The new pipeline lists the task as still running, although the old one is working on it, and
  // does not treat it as interrupted.
  EXPECT_EQ((*list)[0].status, "ocr_processing");
  Release();
  // The event comes through the replaced pipeline's notifier, which has its own copy of emit.
  ASSERT_TRUE(WaitTaskStatus(id, "completed"));
  EXPECT_EQ(s->ListLiteratureTasks(100)->at(0).status, "completed");
  s->Stop(Context::Background());
}

TEST_F(LiteratureTasksTest, ShutdownCutsAHeldTaskThatTheNextStartFailsAndRetryCompletes) {
  std::string id;
  {
    auto s = Make(std::chrono::minutes(1));
    s->InitLiteratureService(user_);
    held_ = true;
    auto tasks = s->UploadLiteraturePDFs(One("cut.pdf"));
    ASSERT_TRUE(tasks);
    id = (*tasks)[0].ID;
    ASSERT_TRUE(WaitHeld());
    s->Stop(Context::Background());  // the held stage sees the cancel and the runner ends
    EXPECT_EQ(s->Library(), nullptr);
  }
  // Lifted now that the first service is gone, so the retried task can pass the OCR stage.
  held_ = false;
  // A new service has no owners from the last one, as after a restart, so the unfinished task is
  // recovered as failed.
  auto next = Make();
  next->InitLiteratureService(user_);
  auto list = next->ListLiteratureTasks(100);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].status, "failed");
  EXPECT_EQ((*list)[0].error, ingest::kInterruptedTaskError);
  EXPECT_EQ((*list)[0].steps[1].Status, "failed");
  auto retried = next->RetryLiteratureTask(id);
  ASSERT_TRUE(retried) << retried.error().text();
  // The record still holds the first service's events, but that run was cut before completion, so
  // a match can only come from the retry.
  EXPECT_TRUE(WaitTaskStatus(id, "completed"));
  next->Stop(Context::Background());
}

}  // namespace
}  // namespace kelvanto::app
