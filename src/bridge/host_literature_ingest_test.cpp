// PDF ingestion through the real kelvanto-host and the fake OCR service: an OCR result that is
// an error page or a service error fails its task and stores no paper, the task events stay
// small, and a huge error body leaves a small task file that the list still reads.
#include <gtest/gtest.h>

#include <csignal>

#include "base/files.h"
#include "base/hash.h"
#include "bridge/test_bridge_client.h"
#include "bridge/test_literature_fakes.h"
#include "config/paths.h"
#include "tests/support/fake_ocr_server.h"
#include "tests/support/pdf_maker.h"
#include "tests/support/temp_home.h"

namespace kelvanto::bridge {
namespace {

using base::Json;
using kelvanto::testing::BridgeClient;
using kelvanto::testing::HostProcess;

TEST(HostLiteratureIngestTest, AnHtmlOcrResultFailsItsTaskAndStoresNoPaper) {
  kelvanto::testing::TempHome home;
  kelvanto::testing::SetUpHome();
  kelvanto::testing::FakeOCRServer ocr("ot-html");
  // A proxy in front of the service answers the download with its error page, status 200.
  ocr.ResultBodyOnce("<html><head><title>502 Bad Gateway</title></head><body>nginx</body></html>");
  HostProcess host;
  ASSERT_TRUE(host.ok()) << host.line();
  BridgeClient client;
  ASSERT_EQ(client.Connect(host.port(), host.Bridge(), std::nullopt), 101);
  std::vector<Json> frames;

  // Only the OCR service is real: the task ends before Markdown and indexing.
  const std::string nowhere = "http://127.0.0.1:9/v1";
  config::LiteratureConfig c = kelvanto::testing::LibraryOnFakes(
      {.embeddings = nowhere, .ocr = ocr.UploadURL(), .markdown = nowhere, .translation = nowhere}, "html");
  c.vector.enabled = false;
  ASSERT_TRUE(kelvanto::testing::SaveLibrary(client, c, &frames).is_object());

  const std::string pdf = kelvanto::testing::MakePdf(kelvanto::testing::SamplePaperPdf());
  const Json tasks = client.Result(
      "UploadLiteraturePDFs",
      Json::array({Json::array({Json{{"fileName", "paper.pdf"}, {"fileBytesBase64", base::Base64Encode(pdf)}}})}),
      &frames);
  ASSERT_EQ(tasks.size(), 1u) << tasks;
  const std::string task = tasks[0]["id"];

  Json last;
  for (size_t seen = 0;;) {
    for (; seen < frames.size(); ++seen) {
      const Json& f = frames[seen];
      if (f.value("event", "") != "literature:task" || f["payload"]["id"] != task) continue;
      // The page gets every step; the OCR text is not part of it.
      EXPECT_FALSE(f["payload"].contains("ocrResult")) << f["payload"].dump();
      last = f["payload"];
    }
    const std::string status = last.is_object() ? last.value("status", "") : "";
    if (status == "failed" || status == "completed") break;
    auto frame = client.Read();
    ASSERT_TRUE(frame) << "the connection ended before the task did";
    frames.push_back(*frame);
  }
  EXPECT_EQ(last["status"], "failed");
  const std::string error = last.value("error", "");
  EXPECT_TRUE(error.starts_with("download ocr result: ocr result is not JSON")) << error;
  EXPECT_NE(error.find("502 Bad Gateway"), std::string::npos) << error;
  EXPECT_EQ(ocr.downloads(), 1);
  EXPECT_EQ(ocr.Problems(), std::vector<std::string>{});

  EXPECT_EQ(client.Result("ListLiteraturePapers", Json::array({"local", 10})), Json::array());
  const Json listed = client.Result("ListLiteratureTasks", Json::array({100}));
  ASSERT_EQ(listed.size(), 1u) << listed;
  EXPECT_EQ(listed[0]["status"], "failed");
  EXPECT_EQ(listed[0]["error"], error);
}

// Uploads one PDF and reads frames until its task ends; the task's last event payload.
Json UploadAndWait(BridgeClient& client, std::vector<Json>& frames, const std::string& name) {
  const std::string pdf = kelvanto::testing::MakePdf(kelvanto::testing::SamplePaperPdf());
  const Json tasks = client.Result(
      "UploadLiteraturePDFs",
      Json::array({Json::array({Json{{"fileName", name}, {"fileBytesBase64", base::Base64Encode(pdf)}}})}), &frames);
  if (!tasks.is_array() || tasks.size() != 1) return Json{{"upload", tasks}};
  const std::string task = tasks[0]["id"];
  Json last;
  for (size_t seen = 0;;) {
    for (; seen < frames.size(); ++seen) {
      const Json& f = frames[seen];
      if (f.value("event", "") == "literature:task" && f["payload"]["id"] == task) last = f["payload"];
    }
    const std::string status = last.is_object() ? last.value("status", "") : "";
    if (status == "failed" || status == "completed") return last;
    auto frame = client.Read();
    if (!frame) return Json{{"connection", "ended before the task did"}};
    frames.push_back(*frame);
  }
}

// OCR results sent with status 200 that are the service's errors, not a paper's text.
TEST(HostLiteratureIngestTest, OcrServiceErrorsFailTheirTasksAndStoreNoPaper) {
  kelvanto::testing::TempHome home;
  kelvanto::testing::SetUpHome();
  kelvanto::testing::FakeOCRServer ocr("ot-err");
  HostProcess host;
  ASSERT_TRUE(host.ok()) << host.line();
  BridgeClient client;
  ASSERT_EQ(client.Connect(host.port(), host.Bridge(), std::nullopt), 101);
  std::vector<Json> frames;
  const std::string nowhere = "http://127.0.0.1:9/v1";
  config::LiteratureConfig c = kelvanto::testing::LibraryOnFakes(
      {.embeddings = nowhere, .ocr = ocr.UploadURL(), .markdown = nowhere, .translation = nowhere}, "err");
  c.vector.enabled = false;
  ASSERT_TRUE(kelvanto::testing::SaveLibrary(client, c, &frames).is_object());

  const std::string nginx =
      "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n<center><h1>502 Bad Gateway</h1>"
      "</center>\r\n<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"results":"Service temporarily unavailable"})", "ocr result holds no text"},
      {R"({"code":500,"message":"internal error","data":{"result":"CUDA error: out of memory"}})",
       "ocr service error: code 500: internal error"},
      {"503", "ocr result holds no text"},
      {Json{{"results", {{{"page", 1}, {"result", {{{"category", "Text"}, {"text", nginx}}}}}}}}.dump(),
       "ocr result holds no text"},
  };
  for (const auto& [body, want] : cases) {
    ocr.ResultBodyOnce(body);
    const Json last = UploadAndWait(client, frames, "paper.pdf");
    EXPECT_EQ(last.value("status", ""), "failed") << body << "\n" << last;
    EXPECT_NE(last.value("error", "").find(want), std::string::npos) << last.value("error", "");
  }
  EXPECT_EQ(client.Result("ListLiteraturePapers", Json::array({"local", 10})), Json::array());
  EXPECT_EQ(ocr.Problems(), std::vector<std::string>{});
}

// An OCR service that answers 500 with a 20 MB body: the task quotes its start, the task file
// stays small, and the list answers, also after a restart.
TEST(HostLiteratureIngestTest, AHugeErrorBodyIsQuotedAndTheTaskListAnswersAfterARestart) {
  kelvanto::testing::TempHome home;
  const std::string user = kelvanto::testing::SetUpHome();
  kelvanto::testing::FakeOCRServer ocr("ot-big");
  const std::string nowhere = "http://127.0.0.1:9/v1";
  config::LiteratureConfig c = kelvanto::testing::LibraryOnFakes(
      {.embeddings = nowhere, .ocr = ocr.UploadURL(), .markdown = nowhere, .translation = nowhere}, "big");
  c.vector.enabled = false;
  {
    HostProcess host;
    ASSERT_TRUE(host.ok()) << host.line();
    BridgeClient client;
    ASSERT_EQ(client.Connect(host.port(), host.Bridge(), std::nullopt), 101);
    std::vector<Json> frames;
    ASSERT_TRUE(kelvanto::testing::SaveLibrary(client, c, &frames).is_object());
    // Every attempt of both uploads (three each) fails so.
    ocr.FailUploads(6, 500, "<html>" + std::string(20u << 20, 'x') + "</html>");
    for (int i = 0; i < 2; ++i) {
      const Json last = UploadAndWait(client, frames, "paper.pdf");
      ASSERT_EQ(last.value("status", ""), "failed") << last;
      const std::string error = last.value("error", "");
      EXPECT_NE(error.find("status 500 Internal Server Error"), std::string::npos) << error.substr(0, 200);
      EXPECT_LT(error.size(), 64u << 10);
    }
    const auto tasks_file = base::ReadFile(config::LiteratureTasksPath(user));
    ASSERT_TRUE(tasks_file);
    EXPECT_LT(tasks_file->size(), 1u << 20);
    EXPECT_EQ(client.Result("ListLiteratureTasks", Json::array({100})).size(), 2u);
    host.Stop(SIGTERM);
  }
  HostProcess again;
  ASSERT_TRUE(again.ok()) << again.line();
  BridgeClient client;
  ASSERT_EQ(client.Connect(again.port(), again.Bridge(), std::nullopt), 101);
  const Json listed = client.Result("ListLiteratureTasks", Json::array({100}));
  ASSERT_EQ(listed.size(), 2u) << listed.dump().substr(0, 300);
  for (const Json& t : listed) {
    EXPECT_EQ(t["status"], "failed");
    EXPECT_LT(t["error"].get<std::string>().size(), 64u << 10);
  }
}

}  // namespace
}  // namespace kelvanto::bridge
