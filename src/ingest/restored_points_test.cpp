// The vector points of papers a Restore left without them: the start's worker makes them from
// the stored chunks and clears each paper's mark, and Shutdown waits for it.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "ingest/pipeline_test_util.h"
#include "literature/embedding.h"
#include "literature/vector_store_index.h"

namespace kelvanto::ingest {
namespace {

using testing::PipelineTest;

TEST_F(PipelineTest, TheStartMakesThePointsARestoreLeftUnmade) {
  auto index = literature::VectorStoreIndex::Open((dir_.path() / "v.db").string(), "c", 8, "cosine", false, false,
                                                  nullptr, "");
  ASSERT_TRUE(index);
  std::string words;
  for (int i = 0; i < 400; ++i) words += "sedge" + std::to_string(100 + i) + " ";
  // Two replaced copies restored without an index, as a Restore cut before its points leaves them.
  // Each part ends at a word's end: a word cut in two is no word of the whole paper.
  for (const char* id : {"a", "b"}) {
    const std::string doi = std::string("10.5555/points.") + id;
    ASSERT_TRUE(lib_->UpsertPaper(ctx_, {.ID = std::string(id) + "-part", .Title = "Sedge roots", .DOI = doi,
                                         .ContentText = words.substr(0, words.rfind(' ', 200))}));
    ASSERT_TRUE(lib_->UpsertPaper(ctx_, {.ID = std::string(id) + "-whole", .Title = "Sedge roots", .DOI = doi,
                                         .ContentText = words}));
    ASSERT_TRUE(lib_->RestorePaper(ctx_, std::string(id) + "-part"));
  }
  auto pending = lib_->PapersAwaitingVectorPoints(ctx_);
  ASSERT_TRUE(pending && pending->size() == 2u);

  lib_->SetVectorIndex(*index);
  auto p = OpenPipeline();
  p->StartPendingVectorPoints();
  ASSERT_TRUE(p->WaitIdle(std::chrono::minutes(1)));
  pending = lib_->PapersAwaitingVectorPoints(ctx_);
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->empty());
  for (const char* id : {"a-part", "b-part"}) {
    auto chunks = lib_->PaperChunkTexts(ctx_, id);
    ASSERT_TRUE(chunks && !chunks->empty());
    for (const auto& c : *chunks) {
      auto hits = (*index)->SearchVector(ctx_, deterministicEmbedding(c.Text, 8), 1, {{"chunk_id", c.ID}});
      ASSERT_TRUE(hits) << hits.error().text();
      ASSERT_EQ(hits->size(), 1u) << id;
      EXPECT_EQ((*hits)[0].Metadata.at("paper_id"), id);
    }
  }
  // Nothing left to do: a second start makes nothing and ends.
  p->StartPendingVectorPoints();
  EXPECT_TRUE(p->WaitIdle(std::chrono::minutes(1)));
}

// Embeds like the pipeline's own fallback and counts, by text, what it was asked.
class CountingEmbedder final : public literature::EmbeddingClient {
 public:
  Result<std::vector<float>> Embed(const Context&, std::string_view text, std::string_view) override {
    std::lock_guard lock(mu_);
    ++asked_[std::string(text)];
    return deterministicEmbedding(std::string(text), 8);
  }
  int Asked(const std::string& text) {
    std::lock_guard lock(mu_);
    return asked_[text];
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> asked_;
};

// A library as an earlier version left it: a Restore of that version brought a paper back
// without its points and with no mark, and another paper was stored while vectors were off.
// The start gives both their points from what is stored, and a paper that has its points is
// not embedded again.
TEST_F(PipelineTest, TheStartGivesEveryLivePaperWithoutPointsItsPoints) {
  auto embedder = std::make_shared<CountingEmbedder>();
  auto index = literature::VectorStoreIndex::Open((dir_.path() / "v.db").string(), "c", 8, "cosine", false, false,
                                                  embedder, "m");
  ASSERT_TRUE(index);
  std::string words;
  for (int i = 0; i < 400; ++i) words += "rush" + std::to_string(100 + i) + " ";
  ASSERT_TRUE(lib_->UpsertPaper(ctx_, {.ID = "old-part", .Title = "Rush roots", .DOI = "10.5555/rush.1",
                                       .ContentText = words.substr(0, words.rfind(' ', 200))}));
  ASSERT_TRUE(lib_->UpsertPaper(ctx_, {.ID = "old-whole", .Title = "Rush roots", .DOI = "10.5555/rush.1",
                                       .ContentText = words}));
  ASSERT_TRUE(lib_->RestorePaper(ctx_, "old-part"));
  // The earlier version wrote no mark.
  ASSERT_TRUE(lib_->UpdatePaperMetadata(ctx_, "old-part", [](base::Json& m) { m.erase("vectorPointsPending"); }));
  ASSERT_TRUE(lib_->UpsertPaper(ctx_, {.ID = "unindexed", .Title = "Reed beds", .ContentText = "reed beds filter water"}));
  // A paper from the cloud is not given points by ingestion, nor by the start.
  ASSERT_TRUE(lib_->UpsertPaper(ctx_, {.ID = "online", .Title = "Cloud copy", .ContentText = "cloud copy of a survey",
                                       .Source = "online"}));
  auto pending = lib_->PapersAwaitingVectorPoints(ctx_);
  ASSERT_TRUE(pending && pending->empty());

  lib_->SetVectorIndex(*index);
  auto p = OpenPipeline();
  // "old-whole" got its points when it was stored.
  auto whole = lib_->GetPaper(ctx_, "old-whole");
  ASSERT_TRUE(whole && *whole);
  ASSERT_TRUE(p->IndexPaperVectors(ctx_, **whole));
  auto whole_chunks = lib_->PaperChunkTexts(ctx_, "old-whole");
  ASSERT_TRUE(whole_chunks && !whole_chunks->empty());
  const int whole_asked = embedder->Asked(whole_chunks->back().Text);

  p->StartPendingVectorPoints();
  ASSERT_TRUE(p->WaitIdle(std::chrono::minutes(1)));
  const auto points_of = [&](const std::string& id) {
    auto chunks = lib_->PaperChunkTexts(ctx_, id);
    EXPECT_TRUE(chunks && !chunks->empty()) << id;
    std::vector<std::string> ids;
    for (const auto& c : chunks ? *chunks : std::vector<literature::PaperChunk>{}) ids.push_back(c.ID);
    auto missing = (*index)->MissingPoints(ids);
    EXPECT_TRUE(missing) << missing.error().text();
    return std::pair{ids.size(), missing ? missing->size() : ids.size()};
  };
  for (const char* id : {"old-part", "unindexed", "old-whole"}) {
    SCOPED_TRACE(id);
    const auto [chunks, missing] = points_of(id);
    EXPECT_EQ(missing, 0u) << "of " << chunks;
  }
  EXPECT_EQ(points_of("online").second, points_of("online").first);
  EXPECT_EQ(embedder->Asked(whole_chunks->back().Text), whole_asked);
  // The restored copy's points carry its own id, so a vector search finds it.
  auto part_chunks = lib_->PaperChunkTexts(ctx_, "old-part");
  ASSERT_TRUE(part_chunks && !part_chunks->empty());
  auto hits = (*index)->SearchVector(ctx_, deterministicEmbedding(part_chunks->front().Text, 8), 1,
                                     {{"chunk_id", part_chunks->front().ID}});
  ASSERT_TRUE(hits && hits->size() == 1u);
  EXPECT_EQ((*hits)[0].Metadata.at("paper_id"), "old-part");
}

// Vectors off (an index whose client has no key): the start makes nothing, and a Restore's
// mark stays for a start that can make the points.
class KeylessEmbedder final : public literature::EmbeddingClient {
 public:
  Result<std::vector<float>> Embed(const Context&, std::string_view, std::string_view) override {
    ADD_FAILURE() << "asked without a key";
    return Err("no key");
  }
  bool Configured() const override { return false; }
};

TEST_F(PipelineTest, WithoutVectorsTheStartKeepsARestoresMark) {
  auto index = literature::VectorStoreIndex::Open((dir_.path() / "v.db").string(), "c", 8, "cosine", false, false,
                                                  std::make_shared<KeylessEmbedder>(), "m");
  ASSERT_TRUE(index);
  std::string words;
  for (int i = 0; i < 400; ++i) words += "fen" + std::to_string(100 + i) + " ";
  ASSERT_TRUE(lib_->UpsertPaper(ctx_, {.ID = "part", .Title = "Fen peat", .DOI = "10.5555/fen.1",
                                       .ContentText = words.substr(0, words.rfind(' ', 200))}));
  ASSERT_TRUE(lib_->UpsertPaper(ctx_, {.ID = "whole", .Title = "Fen peat", .DOI = "10.5555/fen.1",
                                       .ContentText = words}));
  ASSERT_TRUE(lib_->RestorePaper(ctx_, "part"));
  lib_->SetVectorIndex(*index);
  auto p = OpenPipeline();
  p->StartPendingVectorPoints();
  ASSERT_TRUE(p->WaitIdle(std::chrono::minutes(1)));
  auto pending = lib_->PapersAwaitingVectorPoints(ctx_);
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ(pending->front().ID, "part");
}

}  // namespace
}  // namespace kelvanto::ingest
