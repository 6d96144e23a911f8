// The task file, its mirror rows and start-up recovery.
#include <sys/stat.h>

#include <set>

#include "base/json.h"
#include "base/text.h"
#include "ingest/pipeline_test_util.h"

namespace kelvanto::ingest::testing {
namespace {

namespace fs = std::filesystem;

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

// An error can quote a whole reply of an outside service; every task list reads the file
// whole, so neither the file nor its mirror row keeps more than a quote, and a file that grew
// before is cut when it is read.
TEST_F(TaskStoreTest, ErrorsAreCutWhenStoredAndWhenRead) {
  const std::string huge = "status 500: " + std::string(20 << 20, 'x');
  TaskStore s = Store();
  PipelineTask t{.ID = "a", .Status = "failed", .Error = huge};
  applyPipelineStep(t, kStepOCR, "running", 15, "", "NOW");
  failPipelineTaskStep(t, huge, "NOW");
  ASSERT_TRUE(s.upsertPipelineTask(ctx_, t));
  PipelineTask again{.ID = "b", .Status = "failed", .Error = huge};
  ASSERT_TRUE(s.upsertPipelineTask(ctx_, again));
  EXPECT_LT(FileText().size(), 64u << 10);
  const auto tasks = FileTasks();
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_TRUE(tasks[0].Error.starts_with("status 500: xxx")) << tasks[0].Error.substr(0, 40);
  EXPECT_LE(tasks[0].Error.size(), kMaxTaskErrorBytes);
  EXPECT_LE(tasks[0].Steps[1].Error.size(), kMaxTaskErrorBytes);
  auto rows = lib_->ListTaskRows(ctx_, 10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_LE((*rows)[0].error.size(), kMaxTaskErrorBytes);

  // A file written whole by an earlier version: its tasks read cut, and so does the list.
  base::Json grown = base::Json::array();
  for (const char* id : {"c", "d"}) {
    grown.push_back({{"id", id}, {"status", "failed"}, {"error", "中" + huge},
                     {"steps", {{{"key", "ocr"}, {"status", "failed"}, {"error", huge}}}}});
  }
  ASSERT_TRUE(base::WriteFile(TasksPath(), grown.dump()));
  TaskStore fresh = Store();
  auto loaded = fresh.loadPipelineTasks();
  ASSERT_TRUE(loaded) << loaded.error().text();
  ASSERT_EQ(loaded->size(), 2u);
  for (const PipelineTask& l : *loaded) {
    EXPECT_LE(l.Error.size(), kMaxTaskErrorBytes);
    EXPECT_TRUE(l.Error.starts_with("中status 500: xxx"));
    EXPECT_TRUE(base::ValidUTF8(l.Error));
    EXPECT_LE(l.Steps[0].Error.size(), kMaxTaskErrorBytes);
  }
  PipelineTask c = loaded->front();
  c.Status = "failed";
  ASSERT_TRUE(fresh.upsertPipelineTask(ctx_, c));
  EXPECT_LT(FileText().size(), 64u << 10);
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

// A store costs what changed: the OCR text of an ended task lies beside the file and out of
// the array, which today's reader still reads (the text as absent); loading that one task
// brings it back, a task under way keeps its text in the array, a retried task's kept text
// and a removed task's are gone.
TEST_F(TaskStoreTest, EndedTasksKeepTheirOCRTextBesideTheFile) {
  TaskStore s = Store();
  const std::string text(10 * 1024, 'x');
  const auto kept = [&](const std::string& id) { return fs::path(TasksPath().string() + ".ocr") / (id + ".txt"); };
  for (int i = 0; i < 40; ++i) {
    PipelineTask t{.ID = fmt::format("done-{}", i), .Status = i % 3 == 0 ? "skipped" : i % 3 == 1 ? "failed" : "completed",
                   .OCRResult = text + std::to_string(i)};
    ASSERT_TRUE(s.upsertPipelineTask(ctx_, t));
    EXPECT_EQ(t.OCRResult, text + std::to_string(i));  // the caller's record keeps it
  }
  PipelineTask running{.ID = "run", .Status = "indexing", .OCRResult = "running text"};
  PipelineTask odd{.ID = "../odd", .Status = "completed", .OCRResult = "odd text"};
  ASSERT_TRUE(s.upsertPipelineTask(ctx_, running));
  ASSERT_TRUE(s.upsertPipelineTask(ctx_, odd));

  EXPECT_LT(FileText().size(), 40u * 2048);  // 40 texts of 10 KB stayed out
  auto file = parsePipelineTasks(FileText());
  ASSERT_TRUE(file) << file.error().text();
  const std::vector<PipelineTask>& read = file->tasks;
  ASSERT_EQ(read.size(), 42u);
  EXPECT_EQ(read[7].OCRResult, "");
  EXPECT_EQ(read[40].OCRResult, "running text");
  EXPECT_EQ(read[41].OCRResult, "odd text");  // a name unfit for a file stays in the array
  EXPECT_EQ(base::ReadFile(kept("done-7")).value_or(""), text + "7");
  struct stat st {};
  ASSERT_EQ(::stat(kept("done-7").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(kept("done-7").parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  for (const std::string id : {"done-0", "done-1", "done-2"}) {
    EXPECT_EQ(s.loadPipelineTask(id).value().OCRResult, text + id.substr(5)) << id;
  }
  EXPECT_EQ(s.loadPipelineTask("run").value().OCRResult, "running text");

  // Retried: under way again, with no text yet; removed: nothing left beside the file.
  PipelineTask retried = s.loadPipelineTask("done-1").value();
  retried.Status = "pending";
  retried.OCRResult.clear();
  ASSERT_TRUE(s.upsertPipelineTask(ctx_, retried));
  EXPECT_FALSE(fs::exists(kept("done-1")));
  EXPECT_EQ(s.loadPipelineTask("done-1").value().OCRResult, "");
  ASSERT_TRUE(s.removePipelineTask(ctx_, "done-2"));
  EXPECT_FALSE(fs::exists(kept("done-2")));
}

// A file written before (ended tasks with their text inline) is read as it is, and the next
// store moves those texts out.
TEST_F(TaskStoreTest, AnOlderFileLosesItsEndedTextsAtTheNextStore) {
  std::vector<PipelineTask> old;
  for (int i = 0; i < 20; ++i) {
    old.push_back({.ID = fmt::format("t{}", i), .Status = "completed", .OCRResult = std::string(20 * 1024, 'a' + i)});
  }
  ASSERT_TRUE(base::WriteFile(TasksPath(), base::DumpJson(base::Json(old), 2)));
  TaskStore s = Store();
  EXPECT_EQ(s.loadPipelineTasks().value()[3].OCRResult, std::string(20 * 1024, 'd'));
  PipelineTask t{.ID = "new", .Status = "pending"};
  ASSERT_TRUE(s.upsertPipelineTask(ctx_, t));
  EXPECT_LT(FileText().size(), 20u * 2048);
  EXPECT_EQ(s.loadPipelineTask("t3").value().OCRResult, std::string(20 * 1024, 'd'));
}

// Entries another program or an older version wrote with the wrong types: each is set aside,
// the others stay readable and storable, and every later store writes the bad ones back as
// they were read (nothing of the user's list is dropped without a word).
TEST_F(TaskStoreTest, AnUnreadableEntryIsSkippedAndKeptAsItWas) {
  const std::vector<std::string> bad = {
      R"({"id":"p","fileName":"p.pdf","status":"completed","progress":12.5})",
      R"({"id":"s","fileName":"s.pdf","status":"completed","fileSize":"1000"})",
      R"({"id":12345,"fileName":"n.pdf","status":"completed"})",
      R"("not an object")",
  };
  std::string text = R"([{"id":"good-1","fileName":"a.pdf","status":"completed","progress":100},)";
  for (const std::string& b : bad) text += b + ",";
  text += R"({"id":"good-2","fileName":"b.pdf","status":"ocr_done","progress":25}])";
  ASSERT_TRUE(base::WriteFile(TasksPath(), text));
  // They go back after the tasks, in their order.
  const auto bad_entries = [&] {
    const base::Json all = base::ParseJson(FileText()).value();
    if (all.size() < bad.size()) return std::vector<base::Json>{};
    return std::vector<base::Json>(all.end() - static_cast<std::ptrdiff_t>(bad.size()), all.end());
  };
  std::vector<base::Json> want;
  for (const std::string& b : bad) want.push_back(base::ParseJson(b).value());

  TaskStore s = Store();
  auto tasks = s.loadPipelineTasks();
  ASSERT_TRUE(tasks) << tasks.error().text();
  ASSERT_EQ(tasks->size(), 2u);
  EXPECT_EQ((*tasks)[0].ID, "good-1");
  EXPECT_EQ((*tasks)[1].ID, "good-2");
  EXPECT_EQ(s.loadPipelineTask("good-2").value().Status, "ocr_done");

  // Every writer keeps them: a store, a removal, the start-up recovery (which fails good-2).
  PipelineTask t{.ID = "new", .Status = "pending"};
  ASSERT_TRUE(s.upsertPipelineTask(ctx_, t));
  EXPECT_EQ(bad_entries(), want);
  ASSERT_TRUE(s.removePipelineTask(ctx_, "good-1"));
  EXPECT_EQ(bad_entries(), want);
  TaskStore fresh = Store();  // nothing read yet: the writer reads them itself
  ASSERT_TRUE(fresh.recoverInterruptedPipelineTasks(ctx_));
  EXPECT_EQ(bad_entries(), want);
  EXPECT_EQ(fresh.loadPipelineTask("good-2").value().Status, "failed");
  std::vector<std::string> ids;
  const std::vector<PipelineTask> after = fresh.loadPipelineTasks().value();
  for (const auto& task : after) ids.push_back(task.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"good-2", "new"}));

  // Uploads work, and the task list shows every task that reads.
  auto p = OpenPipeline();
  auto made = p->SubmitPDFUploads(ctx_, {Upload("c.pdf")});
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_TRUE(events_.WaitStatus((*made)[0].ID, "completed"));
  auto listed = p->ListTasks(ctx_, 50);
  ASSERT_TRUE(listed) << listed.error().text();
  std::set<std::string> listed_ids;
  for (const auto& e : *listed) listed_ids.insert(e.id);
  EXPECT_EQ(listed_ids, (std::set<std::string>{"good-2", "new", (*made)[0].ID}));
  EXPECT_EQ(bad_entries(), want);
}

// The list kept between stores never hides another writer's change: each store and each
// read sees the file as it is.
TEST_F(TaskStoreTest, TwoStoresOfOneFileSeeEachOthersChanges) {
  TaskStore a = Store(), b = Store();
  PipelineTask t1{.ID = "t1"}, t2{.ID = "t2"}, t3{.ID = "t3"};
  ASSERT_TRUE(a.upsertPipelineTask(ctx_, t1));
  ASSERT_TRUE(b.upsertPipelineTask(ctx_, t2));
  ASSERT_TRUE(a.upsertPipelineTask(ctx_, t3));
  ASSERT_EQ(a.loadPipelineTasks().value().size(), 3u);
  ASSERT_TRUE(b.removePipelineTask(ctx_, "t1"));
  EXPECT_EQ(a.loadPipelineTask("t1").error().text(), "task not found: t1");
  PipelineTask t4{.ID = "t4"};
  ASSERT_TRUE(a.upsertPipelineTask(ctx_, t4));
  std::vector<std::string> ids;
  for (const auto& t : FileTasks()) ids.push_back(t.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"t2", "t3", "t4"}));
}

}  // namespace
}  // namespace kelvanto::ingest::testing
