// Keyword and chunk search over a library of 100,000 chunks of about 1 KB (a quarter
// Chinese, about 1,700 papers), and the upsert of a local paper with its duplicate checks.
//
//   literature_search_bench 2>/dev/null   (the library logs to stderr)
//
// The library is built once in a temporary folder before the first benchmark; the time it
// took is reported as the counter "insert_s" of BM_Build. Marker words are planted so that
// "rareword" is in about 0.9 % of chunks, "midword" about 4.5 %, "深度学习" about 2 % and
// "commonword" about 30 %.
//
// Benchmarks:
//   BM_Search/<word>, BM_RAGSearch/<word>   top 20 (RAG: its maximum) for one word
//   BM_UpsertLocal/<papers>                 one upsert of a local paper of ~100 KB, its
//                                           duplicate scan over <papers> live local papers
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/literature_corpus.h"
#include "literature/service.h"
#include "tests/support/temp_home.h"

namespace {

using namespace kelvanto;
using Clock = std::chrono::steady_clock;

constexpr int kPapers = 1700;
constexpr int kChunkTarget = 100'000;

// About `bytes` of marked text, its pieces separated as this corpus wants.
std::string PaperText(std::mt19937& rng, bool chinese, size_t bytes) {
  return bench::MarkedText(rng, chinese, bytes, "\n");
}

struct Library {
  testing::TempDir dir;
  std::shared_ptr<literature::Service> lib;
  double insert_seconds = 0;
  int64_t chunks = 0;
};

Library& Big() {
  static Library* big = [] {
    auto* l = new Library();
    auto opened = literature::Service::Open(l->dir.path() / "kelvanto.db", l->dir.path() / "doc");
    if (!opened) std::abort();
    l->lib = *opened;
    std::mt19937 rng(7);
    const auto started = Clock::now();
    const Context ctx = Context::Background();
    const size_t per_paper = static_cast<size_t>(kChunkTarget / kPapers) * 1150;
    for (int i = 0; i < kPapers; ++i) {
      // Online papers: the bulk load measures insertion, not duplicate scans.
      auto p = l->lib->UpsertPaper(ctx, {.ID = "p" + std::to_string(i), .Title = "Paper " + std::to_string(i),
                                         .ContentText = PaperText(rng, i % 4 == 0, per_paper), .Source = "online"});
      if (!p) std::abort();
    }
    l->insert_seconds = std::chrono::duration<double>(Clock::now() - started).count();
    l->chunks = l->lib->GetStats(ctx).chunkCount;
    return l;
  }();
  return *big;
}

const char* kWords[] = {"rareword", "midword", "深度学习", "commonword"};

void BM_Build(benchmark::State& state) {
  Library& l = Big();
  for (auto _ : state) benchmark::DoNotOptimize(l.chunks);
  state.counters["insert_s"] = l.insert_seconds;
  state.counters["chunks"] = static_cast<double>(l.chunks);
}
BENCHMARK(BM_Build)->Iterations(1);

void BM_Search(benchmark::State& state) {
  Library& l = Big();
  const std::string word = kWords[state.range(0)];
  const Context ctx = Context::Background();
  size_t hits = 0;
  for (auto _ : state) {
    auto r = l.lib->Search(ctx, {.query = word, .limit = 20});
    if (!r) state.SkipWithError(r.error().text().c_str());
    hits = r ? r->size() : 0;
  }
  state.SetLabel(word);
  state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK(BM_Search)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void BM_RAGSearch(benchmark::State& state) {
  Library& l = Big();
  const std::string word = kWords[state.range(0)];
  const Context ctx = Context::Background();
  size_t hits = 0;
  for (auto _ : state) {
    auto r = l.lib->RAGSearch(ctx, word, 20);
    if (!r) state.SkipWithError(r.error().text().c_str());
    hits = r ? r->size() : 0;
  }
  state.SetLabel(word);
  state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK(BM_RAGSearch)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void BM_UpsertLocal(benchmark::State& state) {
  testing::TempDir dir;
  auto opened = literature::Service::Open(dir.path() / "kelvanto.db", dir.path() / "doc");
  if (!opened) std::abort();
  auto lib = *opened;
  std::mt19937 rng(11);
  const Context ctx = Context::Background();
  for (int64_t i = 0; i < state.range(0); ++i) {
    if (!lib->UpsertPaper(ctx, {.ID = "l" + std::to_string(i), .Title = "Local " + std::to_string(i),
                                .ContentText = PaperText(rng, i % 4 == 0, 100'000)})) {
      std::abort();
    }
  }
  const std::string text = PaperText(rng, false, 100'000);
  for (auto _ : state) {
    // The same identifier each time: the scan reads every other live paper.
    auto p = lib->UpsertPaper(ctx, {.ID = "incoming", .Title = "Incoming", .ContentText = text});
    if (!p) state.SkipWithError(p.error().text().c_str());
  }
}
BENCHMARK(BM_UpsertLocal)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
