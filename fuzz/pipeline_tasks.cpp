// The task file as a crash or another program may leave it: whatever decodes must survive
// the step routines and read back the same after a rewrite.
#include "base/json.h"
#include "fuzz_check.h"
#include "ingest/pipeline.h"
#include "ingest/task.h"

namespace kv_fuzz_pipeline_tasks {

using namespace kelvanto;

KV_FUZZ_TARGET(pipeline_tasks) {
  auto tasks = ingest::parsePipelineTasks(fuzz::AsText(data, size));
  if (!tasks) return 0;
  // What the file writer writes reads back as the same tasks.
  const std::string written = base::DumpJson(base::Json(*tasks), 2);
  auto again = ingest::parsePipelineTasks(written);
  KV_FUZZ_CHECK(again.has_value());
  KV_FUZZ_CHECK(base::DumpJson(base::Json(*again), 2) == written);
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
