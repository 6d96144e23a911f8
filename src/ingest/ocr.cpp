#include "ingest/ocr.h"

#include <utility>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/secret_mask.h"
#include "base/text.h"
#include "httpclient/client.h"
#include "ingest/ocr_text.h"
#include "literature/text.h"

namespace kelvanto::ingest {
namespace {

using literature::PipelineOptions;

// The defaults of the settings that a caller may hand over unset.
PipelineOptions Normalized(PipelineOptions o) {
  o.OCRURL = base::TrimmedString(o.OCRURL);
  o.OCRToken = base::TrimmedString(o.OCRToken);
  o.OCRPromptMode = base::TrimmedString(o.OCRPromptMode);
  if (o.OCRPromptMode.empty()) o.OCRPromptMode = std::string(kDefaultOCRPromptMode);
  if (o.OCRTimeout.count() <= 0) o.OCRTimeout = kDefaultOCRTimeout;
  if (o.OCRMaxRetries < 1) o.OCRMaxRetries = kDefaultOCRMaxRetries;
  return o;
}

// What a refusal quotes of its body. Error bodies can be pages or dumps of any size, and the
// error is stored with the task (twice: task and step) and sent to the page with each update.
constexpr size_t kErrorQuoteBytes = 2048;

std::string StatusLine(const httpclient::Response& r) {
  return r.reason.empty() ? std::to_string(r.status) : std::to_string(r.status) + " " + r.reason;
}

// What a reply of the service may echo: its token and what its address carries.
base::SecretSet OCRSecrets(const PipelineOptions& o) {
  return base::SecretSet().URL(o.OCRURL).Header("Bearer " + o.OCRToken);
}

// "status 500 Internal Server Error (text/html): <the start of the body>", with the
// service's secrets masked.
Error StatusError(const httpclient::Response& r, const PipelineOptions& o) {
  std::string status = StatusLine(r);
  if (auto type = r.Header("Content-Type"); type && !base::IsBlank(*type)) {
    status += fmt::format(" ({})", base::ToValidUTF8(base::CutBytesAtRune(base::TrimSpace(*type), 100)));
  }
  const std::string masked = OCRSecrets(o).Mask(base::TrimSpace(r.body));
  return Error(fmt::format("status {}: {}", status, base::QuotedStartOf(masked, kErrorQuoteBytes)));
}

// Sends the request and keeps at most `cap` bytes of the body: the rest is not read (the
// exchange ends there), and what was kept is the body; `*cut` tells whether there was more.
// Of a body sent with an error status only what its quote needs is read.
Result<httpclient::Response> DoCapped(const Context& ctx, const httpclient::Request& req, size_t cap, bool* cut) {
  const httpclient::Client client = httpclient::NewNoKeepAliveTransport();
  httpclient::Response head;
  std::string body;
  bool full = false;
  auto on_head = [&](const httpclient::Response& h) -> Status {
    head = h;
    return Ok();
  };
  auto on_chunk = [&](std::string_view chunk) -> Status {
    const size_t room = (head.ok() ? cap : 2 * kErrorQuoteBytes) - body.size();
    body.append(chunk.substr(0, room));
    if (chunk.size() >= room) {
      full = true;
      return ErrKind(ErrorKind::kTooLarge, "body limit reached");
    }
    return Ok();
  };
  auto got = client.Stream(ctx, req, on_head, on_chunk);
  if (!got && !full) return std::unexpected(got.error());
  *cut = full;
  head.body = std::move(body);
  return head;
}

int64_t Millis(base::SysTime from, base::SysTime to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

}  // namespace

Result<OCRSubmission> callOCR(const Context& ctx, const PipelineOptions& stored, const std::filesystem::path& pdf,
                              const OCRCallHooks& hooks) {
  const PipelineOptions opts = Normalized(stored);
  if (opts.OCRToken.empty()) return Err("ocr token is required");
  const base::Clock& clock = hooks.clock ? *hooks.clock : base::SystemClock();
  const std::string file = pdf.filename().string();
  Error last;
  for (int64_t attempt = 1; attempt <= opts.OCRMaxRetries; ++attempt) {
    log::Info()
        .Str("file", file)
        .Str("ocrURL", opts.OCRURL)
        .Int("attempt", attempt)
        .Int("maxRetries", opts.OCRMaxRetries)
        .Bool("force", opts.OCRForce)
        .Dur("timeout", static_cast<double>(std::chrono::milliseconds(opts.OCRTimeout).count()))
        .Msg("literature ocr call start");
    const base::SysTime start = clock.Now();
    auto got = postOCR(ctx.WithTimeout(opts.OCRTimeout), pdf, opts);
    const double took = static_cast<double>(Millis(start, clock.Now()));
    if (got) {
      log::Info().Str("file", file).Str("ocrID", got->id).Int("attempt", attempt).Dur("duration", took).Msg(
          "literature ocr call done");
      return got;
    }
    last = got.error();
    log::Warn().Err(last).Str("file", file).Int("attempt", attempt).Dur("duration", took).Msg(
        "literature ocr call failed");
    if (attempt < opts.OCRMaxRetries) {
      // Unlike a plain sleep, the pause ends when the task is cancelled (shutdown).
      const std::chrono::seconds pause(attempt);
      const bool slept = hooks.sleep ? hooks.sleep(ctx, pause) : ctx.SleepFor(pause);
      if (!slept) {
        if (Status st = ctx.Err(); !st) return std::unexpected(st.error());
        return std::unexpected(last);
      }
    }
  }
  return std::unexpected(last);
}

Result<OCRSubmission> postOCR(const Context& ctx, const std::filesystem::path& pdf, const PipelineOptions& opts) {
  httpclient::Request req = httpclient::NewRequest("POST", opts.OCRURL);
  req.SetHeader("Authorization", "Bearer " + base::TrimmedString(opts.OCRToken));
  httpclient::Multipart form;
  form.AddField("prompt_mode", opts.OCRPromptMode)
      .AddField("force", opts.OCRForce ? "true" : "false")
      .AddFileFromPath("file", pdf, "application/octet-stream", pdf.filename().string());
  req.multipart = std::move(form);
  bool cut = false;
  auto resp = KV_TRY(DoCapped(ctx, req, kOCRReplyMaxBytes, &cut));
  if (!resp.ok()) return std::unexpected(StatusError(resp, opts));
  if (cut) return Err("ocr reply is larger than {} MiB", kOCRReplyMaxBytes >> 20);
  auto submission = parseOCRSubmission(resp.body);
  if (!submission) return std::unexpected(OCRSecrets(opts).Mask(submission.error()));
  return submission;
}

Result<OCRSubmission> parseOCRSubmission(std::string_view body) {
  const base::Json doc = KV_TRY(base::ParseJson(body, base::kMaxInputDepth));
  if (!doc.is_object()) return std::unexpected(base::TypeError(doc, "object", ""));
  int64_t code = 0;
  std::string message, id, result_url;
  if (const base::Json* v = base::FindMember(doc, "code")) KV_TRY(base::DecodeJson(*v, code, "code"));
  if (const base::Json* v = base::FindMember(doc, "message")) KV_TRY(base::DecodeJson(*v, message, "message"));
  if (const base::Json* data = base::FindMember(doc, "data"); data && !data->is_null()) {
    if (!data->is_object()) return std::unexpected(base::TypeError(*data, "object", "data"));
    if (const base::Json* v = base::FindMember(*data, "id")) KV_TRY(base::DecodeJson(*v, id, "data.id"));
    if (const base::Json* v = base::FindMember(*data, "result_url")) {
      KV_TRY(base::DecodeJson(*v, result_url, "data.result_url"));
    }
  }
  if (code != 0) return Err("code {}: {}", code, QuotedOCRServiceMessage(message));
  if (base::IsBlank(id) || base::IsBlank(result_url)) return Err("ocr response missing id or result_url");
  return OCRSubmission{std::move(id), std::move(result_url), std::string(body)};
}

Result<OCRDownload> downloadOCRResult(const Context& ctx, const PipelineOptions& stored,
                                      const std::filesystem::path& files_dir, std::string_view task_id,
                                      std::string_view result_url) {
  if (base::IsBlank(result_url)) return Err("result_url is empty");
  KV_TRY(literature::CheckPaperID(task_id));
  const PipelineOptions opts = Normalized(stored);
  const std::filesystem::path dir = files_dir / std::string(task_id);
  KV_TRY(base::MkdirAll(dir));
  // The address comes from the service's reply and may name another host: no token goes
  // with it, and the transport refuses schemes other than http(s) (also on redirects).
  // The OCR time-out bounds it, so a stalled server cannot hold the pipeline for ever.
  const httpclient::Request req = httpclient::NewRequest("GET", std::string(result_url));
  bool cut = false;
  auto resp = KV_TRY(DoCapped(ctx.WithTimeout(opts.OCRTimeout), req, kOCRResultMaxBytes, &cut));
  if (!resp.ok()) return std::unexpected(StatusError(resp, opts));
  // A cut result would lose its end, or read as a shorter document: it is no result.
  if (cut) return Err("ocr result is larger than {} MiB", kOCRResultMaxBytes >> 20);
  const std::filesystem::path path = dir / "result.json";
  // Saved before it is read, so that a body that is no result can still be looked at.
  KV_TRY(base::WriteFileAtomic(path, resp.body));
  auto text = extractOCRResultText(resp.body);
  if (!text) return std::unexpected(OCRSecrets(opts).Mask(text.error()));
  return OCRDownload{path, *std::move(text)};
}

}  // namespace kelvanto::ingest
