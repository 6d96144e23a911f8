/*
 * Drives the vector store through its public calls on database files in a temporary folder,
 * checking what survives a reopen, how hits are ranked, and what the background graph build
 * changes. Expected rankings come from hand-worked scores, a one-pass model inside the test, or a
 * second store that scans plain floats. The graph tests share one sequence: open with BuildWatch's
 * hooks, upsert, run a first search that loads the points and starts the build, then wait on the
 * hooks before asserting. They ask for a graph by passing true as the last argument of
 * OpenCollection; the exact collections pass false.
 */
#include "vectorindex/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include <fmt/format.h>

#include "tests/support/temp_home.h"

namespace kelvanto::vectorindex {
namespace {

// GoogleTest builds a fresh fixture for each test, so each one gets its own folder and starts
// without a database. Reopening within a test means calling MustOpen again, since Path() keeps
// naming the same file.
class StoreTest : public ::testing::Test {
 protected:
  std::string Path() const { return (dir_.path() / "vectors.db").string(); }
  // Uses EXPECT because the ASSERT macros return without a value and so compile only in void
  // functions.
  std::shared_ptr<Store> MustOpen(bool quantized = false) {
    auto s = Store::Open(Path(), quantized);
    EXPECT_TRUE(s) << s.error().text();
    return *s;
  }
  // The collection name is fixed, so a second call on the same file reaches the stored collection
  // and must pass the same dimension and metric.
  std::shared_ptr<Collection> MustCollection(Store& s, int dim, Metric m) {
    auto c = s.OpenCollection("chunks", dim, m, true);
    EXPECT_TRUE(c) << c.error().text();
    return *c;
  }
  kelvanto::testing::TempDir dir_;
};

// Keeps the order of the hits, so comparing the result checks the ranking as well as the
// membership.
std::vector<std::string> Ids(const std::vector<ScoredPoint>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.id);
  return out;
}

TEST_F(StoreTest, PointsSurviveReopenAndUpsertReplaces) {
  {
    // The inner scope drops the first store and collection before the second open, so the later
    // assertions can only be met from the file.
    auto s = MustOpen();
    auto c = MustCollection(*s, 2, Metric::kCosine);
    // A search of a collection without points is a success with no hits, not an error.
    auto empty = c->Search({1, 0}, {}, 5);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    ASSERT_TRUE(c->Upsert({{"a", {1, 0}, {{"paper_id", "p1"}}}, {"b", {0, 1}, {{"paper_id", "p2"}}}}));
    ASSERT_TRUE(c->Search({1, 0}, {}, 5));  // loads; later writes update memory too
    // Replaces the vector and the payload of "a". Normalised, {0, 3} becomes {0, 1}, the same
    // direction as "b", which sets up the tie checked after the reopen.
    ASSERT_TRUE(c->Upsert({{"a", {0, 3}, {{"paper_id", "p3"}}}}));
    // Deleting an id that was never stored succeeds.
    ASSERT_TRUE(c->Delete({"unknown"}));
    ASSERT_TRUE(s->Close());
    EXPECT_TRUE(s->Close());  // twice is fine
    EXPECT_TRUE(s->Closed());
  }
  auto s = MustOpen();
  auto c = MustCollection(*s, 2, Metric::kCosine);
  auto hits = c->Search({0, 1}, {}, 5);
  ASSERT_TRUE(hits);
  // The limit of 5 is an upper bound: two points exist, so two hits come back, and the upsert of
  // "a" left no second copy.
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ(Ids(*hits), (std::vector<std::string>{"a", "b"}));  // equal scores: by id
  EXPECT_FLOAT_EQ((*hits)[0].score, 1);                         // unit-normalised on the way in
  EXPECT_EQ((*hits)[0].payload.at("paper_id"), "p3");
  // Both points score 1 here, so only the payload condition can keep "a" out.
  auto filtered = c->Search({0, 1}, {{"paper_id", "p2"}}, 5);
  ASSERT_TRUE(filtered);
  EXPECT_EQ(Ids(*filtered), std::vector<std::string>{"b"});
  ASSERT_TRUE(c->Delete({"b"}));
  EXPECT_EQ(Ids(*c->Search({0, 1}, {}, 5)), std::vector<std::string>{"a"});
}

TEST_F(StoreTest, MismatchesAreRefused) {
  auto s = MustOpen();
  // The first open fixes dimension 3 and the dot metric for this name; the two opens below each
  // change one of them, so each message has one possible cause.
  MustCollection(*s, 3, Metric::kDot);
  auto dim = s->OpenCollection("chunks", 4, Metric::kDot, true);
  ASSERT_FALSE(dim);
  EXPECT_EQ(dim.error().text(), "vector store collection chunks has dimension 3, not 4");
  auto metric = s->OpenCollection("chunks", 3, Metric::kCosine, true);
  ASSERT_FALSE(metric);
  EXPECT_EQ(metric.error().text(), "vector store collection chunks has metric dot, not cosine");
  // Opening with the original settings still works after the refusals, which must leave the
  // collection as it was.
  auto c = MustCollection(*s, 3, Metric::kDot);
  EXPECT_EQ(c->Search({1, 2}, {}, 1).error().text(), "vector store query dimension mismatch: expected 3, got 2");
  // An empty vector counts as dimension 0 and is refused like any other wrong length.
  EXPECT_EQ(c->Upsert({{"x", {}, {}}}).error().text(), "vector store point dimension mismatch: expected 3, got 0");
  EXPECT_EQ(s->OpenCollection("z", 0, Metric::kDot, false).error().text(),
            "vector store dimension must be greater than zero");
}

TEST_F(StoreTest, MetricScores) {
  auto s = MustOpen();
  auto dot = *s->OpenCollection("dot", 2, Metric::kDot, false);
  auto l2 = *s->OpenCollection("l2", 2, Metric::kEuclidean, false);
  // The two metrics must rank these in opposite order for the query {1, 0}. Dot gives near 1 and
  // far 4, and higher wins; the distances are 1 for near and the root of 34, about 5.83, for far,
  // and lower wins.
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
  // A limit of zero is a valid request with an empty result.
  EXPECT_EQ(dot->Search({1, 0}, {}, 0)->size(), 0u);
}

// Enough points for the scan to split into its four parts. Small integer components make every
// score exact, so the expected order is known and ties are many: equal scores must come out by
// id wherever their points sit, replaced and deleted points must stay out, and the filtered
// scan splits the same way.
TEST_F(StoreTest, SplitScanRanksAsOnePass) {
  const int n = 66'000, dim = 8, limit = 50;
  // The fixed seed repeats the same data on each run with a given standard library.
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> small(-2, 2);
  std::vector<int> order(n);
  for (int i = 0; i < n; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);  // ids out of label order
  std::vector<Point> points;
  for (int i = 0; i < n; ++i) {
    // Ids are padded to five digits so that text order equals number order. The three papers get
    // 22,000 points each, which keeps the filtered scan large as well.
    Point p{fmt::format("p{:05}", order[i]), std::vector<float>(dim), {{"paper_id", fmt::format("paper{}", i % 3)}}};
    for (float& x : p.vector) x = static_cast<float>(small(rng));
    points.push_back(std::move(p));
  }
  const std::vector<float> q = {2, -1, 0, 1, 2, -2, 1, 1};
  auto s = MustOpen();
  for (Metric metric : {Metric::kDot, Metric::kEuclidean}) {
    // One collection per metric in the same store, named after it, because reopening one name with
    // another metric is refused.
    auto c = *s->OpenCollection(std::string(MetricName(metric)), dim, metric, false);
    ASSERT_TRUE(c->Upsert(points));
    ASSERT_TRUE(c->Search(q, {}, 1));  // loaded: the writes below change memory too
    std::vector<std::string> gone;
    // Indexes 0, 7, 14 and so on: 9,429 of the 66,000 points. Index 1 is not among them, so the
    // point replaced below is a live one.
    for (int i = 0; i < n; i += 7) gone.push_back(points[i].id);
    ASSERT_TRUE(c->Delete(gone));
    std::vector<Point> replaced = {points[1]};
    // With every component at -2 the new score is known: the query's components sum to 4, so the
    // dot product is -8, and the distance is the root of 64, which is 8. A hit with the old
    // vector's score would show up as a mismatch.
    replaced[0].vector.assign(dim, -2);
    ASSERT_TRUE(c->Upsert(replaced));

    // A plain model of what the collection should hold after the same writes. The deleted ids and
    // the replaced id are disjoint, so the order of the next steps does not matter.
    std::map<std::string, Point> live;
    for (const Point& p : points) live[p.id] = p;
    for (const std::string& id : gone) live.erase(id);
    live[replaced[0].id] = replaced[0];
    // The reference ranking: scores each live point in one pass. An empty paper means no filter.
    const auto expect = [&](const std::string& paper) {
      std::vector<std::pair<float, std::string>> all;
      for (const auto& [id, p] : live) {
        if (!paper.empty() && p.payload.at("paper_id") != paper) continue;
        float acc = 0;
        for (int k = 0; k < dim; ++k) {
          acc += metric == Metric::kDot ? q[k] * p.vector[k] : (q[k] - p.vector[k]) * (q[k] - p.vector[k]);
        }
        // Negating the dot product makes lower better for both metrics, so one ascending sort of
        // the pairs ranks by score and then by id. Dot scores 7, 7 and 5 become -7, -7 and -5, and
        // the two sevens are ordered by id.
        all.emplace_back(metric == Metric::kDot ? -acc : std::sqrt(acc), id);  // lower first
      }
      std::sort(all.begin(), all.end());
      all.resize(limit);
      // Undoes the negation so the scores compare directly with those the search returns.
      for (auto& [score, id] : all) score = metric == Metric::kDot ? -score : score;
      return all;
    };
    for (const std::string paper : {"", "paper1"}) {
      std::vector<Condition> filter;
      if (!paper.empty()) filter.push_back({"paper_id", paper});
      const auto got = c->Search(q, filter, limit);
      ASSERT_TRUE(got) << got.error().text();
      std::vector<std::pair<float, std::string>> seen;
      for (const auto& h : *got) seen.emplace_back(h.score, h.id);
      // Exact float comparison is intended: the sums are small integers, so the order in which
      // they are added cannot change them.
      EXPECT_EQ(seen, expect(paper)) << MetricName(metric) << " " << paper;
    }
  }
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
  // Quantisation is chosen when a store is opened, so the two forms need separate files; the
  // collection name can then be the same.
  auto exact_store = *Store::Open((dir_.path() / "f.db").string(), false);
  auto quant_store = *Store::Open((dir_.path() / "q.db").string(), true);
  auto exact = *exact_store->OpenCollection("c", dim, Metric::kCosine, false);
  auto quant = *quant_store->OpenCollection("c", dim, Metric::kCosine, false);
  ASSERT_TRUE(exact->Upsert(points));
  ASSERT_TRUE(quant->Upsert(points));
  std::map<std::string, float> want;
  // The limit equals the number of points, so the map gets a score for each id and the lookup
  // below finds them all.
  const auto exact_hits = exact->Search(q, {}, 200);
  ASSERT_TRUE(exact_hits);
  for (const auto& h : *exact_hits) want[h.id] = h.score;
  const auto got = *quant->Search(q, {}, 200);
  // Without this check a quantised search that lost points could still pass, since only the
  // returned hits are measured.
  ASSERT_EQ(got.size(), 200u);
  float worst = 0;
  // Tracks the largest error of any single point, so one bad score cannot hide in an average.
  for (const auto& h : got) worst = std::max(worst, std::fabs(h.score - want.at(h.id)));
  EXPECT_LT(worst, 0.01f);
}


// Points scattered around a few centres, as chunk embeddings of a few topics are.
std::vector<Point> Clustered(int n, int dim, int clusters, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g;
  std::vector<std::vector<float>> centres(clusters, std::vector<float>(dim));
  for (auto& c : centres) {
    for (float& x : c) x = g(rng);
  }
  std::vector<Point> out;
  for (int i = 0; i < n; ++i) {
    // Deals the centres and papers out in turn: with 40 clusters, point 45 sits near centre 5 and
    // belongs to "paper3", as 45 % 7 is 3.
    Point p{"p" + std::to_string(i), centres[i % clusters], {{"paper_id", "paper" + std::to_string(i % 7)}}};
    // The noise is about a third of the spread of the centres, which keeps the groups recognisable
    // while their points differ.
    for (float& x : p.vector) x += 0.35f * g(rng);
    out.push_back(std::move(p));
  }
  return out;
}

// Waits, without sleeping, for what the graph builder reports through the store's hooks.
struct BuildWatch {
  // Guards the three flags below. paused_at is read by the hook without it, so set it before the
  // build can start.
  std::mutex mu;
  // The _any variant is needed because only it has a wait that takes a stop token.
  std::condition_variable_any cv;
  bool ready = false;
  size_t paused_at = 0;  // 0: never pause
  bool paused = false, release = false;

  // The hooks capture this object, so it must outlive the store's builder: declare the watch
  // before the store, so that it is destroyed after it.
  StoreOptions Options() {
    StoreOptions o;
    o.on_graph_progress = [this](size_t added, std::stop_token stop) {
      // Pauses at one exact count. With paused_at at 200, a report of 199 or 201 returns at once
      // and takes no lock.
      if (added != paused_at) return;
      std::unique_lock lock(mu);
      paused = true;
      cv.notify_all();
      // Gives up the mutex while waiting, so the test can inspect the flags. It returns on
      // Release() or on a stop request, whichever comes first.
      cv.wait(lock, stop, [&] { return release; });
    };
    o.on_graph_ready = [this] {
      std::lock_guard lock(mu);
      ready = true;
      cv.notify_all();
    };
    return o;
  }
  // Waits on the flag and not just the notification, so a build that finished before this call is
  // still seen.
  void WaitReady() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ready; });
  }
  void WaitPaused() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return paused; });
  }
  void Release() {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
};

TEST_F(StoreTest, GraphRecallAgainstExactFloatScan) {
#if defined(__SANITIZE_THREAD__)
  // Three single-threaded graph builds take minutes under the thread sanitizer and share no
  // state across threads beyond what the background-build test below covers.
  GTEST_SKIP() << "no threads to check";
#endif
  const int dim = 32, n = 5000, k = 24;
  const std::vector<Point> points = Clustered(n, dim, 40, 11);
  auto exact_store = *Store::Open((dir_.path() / "exact.db").string(), false);
  // The quantized flag applies to the graph store only; the truth comes from the float store in
  // each case.
  struct Case {
    const char* name;
    bool quantized;
    Metric metric;
  };
  for (const Case& tc : {Case{"float cosine", false, Metric::kCosine}, Case{"int8 cosine", true, Metric::kCosine},
                         Case{"int8 euclidean", true, Metric::kEuclidean}}) {
    SCOPED_TRACE(tc.name);
    auto exact = *exact_store->OpenCollection(tc.name, dim, tc.metric, false);
    ASSERT_TRUE(exact->Upsert(points));
    BuildWatch watch;
    auto graph_store = *Store::Open((dir_.path() / (std::string(tc.name) + ".db")).string(), tc.quantized,
                                    watch.Options());
    auto approx = *graph_store->OpenCollection("chunks", dim, tc.metric, true);
    ASSERT_TRUE(approx->Upsert(points));
    ASSERT_TRUE(approx->Search(points[0].vector, {}, 1));  // loads and starts the build
    watch.WaitReady();
    ASSERT_TRUE(approx->GraphReady());
    std::mt19937 rng(5);
    std::normal_distribution<float> g;
    size_t found = 0, wanted = 0;
    // The step of 131 shares no factor with the 40 clusters, so the 40 queries start from points
    // of 40 different clusters, then move off them by noise so that the query is not itself a
    // stored vector.
    for (int qi = 0; qi < 40; ++qi) {
      std::vector<float> q = points[(qi * 131) % n].vector;
      for (float& x : q) x += 0.3f * g(rng);
      const auto truth = *exact->Search(q, {}, k);
      const auto got = approx->Search(q, {}, k);
      ASSERT_TRUE(got) << got.error().text();
      ASSERT_EQ(got->size(), static_cast<size_t>(k));
      std::set<std::string> want;
      for (const auto& h : truth) want.insert(h.id);
      // Each hit adds 1 when the exact top 24 also has it. Over 40 queries 960 are wanted, so the
      // bound of 0.9 needs at least 864.
      for (const auto& h : *got) found += want.count(h.id);
      wanted += want.size();
      // Graph hits carry exact scores, best first.
      for (size_t i = 1; i < got->size(); ++i) {
        if (tc.metric == Metric::kEuclidean) {
          EXPECT_LE((*got)[i - 1].score, (*got)[i].score);
        } else {
          EXPECT_GE((*got)[i - 1].score, (*got)[i].score);
        }
      }
    }
    const double recall = static_cast<double>(found) / static_cast<double>(wanted);
    EXPECT_GE(recall, 0.9);
    RecordProperty(std::string("recall ") + tc.name, std::to_string(recall));
    // A filtered search scans exactly: every hit matches and the order is the exact one.
    const auto filtered = *approx->Search(points[3].vector, {{"paper_id", "paper3"}}, k);
    ASSERT_EQ(filtered.size(), static_cast<size_t>(k));
    for (const auto& h : filtered) EXPECT_EQ(h.payload.at("paper_id"), "paper3");
    // Index 3 belongs to "paper3", since 3 % 7 is 3, and its own vector is the query, so it must
    // lead.
    EXPECT_EQ(filtered[0].id, "p3");
  }
}

TEST_F(StoreTest, SearchesAndWritesDuringTheBackgroundBuild) {
  const int dim = 16;
  std::vector<Point> points = Clustered(1000, dim, 10, 3);
  BuildWatch watch;
  watch.paused_at = 200;
  auto s = *Store::Open(Path(), true, watch.Options());
  auto c = *s->OpenCollection("chunks", dim, Metric::kCosine, true);
  ASSERT_TRUE(c->Upsert(points));
  ASSERT_TRUE(c->Search(points[0].vector, {}, 3));  // loads and starts the build
  watch.WaitPaused();
  EXPECT_FALSE(c->GraphReady());

  // While the builder holds a partial graph, searches scan exactly and writes go to memory.
  std::vector<float> odd(dim, 0.0f);
  // Two vectors equal to this one tie for first place when it is the query, so "odd" must precede
  // "p5" by id.
  odd[0] = 1;
  odd[1] = -1;
  ASSERT_TRUE(c->Upsert({{"odd", odd, {}}, {"p5", odd, {{"paper_id", "moved"}}}}));
  ASSERT_TRUE(c->Delete({"p7"}));
  const auto during = *c->Search(odd, {}, 2);
  ASSERT_EQ(during.size(), 2u);
  EXPECT_EQ(Ids(during), (std::vector<std::string>{"odd", "p5"}));
  EXPECT_EQ(during[1].payload.at("paper_id"), "moved");

  // Searches and writes keep going on this thread while the builder finishes on its own.
  watch.Release();
  int rounds = 0;
  // Runs at least once and ends when the ready hook has set the flag.
  for (bool ready = false; !ready; ++rounds) {
    // New points only: replacing the same few over and over could trigger a compaction,
    // which drops the graph again.
    if (rounds < 50) {
      // The new ids reuse existing vectors, so "w7" lies exactly where the deleted "p7" was.
      // Searches there find a neighbour while "p7" must stay out.
      ASSERT_TRUE(c->Upsert({{"w" + std::to_string(rounds), points[rounds].vector, {}}}));
    }
    const auto hits = c->Search(points[7].vector, {}, 5);
    ASSERT_TRUE(hits);
    for (const auto& h : *hits) EXPECT_NE(h.id, "p7");
    // Taken after the search and held only to the end of the round, so the hook can get the mutex
    // between rounds.
    std::lock_guard lock(watch.mu);
    ready = watch.ready;
  }
  ASSERT_TRUE(c->GraphReady());
  // The published graph holds the writes made during the build, and not what was deleted.
  EXPECT_EQ(Ids(*c->Search(odd, {}, 2)), (std::vector<std::string>{"odd", "p5"}));
  // Fifty hits around the deleted point's own position would expose it if it were still reachable.
  const auto wide = c->Search(points[7].vector, {}, 50);
  ASSERT_TRUE(wide);
  for (const auto& h : *wide) EXPECT_NE(h.id, "p7");
  ASSERT_TRUE(c->Delete({"odd"}));
  EXPECT_EQ(Ids(*c->Search(odd, {}, 1)), std::vector<std::string>{"p5"});
}

TEST_F(StoreTest, CloseStopsAGraphBuild) {
  BuildWatch watch;
  watch.paused_at = 10;
  auto s = *Store::Open(Path(), false, watch.Options());
  auto c = *s->OpenCollection("chunks", 8, Metric::kDot, true);
  ASSERT_TRUE(c->Upsert(Clustered(300, 8, 3, 9)));
  // The builder starts with this first search, not with the upsert.
  ASSERT_TRUE(c->Search(std::vector<float>(8, 1.0f), {}, 1));
  watch.WaitPaused();
  ASSERT_TRUE(s->Close());  // the paused builder wakes through its stop token
  // Release() is never called here, so only the stop request can end the pause, and an abandoned
  // build must neither publish a graph nor report one.
  EXPECT_FALSE(c->GraphReady());
  std::lock_guard lock(watch.mu);
  EXPECT_FALSE(watch.ready);
}

TEST_F(StoreTest, DeletedPointsAreCompactedAndTheGraphRebuilt) {
  // Deleting 4,100 of 5,000 leaves 900 live points, well past the threshold described below.
  const int dim = 4, n = 5000, gone = 4100;
  std::vector<Point> points = Clustered(n, dim, 50, 21);
  BuildWatch watch;
  auto s = *Store::Open(Path(), true, watch.Options());
  auto c = *s->OpenCollection("chunks", dim, Metric::kEuclidean, true);
  ASSERT_TRUE(c->Upsert(points));
  ASSERT_TRUE(c->Search(points[0].vector, {}, 1));
  watch.WaitReady();
  {
    std::lock_guard lock(watch.mu);
    // Cleared before the delete. Clearing it afterwards could wipe out the second build's signal
    // and leave WaitReady waiting for good.
    watch.ready = false;
  }
  // Once the deleted points outnumber the live ones, memory keeps only the live ones and the
  // graph is built again over them.
  std::vector<std::string> ids;
  for (int i = 0; i < gone; ++i) ids.push_back(points[i].id);
  ASSERT_TRUE(c->Delete(ids));
  watch.WaitReady();
  ASSERT_TRUE(c->GraphReady());
  // Index 4500 is a survivor, now moved to where the deleted point 0 was, with a new payload.
  ASSERT_TRUE(c->Upsert({{"p4500", points[0].vector, {{"paper_id", "replaced"}}}}));
  // Covers both sides of the cut: 0 is deleted but now matched by "p4500", 4099 is the last
  // deleted point, 4100 the first live one and 4999 the last.
  for (int i : {0, 4099, 4100, 4999}) {
    const auto hit = *c->Search(points[i].vector, {}, 1);
    ASSERT_EQ(hit.size(), 1u);
    if (i == 0) {
      EXPECT_EQ(hit[0].id, "p4500");
      EXPECT_EQ(hit[0].payload.at("paper_id"), "replaced");
    } else if (i < gone) {
      EXPECT_NE(hit[0].id, points[i].id);
    } else {
      EXPECT_EQ(hit[0].id, points[i].id);
      // The store is quantised, so a point's distance to its own original vector is near zero and
      // need not be exactly zero.
      EXPECT_NEAR(hit[0].score, 0.0f, 0.05f);
    }
  }
  // Asking for 5,000 returns the 900 live points; the replaced one must not count twice.
  EXPECT_EQ(c->Search(points[0].vector, {}, n)->size(), static_cast<size_t>(n - gone));
}

}  // namespace
}  // namespace kelvanto::vectorindex
