// The task record, its steps, the option defaults, the Markdown budget and the fallback
// embedding.
#include <gtest/gtest.h>

#include "base/json.h"
#include "ingest/options.h"
#include "ingest/pipeline.h"
#include "ingest/task.h"

namespace kelvanto::ingest {
namespace {

using base::Json;

// Names come out in iteration order, so comparing the vector checks the order of keys as well as
// their presence. That relies on Json keeping insertion order: sorted keys would put "createdAt"
// before "id".
std::vector<std::string> Keys(const Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(PipelineTaskJson, WritesKeysInOrderAndLeavesOutEmptyOptionalOnes) {
  PipelineTask t{.ID = "t1", .FileName = "a.pdf", .FileHash = "h", .FileSize = 7, .Status = "pending",
                 .Stage = "queued", .CurrentStep = "queued", .FilePath = "/x/a.pdf", .CreatedAt = "c", .UpdatedAt = "u"};
  // Progress was not set above, yet its key is expected: a zero progress is written out, while
  // empty optional strings and an empty step list leave no key.
  EXPECT_EQ(Keys(Json(t)), (std::vector<std::string>{"id", "fileName", "fileHash", "fileSize", "status", "stage",
                                                      "currentStep", "progress", "filePath", "createdAt", "updatedAt"}));
  t.Steps = DefaultPipelineSteps();
  t.OCRID = "o";
  t.ResultURL = "r";
  t.ResultPath = "rp";
  t.OCRResult = "text";
  t.MarkdownPath = "m";
  t.PaperID = "p";
  t.Error = "e";
  t.StartedAt = "s";
  t.FinishedAt = "f";
  const Json full = t;
  EXPECT_EQ(Keys(full), (std::vector<std::string>{"id", "fileName", "fileHash", "fileSize", "status", "stage",
                                                   "currentStep", "progress", "steps", "filePath", "ocrId",
                                                   "resultUrl", "resultPath", "ocrResult", "markdownPath", "paperId",
                                                   "error", "createdAt", "startedAt", "finishedAt", "updatedAt"}));
  EXPECT_TRUE(full["fileSize"].is_number_integer());
  EXPECT_EQ(Keys(full["steps"][0]), (std::vector<std::string>{"key", "label", "status", "progress"}));

  PipelineTask back;
  // The decoded task is encoded again and compared with the first JSON, so a field that decoding
  // loses shows up as a missing key or a default value.
  ASSERT_TRUE(DecodeJson(full, back, "task"));
  EXPECT_EQ(Json(back), full);
  EXPECT_FALSE(DecodeJson(Json::parse(R"({"progress":"ten"})"), back, "task"));
}

TEST(PipelineTaskSteps, NormalisationKeepsKnownStepsInTableOrder) {
  PipelineTask t;
  // The input mixes a key outside the table, a step without label or progress, and a repeated key
  // whose first entry is blank. Four entries go in and seven steps come out.
  t.Steps = {{.Key = "unknown", .Status = "done"}, {.Key = "ocr", .Status = "done"},
             {.Key = "vector", .Label = "", .Status = ""}, {.Key = "vector", .Status = "running", .Progress = 3}};
  normalizePipelineTaskSteps(t);
  ASSERT_EQ(t.Steps.size(), 7u);
  const std::vector<std::pair<std::string, int64_t>> table = {{"queued", 0},     {"ocr", 25},    {"markdown", 55},
                                                              {"metadata", 68},  {"treeindex", 80}, {"vector", 92},
                                                              {"complete", 100}};
  for (size_t i = 0; i < table.size(); ++i) EXPECT_EQ(t.Steps[i].Key, table[i].first);
  EXPECT_EQ(t.Steps[1].Status, "done");
  EXPECT_EQ(t.Steps[1].Label, "OCR");
  // A progress of zero counts as unset and takes the table's number, here 25 for ocr. A nonzero
  // one stays, as with the 3 for vector below, although the table has 92 there.
  EXPECT_EQ(t.Steps[1].Progress, 25);
  EXPECT_EQ(t.Steps[0].Label, "排队");
  EXPECT_EQ(t.Steps[0].Status, "pending");
  // The later of two "vector" steps wins, its own progress kept.
  EXPECT_EQ(t.Steps[5].Status, "running");
  EXPECT_EQ(t.Steps[5].Progress, 3);
  EXPECT_EQ(t.Steps[5].Label, "Vector store");
}

TEST(PipelineTaskSteps, UpdateKeepsFirstStartAndSetsEndAndClearsError) {
  PipelineTask t;
  // The task starts without steps; the call fills in the table first, which is why Steps[1], the
  // ocr step, can be read straight after.
  applyPipelineStep(t, "ocr", "running", 10, "boom", "T1");
  EXPECT_EQ(t.Stage, "ocr");
  EXPECT_EQ(t.CurrentStep, "ocr");
  EXPECT_EQ(t.Progress, 10);
  EXPECT_EQ(t.Steps[1].StartedAt, "T1");
  EXPECT_EQ(t.Steps[1].Error, "boom");
  // A negative progress means no new value, so the 10 stays. The error is replaced even by an
  // empty text, and T2 is ignored because the step already has a start time.
  applyPipelineStep(t, "ocr", "running", -1, "", "T2");
  EXPECT_EQ(t.Steps[1].StartedAt, "T1");
  EXPECT_EQ(t.Steps[1].Progress, 10);
  EXPECT_EQ(t.Steps[1].Error, "");
  applyPipelineStep(t, "ocr", "done", 35, "", "T3");
  EXPECT_EQ(t.Steps[1].EndedAt, "T3");
  EXPECT_EQ(t.Progress, 35);
  // An unknown key moves the task but changes no step.
  const auto steps = t.Steps;
  applyPipelineStep(t, "nope", "done", 40, "", "T4");
  EXPECT_EQ(t.CurrentStep, "nope");
  EXPECT_EQ(Json(t.Steps), Json(steps));
}

TEST(PipelineTaskSteps, FailureMarksTheCurrentOrRunningStepOnly) {
  PipelineTask t;
  t.CurrentStep = "markdown";
  // Steps is empty here too, so the failure call has to build the table before it can mark
  // markdown at position 2.
  failPipelineTaskStep(t, "markdown: x", "T");
  EXPECT_EQ(t.Steps[2].Status, "failed");
  EXPECT_EQ(t.Steps[2].Error, "markdown: x");
  EXPECT_EQ(t.Steps[2].EndedAt, "T");

  PipelineTask running;
  running.CurrentStep = "locked";
  applyPipelineStep(running, "treeindex", "running", 72, "", "T");
  // applyPipelineStep has just set CurrentStep to treeindex, so it must be overwritten again.
  // "elsewhere" matches no step, and the failure then lands on the one that is running, treeindex
  // at position 4.
  running.CurrentStep = "elsewhere";
  failPipelineTaskStep(running, "m", "T");
  EXPECT_EQ(running.Steps[4].Status, "failed");

  PipelineTask none;
  none.CurrentStep = "none";
  failPipelineTaskStep(none, "m", "T");
  for (const TaskStage& s : none.Steps) EXPECT_EQ(s.Status, "pending");
}

TEST(PipelineTaskSteps, TerminalStatuses) {
  for (const char* s : {"failed", "  FAILED  ", "completed", "失败", "完成"}) EXPECT_TRUE(taskStatusTerminal(s)) << s;
  // The whole status has to match: "notify_failed" contains "failed" but is not terminal.
  // "skipped" is a status of single steps and does not end a task.
  for (const char* s : {"skipped", "pending", "notify_failed", "indexed", ""}) EXPECT_FALSE(taskStatusTerminal(s)) << s;
}

TEST(PipelineTaskSteps, LockSkipMarkingAtSubmissionAndAfterMetadata) {
  // A finish time is already set, so the steps take "F" for both start and end instead of the
  // "NOW" passed in.
  PipelineTask at_submit{.FinishedAt = "F"};
  markPipelineStepsSkippedByLock(at_submit, "NOW");
  EXPECT_EQ(at_submit.Steps[0].Status, "done");
  EXPECT_EQ(at_submit.Steps[0].Progress, 5);
  for (size_t i = 1; i < 7; ++i) {
    EXPECT_EQ(at_submit.Steps[i].Status, "skipped");
    EXPECT_EQ(at_submit.Steps[i].Error, kLockedSkipError);
    EXPECT_EQ(at_submit.Steps[i].Progress, DefaultPipelineSteps()[i].Progress);
  }
  for (const TaskStage& s : at_submit.Steps) {
    EXPECT_EQ(s.StartedAt, "F");
    EXPECT_EQ(s.EndedAt, "F");
  }

  // No finish time is set here, so "NOW" closes the ocr step. Queued to metadata count as done,
  // the three steps after them as skipped. What ocr had already recorded, start "S" and progress
  // 10, is kept.
  PipelineTask after;
  applyPipelineStep(after, "ocr", "running", 10, "", "S");
  markPipelineSearchStepsSkippedByLock(after, "NOW");
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(after.Steps[i].Status, "done");
  for (size_t i = 4; i < 7; ++i) EXPECT_EQ(after.Steps[i].Status, "skipped");
  EXPECT_EQ(after.Steps[1].StartedAt, "S");
  EXPECT_EQ(after.Steps[1].EndedAt, "NOW");
  EXPECT_EQ(after.Steps[1].Progress, 10);
}

TEST(PipelineTaskSteps, NotificationCopyCarriesOnlyItsFiveKeys) {
  PipelineTask t{.ID = "i", .FileName = "a.pdf", .FileSize = 9, .Status = "failed", .Progress = 35,
                 .Steps = DefaultPipelineSteps(), .FilePath = "/p", .Error = "ocr: x", .CreatedAt = "c"};
  // Status and time come from the arguments, the error from the task. Path and creation time are
  // checked as empty strings because the encoder writes those keys even when empty, unlike steps.
  const Json j = NotificationCopy(t, false, "NOW");
  EXPECT_FALSE(j.contains("steps"));
  EXPECT_EQ(j["progress"], 0);
  EXPECT_EQ(j["status"], "notify_failed");
  EXPECT_EQ(j["updatedAt"], "NOW");
  EXPECT_EQ(j["error"], "ocr: x");
  EXPECT_EQ(j["filePath"], "");
  EXPECT_EQ(j["createdAt"], "");
  EXPECT_EQ(NotificationCopy(t, true, "NOW").Status, "notify_completed");
}

TEST(PipelineOptionsDefaults, FillsBlanksAndKeepsValues) {
  // A blank address and a negative timeout count as unset, and so does the retry number left out
  // here.
  const PipelineOptions d = normalizePipelineOptions({.OCRURL = "  ", .OCRTimeout = std::chrono::seconds(-1)});
  EXPECT_TRUE(d.OCRURL.starts_with("https://"));
  EXPECT_TRUE(d.OCRURL.ends_with("/dotsocr/v1/ocr"));
  EXPECT_EQ(d.OCRPromptMode, "prompt_layout_all_en");
  EXPECT_EQ(d.OCRTimeout, std::chrono::seconds(600));
  EXPECT_EQ(d.OCRMaxRetries, 3);
  EXPECT_FALSE(d.OCRForce);
  const PipelineOptions k = normalizePipelineOptions(
      {.OCRURL = " http://x/ocr ", .OCRPromptMode = "m", .OCRForce = true, .OCRTimeout = std::chrono::seconds(5),
       .OCRMaxRetries = 1});
  EXPECT_EQ(k.OCRURL, "http://x/ocr");
  EXPECT_EQ(k.OCRPromptMode, "m");
  EXPECT_EQ(k.OCRTimeout, std::chrono::seconds(5));
  EXPECT_EQ(k.OCRMaxRetries, 1);
}

TEST(MarkdownBudget, ProfilesByModelName) {
  EXPECT_EQ(markdownProfileForModel("  DeepSeek-V4-Flash ").Name, "deepseek-v4-1m");
  EXPECT_EQ(markdownProfileForModel("deepseek-v4-pro").Name, "deepseek-v4-1m");
  // Names are trimmed and lowercased before matching, but without the flash or pro ending this one
  // gets the small default profile.
  EXPECT_EQ(markdownProfileForModel("deepseek-v4").Name, "default-8k");
  EXPECT_EQ(markdownProfileForModel("").Name, "default-8k");
}

TEST(MarkdownBudget, WorkedExamples) {
  struct Case {
    const char* profile;
    size_t prompt, source;
    MarkdownTokenBudget want;
  };
  // The expected numbers are context, estimated input, room for output, target and maximum. In the
  // first row 10000 characters give 4001 tokens, and 8192 - 4001 - 1024 held back leaves 3167. The
  // maximum is the smaller of room and target, 767 in the third row. With 107 left it is lifted to
  // 256, and with a negative room the target is used unchanged.
  const Case cases[] = {
      {"x", 10000, 3000, {8192, 4001, 3167, 2001, 2001}},
      {"x", 20000, 3000, {8192, 8001, -833, 2001, 2001}},  // the prompt alone is more than the context
      {"x", 16000, 10000, {8192, 6401, 767, 3200, 767}},
      {"x", 17650, 10000, {8192, 7061, 107, 3200, 256}},
      {"deepseek-v4-pro", 0, 0, {1000000, 0, 998976, 1800, 1800}},
  };
  for (const Case& c : cases) {
    // Multi-byte characters: the estimate counts characters, not bytes.
    std::string prompt, source;
    for (size_t i = 0; i < c.prompt; ++i) prompt += "文";
    source.assign(c.source, 'a');
    const MarkdownTokenBudget b = markdownFullDocumentBudget(markdownProfileForModel(c.profile), prompt, source);
    SCOPED_TRACE(testing::Message() << c.prompt << "/" << c.source);
    EXPECT_EQ(b.contextTokens, c.want.contextTokens);
    EXPECT_EQ(b.estimatedInputTokens, c.want.estimatedInputTokens);
    EXPECT_EQ(b.availableOutputTokens, c.want.availableOutputTokens);
    EXPECT_EQ(b.targetOutputTokens, c.want.targetOutputTokens);
    EXPECT_EQ(b.maxTokens, c.want.maxTokens);
  }
  EXPECT_EQ(markdownFullDocumentBudget({.ContextTokens = 0, .MinOutputTokens = 1, .MaxOutputTokens = 10}, "", "")
                .contextTokens,
            8192);
}

TEST(DeterministicEmbedding, WorkedExamples) {
  const std::vector<float> cell = deterministicEmbedding("Cell cell", 1536);
  ASSERT_EQ(cell.size(), 1536u);
  // Both spellings land in slot 976 with the same sign, and the vector is scaled to length one, so
  // the repeat still leaves -1.
  for (size_t i = 0; i < cell.size(); ++i) EXPECT_EQ(cell[i], i == 976 ? -1.0f : 0.0f) << i;

  const std::vector<float> empty = deterministicEmbedding("", 8);
  EXPECT_EQ(empty, (std::vector<float>{1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(deterministicEmbedding("x", 0).size(), 1536u);
  // Punctuation only: the whole text is the one token, so the vector is not all zeros.
  const std::vector<float> punct = deterministicEmbedding("?!", 16);
  float sum = 0;
  for (float x : punct) sum += x * x;
  // Exact comparison of floats holds here because one token fills one slot with 1 or -1, and the
  // squares then add up without rounding.
  EXPECT_EQ(sum, 1.0f);
}

}  // namespace
}  // namespace kelvanto::ingest
