// PDF ingestion through the real kelvanto-host and the fake OCR service: an OCR result that is
// an error page or a service error fails its task and stores no paper, the task events stay
// small, a huge error body leaves a small task file that the list still reads, and a
// refusal that quotes the token shows it nowhere.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>

#include "base/files.h"
#include "base/hash.h"
#include "base/secret_mask.h"
#include "bridge/test_bridge_client.h"
#include "bridge/test_literature_fakes.h"
#include "config/paths.h"
#include "tests/support/fake_ocr_server.h"
#include "tests/support/pdf_maker.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/temp_home.h"

namespace kelvanto::bridge {
namespace {

using base::Json;
using kelvanto::testing::BridgeClient;
using kelvanto::testing::HostProcess;

// A host in a fresh home whose library has only the OCR service real: a task ends at OCR,
// or fails before Markdown and indexing.
class HostLiteratureIngestTest : public ::testing::Test {
 protected:
  // Starts a host (again: on the same home) and connects to it; the first start saves the
  // library settings.
  void StartHost() {
    client_.reset();
    host_ = std::make_unique<HostProcess>();
    ASSERT_TRUE(host_->ok()) << host_->line();
    client_ = std::make_unique<BridgeClient>();
    ASSERT_EQ(client_->Connect(host_->port(), host_->Bridge(), std::nullopt), 101);
    if (saved_) return;
    const std::string nowhere = "http://127.0.0.1:9/v1";
    config::LiteratureConfig c = kelvanto::testing::LibraryOnFakes(
        {.embeddings = nowhere, .ocr = ocr_.UploadURL(), .markdown = nowhere, .translation = nowhere}, "ingest");
    c.vector.enabled = false;
    ASSERT_TRUE(kelvanto::testing::SaveLibrary(*client_, c, &frames_).is_object());
    saved_ = true;
  }
  Json Result(std::string_view method, Json args) { return client_->Result(method, std::move(args)); }

  // Uploads one PDF and reads frames until its task ends; the task's last event payload.
  Json UploadAndWait(const std::string& name) {
    const std::string pdf = kelvanto::testing::MakePdf(kelvanto::testing::SamplePaperPdf());
    const Json tasks = client_->Result(
        "UploadLiteraturePDFs",
        Json::array({Json::array({Json{{"fileName", name}, {"fileBytesBase64", base::Base64Encode(pdf)}}})}),
        &frames_);
    if (!tasks.is_array() || tasks.size() != 1) return Json{{"upload", tasks}};
    const std::string task = tasks[0]["id"];
    Json last;
    for (size_t seen = 0;;) {
      for (; seen < frames_.size(); ++seen) {
        const Json& f = frames_[seen];
        if (f.value("event", "") != "literature:task" || f["payload"]["id"] != task) continue;
        // The page gets every step; the OCR text is not part of it.
        EXPECT_FALSE(f["payload"].contains("ocrResult")) << f["payload"].dump();
        last = f["payload"];
      }
      const std::string status = last.is_object() ? last.value("status", "") : "";
      if (status == "failed" || status == "completed") return last;
      auto frame = client_->Read();
      if (!frame) return Json{{"connection", "ended before the task did"}};
      frames_.push_back(*frame);
    }
  }

  kelvanto::testing::TempHome home_;
  const std::string user_ = kelvanto::testing::SetUpHome();
  kelvanto::testing::FakeOCRServer ocr_{"ot-ingest"};
  std::unique_ptr<HostProcess> host_;
  std::unique_ptr<BridgeClient> client_;
  std::vector<Json> frames_;
  bool saved_ = false;
};

TEST_F(HostLiteratureIngestTest, AnHtmlOcrResultFailsItsTaskAndStoresNoPaper) {
  // A proxy in front of the service answers the download with its error page, status 200.
  ocr_.ResultBodyOnce("<html><head><title>502 Bad Gateway</title></head><body>nginx</body></html>");
  ASSERT_NO_FATAL_FAILURE(StartHost());
  const Json last = UploadAndWait("paper.pdf");
  EXPECT_EQ(last["status"], "failed") << last;
  const std::string error = last.value("error", "");
  EXPECT_TRUE(error.starts_with("download ocr result: ocr result is not JSON")) << error;
  EXPECT_NE(error.find("502 Bad Gateway"), std::string::npos) << error;
  EXPECT_EQ(ocr_.downloads(), 1);
  EXPECT_EQ(ocr_.Problems(), std::vector<std::string>{});

  EXPECT_EQ(Result("ListLiteraturePapers", Json::array({"local", 10})), Json::array());
  const Json listed = Result("ListLiteratureTasks", Json::array({100}));
  ASSERT_EQ(listed.size(), 1u) << listed;
  EXPECT_EQ(listed[0]["status"], "failed");
  EXPECT_EQ(listed[0]["error"], error);
}

// OCR results sent with status 200 that are the service's errors, not a paper's text.
TEST_F(HostLiteratureIngestTest, OcrServiceErrorsFailTheirTasksAndStoreNoPaper) {
  ASSERT_NO_FATAL_FAILURE(StartHost());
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
    ocr_.ResultBodyOnce(body);
    const Json last = UploadAndWait("paper.pdf");
    EXPECT_EQ(last.value("status", ""), "failed") << body << "\n" << last;
    EXPECT_NE(last.value("error", "").find(want), std::string::npos) << last.value("error", "");
  }
  EXPECT_EQ(Result("ListLiteraturePapers", Json::array({"local", 10})), Json::array());
  EXPECT_EQ(ocr_.Problems(), std::vector<std::string>{});
}

// An upload reply of the service's own error with a 20 MB message, on every attempt: the
// message is cut where the error is made, so neither the task nor the day's log holds it.
TEST_F(HostLiteratureIngestTest, AServiceMessageOfTwentyMegabytesIsCutWhereTheErrorIsMade) {
  ASSERT_NO_FATAL_FAILURE(StartHost());
  const std::string huge = Json{{"code", 7}, {"message", "quota exceeded " + std::string(20u << 20, 'q')}}.dump();
  for (int attempt = 0; attempt < 3; ++attempt) ocr_.ReplyOnce(huge);
  const Json last = UploadAndWait("paper.pdf");
  ASSERT_EQ(last.value("status", ""), "failed") << last.dump().substr(0, 300);
  const std::string error = last.value("error", "");
  EXPECT_TRUE(error.starts_with("ocr: code 7: quota exceeded qqq")) << error.substr(0, 200);
  EXPECT_LT(error.size(), 1024u);
  EXPECT_EQ(ocr_.uploads(), 3);
  uintmax_t logged = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(config::LogsPath(user_))) {
    if (e.is_regular_file()) logged += e.file_size();
  }
  EXPECT_LT(logged, 1u << 20) << "bytes in the logs folder";
}

// An OCR service that answers 500 with a 20 MB body: the task quotes its start, the task file
// stays small, and the list answers, also after a restart.
TEST_F(HostLiteratureIngestTest, AHugeErrorBodyIsQuotedAndTheTaskListAnswersAfterARestart) {
  ASSERT_NO_FATAL_FAILURE(StartHost());
  // Every attempt of both uploads (three each) fails so.
  ocr_.FailUploads(6, 500, "<html>" + std::string(20u << 20, 'x') + "</html>");
  for (int i = 0; i < 2; ++i) {
    const Json last = UploadAndWait("paper.pdf");
    ASSERT_EQ(last.value("status", ""), "failed") << last.dump().substr(0, 300);
    const std::string error = last.value("error", "");
    EXPECT_NE(error.find("status 500 Internal Server Error"), std::string::npos) << error.substr(0, 200);
    EXPECT_LT(error.size(), 64u << 10);
  }
  const auto tasks_file = base::ReadFile(config::LiteratureTasksPath(user_));
  ASSERT_TRUE(tasks_file);
  EXPECT_LT(tasks_file->size(), 1u << 20);
  EXPECT_EQ(Result("ListLiteratureTasks", Json::array({100})).size(), 2u);

  host_->Stop(SIGTERM);
  ASSERT_NO_FATAL_FAILURE(StartHost());
  const Json listed = Result("ListLiteratureTasks", Json::array({100}));
  ASSERT_EQ(listed.size(), 2u) << listed.dump().substr(0, 300);
  for (const Json& t : listed) {
    EXPECT_EQ(t["status"], "failed");
    EXPECT_LT(t["error"].get<std::string>().size(), 64u << 10);
  }
}

// An OCR service that refuses the upload and quotes the token it got, plainly and in escaped
// spellings: the refusal is told, and the token shows in none of the places it goes (the
// task's events and error, the task list, the user's files, the log, the host's stderr).
TEST_F(HostLiteratureIngestTest, AnOcrRefusalQuotingTheTokenShowsItNowhere) {
  kelvanto::testing::StderrCapture console;
  ASSERT_NO_FATAL_FAILURE(StartHost());
  ocr_.FailUploads(3, 401, R"({"error":"invalid token","got":"Bearer ot-ingest","echo":"\u006ft\u002dingest","q":"ot%2Dingest"})");
  const Json last = UploadAndWait("paper.pdf");
  ASSERT_EQ(last.value("status", ""), "failed") << last;
  const std::string error = last.value("error", "");
  EXPECT_NE(error.find("status 401"), std::string::npos) << error;
  EXPECT_NE(error.find("invalid token"), std::string::npos) << error;
  // Read with its escapes undone (also those a JSON file adds), a text with the token shows
  // "t-ingest".
  const auto shows = [](std::string_view text) {
    for (const std::string& reading : base::TextReadings(text)) {
      if (reading.find("t-ingest") != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_FALSE(shows(error)) << error;
  for (const Json& f : frames_) EXPECT_FALSE(shows(f.dump())) << f.dump();
  const Json listed = Result("ListLiteratureTasks", Json::array({100}));
  EXPECT_EQ(listed.size(), 1u);
  EXPECT_FALSE(shows(listed.dump())) << listed.dump();
  host_->Stop(SIGTERM);
  size_t read = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(config::ConfigPath(user_).parent_path())) {
    if (!entry.is_regular_file()) continue;
    const auto text = base::ReadFile(entry.path());
    ASSERT_TRUE(text) << entry.path();
    EXPECT_FALSE(shows(*text)) << entry.path();
    read += entry.path().filename() == "tasks.json" || entry.path().filename() == "kelvanto.db";
  }
  EXPECT_EQ(read, 2u);
  const std::string printed = console.Text();
  EXPECT_NE(printed.find("literature ocr call failed"), std::string::npos);
  EXPECT_FALSE(shows(printed)) << printed;
}

}  // namespace
}  // namespace kelvanto::bridge
