// PDF ingestion through the real kelvanto-host and the fake OCR service: an OCR result that is
// an error page fails its task and stores no paper, and the task events stay small.
#include <gtest/gtest.h>

#include "base/hash.h"
#include "bridge/test_bridge_client.h"
#include "bridge/test_literature_fakes.h"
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

}  // namespace
}  // namespace kelvanto::bridge
