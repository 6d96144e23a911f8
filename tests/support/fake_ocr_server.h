#pragma once
// A loopback stand-in for the OCR service, speaking its wire format: a bearer-token
// multipart upload ("prompt_mode", "force", "file") answered by
// {"code":0,"message":"ok","data":{"id":…,"result_url":…}}, and a GET of the result URL
// (no token) answering the layout JSON. The uploaded PDF is read with poppler: each page's
// lines become blocks — top margin "Page-header", bottom margin "Page-footer", the largest
// type on the first page "Title", larger than body type "Section-header", the rest "Text".
//
//   FakeOCRServer ocr("tok");
//   opts.OCRURL = ocr.UploadURL(); opts.OCRToken = "tok";
//   ... ingest ...
//   EXPECT_EQ(ocr.uploads(), 1); EXPECT_THAT(ocr.Problems(), IsEmpty());
//
// A request that breaks the format (wrong token, missing part, a token on the download)
// is answered with an error and recorded in Problems().
// Threads: the server answers on its own threads; every method may be called from any thread.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/fake_http_server.h"

namespace kelvanto::testing {

// One upload as the server saw it.
struct OCRUpload {
  std::string prompt_mode, force, file_name, content_type;
  std::string pdf;  // the file part's bytes
};

class FakeOCRServer {
 public:
  explicit FakeOCRServer(std::string token = "ocr-token");
  ~FakeOCRServer();

  // BaseURL() + "/dotsocr/v1/ocr"
  std::string UploadURL() const;
  std::string BaseURL() const { return http_.BaseURL(); }

  // The next `n` uploads are answered with this status and body (e.g. 502 twice).
  void FailUploads(int n, int status = 502, std::string body = "bad gateway");
  // The next upload is answered with exactly this JSON reply (code, message, data).
  void ReplyOnce(std::string json);
  // The result URL the next reply names (default: this server's own result path).
  void ResultURLOnce(std::string url);
  // The result body served for the next download instead of the layout of the PDF.
  void ResultBodyOnce(std::string body);

  // While held, uploads are received and recorded, then wait (unanswered) until Release()
  // or the client goes away. WaitHeld waits until an upload is held (false after `max`).
  void Hold();
  void Release();
  bool WaitHeld(std::chrono::milliseconds max = std::chrono::seconds(60));

  int uploads() const;
  int downloads() const;
  std::vector<OCRUpload> Uploads() const;
  std::vector<RecordedRequest> requests() const { return http_.requests(); }
  std::vector<std::string> Problems() const;

  // The layout result the server makes of a PDF (also for direct tests of the walk).
  static std::string LayoutJSON(const std::string& pdf_bytes, const std::string& id);

 private:
  void Handle(const RecordedRequest& req, ResponseWriter& w);
  void Problem(std::string text);

  std::string token_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int fail_left_ = 0, fail_status_ = 502;
  std::string fail_body_;
  std::deque<std::string> replies_, result_urls_, result_bodies_;
  bool hold_ = false;
  int held_ = 0;
  int uploads_ = 0, downloads_ = 0, next_id_ = 1;
  std::vector<OCRUpload> seen_;
  std::vector<std::string> problems_;
  std::vector<std::pair<std::string, std::string>> results_;  // id -> layout JSON
  FakeHttpServer http_;  // last: stopped first, while the state above still exists
};

}  // namespace kelvanto::testing
