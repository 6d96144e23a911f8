// The upsert of a local paper with its duplicate check as the library grows, a search while
// upserts run, and one upsert as the paper grows.
//
//   literature_upsert_bench 2>/dev/null   (the library logs to stderr)
//
// Benchmarks:
//   BM_UpsertDuplicateCheck/<papers>   one upsert of a local paper of ~15 KB with a DOI beside
//                                      <papers> live local papers of ~15 KB with DOIs (goal:
//                                      ≤ 50 ms at 5,000)
//   BM_Search/0 … /3                   a keyword, chunk, heading-tree and hybrid (tree and
//                                      keyword) search in a library of 1,000 papers, alone
//   BM_SearchDuringUpserts/0 … /3      the same while another thread upserts local papers of
//                                      ~200 KB one after the other (goal: ≤ 2× alone)
//   BM_UpsertSize/<KB>                 one upsert of a new paper of <KB> kilobytes
//
// The libraries are filled as online papers (no duplicate scans while filling) and then
// turned into local ones by one statement on the database.
#include <benchmark/benchmark.h>

#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "bench/literature_corpus.h"
#include "literature/service.h"
#include "store/db.h"
#include "tests/support/temp_home.h"

namespace {

using namespace kelvanto;

struct Library {
  testing::TempDir dir;
  std::shared_ptr<literature::Service> lib;
};

std::unique_ptr<Library> Fill(int papers, size_t bytes, uint32_t seed) {
  auto l = std::make_unique<Library>();
  auto opened = literature::Service::Open(l->dir.path() / "kelvanto.db", l->dir.path() / "doc");
  if (!opened) std::abort();
  l->lib = *opened;
  std::mt19937 rng(seed);
  const Context ctx = Context::Background();
  for (int i = 0; i < papers; ++i) {
    auto p = l->lib->UpsertPaper(ctx, {.ID = "p" + std::to_string(i), .Title = "Paper " + std::to_string(i),
                                       .DOI = "10.5555/bench." + std::to_string(i),
                                       .ContentText = bench::MarkedText(rng, i % 4 == 0, bytes, "\n"),
                                       .Source = "online"});
    if (!p) std::abort();
  }
  auto db = store::Open(l->dir.path() / "kelvanto.db");
  if (!db || !db->Conn().Exec("UPDATE literature_papers SET source='local'")) std::abort();
  (void)db->Close();
  return l;
}

Library& Sized(int papers) {
  static std::map<int, std::unique_ptr<Library>> libraries;
  auto& l = libraries[papers];
  if (!l) l = Fill(papers, 15'000, 5 + papers);
  return *l;
}

// A DOI no stored paper has: the locked-paper check looks it up and finds nothing.
constexpr const char* kIncomingDOI = "https://doi.org/10.5555/incoming";

void BM_UpsertDuplicateCheck(benchmark::State& state) {
  Library& l = Sized(static_cast<int>(state.range(0)));
  std::mt19937 rng(99);
  const Context ctx = Context::Background();
  const std::string text = bench::MarkedText(rng, false, 15'000, "\n");
  // Once untimed: whatever the first upsert of a library does once.
  if (!l.lib->UpsertPaper(ctx, {.ID = "incoming", .Title = "Incoming", .DOI = kIncomingDOI, .ContentText = text})) {
    std::abort();
  }
  for (auto _ : state) {
    // The same identifier each time: the check looks at every other live paper.
    auto p = l.lib->UpsertPaper(ctx, {.ID = "incoming", .Title = "Incoming", .DOI = kIncomingDOI, .ContentText = text});
    if (!p) state.SkipWithError(p.error().text().c_str());
  }
}
BENCHMARK(BM_UpsertDuplicateCheck)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(20);

void RunSearch(benchmark::State& state, literature::Service& lib) {
  const Context ctx = Context::Background();
  for (auto _ : state) {
    std::string error;
    switch (state.range(0)) {
      case 0:
        if (auto r = lib.Search(ctx, {.query = "rareword", .limit = 20}); !r) error = r.error().text();
        break;
      case 1:
        if (auto r = lib.RAGSearch(ctx, "rareword", 20); !r) error = r.error().text();
        break;
      case 2:
        if (auto r = lib.TreeSearch(ctx, "rareword", 20); !r) error = r.error().text();
        break;
      default:
        if (auto r = lib.HybridSearch(ctx, {.Query = "rareword", .Limit = 20}); !r) error = r.error().text();
    }
    if (!error.empty()) state.SkipWithError(error.c_str());
  }
  static constexpr const char* kLabels[] = {"keyword", "chunk", "tree", "hybrid"};
  state.SetLabel(kLabels[state.range(0)]);
}

void BM_Search(benchmark::State& state) { RunSearch(state, *Sized(1000).lib); }
BENCHMARK(BM_Search)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void BM_SearchDuringUpserts(benchmark::State& state) {
  Library& l = Sized(1000);
  std::atomic<bool> stop = false;
  std::atomic<int> upserts = 0;
  std::thread writer([&] {
    std::mt19937 rng(123);
    const Context ctx = Context::Background();
    for (int i = 0; !stop; ++i) {
      const std::string text = bench::MarkedText(rng, false, 200'000, "\n");
      if (!l.lib->UpsertPaper(ctx, {.ID = "w" + std::to_string(i % 4), .Title = "Written", .ContentText = text})) {
        std::abort();
      }
      ++upserts;
    }
  });
  while (upserts == 0) std::this_thread::yield();
  RunSearch(state, *l.lib);
  stop = true;
  writer.join();
  state.counters["upserts"] = upserts.load();
}
BENCHMARK(BM_SearchDuringUpserts)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UpsertSize(benchmark::State& state) {
  Library& l = Sized(100);
  std::mt19937 rng(7);
  const Context ctx = Context::Background();
  const std::string text = bench::MarkedText(rng, false, static_cast<size_t>(state.range(0)) * 1000, "\n");
  int i = 0;
  for (auto _ : state) {
    auto p = l.lib->UpsertPaper(ctx, {.ID = "big" + std::to_string(i++), .Title = "Big", .ContentText = text,
                                      .Source = "online"});
    if (!p) state.SkipWithError(p.error().text().c_str());
  }
}
BENCHMARK(BM_UpsertSize)->Arg(200)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
