// The task file, its mirror rows and start-up recovery.
#include <sys/stat.h>

#include "base/json.h"
#include "ingest/pipeline_test_util.h"

namespace kelvanto::ingest::testing {
namespace {

class TaskStoreTest : public PipelineTest {
 protected:
  TaskStore Store() { return TaskStore(lib_, owner_, TasksPath(), events_.Notifier(), [] { return std::string("NOW"); }); }
  std::string FileText() { return base::ReadFile(TasksPath()).value_or("<unreadable>"); }
};

TEST_F(TaskStoreTest, MissingFileIsCreatedEmptyAndBlankFileReadsEmpty) {
  TaskStore s = Store();
  auto tasks = s.loadPipelineTasks();
  ASSERT_TRUE(tasks) << tasks.error().text();
  EXPECT_TRUE(tasks->empty());
  EXPECT_EQ(FileText(), "[]");
  struct stat st {};
  ASSERT_EQ(::stat(TasksPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(base::WriteFile(TasksPath(), " \n\t "));
  tasks = s.loadPipelineTasks();
  ASSERT_TRUE(tasks);
  EXPECT_TRUE(tasks->empty());
}

TEST_F(TaskStoreTest, InvalidFileFailsEveryReaderAndIsLeftAlone) {
  ASSERT_TRUE(base::WriteFile(TasksPath(), "[{\"id\":"));
  TaskStore s = Store();
  PipelineTask t{.ID = "a"};
  EXPECT_FALSE(s.loadPipelineTasks());
  EXPECT_FALSE(s.upsertPipelineTask(ctx_, t));
  EXPECT_FALSE(s.removePipelineTask(ctx_, "a"));
  EXPECT_FALSE(s.loadPipelineTask("a"));
  EXPECT_EQ(FileText(), "[{\"id\":");
  EXPECT_TRUE(events_.Of("a").empty());
}

TEST_F(TaskStoreTest, UpsertAppendsNewKeepsPositionStampsAndMirrors) {
  TaskStore s = Store();
  PipelineTask a{.ID = "a", .FileName = "a.pdf", .FilePath = "/f/a.pdf"}, b{.ID = "b", .Status = "completed"};
  ASSERT_TRUE(s.upsertPipelineTask(ctx_, a));
  ASSERT_TRUE(s.upsertPipelineTask(ctx_, b));
  // The caller's record receives the stamps: creation, update, finish of a terminal status, steps.
  EXPECT_EQ(a.CreatedAt, "NOW");
  EXPECT_EQ(a.UpdatedAt, "NOW");
  EXPECT_EQ(a.Steps.size(), 7u);
  EXPECT_EQ(a.FinishedAt, "");
  EXPECT_EQ(b.FinishedAt, "NOW");
  a.Status = "ocr_done";
  ASSERT_TRUE(s.upsertPipelineTask(ctx_, a));
  const auto tasks = FileTasks();
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].ID, "a");
  EXPECT_EQ(tasks[0].Status, "ocr_done");
  EXPECT_EQ(tasks[1].ID, "b");
  // Two-space indentation, whole file.
  EXPECT_NE(FileText().find("\n  {\n    \"id\": \"a\""), std::string::npos);

  auto rows = lib_->ListTaskRows(ctx_, 10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  const literature::Task& row = (*rows)[0].id == "a" ? (*rows)[0] : (*rows)[1];
  EXPECT_EQ(row.type, "local_pdf_import");
  EXPECT_EQ(row.source, "local");
  EXPECT_EQ(row.title, "a.pdf");
  EXPECT_EQ(row.target, "/f/a.pdf");
  EXPECT_EQ(row.status, "ocr_done");
  EXPECT_EQ(row.remoteId, "");
  EXPECT_TRUE(row.notifyOnDone);
  // The notifier saw each stored change.
  EXPECT_EQ(events_.Of("a").size(), 2u);
}

TEST_F(TaskStoreTest, MirrorRowOfAnEmptyStatusReadsPending) {
  TaskStore s = Store();
  PipelineTask t{.ID = "e"};
  ASSERT_TRUE(s.upsertPipelineTask(ctx_, t));
  auto status = lib_->TaskRowStatus(ctx_, "e");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->value_or(""), "pending");
}

TEST_F(TaskStoreTest, RemoveKeepsOthersAndAnUnknownIdSucceeds) {
  TaskStore s = Store();
  PipelineTask a{.ID = "a"}, b{.ID = "b"};
  ASSERT_TRUE(s.upsertPipelineTask(ctx_, a));
  ASSERT_TRUE(s.upsertPipelineTask(ctx_, b));
  const std::string before = FileText();
  ASSERT_TRUE(s.removePipelineTask(ctx_, "zzz"));
  EXPECT_EQ(FileText(), before);
  ASSERT_TRUE(s.removePipelineTask(ctx_, "a"));
  ASSERT_EQ(FileTasks().size(), 1u);
  EXPECT_EQ(FileTasks()[0].ID, "b");
  EXPECT_EQ(lib_->TaskRowStatus(ctx_, "a").value(), std::nullopt);
  EXPECT_EQ(s.loadPipelineTask("a").error().text(), "task not found: a");
}

TEST_F(TaskStoreTest, RecoveryFailsUnfinishedTasksButNotActiveSkippedOrFinishedOnes) {
  TaskStore s = Store();
  auto put = [&](std::string id, std::string status, std::string step) {
    PipelineTask t{.ID = id, .Status = status};
    applyPipelineStep(t, step, "running", 25, "", "S");
    ASSERT_TRUE(s.upsertPipelineTask(ctx_, t));
  };
  put("cut", "ocr_done", "ocr");
  put("skip", "skipped", "locked");
  put("done", "completed", "complete");
  put("live", "markdown_processing", "markdown");
  ASSERT_TRUE(owner_->MarkActive("live"));
  const size_t seen = events_.Of("cut").size();

  auto p = OpenPipeline();
  const PipelineTask cut = FileTask("cut");
  EXPECT_EQ(cut.Status, "failed");
  EXPECT_EQ(cut.Error, kInterruptedTaskError);
  EXPECT_FALSE(cut.FinishedAt.empty());
  EXPECT_EQ(cut.Steps[1].Status, "failed");
  EXPECT_EQ(cut.Steps[1].Error, kInterruptedTaskError);
  EXPECT_EQ(lib_->TaskRowStatus(ctx_, "cut").value().value_or(""), "failed");
  EXPECT_EQ(FileTask("skip").Status, "skipped");
  EXPECT_EQ(FileTask("done").Status, "completed");
  EXPECT_EQ(FileTask("live").Status, "markdown_processing");
  EXPECT_EQ(events_.Of("cut").size(), seen);  // recovery tells nobody
  owner_->ClearActive("live");
}

}  // namespace
}  // namespace kelvanto::ingest::testing
