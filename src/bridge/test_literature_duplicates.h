#pragma once
// The host duplicate tests' fixture: the real kelvanto-host with the OCR service, the Markdown
// model and the embeddings as loopback fakes; PDFs of one page made for a test; the live papers
// read back by title.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/hash.h"
#include "base/text.h"
#include "bridge/test_bridge_client.h"
#include "bridge/test_literature_fakes.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/fake_ocr_server.h"
#include "tests/support/fake_openai_server.h"
#include "tests/support/pdf_maker.h"
#include "tests/support/temp_home.h"

namespace kelvanto::bridge {

using base::Json;
using kelvanto::testing::BridgeClient;
using kelvanto::testing::HostProcess;
using kelvanto::testing::kPdfHeadingSize;
using kelvanto::testing::kPdfTitleSize;
using kelvanto::testing::PdfDocument;
using kelvanto::testing::PdfPage;

// What the Markdown model answers for one uploaded file.
struct ModelPaper {
  std::string title, doi, body, authors = "", journal = "", date = "";
};

inline std::string UserText(const nlohmann::ordered_json& body) {
  std::string out;
  for (const auto& m : body["messages"]) {
    if (m.value("role", "") == "user" && m["content"].is_string()) out += m["content"].get<std::string>();
  }
  return out;
}

// `n` distinct words of one stem: texts that share nothing with another stem's.
inline std::string Words(const std::string& stem, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += stem + std::to_string(100 + i) + " ";
  return s;
}

class HostDuplicatesTest : public ::testing::Test {
 protected:
  HostDuplicatesTest() {
    kelvanto::testing::SetUpHome();
    // Every text gets the same vector, so every stored point is a vector hit.
    embeddings_.SetHandler([](const kelvanto::testing::RecordedRequest&, kelvanto::testing::ResponseWriter& w) {
      std::vector<float> v(1024, 0.0f);
      v[0] = 1;
      w.Respond(200, base::DumpJson(Json{{"data", {{{"embedding", v}}}}}));
    });
    // The metadata step gets a front matter, every other call the paper, both by the file the
    // prompt names.
    markdown_.SetResponder([this](const nlohmann::ordered_json& body) {
      const std::string prompt = UserText(body);
      ModelPaper paper{.title = "Untitled", .doi = "", .body = "text"};
      // A key "@marker" names the paper whose text holds the marker (files of one name): in the
      // OCR text and in the Markdown the model is asked to repair.
      for (const auto& [file, p] : papers_) {
        const bool named = file.starts_with("@") ? prompt.find(file.substr(1)) != std::string::npos
                                                 : prompt.find("File: " + file) != std::string::npos;
        if (named) paper = p;
      }
      std::string front = "---\ntitle: \"" + paper.title + "\"\ndoi: \"" + paper.doi + "\"\n";
      if (!paper.authors.empty()) front += "authors: \"" + paper.authors + "\"\n";
      if (!paper.journal.empty()) front += "journal: \"" + paper.journal + "\"\n";
      if (!paper.date.empty()) front += "published_at: \"" + paper.date + "\"\n";
      front += "---\n";
      if (prompt.find("First agent-loop step") != std::string::npos) {
        return kelvanto::testing::OpenAIReply().Content(front);
      }
      return kelvanto::testing::OpenAIReply().Content(front + "\n# " + paper.title + "\n\n" + paper.body + "\n");
    });
  }

  // Starts the host (in the home set up above) and points its library at the fakes.
  void Connect() {
    host_.emplace();
    ASSERT_TRUE(host_->ok()) << host_->line();
    ASSERT_EQ(client_.Connect(host_->port(), host_->Bridge(), std::nullopt), 101);
    const Json saved = kelvanto::testing::SaveLibrary(
        client_,
        kelvanto::testing::LibraryOnFakes(
            {.embeddings = embeddings_.URL("/v1"), .ocr = ocr_.UploadURL(), .markdown = markdown_.BaseURL()}, "dup"),
        &events_);
    ASSERT_TRUE(saved.is_object()) << saved;
  }

  // Uploads one PDF and reads events until its task ends; returns the final status.
  std::string Ingest(const std::string& file, const std::string& pdf) {
    const Json tasks = client_.Result(
        "UploadLiteraturePDFs",
        Json::array({Json::array({Json{{"fileName", file}, {"fileBytesBase64", base::Base64Encode(pdf)}}})}),
        &events_);
    if (tasks.size() != 1) {
      ADD_FAILURE() << tasks;
      return "";
    }
    const std::string task = tasks[0]["id"];
    for (size_t seen = 0;;) {
      for (; seen < events_.size(); ++seen) {
        const Json& f = events_[seen];
        if (f["event"] != "literature:task" || f["payload"]["id"] != task) continue;
        const std::string status = f["payload"].value("status", "");
        if (status == "completed" || status == "failed" || status == "skipped") {
          lastTask_ = f["payload"];
          return status;
        }
      }
      auto frame = client_.Read();
      if (!frame) {
        ADD_FAILURE() << "the connection ended before the task did";
        return "";
      }
      events_.push_back(*frame);
    }
  }
  Json Result(std::string_view method, Json args) { return client_.Result(method, args, &events_); }

  // The live local papers by title.
  std::map<std::string, Json> Papers() {
    std::map<std::string, Json> out;
    for (const Json& p : Result("ListLiteraturePapers", Json::array({"local", 50}))) out[p["title"]] = p;
    return out;
  }

  kelvanto::testing::TempHome home_;
  kelvanto::testing::FakeOCRServer ocr_{"ot-dup"};
  kelvanto::testing::FakeHttpServer embeddings_;
  kelvanto::testing::FakeOpenAIServer markdown_{"mk-dup"};
  std::map<std::string, ModelPaper> papers_;  // set before the host starts calling the model
  Json lastTask_;                              // the last task Ingest saw end
  std::optional<HostProcess> host_;
  BridgeClient client_;
  std::vector<Json> events_;
};

// One page: header lines, a title (none when empty), then body lines ("## " makes a heading),
// each cut into lines of six words that fit the page, and a footer.
inline PdfPage Page(std::vector<std::string> headers, const std::string& title, const std::vector<std::string>& lines,
             std::string footer = "1") {
  PdfPage page{.headers = std::move(headers), .footer = std::move(footer), .lines = {}};
  if (!title.empty()) page.lines.push_back({title, kPdfTitleSize});
  for (const std::string& l : lines) {
    if (l.starts_with("## ")) {
      page.lines.push_back({l.substr(3), kPdfHeadingSize});
      continue;
    }
    std::string line;
    int words = 0;
    for (const std::string& w : base::Split(l, " ")) {
      if (w.empty()) continue;
      line += (line.empty() ? "" : " ") + w;
      if (++words % 6 == 0) page.lines.push_back({std::exchange(line, "")});
    }
    if (!line.empty()) page.lines.push_back({line});
  }
  return page;
}

// A one-page PDF of such a page.
inline std::string Pdf(std::vector<std::string> headers, const std::string& title, const std::vector<std::string>& lines,
                std::string footer = "1") {
  return kelvanto::testing::MakePdf(PdfDocument{.pages = {Page(std::move(headers), title, lines, std::move(footer))}});
}

// The DOI a live paper is stored with ("" for none).
inline std::string StoredDoi(const std::map<std::string, Json>& papers, const std::string& title) {
  const auto it = papers.find(title);
  if (it == papers.end()) {
    ADD_FAILURE() << "no live paper " << title;
    return "?";
  }
  return it->second.value("doi", "");
}

}  // namespace kelvanto::bridge
