// The hybrid search on a real library: the merge arithmetic, source switches, filters, the
// vector port and the query analysis's kinds and intent.
#include <gtest/gtest.h>

#include <set>

#include "base/json.h"
#include "literature/test_util.h"
#include "literature/vector_store_index.h"

namespace kelvanto::literature {
namespace {

using testing::LibraryTest;

HybridSearchResult Hit(std::string id, double score, std::vector<std::string> why, std::string text = "") {
  return HybridSearchResult{.ID = std::move(id), .Text = std::move(text), .Score = score, .Why = std::move(why)};
}

TEST(MergeHybridResults, KeysHalfScoresReasonsAndOrder) {
  std::vector<HybridSearchResult> hits = {Hit("vector:c1", 0.4, {"vector"}), Hit("node:n1", 0.4, {"tree_index"}),
                                          Hit("chunk:c1", 0.4, {"chunk_fts"}), Hit("chunk:c2", 0.2, {" chunk_fts "}, ""),
                                          Hit("chunk:c2", 0.3, {"chunk_fts", "", "extra"}, "late text")};
  // A keyword hit with a node is keyed by node and chunk, so it merges with another such hit.
  HybridSearchResult a = Hit("chunk:c3", 0.1, {"chunk_fts"});
  a.Node = DocNode{.ID = "n9"};
  a.ChunkID = "c3";
  HybridSearchResult b = Hit("chunk:c3-other-id", 0.8, {"x"});
  b.Node = DocNode{.ID = "n9"};
  b.ChunkID = "c3";
  hits.push_back(a);
  hits.push_back(b);
  const auto merged = MergeHybridResults(hits);
  std::vector<std::string> ids;
  for (const auto& r : merged) ids.push_back(r.ID);
  // Ties: "chunk:" < "node:" < "vector:".
  EXPECT_EQ(ids, (std::vector<std::string>{"chunk:c3", "chunk:c1", "node:n1", "vector:c1", "chunk:c2"}));
  EXPECT_DOUBLE_EQ(merged[0].Score, 0.1 + 0.4);
  EXPECT_EQ(merged[0].Why, (std::vector<std::string>{"chunk_fts", "x"}));
  EXPECT_DOUBLE_EQ(merged[4].Score, 0.2 + 0.15);
  EXPECT_EQ(merged[4].Why, (std::vector<std::string>{"chunk_fts", "extra"}));
  EXPECT_EQ(merged[4].Text, "late text");
}

// Returns fixed hits and records what it was asked.
class FakeVectorIndex : public VectorIndex {
 public:
  Result<std::vector<VectorHit>> Search(const Context&, std::string_view query, int limit,
                                        const std::map<std::string, std::string>& filter) override {
    queries.push_back(std::string(query));
    limits.push_back(limit);
    filters.push_back(filter);
    if (error) return std::unexpected(*error);
    return hits;
  }
  std::vector<VectorHit> hits;
  std::optional<Error> error;
  std::vector<std::string> queries;
  std::vector<int> limits;
  std::vector<std::map<std::string, std::string>> filters;
};

class ScriptedLLM : public treeindex::LLMClient {
 public:
  Result<treeindex::LLMResponse> Generate(const Context&, const treeindex::LLMRequest&) override {
    ++calls;
    return treeindex::LLMResponse{.text = reply};
  }
  std::string reply;
  int calls = 0;
};

class HybridTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    for (int i = 0; i < 20; ++i) {
      const std::string n = std::to_string(i);
      // Words of its own, so the duplicate check keeps every paper.
      std::string own;
      for (int k = 0; k < 40; ++k) own += " w" + n + "x" + std::to_string(k);
      Put({.ID = "p" + n, .Title = "Paper " + n,
           .ContentText = "Body of paper " + n + " about glacier retreat w" + n + "m." + own,
           .ContentMarkdown = "# Study " + n + "\n## Methods\nGlacier survey by drone w" + n + "m.\n## Results\n"
                              "Glacier mass fell w" + n + "r.\n## Acknowledgements\nThanks to the glacier team w" + n +
                              "a."});
    }
    vec_ = std::make_shared<FakeVectorIndex>();
    lib_->SetVectorIndex(vec_);
  }
  Result<std::vector<HybridSearchResult>> Run(HybridSearchOptions o) { return lib_->HybridSearch(ctx_, std::move(o)); }
  std::shared_ptr<FakeVectorIndex> vec_;
};

// A hit shows its paper's title and authors, its node's text and a snippet; the paper's text
// is GetPaper's. With large papers a reply used to hold each paper whole once per hit.
TEST_F(LibraryTest, HitsOfLargePapersCarryNoPaperText) {
  for (int i = 0; i < 12; ++i) {
    const std::string n = std::to_string(i);
    std::string filler;  // about 1 MB of words of this paper's own
    for (int k = 0; filler.size() < (1u << 20); ++k) filler += " f" + n + "x" + std::to_string(k);
    std::string md = "# Glacier study " + n + "\n";
    for (int s = 0; s < 5; ++s) md += "## Glacier section " + std::to_string(s) + "\nGlacier survey g" + n + ".\n";
    md += "## Appendix\n" + filler + "\n";
    Put({.ID = "big" + n, .Title = "Glacier " + n, .Authors = "A. Author", .ContentMarkdown = md});
  }
  auto check = [](const auto& hits, std::string_view what) {
    ASSERT_FALSE(hits.empty()) << what;
    EXPECT_LT(base::DumpJson(base::Json(hits)).size(), 1u << 20) << what;
    for (const auto& h : hits) {
      EXPECT_EQ(h.Paper.ContentText, "") << what;
      EXPECT_EQ(h.Paper.ContentMarkdown, "") << what;
      EXPECT_TRUE(h.Paper.Title.starts_with("Glacier ")) << what;
      EXPECT_EQ(h.Paper.Authors, "A. Author") << what;
    }
  };
  for (int limit : {12, 30}) {
    auto tree = lib_->TreeSearch(ctx_, "glacier", limit);
    ASSERT_TRUE(tree) << tree.error().text();
    check(*tree, "tree " + std::to_string(limit));
  }
  for (int limit : {12, 50}) {
    auto hybrid = lib_->HybridSearch(ctx_, {.Query = "glacier", .Limit = limit});
    ASSERT_TRUE(hybrid) << hybrid.error().text();
    EXPECT_GE(hybrid->size(), 12u);
    check(*hybrid, "hybrid " + std::to_string(limit));
  }
}

TEST_F(HybridTest, SourcesLimitsAndScores) {
  auto blank = Run({.Query = "  "});
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->empty());

  // No switch: tree and keyword, never the vector index; limits outside 1..50 give 12.
  for (int limit : {0, 80}) {
    auto r = Run({.Query = "glacier", .Limit = limit});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->size(), 12u);
    for (const auto& h : *r) EXPECT_TRUE(h.Source == "tree" || h.Source == "keyword") << h.Source;
  }
  EXPECT_TRUE(vec_->limits.empty());

  // Scores: a tree hit is its search score × 1.15; a keyword hit 1 − 1/(|rank|+1).
  auto tree = lib_->TreeSearch(ctx_, "drone", 30);
  ASSERT_TRUE(tree && !tree->empty());
  // Limit 15 asks the tree search for 30; 50 would ask for 100, which it answers with 10.
  ASSERT_EQ(tree->size(), 20u);
  auto r = Run({.Query = "drone", .Limit = 15, .UseTree = true});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 15u);
  EXPECT_DOUBLE_EQ((*r)[0].Score, (*tree)[0].Score * 1.15);
  EXPECT_EQ((*r)[0].Why, (std::vector<std::string>{"tree_index", "node_fts"}));
  EXPECT_EQ((*r)[0].ID, "node:" + (*r)[0].Node->ID);
  EXPECT_EQ((*r)[0].Text.substr(0, 23), "Glacier survey by drone");

  auto kw = Run({.Query = "retreat", .Limit = 3, .UseKeyword = true});
  ASSERT_TRUE(kw);
  ASSERT_EQ(kw->size(), 3u);
  for (const auto& h : *kw) {
    EXPECT_EQ(h.Source, "keyword");
    EXPECT_EQ(h.ID, "chunk:" + h.ChunkID);
    EXPECT_GT(h.Score, 0);
    EXPECT_LT(h.Score, 1);
    EXPECT_EQ(h.Title, h.Paper.Title);
    EXPECT_EQ(h.Why, std::vector<std::string>{"chunk_fts"});
    EXPECT_NE(h.Snippet.find("retreat"), std::string::npos);
  }
}

TEST_F(HybridTest, PaperFilterAndNodeKinds) {
  auto r = Run({.Query = "w3m w3r w3a w4m", .Limit = 50, .PaperID = " p3 ", .NodeKinds = {"methods", " results "}});
  ASSERT_TRUE(r) << r.error().text();
  std::set<std::string> kinds;
  for (const auto& h : *r) {
    EXPECT_EQ(h.Paper.ID, "p3");
    if (h.Source == "tree") kinds.insert(h.Kind);
  }
  EXPECT_EQ(kinds, (std::set<std::string>{"methods", "results"}));  // "section" dropped
  EXPECT_TRUE(std::any_of(r->begin(), r->end(), [](const auto& h) { return h.Source == "keyword"; }));
}

// Keyword hits carry the node of their paper that best matches the query (here the second
// section, not the first that wins without a match), whether the keyword half runs beside the
// tree half or alone, and however many hits the limit keeps.
TEST_F(HybridTest, KeywordHitsCarryTheirPapersBestNode) {
  for (int i = 0; i < 4; ++i) {
    const std::string n = std::to_string(i);
    std::string own;
    for (int k = 0; k < 40; ++k) own += " m" + n + "y" + std::to_string(k);
    Put({.ID = "q" + n, .Title = "Moraine " + n, .ContentText = "Moraine ridges mapped from the air." + own,
         .ContentMarkdown = "# Moraines " + n + "\n## Methods\nAerial survey.\n## Results\nThe moraine ridges grew.\n"});
  }
  for (int limit : {50, 3}) {
    for (bool tree : {false, true}) {
      auto r = Run({.Query = "moraine ridges", .Limit = limit, .UseTree = tree, .UseKeyword = true});
      ASSERT_TRUE(r) << r.error().text();
      size_t keyword = 0;
      for (const auto& h : *r) {
        if (h.Source != "keyword") continue;
        ++keyword;
        ASSERT_TRUE(h.Node) << h.ID;
        EXPECT_EQ(h.Node->PaperID, h.Paper.ID);
        EXPECT_EQ(h.Kind, "results");
        const std::string n = h.Paper.ID.substr(1);
        EXPECT_EQ(h.Path, "Moraine " + n + " > Moraines " + n + " > Results");
      }
      EXPECT_EQ(keyword, limit == 50 ? 4u : (tree ? 0u : 3u)) << limit << " " << tree;
    }
  }
}

TEST_F(HybridTest, VectorHitsAreReadFromTheLibraryAndDeletedPapersDropped) {
  auto chunks = lib_->RAGSearch(ctx_, "paper 4 about", 20);
  ASSERT_TRUE(chunks && !chunks->empty());
  std::string c4, c5;
  for (const auto& c : *chunks) {
    if (c.PaperID == "p4") c4 = c.ChunkID;
    if (c.PaperID == "p5") c5 = c.ChunkID;
  }
  ASSERT_FALSE(c4.empty());
  ASSERT_FALSE(c5.empty());
  vec_->hits = {{.ID = "ignored", .Score = 0.9, .Metadata = {{"chunk_id", " " + c4 + " "}}},
                {.ID = c5, .Score = 0.8, .Metadata = {}},
                {.ID = "gone", .Score = 0.7, .Metadata = {}}};
  ASSERT_TRUE(lib_->DeletePaper(ctx_, "p5"));
  auto r = Run({.Query = "anything", .PaperID = "p4", .UseVector = true});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].ID, "vector:" + c4);
  EXPECT_EQ((*r)[0].Source, "vector");
  EXPECT_EQ((*r)[0].Score, 0.9);
  EXPECT_EQ((*r)[0].Paper.ID, "p4");
  EXPECT_FALSE((*r)[0].Node);
  EXPECT_EQ(vec_->limits.back(), 24);
  EXPECT_EQ(vec_->filters.back(), (std::map<std::string, std::string>{{"paper_id", "p4"}}));
}

TEST_F(HybridTest, AVectorSearchErrorFailsTheSearchAndOnlyWhenTheVectorSourceIsOn) {
  vec_->error = Error("embedding status 500 Internal Server Error: down");
  auto failed = Run({.Query = "glacier", .UseVector = true, .UseTree = true, .UseKeyword = true});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "embedding status 500 Internal Server Error: down");
  auto without = Run({.Query = "glacier", .UseTree = true, .UseKeyword = true});
  ASSERT_TRUE(without) << without.error().text();
  EXPECT_FALSE(without->empty());
  EXPECT_EQ(vec_->queries.size(), 1u);
}

// With vectors on and no embedding key (the settings a newcomer saves), a search asking for
// vectors answers from the other sources instead of failing, and every hit says why.
TEST_F(HybridTest, WithoutAnEmbeddingKeyVectorsFallBackToTheOtherSources) {
  auto keyless = VectorStoreIndex::Open((home_.path() / "vectors.db").string(), "c", 8, "cosine", false, false,
                                        std::make_shared<OpenAIEmbeddingClient>("http://127.0.0.1:9/v1", " "), "m");
  ASSERT_TRUE(keyless) << keyless.error().text();
  lib_->SetVectorIndex(*keyless);
  struct Case {
    HybridSearchOptions opts;
    std::set<std::string> sources;
  };
  const Case cases[] = {
      {{.Query = "glacier", .Limit = 50, .UseVector = true}, {"tree", "keyword"}},
      {{.Query = "glacier", .Limit = 50, .UseVector = true, .UseKeyword = true}, {"keyword"}},
  };
  for (const Case& c : cases) {
    auto r = Run(c.opts);
    ASSERT_TRUE(r) << r.error().text();
    std::set<std::string> sources;
    for (const auto& h : *r) {
      sources.insert(h.Source);
      EXPECT_EQ(h.Why.back(), kVectorSkippedReason) << h.ID;
    }
    EXPECT_EQ(sources, c.sources);
  }
  // Without vectors asked for, nothing is said about them.
  auto plain = Run({.Query = "glacier", .UseKeyword = true});
  ASSERT_TRUE(plain && !plain->empty());
  EXPECT_EQ(plain->front().Why, std::vector<std::string>{"chunk_fts"});
}

TEST_F(HybridTest, QueryAnalysisChoosesKindsAndAddsItsIntentLast) {
  auto llm = std::make_shared<ScriptedLLM>();
  llm->reply = "{\"intent\":\"result\",\"preferredNodeKinds\":[\"results\"]}";
  lib_->SetLLMClient(llm);
  auto r = Run({.Query = "glacier", .Limit = 15, .UseTree = true, .UseLLM = true});
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->empty());
  for (const auto& h : *r) {
    EXPECT_EQ(h.Kind, "results");
    EXPECT_EQ(h.Why.back(), "llm_intent:result");
  }
  // Kinds given by the caller win over the analysis.
  r = Run({.Query = "glacier", .Limit = 15, .NodeKinds = {"methods"}, .UseTree = true, .UseLLM = true});
  ASSERT_TRUE(r && !r->empty());
  for (const auto& h : *r) EXPECT_EQ(h.Kind, "methods");
  EXPECT_EQ(llm->calls, 2);

  auto [analysis, err] = lib_->AnalyzeQuery(ctx_, "dataset download", "", false);
  EXPECT_FALSE(err);
  EXPECT_EQ(analysis.Analysis.intent, "data_access");
  EXPECT_FALSE(analysis.Analysis.usedLLM);
  EXPECT_EQ(llm->calls, 2);
  EXPECT_EQ(base::DumpJson(base::Json(analysis)),
            R"({"analysis":{"query":"dataset download","rewrittenQuery":"dataset download","intent":"data_access",)"
            R"("terms":["dataset","download"],"preferredNodeKinds":["dataset","data_availability","supplement"],)"
            R"("usedLLM":false}})");
}

}  // namespace
}  // namespace kelvanto::literature
