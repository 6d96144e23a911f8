// The vector points of papers a Restore left without them: the start's worker makes them from
// the stored chunks and clears each paper's mark, and Shutdown waits for it.
#include <gtest/gtest.h>

#include "ingest/pipeline_test_util.h"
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
  for (const char* id : {"a", "b"}) {
    const std::string doi = std::string("10.5555/points.") + id;
    ASSERT_TRUE(lib_->UpsertPaper(ctx_, {.ID = std::string(id) + "-part", .Title = "Sedge roots", .DOI = doi,
                                         .ContentText = words.substr(0, 200)}));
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

}  // namespace
}  // namespace kelvanto::ingest
