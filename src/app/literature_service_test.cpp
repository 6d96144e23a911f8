// The literature methods without a library, and the library's start-up with and without its
// vector index.
#include "app/literature_service.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "config/paths.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/temp_home.h"
#include "vectorindex/store.h"

namespace kelvanto::app {
namespace {

// Exercises the literature service first with no library open, then through start-ups that try to
// open a vector index beside it. The fixture points the settings at a fake embedding server and
// keeps the files in a temporary home. Seed writes one point straight into the store file while no
// service holds it, InitLiteratureService then opens that file, and Sources shows by the source of
// each hit whether the vector side answered.
TEST(LiteratureServiceTest, WithoutALibraryListsAreEmptyAndTheRestIsNotReady) {
  LiteratureService s;
  // The list methods succeed with an empty value here, so the arrow reaches a real list and not an
  // error.
  EXPECT_TRUE(s.ListLiteraturePapers("local", 200)->empty());
  EXPECT_TRUE(s.SearchLiterature({.query = "x"})->empty());
  EXPECT_TRUE(s.RAGLiterature("x", 5)->empty());
  EXPECT_TRUE(s.ListLiteratureNotes("p", 200)->empty());
  // The whole text is compared, so a renamed, added or reordered field fails the test just as a
  // nonzero count does.
  EXPECT_EQ(base::DumpJson(base::Json(s.GetLiteratureStats())),
            R"({"total":0,"local":0,"remote":0,"synced":0,"needsSync":0,"chunkCount":0,"categoryCount":0})");
  // Looking up one paper stands with the writes: it has no empty value to give, so it reports the
  // same error as they do.
  const std::vector<std::string> errors = {
      s.UpsertLiteraturePaper({.Title = "t"}).error().text(),
      s.GetLiteraturePaper("p").error().text(),
      s.DeleteLiteraturePaper("p").error().text(),
      s.SetLiteraturePaperLocked("p", true).error().text(),
      s.AddLiteratureNote({.paperId = "p", .markdown = "m"}).error().text(),
      s.UpdateLiteratureNote({.id = "n", .markdown = "m"}).error().text(),
      s.DeleteLiteratureNote("n").error().text(),
  };
  for (const std::string& e : errors) EXPECT_EQ(e, literature::kNotReady);
  // A blank user opens nothing.
  s.InitLiteratureService("   ");
  EXPECT_EQ(s.Library(), nullptr);
}


// A unit vector along one axis of the configured 1024 dimensions.
std::vector<float> Axis(size_t i) {
  // The index must stay below 1024, as the write below checks no bounds. Two vectors on the same
  // axis have cosine 1, and on different axes 0.
  std::vector<float> v(1024, 0.0f);
  v[i] = 1;
  return v;
}

class LiteratureStartupTest : public ::testing::Test {
 protected:
  // The server gives the same reply to each request: one vector along axis 0. Seed stores that
  // direction too, so a query and a seeded point match with cosine 1.
  LiteratureStartupTest()
      : embeddings_([](const kelvanto::testing::RecordedRequest&, kelvanto::testing::ResponseWriter& w) {
          base::Json reply = {{"data", {{{"embedding", Axis(0)}}}}};
          w.Respond(200, base::DumpJson(reply));
        }) {}

  // The returned function shares one configuration object, which lives as long as a copy of the
  // function does. An empty db_path leaves the choice of file to the service.
  std::function<std::shared_ptr<const config::Config>()> Config(std::string db_path) {
    auto cfg = std::make_shared<config::Config>(config::DefaultConfig());
    auto& v = cfg->literature.vector;
    v.enabled = true;
    v.dbPath = std::move(db_path);
    v.embeddingBaseUrl = embeddings_.URL("/v1");
    v.embeddingApiKey = "k";
    v.embeddingModel = "m";
    return [cfg] { return cfg; };
  }

  // A point in the library's collection, written before the library opens the file.
  void Seed(const std::string& path, int dimension, const std::string& chunk_id, const std::string& paper_id) {
    auto store = vectorindex::Store::Open(path, true);
    // A failed ASSERT leaves only Seed, not the calling test, which goes on without the point.
    ASSERT_TRUE(store) << store.error().text();
    auto c = (*store)->OpenCollection("literature_chunks", dimension, vectorindex::Metric::kCosine, true);
    ASSERT_TRUE(c) << c.error().text();
    std::vector<float> v(dimension, 0.0f);
    v[0] = 1;
    ASSERT_TRUE((*c)->Upsert({{chunk_id, v, {{"chunk_id", chunk_id}, {"paper_id", paper_id}}}}));
    // Closed before returning, so that the service can open the file next.
    ASSERT_TRUE((*store)->Close());
  }

  // Keyword and vector hits of a hybrid search, by source.
  std::map<std::string, int> Sources(LiteratureService& s) {
    auto hits = s.HybridSearchLiterature(Context::Background(), {.Query = "graphene", .Limit = 5, .UseVector = true, .UseKeyword = true});
    // EXPECT and not ASSERT, because a function that returns a value cannot use the fatal form.
    // The check on hits below then keeps an error from being dereferenced.
    EXPECT_TRUE(hits) << hits.error().text();
    std::map<std::string, int> out;
    if (hits) {
      for (const auto& h : *hits) out[h.Source]++;
    }
    return out;
  }

  kelvanto::testing::TempHome home_;
  kelvanto::testing::FakeHttpServer embeddings_;
};

TEST_F(LiteratureStartupTest, TheVectorIndexOpensWithTheLibrary) {
  const std::string path = (home_.root() / "vectors" / "mine.db").string();
  // The service has to trim these spaces for it and Seed, which gets the bare path, to mean the
  // same file.
  LiteratureService s(Config(" " + path + " "));
  s.InitLiteratureService("u1");
  ASSERT_NE(s.Library(), nullptr);
  auto paper = s.UpsertLiteraturePaper({.ID = "p1", .Title = "Sheets", .ContentText = "graphene sheets conduct"});
  ASSERT_TRUE(paper) << paper.error().text();
  // Fetches the chunk id the library gave to the text, so that the seeded point names a chunk that
  // exists.
  auto chunks = s.RAGLiterature("graphene", 5);
  ASSERT_TRUE(chunks && !chunks->empty());
  s.Stop(Context::Background());
  Seed(path, 1024, (*chunks)[0].ChunkID, "p1");
  // The first start's worker may have given p1 its points while it ran (every live paper
  // without points gets them): only the second start's requests are counted.
  const size_t before = embeddings_.requests().size();

  s.InitLiteratureService("u1");
  // The word graphene gives the keyword hit and the stored point gives the vector hit, one of each
  // for the same paper.
  EXPECT_EQ(Sources(s), (std::map<std::string, int>{{"keyword", 1}, {"vector", 1}}));
  const auto requests = embeddings_.requests();
  ASSERT_EQ(requests.size(), before + 1) << "the query's embedding only: p1 has its point";
  EXPECT_EQ(requests[before].path, "/v1/embeddings");
  EXPECT_FALSE(std::filesystem::exists(config::LiteratureVectorDBPath("u1")));  // the configured file only
}

TEST_F(LiteratureStartupTest, WithoutAUsableVectorStoreTheLibraryRunsWithoutVectors) {
  // The default file, holding the collection at another dimension.
  const std::string path = config::LiteratureVectorDBPath("u1").string();
  // No library has run in this home yet, so the folder is made before Seed opens a file in it.
  std::filesystem::create_directories(config::LiteratureVectorDBPath("u1").parent_path());
  Seed(path, 768, "c1", "p1");
  LiteratureService s(Config(""));
  // Capture starts before the library does, since the messages checked below are written during
  // start-up.
  kelvanto::testing::StderrCapture err;
  s.InitLiteratureService("u1");
  const std::string log = err.Text();
  ASSERT_NE(s.Library(), nullptr);
  EXPECT_NE(log.find("vector store init failed"), std::string::npos) << log;
  EXPECT_NE(log.find("vector store collection literature_chunks has dimension 768, not 1024"), std::string::npos)
      << log;
  ASSERT_TRUE(s.UpsertLiteraturePaper({.ID = "p1", .Title = "Sheets", .ContentText = "graphene sheets conduct"}));
  // Sources still asks for vectors, yet the search succeeds with its keyword hit alone.
  EXPECT_EQ(Sources(s), (std::map<std::string, int>{{"keyword", 1}}));
  // Neither storing the paper nor searching asked for an embedding.
  EXPECT_TRUE(embeddings_.requests().empty());
}

}  // namespace
}  // namespace kelvanto::app
