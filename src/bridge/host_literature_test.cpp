// The literature methods through the real kelvanto-host: a paper upserted with its file,
// found, annotated, locked and deleted over the bridge; hostile identifiers write nothing; an
// embedding refusal that quotes the key shows it nowhere.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <mutex>

#include "base/files.h"
#include "base/hash.h"
#include "base/secret_mask.h"
#include "bridge/test_bridge_client.h"
#include "bridge/test_literature_fakes.h"
#include "config/paths.h"
#include "store/db.h"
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
namespace fs = std::filesystem;

class HostLiteratureTest : public ::testing::Test {
 protected:
  HostLiteratureTest() {
    user_ = kelvanto::testing::SetUpHome();
  }
  // The whole answer frame of one call.
  Json Call(std::string_view method, Json args) { return client_.Ask(method, args); }
  Json Result(std::string_view method, Json args) { return client_.Result(method, args); }
  std::vector<std::string> DocTree() const {
    std::vector<std::string> out;
    const fs::path doc = config::DocumentPath(user_);
    if (!fs::exists(doc)) return out;
    for (const auto& e : fs::recursive_directory_iterator(doc)) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Uploads one PDF; its task's id ("" when the upload was refused).
  std::string Upload(const std::string& name, std::vector<Json>& events) {
    const std::string pdf = kelvanto::testing::MakePdf(kelvanto::testing::SamplePaperPdf());
    const Json tasks = client_.Result(
        "UploadLiteraturePDFs",
        Json::array({Json::array({Json{{"fileName", name}, {"fileBytesBase64", base::Base64Encode(pdf)}}})}),
        &events);
    return tasks.is_array() && tasks.size() == 1 ? tasks[0].value("id", "") : "";
  }
  // Reads frames until the task completes or fails; its last event's payload (null when the
  // connection ended first).
  Json WaitForTask(const std::string& task, std::vector<Json>& events) {
    Json last;
    for (size_t seen = 0;;) {
      for (; seen < events.size(); ++seen) {
        if (events[seen]["event"] == "literature:task" && events[seen]["payload"]["id"] == task) {
          last = events[seen]["payload"];
        }
      }
      const std::string status = last.is_object() ? last.value("status", "") : "";
      if (status == "completed" || status == "failed") return last;
      auto frame = client_.Read();
      if (!frame) return Json();
      events.push_back(*frame);
    }
  }

  kelvanto::testing::TempHome home_;
  std::string user_;
  BridgeClient client_;
};

TEST_F(HostLiteratureTest, PaperNotesSearchAndDeleteOverTheBridge) {
  HostProcess host;
  ASSERT_TRUE(host.ok()) << host.line();
  ASSERT_EQ(client_.Connect(host.port(), host.Bridge(), std::nullopt), 101);

  EXPECT_EQ(Result("GetLiteratureStats", Json::array())["total"], 0);
  const std::string pdf = "%PDF-1.4 bridge";
  Json paper = Result("UpsertLiteraturePaper",
                      Json::array({Json{{"id", "p1"},
                                        {"title", "深度学习方法综述"},
                                        {"abstract", "关于深度学习的研究"},
                                        {"contentText", "deep learning 深度学习方法"},
                                        {"fileName", "survey.pdf"},
                                        {"fileBytesBase64", base::Base64Encode(pdf)}}}));
  EXPECT_EQ(paper["id"], "p1");
  EXPECT_EQ(paper["fileHash"], base::Sha256Hex(pdf));
  EXPECT_EQ(paper["filePath"], (config::DocumentPath(user_) / "p1" / "survey.pdf").string());
  EXPECT_TRUE(fs::exists(paper["filePath"].get<std::string>()));

  EXPECT_EQ(Result("ListLiteraturePapers", Json::array({"local", 200})).size(), 1u);
  EXPECT_EQ(Result("GetLiteraturePaper", Json::array({"p1"}))["title"], "深度学习方法综述");
  // Without Markdown the plain text is what the reader shows.
  EXPECT_EQ(Result("GetLiteraturePaper", Json::array({"p1"}))["contentText"], "deep learning 深度学习方法");
  EXPECT_TRUE(Result("GetLiteraturePaper", Json::array({"missing"})).is_null());
  Json hits = Result("SearchLiterature", Json::array({Json{{"query", "学习"}}}));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["paper"]["id"], "p1");
  Json chunks = Result("RAGLiterature", Json::array({"学习", 5}));
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0]["paperId"], "p1");
  // The paper's heading tree (its text alone: one root node), the hybrid search and the
  // query analysis.
  Json nodes = Result("TreeSearchLiterature", Json::array({"学习", 5}));
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0]["node"]["kind"], "document");
  EXPECT_EQ(nodes[0]["why"], Json::array({"node_fts"}));
  const Json node = Result("GetLiteratureNode", Json::array({nodes[0]["node"]["id"]}));
  EXPECT_EQ(node["paperId"], "p1");
  EXPECT_TRUE(Result("GetLiteratureNode", Json::array({"missing"})).is_null());
  Json hybrid = Result("HybridSearchLiterature", Json::array({Json{{"query", "学习"}, {"limit", 5}}}));
  ASSERT_EQ(hybrid.size(), 2u);
  std::vector<std::string> sources = {hybrid[0]["source"], hybrid[1]["source"]};
  std::sort(sources.begin(), sources.end());
  EXPECT_EQ(sources, (std::vector<std::string>{"keyword", "tree"}));
  Json analysis = Result("AnalyzeLiteratureQuery", Json::array({"which methods", false, ""}));
  EXPECT_EQ(analysis["analysis"]["intent"], "method");
  EXPECT_EQ(analysis["analysis"]["usedLLM"], false);

  Json note = Result("AddLiteratureNote", Json::array({Json{{"paperId", "p1"}, {"markdown", "读后感"},
                                                            {"kind", "annotation"}, {"sourceText", "深度"}}}));
  EXPECT_EQ(note["kind"], "annotation");
  Json updated = Result("UpdateLiteratureNote", Json::array({Json{{"id", note["id"]}, {"markdown", "改"}}}));
  EXPECT_EQ(updated["sourceText"], "深度");
  EXPECT_EQ(Result("ListLiteratureNotes", Json::array({"p1", 200})).size(), 1u);
  EXPECT_TRUE(Result("DeleteLiteratureNote", Json::array({note["id"]})).is_null());
  EXPECT_EQ(Call("DeleteLiteratureNote", Json::array({note["id"]}))["error"], "note not found");

  EXPECT_EQ(Result("SetLiteraturePaperLocked", Json::array({"p1", true}))["locked"], true);
  EXPECT_EQ(Result("GetLiteratureStats", Json::array())["chunkCount"], 1);
  EXPECT_TRUE(Result("DeleteLiteraturePaper", Json::array({"p1"})).is_null());
  EXPECT_TRUE(Result("GetLiteraturePaper", Json::array({"p1"})).is_null());
  EXPECT_EQ(Call("DeleteLiteraturePaper", Json::array({"p1"}))["error"], "paper not found");
  EXPECT_EQ(Result("GetLiteratureStats", Json::array())["total"], 0);
}

// Chinese runs followed by Latin letters, digits or punctuation in one word are found through
// the host; papers from one template with their own DOIs, and a paper with only a title whose
// words another paper holds, replace nothing.
TEST_F(HostLiteratureTest, ChineseQueriesFindTheirPapersAndDistinctPapersStay) {
  HostProcess host;
  ASSERT_TRUE(host.ok()) << host.line();
  ASSERT_EQ(client_.Connect(host.port(), host.Bridge(), std::nullopt), 101);

  const struct {
    const char* id;
    const char* text;
    const char* query;
  } cases[] = {
      {"exp", "第一组实验1的结果见表二", "实验1"},
      {"gpt", "我们比较了大模型GPT与基线", "模型GPT"},
      {"rx", "这项研究X涉及海冰观测", "研究X"},
      {"dl", "关于深度学习，方法的综述", "深度学习，方法"},
  };
  for (const auto& c : cases) {
    Result("UpsertLiteraturePaper", Json::array({Json{{"id", c.id}, {"title", c.id}, {"contentText", c.text}}}));
  }
  for (const auto& c : cases) {
    Json hits = Result("SearchLiterature", Json::array({Json{{"query", c.query}}}));
    std::vector<std::string> ids;
    for (const auto& h : hits) ids.push_back(h["paper"]["id"]);
    EXPECT_NE(std::find(ids.begin(), ids.end(), c.id), ids.end()) << c.query << " found " << hits;
  }

  const std::string tmpl =
      "This proceedings template describes the layout of submissions, the page limits, the reference style, the "
      "anonymity rules for review, the copyright form and the camera ready checklist for every accepted paper";
  for (const char* id : {"t1", "t2"}) {
    Result("UpsertLiteraturePaper", Json::array({Json{{"id", id},
                                                      {"title", "Proceedings"},
                                                      {"doi", std::string("10.5555/tpl.") + id},
                                                      {"contentText", tmpl}}}));
  }
  Result("UpsertLiteraturePaper", Json::array({Json{{"id", "title-only"}, {"title", "proceedings template layout"}}}));
  for (const char* id : {"t1", "t2", "title-only", "exp"}) {
    const Json paper = Result("GetLiteraturePaper", Json::array({id}));
    ASSERT_FALSE(paper.is_null()) << id;
    EXPECT_NE(paper.value("status", ""), "deleted") << id;
  }
  EXPECT_EQ(Result("ListLiteraturePapers", Json::array({"local", 200})).size(), 7u);
}

// Full-width forms and Chinese worded a little differently are found through the host, and a
// list or a search carries papers without their texts, which the paper itself still holds.
TEST_F(HostLiteratureTest, WidthsAndWordingAreFoundAndListsCarryNoTexts) {
  HostProcess host;
  ASSERT_TRUE(host.ok()) << host.line();
  ASSERT_EQ(client_.Connect(host.port(), host.Bridge(), std::nullopt), 101);

  std::string body;
  while (body.size() < 200'000) body += "a long body of words that goes on and on. ";
  const struct {
    const char* id;
    std::string text;
  } papers[] = {
      {"wide", "实验１的结果表明ＧＰＴ模型更好"},
      {"split", "本文的深度学习的方法用于蛋白质的结构预测"},
      {"long", body + "实验1在最后"},
  };
  for (const auto& p : papers) {
    Result("UpsertLiteraturePaper", Json::array({Json{{"id", p.id}, {"title", p.id}, {"contentText", p.text},
                                                      {"contentMarkdown", "# " + std::string(p.id) + "\n\n" + p.text}}}));
  }
  const struct {
    const char* query;
    std::vector<std::string> ids;
  } cases[] = {
      {"实验1", {"long", "wide"}},
      {"ＧＰＴ", {"wide"}},
      {"深度学习方法", {"split"}},
      {"蛋白质结构预测", {"split"}},
  };
  for (const auto& c : cases) {
    const Json hits = Result("SearchLiterature", Json::array({Json{{"query", c.query}}}));
    std::vector<std::string> ids;
    for (const auto& h : hits) {
      ids.push_back(h["paper"]["id"]);
      EXPECT_EQ(h["paper"]["contentText"], "") << c.query;
      EXPECT_EQ(h["paper"]["contentMarkdown"], "") << c.query;
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.ids) << c.query;
  }
  const Json listed = Result("ListLiteraturePapers", Json::array({"local", 100}));
  ASSERT_EQ(listed.size(), 3u);
  for (const auto& p : listed) {
    EXPECT_EQ(p["contentText"], "") << p["id"];
    EXPECT_EQ(p["contentMarkdown"], "") << p["id"];
  }
  EXPECT_LT(base::DumpJson(listed).size(), 4'000u);
  // The paper holds its text; the reader gets it once, as the Markdown it shows.
  const Json whole = Result("GetLiteraturePaper", Json::array({"long"}));
  EXPECT_EQ(whole["contentMarkdown"], "# long\n\n" + papers[2].text);
  EXPECT_EQ(whole["contentText"], "");
}

// A settings save re-opens the library while an ingestion waits for the OCR service; the
// ingestion then finishes through the library it started with, and the re-opened library's
// vector search finds the paper (both share the one vector file).
TEST_F(HostLiteratureTest, AReopenDuringAnIngestionLeavesThePaperFoundByVectors) {
  kelvanto::testing::FakeOCRServer ocr("ot-host");
  // Every text gets the same vector, so every stored chunk is a vector hit.
  kelvanto::testing::FakeHttpServer embeddings(
      [](const kelvanto::testing::RecordedRequest&, kelvanto::testing::ResponseWriter& w) {
        std::vector<float> v(1024, 0.0f);
        v[0] = 1;
        w.Respond(200, base::DumpJson(Json{{"data", {{{"embedding", v}}}}}));
      });
  kelvanto::testing::FakeOpenAIServer markdown("mk-host");
  markdown.SetResponder([](const nlohmann::ordered_json&) {
    return kelvanto::testing::OpenAIReply().Content("# Vector Paper\n\nA paper the vector search finds.");
  });
  HostProcess host;
  ASSERT_TRUE(host.ok()) << host.line();
  ASSERT_EQ(client_.Connect(host.port(), host.Bridge(), std::nullopt), 101);
  std::vector<Json> events;

  const config::LiteratureConfig c = kelvanto::testing::LibraryOnFakes(
      {.embeddings = embeddings.URL("/v1"), .ocr = ocr.UploadURL(), .markdown = markdown.BaseURL()}, "host");
  const Json saved = kelvanto::testing::SaveLibrary(client_, c, &events);
  ASSERT_TRUE(saved.is_object()) << saved;

  ocr.Hold();
  const std::string task = Upload("sample.pdf", events);
  ASSERT_FALSE(task.empty());
  ASSERT_TRUE(ocr.WaitHeld());
  // The re-open: the same section saved again. A vector search on the re-opened library
  // loads its points (none yet) before the ingestion writes the paper's.
  ASSERT_TRUE(kelvanto::testing::SaveLibrary(client_, c, &events).is_object());
  const Json vector_search = Json::array({Json{{"query", "anything at all"}, {"limit", 5}, {"useVector", true}}});
  EXPECT_EQ(client_.Result("HybridSearchLiterature", vector_search, &events), Json::array());
  ocr.Release();

  const Json last = WaitForTask(task, events);
  ASSERT_TRUE(last.is_object()) << "the connection ended before the task did";
  ASSERT_EQ(last["status"], "completed");
  EXPECT_EQ(ocr.Problems(), std::vector<std::string>{});

  const Json papers = Result("ListLiteraturePapers", Json::array({"local", 10}));
  ASSERT_EQ(papers.size(), 1u) << papers;
  const Json hits = Result("HybridSearchLiterature", vector_search);
  std::vector<std::string> vector_papers;
  for (const Json& h : hits) {
    if (h["source"] == "vector") vector_papers.push_back(h["paper"]["id"]);
  }
  ASSERT_FALSE(vector_papers.empty()) << hits;
  for (const std::string& id : vector_papers) EXPECT_EQ(id, papers[0]["id"]);
}

// An OCR text of 12 MB: the paper keeps its first 8 MiB and its task says so, the chunks go to
// the embeddings service in batches, and the reader gets the paper in one reply of that size.
TEST_F(HostLiteratureTest, AHugeOcrTextIsCutItsChunksBatchedAndItsPaperOpens) {
  kelvanto::testing::FakeOCRServer ocr("ot-host");
  std::mutex mu;
  int embedding_requests = 0;
  size_t embedded = 0;
  kelvanto::testing::FakeHttpServer embeddings(
      [&](const kelvanto::testing::RecordedRequest& req, kelvanto::testing::ResponseWriter& w) {
        const Json in = base::ParseJson(req.body).value()["input"];
        const Json list = in.is_array() ? in : Json::array({in});
        Json data = Json::array();
        for (size_t i = 0; i < list.size(); ++i) {
          std::vector<float> v(1024, 0.0f);
          v[i % 1024] = 1;
          data.push_back({{"index", i}, {"embedding", v}});
        }
        {
          std::lock_guard lock(mu);
          ++embedding_requests;
          embedded += list.size();
        }
        w.Respond(200, base::DumpJson(Json{{"data", data}}));
      });
  // The Markdown model gives back the document it was sent (and nothing for the other steps,
  // which the pipeline does without).
  kelvanto::testing::FakeOpenAIServer markdown("mk-host");
  markdown.SetResponder([](const nlohmann::ordered_json& body) {
    constexpr std::string_view kMarker = "Complete OCR document:\n";
    for (const auto& m : body["messages"]) {
      const std::string content = m.value("content", "");
      const size_t at = content.find(kMarker);
      if (at != std::string::npos && content.find("reconstructing one complete") != std::string::npos) {
        // In deltas of 256 KiB, as a model streams a long answer.
        kelvanto::testing::OpenAIReply reply;
        for (size_t i = at + kMarker.size(); i < content.size(); i += 256 << 10) reply.Content(content.substr(i, 256 << 10));
        return reply;
      }
    }
    return kelvanto::testing::OpenAIReply().Content("");
  });
  HostProcess host;
  ASSERT_TRUE(host.ok()) << host.line();
  ASSERT_EQ(client_.Connect(host.port(), host.Bridge(), std::nullopt), 101);
  config::LiteratureConfig c = kelvanto::testing::LibraryOnFakes(
      {.embeddings = embeddings.URL("/v1"), .ocr = ocr.UploadURL(), .markdown = markdown.BaseURL()}, "host");
  c.vector.useHNSW = false;
  std::vector<Json> events;
  ASSERT_TRUE(kelvanto::testing::SaveLibrary(client_, c, &events).is_object());

  std::string text = "# Sediment Transport in Braided Rivers\n\n";
  for (int line = 0; text.size() < (12u << 20); ++line) {
    text += fmt::format("Line {:07d}: bed load moves in pulses along the braided channel network.\n", line);
  }
  ocr.ResultBodyOnce(base::DumpJson(Json{{"markdown", text}}));
  const std::string task = Upload("fulltext.pdf", events);
  ASSERT_FALSE(task.empty());
  const Json last = WaitForTask(task, events);
  ASSERT_TRUE(last.is_object()) << "the connection ended before the task did";
  ASSERT_EQ(last["status"], "completed") << last.value("error", "");
  std::string ocr_note;
  for (const Json& step : last["steps"]) {
    if (step["key"] == "ocr") ocr_note = step.value("error", "");
  }
  EXPECT_NE(ocr_note.find("12 MiB"), std::string::npos) << ocr_note;
  EXPECT_NE(ocr_note.find("8 MiB"), std::string::npos) << ocr_note;

  const Json papers = Result("ListLiteraturePapers", Json::array({"local", 10}));
  ASSERT_EQ(papers.size(), 1u) << papers;
  const Json paper = Result("GetLiteraturePaper", Json::array({papers[0]["id"]}));
  const std::string md = paper.value("contentMarkdown", "");
  EXPECT_GT(md.size(), 7u << 20);
  EXPECT_LT(md.size(), (8u << 20) + 4096);
  EXPECT_NE(md.find("Line 0000000:"), std::string::npos);
  EXPECT_EQ(md.find("Line 0150000:"), std::string::npos) << "the end past the bound is not kept";
  // The reader shows the Markdown: the plain text is not sent beside it.
  EXPECT_EQ(paper.value("contentText", "x"), "");
  EXPECT_LT(base::DumpJson(paper).size(), 9u << 20);

  std::lock_guard lock(mu);
  EXPECT_GT(embedded, 5000u) << "every chunk has its vector";
  EXPECT_LT(embedding_requests, 200) << embedded << " texts";
}

// An embedding service that refuses the key and quotes the header it got, plainly and
// JSON-escaped: the vector stage says it was refused, and the key shows in none of the places
// the refusal goes (events, task list, the user's files).
TEST_F(HostLiteratureTest, AnEmbeddingRefusalQuotingTheKeyShowsItNowhere) {
  kelvanto::testing::FakeOCRServer ocr("ot-embedrefusal");
  kelvanto::testing::FakeHttpServer embeddings(
      [](const kelvanto::testing::RecordedRequest& req, kelvanto::testing::ResponseWriter& w) {
        w.Respond(401, R"({"error":"bad key","got":")" + req.Header("Authorization") +
                           R"(","echo":"ek\u002dembedrefusal","q":"ek%2Dembedrefusal"})");
      });
  kelvanto::testing::FakeOpenAIServer markdown("mk-embedrefusal");
  markdown.SetResponder([](const nlohmann::ordered_json&) {
    return kelvanto::testing::OpenAIReply().Content("# Refused Paper\n\nA paper whose vectors are refused.");
  });
  HostProcess host;
  ASSERT_TRUE(host.ok()) << host.line();
  ASSERT_EQ(client_.Connect(host.port(), host.Bridge(), std::nullopt), 101);
  std::vector<Json> events;
  const config::LiteratureConfig c = kelvanto::testing::LibraryOnFakes(
      {.embeddings = embeddings.URL("/v1"), .ocr = ocr.UploadURL(), .markdown = markdown.BaseURL()}, "embedrefusal");
  ASSERT_TRUE(kelvanto::testing::SaveLibrary(client_, c, &events).is_object());
  const std::string task = Upload("sample.pdf", events);
  ASSERT_FALSE(task.empty());
  ASSERT_TRUE(WaitForTask(task, events).is_object());
  ASSERT_FALSE(embeddings.requests().empty());
  // Read with its escapes undone, a text with the key shows "k-embedrefusal".
  const auto shows = [](std::string_view text) {
    for (const std::string& reading : base::TextReadings(text)) {
      if (reading.find("k-embedrefusal") != std::string::npos) return true;
    }
    return false;
  };
  std::string told;
  for (const Json& f : events) told += f.dump();
  const Json listed = Result("ListLiteratureTasks", Json::array({100}));
  told += listed.dump();
  EXPECT_NE(told.find("embedding status 401"), std::string::npos) << listed.dump();
  EXPECT_FALSE(shows(told)) << told;
  EXPECT_TRUE(WIFEXITED(host.Stop(SIGTERM)));
  for (const auto& entry : fs::recursive_directory_iterator(config::ConfigPath(user_).parent_path())) {
    if (!entry.is_regular_file()) continue;
    const auto text = base::ReadFile(entry.path());
    ASSERT_TRUE(text) << entry.path();
    EXPECT_FALSE(shows(*text)) << entry.path();
  }
}

TEST_F(HostLiteratureTest, HostileIdentifiersLeaveTheDocumentsFolderUnchanged) {
  HostProcess host;
  ASSERT_TRUE(host.ok()) << host.line();
  ASSERT_EQ(client_.Connect(host.port(), host.Bridge(), std::nullopt), 101);
  const auto before = DocTree();
  const fs::path outside = config::UserDir(user_) / "x";
  for (const std::string& id : {std::string("../x"), std::string("a/b"), std::string("a\0b", 3), std::string("..")}) {
    Json frame = Call("UpsertLiteraturePaper",
                      Json::array({Json{{"id", id}, {"title", "T"}, {"fileBytesBase64", base::Base64Encode("x")}}}));
    EXPECT_TRUE(frame.contains("error")) << frame;
  }
  Json frame = Call("UpsertLiteraturePaper", Json::array({Json{
                                                 {"id", "ok"}, {"title", "T"}, {"fileName", ".."},
                                                 {"fileBytesBase64", base::Base64Encode("x")}}}));
  EXPECT_TRUE(frame.contains("error")) << frame;
  EXPECT_EQ(DocTree(), before);
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_EQ(Result("ListLiteraturePapers", Json::array({"", 0})).size(), 0u);
}

// Without a sign-in (and here without a cloud address) a share fails with the cloud core's
// answer and its task row records it.
TEST_F(HostLiteratureTest, ShareWithoutASignInFailsAndLeavesAFailedTaskRow) {
  HostProcess host;
  ASSERT_TRUE(host.ok()) << host.line();
  ASSERT_EQ(client_.Connect(host.port(), host.Bridge(), std::nullopt), 101);
  Result("UpsertLiteraturePaper", Json::array({Json{{"id", "p1"}, {"title", "Sea ice"}, {"contentText", "ice"}}}));
  Json frame = Call("ShareLiteratureToOnline", Json::array({"p1"}));
  ASSERT_TRUE(frame.contains("error")) << frame;
  const std::string error = frame["error"].get<std::string>();
  EXPECT_TRUE(error == "not logged in" || error == "cloud service address not configured") << error;

  auto db = store::Open(config::DBPath(user_));
  ASSERT_TRUE(db) << db.error().text();
  auto st = db->Conn().Prepare("SELECT type,paper_id,status,error FROM literature_tasks");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->Step().value_or(false));
  EXPECT_EQ(st->ColumnText(0), "share_online");
  EXPECT_EQ(st->ColumnText(1), "p1");
  EXPECT_EQ(st->ColumnText(2), "失败");
  EXPECT_EQ(st->ColumnText(3), error);
  EXPECT_FALSE(st->Step().value_or(true));
}

}  // namespace
}  // namespace kelvanto::bridge
