#include "vectorindex/store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "tests/support/temp_home.h"

namespace kelvanto::vectorindex {
namespace {

class StoreTest : public ::testing::Test {
 protected:
  std::string Path() const { return (dir_.path() / "vectors.db").string(); }
  std::shared_ptr<Store> MustOpen(bool quantized = false) {
    auto s = Store::Open(Path(), quantized);
    EXPECT_TRUE(s) << s.error().text();
    return *s;
  }
  std::shared_ptr<Collection> MustCollection(Store& s, int dim, Metric m) {
    auto c = s.OpenCollection("chunks", dim, m, true);
    EXPECT_TRUE(c) << c.error().text();
    return *c;
  }
  kelvanto::testing::TempDir dir_;
};

std::vector<std::string> Ids(const std::vector<ScoredPoint>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.id);
  return out;
}

TEST_F(StoreTest, PointsSurviveReopenAndUpsertReplaces) {
  {
    auto s = MustOpen();
    auto c = MustCollection(*s, 2, Metric::kCosine);
    auto empty = c->Search({1, 0}, {}, 5);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    ASSERT_TRUE(c->Upsert({{"a", {1, 0}, {{"paper_id", "p1"}}}, {"b", {0, 1}, {{"paper_id", "p2"}}}}));
    ASSERT_TRUE(c->Search({1, 0}, {}, 5));  // loads; later writes update memory too
    ASSERT_TRUE(c->Upsert({{"a", {0, 3}, {{"paper_id", "p3"}}}}));
    ASSERT_TRUE(c->Delete({"unknown"}));
    ASSERT_TRUE(s->Close());
    EXPECT_TRUE(s->Close());  // twice is fine
    EXPECT_TRUE(s->Closed());
  }
  auto s = MustOpen();
  auto c = MustCollection(*s, 2, Metric::kCosine);
  auto hits = c->Search({0, 1}, {}, 5);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ(Ids(*hits), (std::vector<std::string>{"a", "b"}));  // equal scores: by id
  EXPECT_FLOAT_EQ((*hits)[0].score, 1);                         // unit-normalised on the way in
  EXPECT_EQ((*hits)[0].payload.at("paper_id"), "p3");
  auto filtered = c->Search({0, 1}, {{"paper_id", "p2"}}, 5);
  ASSERT_TRUE(filtered);
  EXPECT_EQ(Ids(*filtered), std::vector<std::string>{"b"});
  ASSERT_TRUE(c->Delete({"b"}));
  EXPECT_EQ(Ids(*c->Search({0, 1}, {}, 5)), std::vector<std::string>{"a"});
}

TEST_F(StoreTest, MismatchesAreRefused) {
  auto s = MustOpen();
  MustCollection(*s, 3, Metric::kDot);
  auto dim = s->OpenCollection("chunks", 4, Metric::kDot, true);
  ASSERT_FALSE(dim);
  EXPECT_EQ(dim.error().text(), "vector store collection chunks has dimension 3, not 4");
  auto metric = s->OpenCollection("chunks", 3, Metric::kCosine, true);
  ASSERT_FALSE(metric);
  EXPECT_EQ(metric.error().text(), "vector store collection chunks has metric dot, not cosine");
  auto c = MustCollection(*s, 3, Metric::kDot);
  EXPECT_EQ(c->Search({1, 2}, {}, 1).error().text(), "vector store query dimension mismatch: expected 3, got 2");
  EXPECT_EQ(c->Upsert({{"x", {}, {}}}).error().text(), "vector store point dimension mismatch: expected 3, got 0");
  EXPECT_EQ(s->OpenCollection("z", 0, Metric::kDot, false).error().text(),
            "vector store dimension must be greater than zero");
}

TEST_F(StoreTest, MetricScores) {
  auto s = MustOpen();
  auto dot = *s->OpenCollection("dot", 2, Metric::kDot, false);
  auto l2 = *s->OpenCollection("l2", 2, Metric::kEuclidean, false);
  const std::vector<Point> points = {{"near", {1, 1}, {}}, {"far", {4, 5}, {}}};
  ASSERT_TRUE(dot->Upsert(points));
  ASSERT_TRUE(l2->Upsert(points));
  auto d = *dot->Search({1, 0}, {}, 2);
  EXPECT_EQ(Ids(d), (std::vector<std::string>{"far", "near"}));
  EXPECT_FLOAT_EQ(d[0].score, 4);
  auto e = *l2->Search({1, 0}, {}, 2);
  EXPECT_EQ(Ids(e), (std::vector<std::string>{"near", "far"}));
  EXPECT_FLOAT_EQ(e[0].score, 1);  // a distance, not squared
  EXPECT_FLOAT_EQ(e[1].score, std::sqrt(9.0f + 25.0f));
  EXPECT_EQ(dot->Search({1, 0}, {}, 0)->size(), 0u);
}

TEST_F(StoreTest, QuantisedCosineStaysCloseToFloat) {
  std::mt19937 rng(7);
  std::normal_distribution<float> g;
  const int dim = 256;
  std::vector<Point> points;
  for (int i = 0; i < 200; ++i) {
    Point p{"p" + std::to_string(i), std::vector<float>(dim), {}};
    for (float& x : p.vector) x = g(rng);
    points.push_back(std::move(p));
  }
  std::vector<float> q(dim);
  for (float& x : q) x = g(rng);
  auto exact_store = *Store::Open((dir_.path() / "f.db").string(), false);
  auto quant_store = *Store::Open((dir_.path() / "q.db").string(), true);
  auto exact = *exact_store->OpenCollection("c", dim, Metric::kCosine, false);
  auto quant = *quant_store->OpenCollection("c", dim, Metric::kCosine, false);
  ASSERT_TRUE(exact->Upsert(points));
  ASSERT_TRUE(quant->Upsert(points));
  std::map<std::string, float> want;
  const auto exact_hits = exact->Search(q, {}, 200);
  ASSERT_TRUE(exact_hits);
  for (const auto& h : *exact_hits) want[h.id] = h.score;
  const auto got = *quant->Search(q, {}, 200);
  ASSERT_EQ(got.size(), 200u);
  float worst = 0;
  for (const auto& h : got) worst = std::max(worst, std::fabs(h.score - want.at(h.id)));
  EXPECT_LT(worst, 0.01f);
}

}  // namespace
}  // namespace kelvanto::vectorindex
