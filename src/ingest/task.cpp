// The task record's JSON and the step routines.
#include "ingest/task.h"

#include <array>
#include <map>

#include "base/json.h"
#include "base/json_write.h"
#include "base/text.h"

namespace kelvanto::ingest {

namespace {

struct StepRow {
  std::string_view key, label;
  int64_t progress;
};

// The order is relied on by position: MarkSkipped counts finished steps from the front, and
// normalizePipelineTaskSteps writes back by index. A step inserted before "treeindex" would also
// change the count of four used for tasks skipped after metadata.
constexpr std::array<StepRow, 7> kSteps{{{kStepQueued, "排队", 0},
                                         {kStepOCR, "OCR", 25},
                                         {kStepMarkdown, "Markdown", 55},
                                         {kStepMetadata, "元信息", 68},
                                         {kStepTreeIndex, "Tree index", 80},
                                         {kStepVector, "Vector store", 92},
                                         {kStepComplete, "完成", 100}}};

// Go's decoder matches keys without regard to case; null leaves the field alone.
template <class T>
Status AnyCaseField(const base::Json& j, std::string_view key, T& out, std::string_view path) {
  const base::Json* v = base::FindMember(j, key);
  // A missing key is treated like null: the field keeps its default and decoding goes on. Only a
  // present value of the wrong type fails.
  if (v == nullptr || v->is_null()) return Ok();
  return base::DecodeJson(*v, out, fmt::format("{}.{}", path, key));
}

// Closes all steps of a skipped task in one pass: the first `done_count` become "done", the rest
// "skipped" with `why`. It goes by position, so the steps must be normalized first, as both
// callers do.
void MarkSkipped(PipelineTask& t, std::string_view now, size_t done_count, bool queued_progress_5,
                 std::string_view why) {
  // Uses the task's finish time if it has one, so steps and task end at the same moment; `now` is
  // the fallback.
  const std::string at = t.FinishedAt.empty() ? std::string(now) : t.FinishedAt;
  for (size_t i = 0; i < t.Steps.size(); ++i) {
    TaskStage& s = t.Steps[i];
    if (s.StartedAt.empty()) s.StartedAt = at;
    s.EndedAt = at;
    if (i < done_count) {
      s.Status = "done";
      if (queued_progress_5) s.Progress = 5;
    } else {
      s.Status = "skipped";
      s.Error = why;
    }
  }
}

}  // namespace

void to_json(base::Json& j, const TaskStage& s) {
  j = base::Json::object();
  j["key"] = s.Key;
  j["label"] = s.Label;
  j["status"] = s.Status;
  j["progress"] = s.Progress;
  base::PutNonEmpty(j, "startedAt", s.StartedAt);
  base::PutNonEmpty(j, "endedAt", s.EndedAt);
  base::PutNonEmpty(j, "error", s.Error);
}

// Identity, status, progress and the created and updated times are written even when empty.
// Details a task gains along the way are left out until they have a value, so readers must accept
// their absence.
void to_json(base::Json& j, const PipelineTask& t) {
  j = base::Json::object();
  j["id"] = t.ID;
  j["fileName"] = t.FileName;
  j["fileHash"] = t.FileHash;
  j["fileSize"] = t.FileSize;
  j["status"] = t.Status;
  j["stage"] = t.Stage;
  j["currentStep"] = t.CurrentStep;
  j["progress"] = t.Progress;
  if (!t.Steps.empty()) j["steps"] = t.Steps;
  j["filePath"] = t.FilePath;
  base::PutNonEmpty(j, "ocrId", t.OCRID);
  base::PutNonEmpty(j, "resultUrl", t.ResultURL);
  base::PutNonEmpty(j, "resultPath", t.ResultPath);
  base::PutNonEmpty(j, "ocrResult", t.OCRResult);
  base::PutNonEmpty(j, "markdownPath", t.MarkdownPath);
  base::PutNonEmpty(j, "paperId", t.PaperID);
  base::PutNonEmpty(j, "error", t.Error);
  j["createdAt"] = t.CreatedAt;
  base::PutNonEmpty(j, "startedAt", t.StartedAt);
  base::PutNonEmpty(j, "finishedAt", t.FinishedAt);
  j["updatedAt"] = t.UpdatedAt;
}

Status DecodeJson(const base::Json& j, TaskStage& s, std::string_view path) {
  if (!j.is_object()) return std::unexpected(base::TypeError(j, "object", path));
  KV_TRY(AnyCaseField(j, "key", s.Key, path));
  KV_TRY(AnyCaseField(j, "label", s.Label, path));
  KV_TRY(AnyCaseField(j, "status", s.Status, path));
  KV_TRY(AnyCaseField(j, "progress", s.Progress, path));
  KV_TRY(AnyCaseField(j, "startedAt", s.StartedAt, path));
  KV_TRY(AnyCaseField(j, "endedAt", s.EndedAt, path));
  KV_TRY(AnyCaseField(j, "error", s.Error, path));
  // Cut on reading too, so a long text already in the file shrinks with the next save.
  s.Error = BoundTaskError(s.Error);
  return Ok();
}

// Stops at the first bad field and may leave `t` half filled, so a caller must discard it on
// error. Unknown keys are ignored. A bad step fails the whole task, since "steps" is decoded as
// one field.
Status DecodeJson(const base::Json& j, PipelineTask& t, std::string_view path) {
  if (!j.is_object()) return std::unexpected(base::TypeError(j, "object", path));
  KV_TRY(AnyCaseField(j, "id", t.ID, path));
  KV_TRY(AnyCaseField(j, "fileName", t.FileName, path));
  KV_TRY(AnyCaseField(j, "fileHash", t.FileHash, path));
  KV_TRY(AnyCaseField(j, "fileSize", t.FileSize, path));
  KV_TRY(AnyCaseField(j, "status", t.Status, path));
  KV_TRY(AnyCaseField(j, "stage", t.Stage, path));
  KV_TRY(AnyCaseField(j, "currentStep", t.CurrentStep, path));
  KV_TRY(AnyCaseField(j, "progress", t.Progress, path));
  KV_TRY(AnyCaseField(j, "steps", t.Steps, path));
  KV_TRY(AnyCaseField(j, "filePath", t.FilePath, path));
  KV_TRY(AnyCaseField(j, "ocrId", t.OCRID, path));
  KV_TRY(AnyCaseField(j, "resultUrl", t.ResultURL, path));
  KV_TRY(AnyCaseField(j, "resultPath", t.ResultPath, path));
  KV_TRY(AnyCaseField(j, "ocrResult", t.OCRResult, path));
  KV_TRY(AnyCaseField(j, "markdownPath", t.MarkdownPath, path));
  KV_TRY(AnyCaseField(j, "paperId", t.PaperID, path));
  KV_TRY(AnyCaseField(j, "error", t.Error, path));
  t.Error = BoundTaskError(t.Error);
  KV_TRY(AnyCaseField(j, "createdAt", t.CreatedAt, path));
  KV_TRY(AnyCaseField(j, "startedAt", t.StartedAt, path));
  KV_TRY(AnyCaseField(j, "finishedAt", t.FinishedAt, path));
  KV_TRY(AnyCaseField(j, "updatedAt", t.UpdatedAt, path));
  return Ok();
}

// Separates damage to the file from damage to one entry: broken JSON or a top level that is no
// array fails the call, while an entry that does not decode is set aside and the loop goes on.
Result<PipelineTaskFile> parsePipelineTasks(std::string_view text) {
  PipelineTaskFile file;
  if (base::IsBlank(text)) return file;
  const base::Json j = KV_TRY(base::ParseJson(text));
  if (!j.is_array()) return std::unexpected(base::TypeError(j, "array", "tasks"));
  file.tasks.reserve(j.size());
  for (const base::Json& entry : j) {
    // A new task for each entry, so fields read before a failure cannot leak into the next one.
    PipelineTask t;
    if (Status s = DecodeJson(entry, t, "tasks"); !s) {
      file.unreadable.push_back(base::DumpJson(entry));
      file.reasons.push_back(s.error().text());
      continue;
    }
    file.tasks.push_back(std::move(t));
  }
  return file;
}

std::string BoundTaskError(std::string_view error) {
  if (error.size() <= kMaxTaskErrorBytes) return std::string(error);
  // Leaves 32 bytes for the mark, which takes 10: the result has at most 4064 + 10 = 4074 bytes.
  // That is under the limit, so bounding a stored text again does not cut it further.
  return std::string(base::CutBytesAtRune(error, kMaxTaskErrorBytes - 32)) + " … (cut)";
}

std::vector<TaskStage> DefaultPipelineSteps() {
  std::vector<TaskStage> out;
  out.reserve(kSteps.size());
  for (const StepRow& r : kSteps) {
    out.push_back({.Key = std::string(r.key), .Label = std::string(r.label), .Status = "pending", .Progress = r.progress});
  }
  return out;
}

// Rebuilds the list from the table and lays the known steps over it. Missing steps appear as
// "pending", and steps with a key outside the table are dropped.
void normalizePipelineTaskSteps(PipelineTask& t) {
  if (t.Steps.empty()) {
    t.Steps = DefaultPipelineSteps();
    return;
  }
  std::map<std::string, TaskStage, std::less<>> by_key;
  for (TaskStage& s : t.Steps) by_key[s.Key] = std::move(s);  // a later duplicate wins
  std::vector<TaskStage> out = DefaultPipelineSteps();
  for (size_t i = 0; i < kSteps.size(); ++i) {
    auto it = by_key.find(kSteps[i].key);
    if (it == by_key.end()) continue;
    TaskStage s = std::move(it->second);
    if (s.Label.empty()) s.Label = kSteps[i].label;
    // Zero counts as not set and takes the table's value, so a stored "ocr" step with progress 0
    // comes back as 25.
    if (s.Progress == 0) s.Progress = kSteps[i].progress;
    if (s.Status.empty()) s.Status = "pending";
    out[i] = std::move(s);
  }
  t.Steps = std::move(out);
}

// Updates the task's position and the matching step together. Normalizing first makes sure that a
// table key has a step to find; a key outside the table still moves CurrentStep and Stage but
// changes no step.
void applyPipelineStep(PipelineTask& t, std::string_view key, std::string_view status, int64_t progress,
                       std::string_view error, std::string_view now) {
  normalizePipelineTaskSteps(t);
  t.CurrentStep = key;
  t.Stage = key;
  if (progress >= 0) t.Progress = progress;
  for (TaskStage& s : t.Steps) {
    if (s.Key != key) continue;
    s.Status = status;
    if (progress >= 0) s.Progress = progress;
    // A step reported as running twice keeps its first start time.
    if (status == "running" && s.StartedAt.empty()) s.StartedAt = now;
    if (status == "done" || status == "failed") s.EndedAt = now;
    // Set on every update, so an empty `error` clears what an earlier attempt left on the step.
    s.Error = BoundTaskError(error);
    break;
  }
}

// With "treeindex" still running and CurrentStep at "vector", the tree step fails and the vector
// step is left alone; one call marks at most one step. If none matches, nothing changes. The
// task's own Status and Error are the caller's to set.
void failPipelineTaskStep(PipelineTask& t, std::string_view message, std::string_view now) {
  normalizePipelineTaskSteps(t);
  for (TaskStage& s : t.Steps) {
    if (s.Key == t.CurrentStep || s.Status == "running") {
      s.Status = "failed";
      s.EndedAt = now;
      s.Error = BoundTaskError(message);
      return;
    }
  }
}

// "skipped" is not among these; taskDeletable adds it. Code that asks whether a task may be
// removed must use that one.
bool taskStatusTerminal(std::string_view status) {
  const std::string s = base::ToLower(base::TrimSpace(status));
  return s == "failed" || s == "completed" || s == "失败" || s == "完成";
}

bool taskDeletable(std::string_view status) {
  return taskStatusTerminal(status) || base::ToLower(base::TrimSpace(status)) == "skipped";
}

void markPipelineStepsSkippedByLock(PipelineTask& t, std::string_view now) {
  normalizePipelineTaskSteps(t);
  MarkSkipped(t, now, 1, true, kLockedSkipError);
}

void markPipelineSearchStepsSkippedByLock(PipelineTask& t, std::string_view now, std::string_view why) {
  normalizePipelineTaskSteps(t);
  // Four covers queued, OCR, Markdown and metadata. Their progress is kept, unlike at submission,
  // because these steps really ran.
  MarkSkipped(t, now, 4, false, why);
}

// Fields not named here keep their defaults, so the OCR text, paths and steps do not travel with
// the notice. Status holds a notify value in place of the task's own, so this copy must not be
// stored as the task.
PipelineTask NotificationCopy(const PipelineTask& t, bool success, std::string_view now) {
  return PipelineTask{.ID = t.ID,
                      .FileName = t.FileName,
                      .Status = success ? kNotifyCompleted : kNotifyFailed,
                      .Error = t.Error,
                      .UpdatedAt = std::string(now)};
}

}  // namespace kelvanto::ingest
