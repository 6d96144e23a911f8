// The library's vector index over the embedded store, with an embedder that maps words to
// fixed vectors.
#include "literature/vector_store_index.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "tests/support/temp_home.h"

namespace kelvanto::literature {
namespace {

class WordEmbedder : public EmbeddingClient {
 public:
  Result<std::vector<float>> Embed(const Context&, std::string_view text, std::string_view model) override {
    ++calls;
    last_model = std::string(model);
    if (text == "x") return std::vector<float>{1, 0};
    if (text == "y") return std::vector<float>{0, 1};
    return std::vector<float>{1, 1};
  }
  int calls = 0;
  std::string last_model;
};

TEST(VectorStoreMetric, Names) {
  using vectorindex::Metric;
  const std::vector<std::pair<std::string, Metric>> cases = {
      {"IP", Metric::kDot},          {" dot ", Metric::kDot},   {"inner", Metric::kDot},
      {"l2", Metric::kEuclidean},    {"Euclid", Metric::kEuclidean}, {"euclidean", Metric::kEuclidean},
      {"cosine", Metric::kCosine},   {"", Metric::kCosine},     {"manhattan", Metric::kCosine},
  };
  for (const auto& [name, m] : cases) EXPECT_EQ(VectorStoreMetric(name), m) << name;
}

TEST(VectorStoreIndex, PointsFiltersAndLifecycle) {
  kelvanto::testing::TempDir dir;
  const std::string path = (dir.path() / "a" / "b" / "vector.db").string();
  auto embedder = std::make_shared<WordEmbedder>();
  auto opened = VectorStoreIndex::Open(path, " chunks ", 2, "cosine", true, true, embedder, " m ");
  ASSERT_TRUE(opened) << opened.error().text();
  auto index = *opened;
  const Context ctx = Context::Background();

  ASSERT_TRUE(index->Upsert(ctx, " c1 ", {1, 0}, {{"paper_id", "p1"}, {" ", "dropped"}}));
  ASSERT_TRUE(index->Upsert(ctx, "c2", {0, 1}, {{"paper_id", "p2"}}));
  ASSERT_TRUE(index->Upsert(ctx, "c2", {1, 0.1f}, {{"paper_id", "p2"}, {"title", "T"}}));  // replaces
  EXPECT_EQ(index->Upsert(ctx, " ", {1, 0}, {}).error().text(), "vector store point id is required");
  EXPECT_EQ(index->Upsert(ctx, "c3", {}, {}).error().text(),
            "vector store point dimension mismatch: expected 2, got 0");

  auto all = index->Search(ctx, "x", 5, {{"paper_id", ""}});  // a blank value filters nothing
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].ID, "c1");
  EXPECT_EQ((*all)[0].Metadata, (std::map<std::string, std::string>{{"paper_id", "p1"}}));
  EXPECT_EQ((*all)[1].Metadata.at("title"), "T");
  EXPECT_EQ(embedder->last_model, "m");
  auto one = index->Search(ctx, "x", 5, {{" paper_id ", " p2 "}});
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].ID, "c2");

  const int calls = embedder->calls;
  for (auto [q, limit] : std::vector<std::pair<std::string, int>>{{" ", 5}, {"x", 0}}) {
    auto none = index->Search(ctx, q, limit, {});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
  }
  EXPECT_EQ(embedder->calls, calls);
  EXPECT_EQ(index->SearchVector(ctx, {1, 2, 3}, 5, {}).error().text(),
            "vector store query dimension mismatch: expected 2, got 3");
  EXPECT_TRUE(index->Delete(ctx, "unknown"));
  EXPECT_TRUE(index->Delete(ctx, "c1"));
  EXPECT_EQ(index->Search(ctx, "x", 5, {})->size(), 1u);
  EXPECT_TRUE(index->Close());
  EXPECT_TRUE(index->Close());

  // Reopened with another size: refused, so the library runs without vectors.
  auto other = VectorStoreIndex::Open(path, "chunks", 3, "cosine", true, true, embedder, "m");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "vector store collection chunks has dimension 2, not 3");
  auto again = VectorStoreIndex::Open(path, "chunks", 2, "cos", false, false, nullptr, "m");
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)->Search(ctx, "x", 5, {})->empty());  // no embedder
  EXPECT_EQ((*again)->SearchVector(ctx, {0, 1}, 5, {})->size(), 1u);  // the point survived

  EXPECT_EQ(VectorStoreIndex::Open(" ", "c", 2, "", false, false, nullptr, "").error().text(),
            "vector store db path is required");
  EXPECT_EQ(VectorStoreIndex::Open(path, " ", 2, "", false, false, nullptr, "").error().text(),
            "vector store collection is required");
  EXPECT_EQ(VectorStoreIndex::Open(path, "c", 0, "", false, false, nullptr, "").error().text(),
            "vector store dimension must be greater than zero");
}

// A library re-opened while an ingestion still writes through the old library's index: the new
// index, whose points are already loaded, finds what the old one writes, and closing the old
// one leaves the new one working.
TEST(VectorStoreIndex, IndexesOnOneFileSeeEachOthersPoints) {
  kelvanto::testing::TempDir dir;
  const std::string path = (dir.path() / "vector.db").string();
  const Context ctx = Context::Background();
  auto old_index = *VectorStoreIndex::Open(path, "chunks", 2, "cosine", false, false, nullptr, "");
  ASSERT_TRUE(old_index->Upsert(ctx, "c1", {1, 0}, {{"paper_id", "p1"}}));
  // The same file named another way.
  auto new_index = *VectorStoreIndex::Open((dir.path() / "." / "vector.db").string(), "chunks", 2, "cosine", false,
                                           false, nullptr, "");
  ASSERT_EQ(new_index->SearchVector(ctx, {0, 1}, 5, {})->size(), 1u);  // loads its points

  ASSERT_TRUE(old_index->Upsert(ctx, "c2", {0, 1}, {{"paper_id", "p2"}}));
  auto hits = new_index->SearchVector(ctx, {0, 1}, 5, {});
  ASSERT_TRUE(hits) << hits.error().text();
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].ID, "c2");

  EXPECT_TRUE(old_index->Close());
  ASSERT_TRUE(new_index->Upsert(ctx, "c3", {1, 1}, {{"paper_id", "p3"}}));
  EXPECT_EQ(new_index->SearchVector(ctx, {0, 1}, 5, {})->size(), 3u);
  EXPECT_TRUE(new_index->Close());
  EXPECT_FALSE(new_index->Upsert(ctx, "c4", {1, 1}, {}));  // the file is closed now

  // Opened again after the last close: a fresh store reads all three back.
  auto reopened = *VectorStoreIndex::Open(path, "chunks", 2, "cosine", false, false, nullptr, "");
  EXPECT_EQ(reopened->SearchVector(ctx, {0, 1}, 5, {})->size(), 3u);
  EXPECT_TRUE(reopened->Close());
}

TEST(VectorStoreIndex, FolderModes) {
  kelvanto::testing::TempDir dir;
  namespace fs = std::filesystem;
  const fs::path shared = dir.path() / "shared";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms(0755));
  auto in_existing = VectorStoreIndex::Open((shared / "vector.db").string(), "c", 2, "", false, false, nullptr, "");
  ASSERT_TRUE(in_existing) << in_existing.error().text();
  EXPECT_EQ(fs::status(shared).permissions() & fs::perms::all, fs::perms(0755));  // left as it was
  EXPECT_TRUE((*in_existing)->Close());

  auto in_new = VectorStoreIndex::Open((shared / "a" / "b" / "vector.db").string(), "c", 2, "", false, false,
                                       nullptr, "");
  ASSERT_TRUE(in_new) << in_new.error().text();
  EXPECT_EQ(fs::status(shared / "a").permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_EQ(fs::status(shared / "a" / "b").permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_TRUE((*in_new)->Close());

  // A file standing where the folder should be.
  ASSERT_TRUE(std::ofstream(dir.path() / "file").good());
  auto refused = VectorStoreIndex::Open((dir.path() / "file" / "vector.db").string(), "c", 2, "", false, false,
                                        nullptr, "");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("create vector store dir: ")) << refused.error().text();
}

// hnswlib's own capacity error, met by a write once the graph serves searches, comes back as
// the upsert's panic error; the point is still stored and found by the exact scan that
// replaces the dropped graph. A payload value equal to the point id comes back too.
TEST(VectorStoreIndex, GraphExceptionBecomesPanicError) {
  kelvanto::testing::TempDir dir;
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  vectorindex::StoreOptions options;
  options.max_graph_points = 3;
  options.on_graph_ready = [&] {
    std::lock_guard lock(mu);
    ready = true;
    cv.notify_all();
  };
  auto index = *VectorStoreIndex::Open((dir.path() / "vector.db").string(), "chunks", 2, "euclidean", true, false,
                                       nullptr, "", std::move(options));
  const Context ctx = Context::Background();
  for (int i = 0; i < 3; ++i) {
    const std::string id = "c" + std::to_string(i);
    ASSERT_TRUE(index->Upsert(ctx, id, {static_cast<float>(i), 0}, {{"chunk_id", id}, {"paper_id", "p"}}));
  }
  ASSERT_TRUE(index->SearchVector(ctx, {0, 0}, 1, {}));  // loads the points and builds the graph
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ready; });
  }

  auto failed = index->Upsert(ctx, "c9", {9, 9}, {{"chunk_id", "c9"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "vector store upsert panic: The number of elements exceeds the specified limit");

  auto near = index->SearchVector(ctx, {9, 9}, 1, {{"chunk_id", "c9"}});
  ASSERT_TRUE(near) << near.error().text();
  ASSERT_EQ(near->size(), 1u);
  EXPECT_EQ((*near)[0].ID, "c9");
  EXPECT_EQ((*near)[0].Metadata, (std::map<std::string, std::string>{{"chunk_id", "c9"}}));
  auto all = index->SearchVector(ctx, {2, 0}, 4, {{"paper_id", "p"}});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].ID, "c2");
  EXPECT_EQ((*all)[0].Metadata.at("chunk_id"), "c2");
  EXPECT_TRUE(index->SearchVector(ctx, {2, 0}, 4, {{"paper_id", "c2"}})->empty());
  EXPECT_TRUE(index->Close());
}

}  // namespace
}  // namespace kelvanto::literature
