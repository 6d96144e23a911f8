// The OCR client against loopback servers: the fake OCR service that reads real PDFs, and
// plain servers for replies the service would rarely send.
#include "ingest/ocr.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/files.h"
#include "base/text.h"
#include "ingest/markdown_doc.h"
#include "literature/service.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/fake_ocr_server.h"
#include "tests/support/pdf_maker.h"
#include "tests/support/temp_home.h"

namespace kelvanto::ingest {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using kelvanto::testing::FakeHttpServer;
using kelvanto::testing::FakeOCRServer;
using kelvanto::testing::RecordedRequest;
using kelvanto::testing::ResponseWriter;

// The mask leaves the nine permission bits, dropping the file type that st_mode also carries, so
// the result compares directly with 0700u. A failed stat marks the test as failed but does not
// stop it; st starts zeroed, so the function then returns 0.
mode_t Mode(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Gives each test its own temporary home, a real PDF in it and a fake service on loopback that the
// options point to. The members build on one another in declaration order and are destroyed in
// reverse, so the server is gone before the folder is.
class OCRClientTest : public ::testing::Test {
 protected:
  OCRClientTest() {
    pdf_ = home_.root() / "Sparse Paper.pdf";
    kelvanto::testing::WritePdf(pdf_, kelvanto::testing::SamplePaperPdf());
    // The server has to be running before this line, since the upload address is asked of it; ocr_
    // is a member and so already built when the constructor body runs.
    opts_.OCRURL = ocr_.UploadURL();
    // Blanks surround the token here, while the fake service was given it bare. The uploads below
    // must still succeed, which holds the client to trimming the setting.
    opts_.OCRToken = " ocr-token ";
  }

  // Records the pauses instead of waiting them out.
  OCRCallHooks RecordPauses() {
    // Returning true says the pause ran its full length, so callOCR goes on to its next attempt at
    // once. The lambda holds this, so the hooks must not outlive the fixture. The cast cuts to
    // whole seconds: 1.5 s would be recorded as 1 s.
    return {.sleep = [this](const Context&, std::chrono::nanoseconds d) {
      pauses_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
      return true;
    }};
  }

  kelvanto::testing::TempHome home_;
  FakeOCRServer ocr_{"ocr-token"};
  std::filesystem::path pdf_;
  literature::PipelineOptions opts_;
  // Grows over all calls of one test; a test that calls callOCR again clears it first if it wants
  // to compare the pauses of that call alone.
  std::vector<std::chrono::seconds> pauses_;
  const Context ctx_ = Context::Background();
};

TEST_F(OCRClientTest, UploadsThePdfAndReadsItsLayout) {
  auto sub = callOCR(ctx_, opts_, pdf_, RecordPauses());
  ASSERT_TRUE(sub) << sub.error().text();
  EXPECT_EQ(sub->id, "ocr-1");
  EXPECT_THAT(sub->raw, HasSubstr(sub->result_url));
  // Pauses follow failed attempts, so a first attempt that succeeds leaves none.
  EXPECT_THAT(pauses_, IsEmpty());

  const auto uploads = ocr_.Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].prompt_mode, "prompt_layout_all_en");
  EXPECT_EQ(uploads[0].force, "false");
  EXPECT_EQ(uploads[0].file_name, "Sparse Paper.pdf");
  // Compares the whole file byte by byte: the multipart form must carry a binary PDF unchanged.
  EXPECT_EQ(uploads[0].pdf, base::ReadFile(pdf_).value());
  EXPECT_EQ(ocr_.requests()[0].Header("Connection"), "close");

  const std::filesystem::path files = home_.root() / "files";
  auto got = downloadOCRResult(ctx_, opts_, files, "task-1", sub->result_url);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->result_path, files / "task-1" / "result.json");
  EXPECT_EQ(Mode(files / "task-1"), 0700u);
  EXPECT_EQ(Mode(got->result_path), 0600u);
  // The saved file is the service's reply as it came, so the footer blocks are still in it
  // although the text drawn from it leaves them out (checked below).
  EXPECT_THAT(base::ReadFile(got->result_path).value(), HasSubstr(R"("category":"Page-footer")"));

  // Title and headings as Markdown, the header with journal and DOI kept as a metadata line,
  // the page numbers dropped, Chinese text intact.
  const std::string& text = got->text;
  // This header line is kept by the year and citation rule of ocrMetadataLineHasValue: "Journal of
  // Examples 12 (2021)" matches both patterns. Its six words are one too many for the rule for
  // short lines.
  EXPECT_TRUE(text.starts_with("[OCR-METADATA-ONLY page-header] Journal of Examples 12 (2021) 1-10"))
      << text;
  // Kept for its DOI. The blank lines on both sides show that the fragment stands as a paragraph
  // of its own.
  EXPECT_THAT(text, HasSubstr("\n\n[OCR-METADATA-ONLY page-header] https://doi.org/10.1234/jex.2021.0042\n\n"));
  EXPECT_THAT(text, HasSubstr("\n\n# Adaptive Sampling for Sparse Signals\n\n"));
  EXPECT_THAT(text, HasSubstr("\n\n## 1. Introduction\n\n"));
  EXPECT_THAT(text, HasSubstr("## 3. Results"));
  EXPECT_THAT(text, HasSubstr("本文研究稀疏信号的自适应采样方法。"));
  // A footer that was kept would carry its category in lower case inside the marker, so this
  // spelling finds it even though the reply writes "Page-footer".
  EXPECT_THAT(text, ::testing::Not(HasSubstr("page-footer")));
  EXPECT_THAT(ocr_.Problems(), IsEmpty());
}

// With three attempts by default, two failures still end in success: attempt 1 fails, pause 1 s,
// attempt 2 fails, pause 2 s, attempt 3 succeeds.
TEST_F(OCRClientTest, RetriesWithGrowingPauses) {
  ocr_.FailUploads(2, 502, " upstream down ");
  opts_.OCRForce = true;
  opts_.OCRPromptMode = "layout";
  auto sub = callOCR(ctx_, opts_, pdf_, RecordPauses());
  ASSERT_TRUE(sub) << sub.error().text();
  EXPECT_EQ(ocr_.uploads(), 3);
  EXPECT_THAT(pauses_, ElementsAre(std::chrono::seconds(1), std::chrono::seconds(2)));
  // Index 2 is the third upload, the one that succeeded; the form options must still be in place
  // after two failures.
  EXPECT_EQ(ocr_.Uploads()[2].force, "true");
  EXPECT_EQ(ocr_.Uploads()[2].prompt_mode, "layout");

  // Every attempt fails: the last error, after two pauses.
  pauses_.clear();
  // Three failures use up all the attempts. No pause follows the last one, so the list ends at 2 s
  // and holds no 3 s.
  ocr_.FailUploads(3, 502, " upstream down ");
  auto failed = callOCR(ctx_, opts_, pdf_, RecordPauses());
  ASSERT_FALSE(failed);
  // The blanks around the body given to FailUploads are gone from the error text.
  EXPECT_EQ(failed.error().text(), "status 502 Bad Gateway: upstream down");
  // The counter runs on through the test: three uploads from the first call and three from this
  // one.
  EXPECT_EQ(ocr_.uploads(), 6);
  EXPECT_THAT(pauses_, ElementsAre(std::chrono::seconds(1), std::chrono::seconds(2)));

  // One attempt allowed: no pause.
  pauses_.clear();
  opts_.OCRMaxRetries = 1;
  ocr_.FailUploads(1, 503, "busy");
  EXPECT_EQ(callOCR(ctx_, opts_, pdf_, RecordPauses()).error().text(), "status 503 Service Unavailable: busy");
  EXPECT_THAT(pauses_, IsEmpty());

  // A huge error body is quoted, not kept: the error goes into the task file.
  ocr_.FailUploads(1, 500, "Traceback " + std::string(20 << 20, 'x'));
  // OCRMaxRetries is still 1 here, so this is the error of the single failed attempt and not of a
  // later, successful one. The body is a little over 20 MiB.
  const std::string huge = callOCR(ctx_, opts_, pdf_, RecordPauses()).error().text();
  EXPECT_THAT(huge, StartsWith("status 500 Internal Server Error: Traceback xxx"));
  EXPECT_LT(huge.size(), 4096u);
}

TEST_F(OCRClientTest, CancellationEndsThePause) {
  ocr_.FailUploads(3);
  // A context of its own, because the hook has to end it while callOCR is running; ctx_ is the
  // background context and has no cancel function.
  auto [ctx, cancel] = Context::Background().WithCancel();
  OCRCallHooks hooks{.sleep = [&](const Context& c, std::chrono::nanoseconds d) {
    cancel();  // shutdown arrives during the first pause
    // The context has already ended when SleepFor is called, so the wait must give up and report
    // that. The error expected is then the cancellation and not the 502-like failure before it,
    // and two of the three prepared failures stay unused.
    return c.SleepFor(d);
  }};
  auto got = callOCR(ctx, opts_, pdf_, hooks);
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), ErrorKind::kCanceled)) << got.error().text();
  EXPECT_EQ(ocr_.uploads(), 1);
}

TEST_F(OCRClientTest, NoTokenSendsNothing) {
  // A token of nothing but blanks counts as no token, and the check comes before any traffic: the
  // upload counter stays at 0.
  opts_.OCRToken = " \t";
  EXPECT_EQ(callOCR(ctx_, opts_, pdf_, RecordPauses()).error().text(), "ocr token is required");
  EXPECT_EQ(ocr_.uploads(), 0);
}

TEST_F(OCRClientTest, ServiceReplies) {
  struct Case {
    std::string reply, want;
  };
  const std::vector<Case> cases = {
      {R"({"code":7,"message":"quota exceeded"})", "code 7: quota exceeded"},
      {R"({"code":0,"data":{"id":"a","result_url":"  "}})", "ocr response missing id or result_url"},
      {R"({"code":0,"data":{"result_url":"http://x/r"}})", "ocr response missing id or result_url"},
  };
  // The calls below pass no hooks, so a failed attempt would be followed by a real wait. One
  // attempt means no pause.
  opts_.OCRMaxRetries = 1;
  for (const Case& c : cases) {
    ocr_.ReplyOnce(c.reply);
    EXPECT_EQ(callOCR(ctx_, opts_, pdf_).error().text(), c.want);
  }
  // Three replies that must give an error and no submission: text that is not JSON, JSON whose top
  // is a list, and a code that is a string where a number belongs.
  EXPECT_FALSE(parseOCRSubmission("not json"));
  EXPECT_FALSE(parseOCRSubmission("[1]"));
  EXPECT_FALSE(parseOCRSubmission(R"({"code":"0"})"));
  auto ok = parseOCRSubmission(R"({"code":0,"message":"","data":{"id":" i ","result_url":"http://h/r"}})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->id, " i ");  // kept as given
}

TEST_F(OCRClientTest, MissingPdfFailsTheAttempt) {
  // As in ServiceReplies, the default hooks would really wait between attempts; one attempt keeps
  // the test quick.
  opts_.OCRMaxRetries = 1;
  EXPECT_FALSE(callOCR(ctx_, opts_, home_.root() / "gone.pdf"));
}

// Runs the download alone, against servers that each test builds itself. The task id is fixed, so
// all calls of a test save to the same t1/result.json, and a test must remove that file before
// Saved() can speak for a later call.
class OCRDownloadTest : public ::testing::Test {
 protected:
  Result<OCRDownload> Download(std::string_view url) {
    return downloadOCRResult(Context::Background(), opts_, home_.root(), "t1", url);
  }
  bool Saved() const { return std::filesystem::exists(home_.root() / "t1" / "result.json"); }

  kelvanto::testing::TempHome home_;
  // The token is set so that a request carrying it would show up in the header check of
  // FollowsRedirectsWithoutTheToken.
  literature::PipelineOptions opts_{.OCRToken = "secret"};
};

TEST_F(OCRDownloadTest, RefusesOtherSchemesAndReadsNothing) {
  auto got = Download("file:///etc/passwd");
  ASSERT_FALSE(got);
  // The error names the refused address, so that a user can see what the service sent.
  EXPECT_THAT(got.error().text(), HasSubstr("file:///etc/passwd"));
  EXPECT_FALSE(Saved());
  // Nor through a redirect.
  FakeHttpServer redirect([](const RecordedRequest&, ResponseWriter& w) {
    w.Respond(302, "", {{"Location", "file:///etc/passwd"}});
  });
  ASSERT_FALSE(Download(redirect.URL("/r")));
  EXPECT_FALSE(Saved());
  EXPECT_EQ(Download(" ").error().text(), "result_url is empty");
  // The task id becomes a folder name under files_dir; "../x" has a separator and would lead out
  // of it, so it must be refused.
  EXPECT_FALSE(downloadOCRResult(Context::Background(), opts_, home_.root(), "../x", "http://127.0.0.1:9/r"));
}

TEST_F(OCRDownloadTest, FollowsRedirectsWithoutTheToken) {
  FakeHttpServer server([](const RecordedRequest& req, ResponseWriter& w) {
    // The path is the counter: "/0" redirects to "/1" and so on until "/10" answers with the
    // result. stoi also reads a minus sign, which the "/-1" start below relies on.
    const int hop = std::stoi(req.path.substr(1));
    if (hop < 10) {
      w.Respond(302, "", {{"Location", "/" + std::to_string(hop + 1)}});
    } else {
      w.Respond(200, R"(  {"text":"  the result  "}  )");
    }
  });
  auto got = Download(server.URL("/0"));  // ten redirects: the most allowed
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->text, "the result");
  // The text is trimmed, but the file keeps the body byte for byte, outer blanks included.
  EXPECT_EQ(base::ReadFile(got->result_path).value(), R"(  {"text":"  the result  "}  )");
  const auto requests = server.requests();
  // Paths 0 to 10: ten redirects and the final answer.
  ASSERT_EQ(requests.size(), 11u);
  for (const auto& r : requests) EXPECT_FALSE(r.HasHeader("Authorization"));

  // Clears the first result away, so that Saved() at the end tells about the second download.
  std::filesystem::remove(got->result_path);
  // Starting at -1 adds one hop: eleven redirects would be needed to reach "/10", one beyond the
  // limit.
  auto too_many = Download(server.URL("/-1"));
  ASSERT_FALSE(too_many);
  EXPECT_FALSE(Saved());
}

TEST_F(OCRDownloadTest, StatusAndDeadline) {
  FakeHttpServer missing([](const RecordedRequest&, ResponseWriter& w) { w.Respond(404, " no such result\n"); });
  // The blanks and the line feed around the body are trimmed. This reply is given no content type,
  // so no bracket follows the status as it does in the next case.
  EXPECT_EQ(Download(missing.URL("/r")).error().text(), "status 404 Not Found: no such result");
  EXPECT_FALSE(Saved());
  // The content type tells what the quoted start of a long body is; multi-byte text is cut
  // between characters.
  std::string page = "<html>";
  // Three bytes per character make a body of about 12 MiB. After the 6 bytes of "<html>", 680
  // characters end at byte 2046, so a plain cut at 2048 would leave two bytes of the 681st; the
  // checks below demand a whole character and valid UTF-8.
  for (int i = 0; i < (4 << 20); ++i) page += "中";
  page += "</html>";
  FakeHttpServer failing([&](const RecordedRequest&, ResponseWriter& w) {
    w.Respond(500, page, {{"Content-Type", "text/html; charset=utf-8"}});
  });
  const std::string quoted = Download(failing.URL("/r")).error().text();
  EXPECT_THAT(quoted, StartsWith("status 500 Internal Server Error (text/html; charset=utf-8): <html>中中"));
  EXPECT_THAT(quoted, EndsWith("中 … (cut at 2048 bytes)"));
  EXPECT_TRUE(base::ValidUTF8(quoted));
  EXPECT_LT(quoted.size(), 4096u);
  EXPECT_FALSE(Saved());

  // A server that never answers is cut off by the OCR time-out.
  FakeHttpServer stalled([](const RecordedRequest&, ResponseWriter& w) { w.WaitClientClose(); });
  // The default limit is 600 s; one second lets the test see the deadline without a long wait.
  opts_.OCRTimeout = std::chrono::seconds(1);
  auto got = Download(stalled.URL("/r"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), ErrorKind::kDeadline)) << got.error().text();
}

// A result that is no result fails the download, so that the task fails instead of storing
// an error page, or the first 100 MiB of a longer body, as the paper's text.
TEST_F(OCRDownloadTest, AResultThatIsNoResultFails) {
  const std::string page = "<html><head><title>502 Bad Gateway</title></head><body>nginx</body></html>";
  // The status is 200, so the body alone can show that this is no result.
  FakeHttpServer proxy([&](const RecordedRequest&, ResponseWriter& w) { w.Respond(200, page); });
  auto got = Download(proxy.URL("/r"));
  ASSERT_FALSE(got) << got->text;
  EXPECT_THAT(got.error().text(), HasSubstr("ocr result is not JSON"));
  // The error quotes the first 80 bytes of the body; the page's title ends well within them.
  EXPECT_THAT(got.error().text(), HasSubstr("502 Bad Gateway"));
  // Kept for a look at what came.
  EXPECT_EQ(base::ReadFile(home_.root() / "t1" / "result.json").value_or(""), page);
  // Saved() at the end of the test must speak for the oversized body, not for this page.
  std::filesystem::remove(home_.root() / "t1" / "result.json");

  // Beyond the limit: what was read parses as JSON, but the end of the result is missing.
  FakeHttpServer big([](const RecordedRequest&, ResponseWriter& w) {
    const std::string start = R"({"text":"the first part"})";
    const std::string pad(1 << 20, ' ');
    // 101 MiB in all: one block more than the client accepts, with the JSON value complete in its
    // first 25 bytes and blanks after it, which JSON allows.
    const size_t total = kOCRResultMaxBytes + pad.size();
    // A failed write ends the handler, since the client may hang up before the whole body is sent.
    if (!w.WriteHead(200, {{"Content-Length", std::to_string(total)}}) || !w.Write(start)) return;
    for (size_t sent = start.size(); sent < total;) {
      // The last block is shortened so that the body matches Content-Length exactly: here 100 full
      // blocks and one that is 25 bytes short.
      const size_t n = std::min(pad.size(), total - sent);
      if (!w.Write(std::string_view(pad).substr(0, n))) return;
      sent += n;
    }
  });
  got = Download(big.URL("/r"));
  ASSERT_FALSE(got) << got->text;
  EXPECT_EQ(got.error().text(), "ocr result is larger than 100 MiB");
  EXPECT_FALSE(Saved());
}

TEST_F(OCRClientTest, HeldUploadCompletesOnRelease) {
  ocr_.Hold();
  Result<OCRSubmission> got = Err("not run");
  // got is written by this thread and read by the test after join(), which orders the two
  // accesses; nothing may touch it in between. Its first value, "not run", would show that callOCR
  // never returned a result.
  std::thread upload([&] { got = callOCR(ctx_, opts_, pdf_, RecordPauses()); });
  ASSERT_TRUE(ocr_.WaitHeld());
  // Has to come before the join: the thread ends when callOCR returns, and callOCR waits for the
  // reply being held.
  ocr_.Release();
  upload.join();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(ocr_.uploads(), 1);
}

// The document road without a model: a real PDF through the OCR service to a library paper
// that carries the PDF's title and DOI.
TEST_F(OCRClientTest, PdfBecomesAPaper) {
  auto lib = literature::Service::Open(home_.root() / "kelvanto.db", home_.root() / "doc");
  ASSERT_TRUE(lib) << lib.error().text();
  auto sub = callOCR(ctx_, opts_, pdf_, RecordPauses());
  ASSERT_TRUE(sub) << sub.error().text();
  // Saves below the library's own files folder, as opposed to the plain folder used by the other
  // tests.
  auto got = downloadOCRResult(ctx_, opts_, (*lib)->FilesDir(), "task-7", sub->result_url);
  ASSERT_TRUE(got) << got.error().text();
  TaskDocument task{.ID = "task-7", .FileName = "Sparse Paper.pdf", .FilePath = pdf_.string(), .OCRText = got->text};
  auto md = generateMarkdown(ctx_, got->text, task);
  ASSERT_TRUE(md) << md.error().text();
  // Title and DOI were found in the OCR text alone, as no model is involved. The authors stand in
  // one list item, both names together as one string.
  EXPECT_TRUE(md->starts_with("---\ntitle: \"Adaptive Sampling for Sparse Signals\"\nauthors:\n  - \"Ann Smith, Bo Li\"\n"
                              "doi: \"https://doi.org/10.1234/jex.2021.0042\"\n"))
      << *md;
  auto paper = upsertPaperFromMarkdown(ctx_, **lib, *md, task);
  ASSERT_TRUE(paper) << paper.error().text();
  EXPECT_EQ(paper->Title, "Adaptive Sampling for Sparse Signals");
  EXPECT_EQ(paper->DOI, "https://doi.org/10.1234/jex.2021.0042");
  EXPECT_THAT(paper->Abstract, HasSubstr("本文研究稀疏信号的自适应采样方法。"));
  auto hits = (*lib)->Search(ctx_, {.query = "稀疏信号"});
  ASSERT_TRUE(hits) << hits.error().text();
  // Exactly one hit: the Chinese abstract has to be searchable, and the paper may be stored once
  // only.
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].paper.ID, paper->ID);
}

}  // namespace
}  // namespace kelvanto::ingest
