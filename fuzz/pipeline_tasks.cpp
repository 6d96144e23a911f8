// The task file as a crash or another program may leave it: whatever decodes must survive
// the step routines, and the tasks and the entries set aside read back the same after a
// rewrite.
#include "base/json.h"
#include "fuzz_check.h"
#include "ingest/pipeline.h"
#include "ingest/task.h"

namespace kv_fuzz_pipeline_tasks {

using namespace kelvanto;

KV_FUZZ_TARGET(pipeline_tasks) {
  auto file = ingest::parsePipelineTasks(fuzz::AsText(data, size));
  if (!file) return 0;
  KV_FUZZ_CHECK(file->unreadable.size() == file->reasons.size());
  // What the file writer writes (the tasks, then the entries set aside as they were) reads
  // back as the same tasks and the same entries set aside.
  base::Json list = file->tasks;
  for (const std::string& raw : file->unreadable) list.push_back(base::ParseJson(raw).value());
  const std::string written = base::DumpJson(list, 2);
  auto again = ingest::parsePipelineTasks(written);
  KV_FUZZ_CHECK(again.has_value());
  KV_FUZZ_CHECK(base::DumpJson(base::Json(again->tasks), 2) == base::DumpJson(base::Json(file->tasks), 2));
  KV_FUZZ_CHECK(again->unreadable == file->unreadable);
  std::vector<ingest::PipelineTask>* tasks = &file->tasks;
  for (ingest::PipelineTask& t : *tasks) {
    ingest::normalizePipelineTaskSteps(t);
    KV_FUZZ_CHECK(t.Steps.size() == 7);
    KV_FUZZ_CHECK(t.Steps[0].Key == "queued" && t.Steps[6].Key == "complete");
    ingest::applyPipelineStep(t, t.CurrentStep, "running", t.Progress, "", "now");
    ingest::failPipelineTaskStep(t, "message", "now");
    KV_FUZZ_CHECK(t.Steps.size() == 7);
    (void)ingest::taskStatusTerminal(t.Status);
    const base::Json listed = ingest::pipelineTaskToTask(t);
    KV_FUZZ_CHECK(listed["type"] == "local_pdf_import");
    KV_FUZZ_CHECK(!listed["title"].get<std::string>().empty() || t.ID.empty());
  }
  return 0;
}

}  // namespace kv_fuzz_pipeline_tasks
