#pragma once
// The client of the outside OCR service: one PDF goes up as a multipart form, the reply names
// where the layout result is fetched, and the result is saved in the task folder and turned
// into text (ingest/ocr_text.h).
//
//   auto sub = KV_TRY(ingest::callOCR(ctx, opts, "/docs/paper.pdf"));
//   auto got = KV_TRY(ingest::downloadOCRResult(ctx, opts, files_dir, task.ID, sub.result_url));
//   task.OCRText = got.text;
//
// Errors are the service's texts ("ocr token is required", "status 502 Bad Gateway: …",
// "code 7: …", "ocr response missing id or result_url", "result_url is empty") or the
// transport's unchanged; the pipeline adds its "ocr: " / "download ocr result: " prefix.
//
// Threads: no state between calls; any thread. Every call blocks until done and honours
// the context (cancelling it ends a transfer and the pause between attempts).
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "literature/pipeline_options.h"

namespace kelvanto::ingest {

inline constexpr size_t kOCRReplyMaxBytes = 50ull << 20;    // upload reply read up to 50 MiB
inline constexpr size_t kOCRResultMaxBytes = 100ull << 20;  // result read up to 100 MiB
inline constexpr std::chrono::seconds kDefaultOCRTimeout{600};
inline constexpr int64_t kDefaultOCRMaxRetries = 3;
inline constexpr std::string_view kDefaultOCRPromptMode = "prompt_layout_all_en";

// What the service answered to one upload.
struct OCRSubmission {
  std::string id;          // the service's identifier of the upload
  std::string result_url;  // where the result is fetched
  std::string raw;         // the reply body as read
};

// The saved result and the text drawn from it.
struct OCRDownload {
  std::filesystem::path result_path;  // <files_dir>/<task id>/result.json
  std::string text;
};

// What tests replace: the pause between attempts and the clock that times them.
struct OCRCallHooks {
  // Waits `d`; returns false when the context ended first. Default: ctx.SleepFor.
  std::function<bool(const Context& ctx, std::chrono::nanoseconds d)> sleep;
  // Times each attempt for the log; default the system clock.
  const base::Clock* clock = nullptr;
};

// Uploads the PDF: up to OCRMaxRetries attempts (3 when unset), each limited to OCRTimeout
// (600 s when unset), pausing attempt × 1 s after a failed one. A blank token fails at
// once and sends nothing. The pause ends early when the context ends; its error is returned.
Result<OCRSubmission> callOCR(const Context& ctx, const literature::PipelineOptions& opts,
                              const std::filesystem::path& pdf, const OCRCallHooks& hooks = {});

// One upload attempt, without retries or a time limit of its own.
Result<OCRSubmission> postOCR(const Context& ctx, const std::filesystem::path& pdf,
                              const literature::PipelineOptions& opts);

// Reads the upload reply: {"code":0,"message":…,"data":{"id":…,"result_url":…}}.
Result<OCRSubmission> parseOCRSubmission(std::string_view body);

// Fetches the result without the service's token (it may live on another host), following
// at most 10 redirects over http(s) only, within the OCR time-out, and saves the body as
// "result.json" (0600) in <files_dir>/<task_id> (0700). The task id must be one path element.
// A body beyond kOCRResultMaxBytes is refused unsaved; one that is no OCR result (not JSON,
// no text) is saved and refused (extractOCRResultText).
Result<OCRDownload> downloadOCRResult(const Context& ctx, const literature::PipelineOptions& opts,
                                      const std::filesystem::path& files_dir, std::string_view task_id,
                                      std::string_view result_url);

}  // namespace kelvanto::ingest
