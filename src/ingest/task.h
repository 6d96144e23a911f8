#pragma once
// One ingestion task: the record every uploaded PDF becomes, its seven fixed steps and the
// routines that move a task through them. Values only; storing a task is TaskStore's.
//
//   PipelineTask t = NewPipelineTask(id, "a.pdf", hash, size, path, now);
//   failPipelineTaskStep(t, "ocr: timeout", now);  // the current or running step fails
//
// Threads: plain values; a task is owned by whoever holds it.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"

namespace kelvanto::ingest {

struct TaskStage {
  std::string Key{}, Label{}, Status{};
  int64_t Progress = 0;
  std::string StartedAt{}, EndedAt{}, Error{};
};

struct PipelineTask {
  std::string ID{}, FileName{}, FileHash{};
  int64_t FileSize = 0;
  std::string Status{}, Stage{}, CurrentStep{};
  int64_t Progress = 0;
  std::vector<TaskStage> Steps{};
  std::string FilePath{}, OCRID{}, ResultURL{}, ResultPath{}, OCRResult{}, MarkdownPath{}, PaperID{}, Error{};
  std::string CreatedAt{}, StartedAt{}, FinishedAt{}, UpdatedAt{};
};

// Keys in the order the page and the task file expect; empty optional keys left out.
void to_json(base::Json& j, const TaskStage& s);
void to_json(base::Json& j, const PipelineTask& t);
Status DecodeJson(const base::Json& j, TaskStage& s, std::string_view path);
Status DecodeJson(const base::Json& j, PipelineTask& t, std::string_view path);

// The task file's content. One entry that another program or an older version wrote badly
// ("progress": 12.5) must not cost the user every other task, nor stop new uploads: it is
// set aside with its reason, and written back unchanged with the next list.
struct PipelineTaskFile {
  std::vector<PipelineTask> tasks{};
  std::vector<std::string> unreadable{};  // the entries that do not decode, as compact JSON
  std::vector<std::string> reasons{};     // why, one per unreadable entry
};
// Blank text is no task; text that is not a JSON array is an error.
Result<PipelineTaskFile> parsePipelineTasks(std::string_view text);

// Receives a copy of every stored task (without its OCR text) and of each notification copy.
// Called with the task lock held: it must not call back into the task store.
using PipelineNotifier = std::function<void(PipelineTask)>;

// What a task keeps of an error text: errors can quote whole replies of outside services,
// and every task list reads and sends the task file whole. Longer texts are cut between
// characters, when stored and when read.
inline constexpr size_t kMaxTaskErrorBytes = 4096;
std::string BoundTaskError(std::string_view error);

// Step keys, in table order.
inline constexpr std::string_view kStepQueued = "queued", kStepOCR = "ocr", kStepMarkdown = "markdown",
                                  kStepMetadata = "metadata", kStepTreeIndex = "treeindex", kStepVector = "vector",
                                  kStepComplete = "complete";
inline constexpr std::string_view kStepLocked = "locked";  // Stage of a skipped task

inline constexpr const char* kLockedSkipError = "用户已锁定文献，无法再次识别";
inline constexpr const char* kLockedSkipPrefix = "用户已锁定文献，无法再次识别；判断依据：";
// A task kept out because the library holds the same paper at least as complete.
inline constexpr const char* kDuplicateSkipError = "文献库中已有同一文献的更完整版本，未重复入库";
inline constexpr const char* kDuplicateSkipPrefix = "文献库中已有同一文献的更完整版本，未重复入库；判断依据：";
// The notes of a vector step skipped because the settings hold no embedding key, or because
// vector search is off.
inline constexpr const char* kVectorSkippedNoKey = "未配置向量嵌入 API Key，已跳过向量索引";
inline constexpr const char* kVectorSkippedOff = "向量检索未开启，已跳过向量索引";
// The note of an OCR step whose text was longer than one paper keeps: sizes in MiB, whole and kept.
inline constexpr const char* kOCRTextCutNote = "OCR 文本有 {} MiB，超过单篇文献的上限，只保留了前 {} MiB";
inline constexpr const char* kNotifyCompleted = "notify_completed";
inline constexpr const char* kNotifyFailed = "notify_failed";

// A fresh copy of the seven steps: all "pending", table progress, no times.
std::vector<TaskStage> DefaultPipelineSteps();
// Exactly the seven table steps, in order, keeping what the task knew of each.
void normalizePipelineTaskSteps(PipelineTask& t);
// The task moves to `key`; progress below 0 leaves every progress alone. Does not store.
void applyPipelineStep(PipelineTask& t, std::string_view key, std::string_view status, int64_t progress,
                       std::string_view error, std::string_view now);
// The first step that is current or running fails with `message`. Does not store.
void failPipelineTaskStep(PipelineTask& t, std::string_view message, std::string_view now);
// "failed", "completed", "失败", "完成" after trimming and lower-casing.
bool taskStatusTerminal(std::string_view status);
// What the task list may remove: a terminal task, or one skipped for a locked paper (it will
// never run, so nothing else would take it off the list).
bool taskDeletable(std::string_view status);
// Steps of a task skipped at submission: "queued" done at 5, the rest skipped.
void markPipelineStepsSkippedByLock(PipelineTask& t, std::string_view now);
// Steps of a task skipped after its metadata step: the first four done, the rest skipped with
// `why`.
void markPipelineSearchStepsSkippedByLock(PipelineTask& t, std::string_view now,
                                          std::string_view why = kLockedSkipError);
// The copy sent when a task ends: id, file name, error, status and update time only.
PipelineTask NotificationCopy(const PipelineTask& t, bool success, std::string_view now);

}  // namespace kelvanto::ingest
