// Duplicates through the real kelvanto-host, with the OCR service, the Markdown model and the
// embeddings as loopback fakes: distinct PDFs whose model answers a placeholder DOI all stay,
// entries that share only a title stay, and a PDF uploaded again is found by vector search.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>

#include "base/hash.h"
#include "bridge/test_bridge_client.h"
#include "bridge/test_literature_fakes.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/fake_ocr_server.h"
#include "tests/support/fake_openai_server.h"
#include "tests/support/pdf_maker.h"
#include "tests/support/temp_home.h"

namespace kelvanto::bridge {
namespace {

using base::Json;
using kelvanto::testing::BridgeClient;
using kelvanto::testing::HostProcess;

// What the Markdown model answers for one uploaded file.
struct ModelPaper {
  std::string title, doi, body;
};

std::string UserText(const nlohmann::ordered_json& body) {
  std::string out;
  for (const auto& m : body["messages"]) {
    if (m.value("role", "") == "user" && m["content"].is_string()) out += m["content"].get<std::string>();
  }
  return out;
}

// `n` distinct words of one stem: texts that share nothing with another stem's.
std::string Words(const std::string& stem, int n) {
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
      for (const auto& [file, p] : papers_) {
        if (prompt.find("File: " + file) != std::string::npos) paper = p;
      }
      const std::string front = "---\ntitle: \"" + paper.title + "\"\ndoi: \"" + paper.doi + "\"\n---\n";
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
        if (status == "completed" || status == "failed" || status == "skipped") return status;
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

  kelvanto::testing::TempHome home_;
  kelvanto::testing::FakeOCRServer ocr_{"ot-dup"};
  kelvanto::testing::FakeHttpServer embeddings_;
  kelvanto::testing::FakeOpenAIServer markdown_{"mk-dup"};
  std::map<std::string, ModelPaper> papers_;  // set before the host starts calling the model
  std::optional<HostProcess> host_;
  BridgeClient client_;
  std::vector<Json> events_;
};

TEST_F(HostDuplicatesTest, DistinctPdfsWithAPlaceholderDoiAllStay) {
  papers_ = {{"a.pdf", {"Tidal Heating of Icy Moons", "N/A", Words("tidal", 60)}},
             {"b.pdf", {"Soil Carbon under Grazing", "N/A", Words("soil", 60)}},
             {"c.pdf", {"Protein Folding Kinetics", "https://doi.org/10.xxxx/xxxx", Words("protein", 60)}},
             {"d.pdf", {"Urban Heat Islands", "https://doi.org/10.xxxx/xxxx", Words("urban", 60)}}};
  Connect();
  for (const auto& [file, paper] : papers_) {
    kelvanto::testing::SamplePaper sample{.title = paper.title, .doi = ""};
    EXPECT_EQ(Ingest(file, kelvanto::testing::MakePdf(kelvanto::testing::SamplePaperPdf(sample))), "completed")
        << file;
  }
  EXPECT_EQ(ocr_.Problems(), std::vector<std::string>{});
  const Json papers = Result("ListLiteraturePapers", Json::array({"local", 10}));
  std::vector<std::string> titles;
  for (const Json& p : papers) titles.push_back(p["title"]);
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"Protein Folding Kinetics", "Soil Carbon under Grazing",
                                              "Tidal Heating of Icy Moons", "Urban Heat Islands"}))
      << papers;
}

TEST_F(HostDuplicatesTest, EntriesSharingOnlyATitleStay) {
  Connect();
  Result("UpsertLiteraturePaper", Json::array({Json{{"id", "lecun"},
                                                    {"title", "Deep learning"},
                                                    {"authors", "Yann LeCun; Yoshua Bengio; Geoffrey Hinton"},
                                                    {"journal", "Nature"},
                                                    {"publishedAt", "2015-05-28"}}}));
  const Json book = Result("UpsertLiteraturePaper",
                           Json::array({Json{{"id", "goodfellow"},
                                             {"title", "Deep learning"},
                                             {"authors", "Ian Goodfellow; Yoshua Bengio; Aaron Courville"},
                                             {"journal", "MIT Press"},
                                             {"publishedAt", "2016"}}}));
  EXPECT_FALSE(book["metadata"].contains("deduplicatedPaperIds")) << book;
  for (const char* id : {"lecun", "goodfellow"}) {
    const Json paper = Result("GetLiteraturePaper", Json::array({id}));
    ASSERT_FALSE(paper.is_null()) << id;
    EXPECT_NE(paper.value("status", ""), "deleted") << id;
  }
  EXPECT_EQ(Result("ListLiteraturePapers", Json::array({"local", 10})).size(), 2u);
}

TEST_F(HostDuplicatesTest, APdfUploadedAgainIsFoundByVectorSearch) {
  papers_ = {{"again.pdf", {"Adaptive Sampling for Sparse Signals", "", Words("sparse", 60)}}};
  Connect();
  const std::string pdf = kelvanto::testing::MakePdf(kelvanto::testing::SamplePaperPdf());
  ASSERT_EQ(Ingest("again.pdf", pdf), "completed");
  const Json first = Result("ListLiteraturePapers", Json::array({"local", 10}));
  ASSERT_EQ(first.size(), 1u) << first;
  ASSERT_EQ(Ingest("again.pdf", pdf), "completed");

  const Json papers = Result("ListLiteraturePapers", Json::array({"local", 10}));
  ASSERT_EQ(papers.size(), 1u) << papers;
  EXPECT_NE(papers[0]["id"], first[0]["id"]);  // the upload replaced the paper it was
  const Json hits = Result("HybridSearchLiterature",
                           Json::array({Json{{"query", "sparse signals"}, {"limit", 5}, {"useVector", true}}}));
  std::vector<std::string> vector_papers;
  for (const Json& h : hits) {
    if (h["source"] == "vector") vector_papers.push_back(h["paper"]["id"]);
  }
  ASSERT_FALSE(vector_papers.empty()) << hits;
  for (const std::string& id : vector_papers) EXPECT_EQ(id, papers[0]["id"]);
}

}  // namespace
}  // namespace kelvanto::bridge
