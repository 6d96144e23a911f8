// Keyword and chunk search over a library of 100,000 chunks of about 1 KB (a quarter
// Chinese, about 1,700 papers), and the upsert of a local paper with its duplicate checks.
//
//   literature_search_bench 2>/dev/null   (the library logs to stderr)
//
// The library is built once in a temporary folder before the first benchmark; the time it
// took is reported as the counter "insert_s" of BM_Build. Every library's folder is removed
// at the end of the run, and when it gives up on a failed step. Marker words are planted so that
// "rareword" is in about 0.9 % of chunks, "midword" about 4.5 %, "深度学习" about 2 % and
// "commonword" about 30 %.
//
// Benchmarks:
//   BM_Search/<word>, BM_RAGSearch/<word>   top 20 (RAG: its maximum) for one word
//   BM_UpsertLocal/<papers>                 one upsert of a local paper of ~100 KB, its
//                                           duplicate scan over <papers> live local papers
//   BM_LongSearch/<kb>/<json>, BM_PlainFts/<kb>
//                                           20 hits of papers of <kb> KB each (among 20 more
//                                           without the word): the paper search with its reply
//                                           size (json 1: its JSON encoding timed too), and the
//                                           bare full-text query on the same rows
//   BM_PlainFtsBig/<word>                   the bare full-text query of BM_Search/<word>
//   BM_ListWithLong/<json>                  the list of 100 of 302 local papers, two of 2 MB
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "bench/literature_corpus.h"
#include "literature/service.h"
#include "literature/text.h"
#include "store/db.h"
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

// Every library of the run, each in a temporary folder of its own (the big one takes hundreds
// of MB): dropped with their folders at the end of the run, and before it gives up (Fail).
std::vector<std::unique_ptr<Library>>& Libraries() {
  static std::vector<std::unique_ptr<Library>> all;
  return all;
}
Library& NewLibrary() { return *Libraries().emplace_back(std::make_unique<Library>()); }
void DropLibrary(const Library& l) {
  std::erase_if(Libraries(), [&](const std::unique_ptr<Library>& p) { return p.get() == &l; });
}
[[noreturn]] void Fail() {
  Libraries().clear();
  std::abort();
}

Library& Big() {
  static Library* big = [] {
    auto* l = &NewLibrary();
    auto opened = literature::Service::Open(l->dir.path() / "kelvanto.db", l->dir.path() / "doc");
    if (!opened) Fail();
    l->lib = *opened;
    std::mt19937 rng(7);
    const auto started = Clock::now();
    const Context ctx = Context::Background();
    const size_t per_paper = static_cast<size_t>(kChunkTarget / kPapers) * 1150;
    for (int i = 0; i < kPapers; ++i) {
      // Online papers: the bulk load measures insertion, not duplicate scans.
      auto p = l->lib->UpsertPaper(ctx, {.ID = "p" + std::to_string(i), .Title = "Paper " + std::to_string(i),
                                         .ContentText = PaperText(rng, i % 4 == 0, per_paper), .Source = "online"});
      if (!p) Fail();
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
  Library& scratch = NewLibrary();
  auto opened = literature::Service::Open(scratch.dir.path() / "kelvanto.db", scratch.dir.path() / "doc");
  if (!opened) Fail();
  auto& lib = scratch.lib = *opened;
  std::mt19937 rng(11);
  const Context ctx = Context::Background();
  for (int64_t i = 0; i < state.range(0); ++i) {
    if (!lib->UpsertPaper(ctx, {.ID = "l" + std::to_string(i), .Title = "Local " + std::to_string(i),
                                .ContentText = PaperText(rng, i % 4 == 0, 100'000)})) {
      Fail();
    }
  }
  const std::string text = PaperText(rng, false, 100'000);
  for (auto _ : state) {
    // The same identifier each time: the scan reads every other live paper.
    auto p = lib->UpsertPaper(ctx, {.ID = "incoming", .Title = "Incoming", .ContentText = text});
    if (!p) state.SkipWithError(p.error().text().c_str());
  }
  DropLibrary(scratch);
}
BENCHMARK(BM_UpsertLocal)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(5);

// Libraries of 20 papers of `bytes` that hold "needle" somewhere in their second half and 20
// of the same size that do not; none has an abstract, so snippets come from the text.
Library& LongPapers(size_t bytes) {
  static std::map<size_t, Library*> libraries;
  auto& l = libraries[bytes];
  if (l) return *l;
  l = &NewLibrary();
  auto opened = literature::Service::Open(l->dir.path() / "kelvanto.db", l->dir.path() / "doc");
  if (!opened) Fail();
  l->lib = *opened;
  std::mt19937 rng(static_cast<uint32_t>(bytes));
  const Context ctx = Context::Background();
  for (int i = 0; i < 40; ++i) {
    std::string text = PaperText(rng, i % 4 == 0, bytes);
    if (i % 2 == 0) text.insert(text.find(' ', text.size() / 2 + rng() % (text.size() / 3)) + 1, "Needle ");
    auto p = l->lib->UpsertPaper(ctx, {.ID = "p" + std::to_string(i), .Title = "Paper " + std::to_string(i),
                                       .ContentText = std::move(text), .Source = "online"});
    if (!p) Fail();
  }
  return *l;
}

void BM_LongSearch(benchmark::State& state) {
  Library& l = LongPapers(static_cast<size_t>(state.range(0)) * 1024);
  const Context ctx = Context::Background();
  size_t hits = 0, reply = 0;
  for (auto _ : state) {
    auto r = l.lib->Search(ctx, {.query = "needle", .limit = 20});
    if (!r) state.SkipWithError(r.error().text().c_str());
    hits = r ? r->size() : 0;
    if (r && state.range(1) != 0) benchmark::DoNotOptimize(base::DumpJson(base::Json(*r)));
  }
  // The reply as the host sends it, outside the timed loop.
  if (auto r = l.lib->Search(ctx, {.query = "needle", .limit = 20})) reply = base::DumpJson(base::Json(*r)).size();
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["reply_bytes"] = static_cast<double>(reply);
}
BENCHMARK(BM_LongSearch)->ArgsProduct({{20, 1024}, {0, 1}})->Unit(benchmark::kMillisecond);

// The same full-text query, ranked and cut as the paper search cuts it, with the hits' ids
// and titles: what any keyword search of these rows has to pay.
size_t PlainFts(store::DB& db, const std::string& query) {
  auto st = db.Conn().Prepare(
      "SELECT p.id, p.title, f.rank FROM (SELECT rowid, rank FROM literature_papers_fts WHERE "
      "literature_papers_fts MATCH ?1 ORDER BY rank LIMIT 20) f JOIN literature_papers p ON p.rowid=f.rowid "
      "ORDER BY f.rank");
  if (!st || !st->Bind(1, literature::FtsQuery(query))) Fail();
  size_t hits = 0;
  while (true) {
    auto row = st->Step();
    if (!row) Fail();
    if (!*row) break;
    benchmark::DoNotOptimize(st->ColumnText(1));
    ++hits;
  }
  return hits;
}

void BM_PlainFts(benchmark::State& state) {
  Library& l = LongPapers(static_cast<size_t>(state.range(0)) * 1024);
  auto db = store::Open(l.dir.path() / "kelvanto.db");
  if (!db) Fail();
  size_t hits = 0;
  for (auto _ : state) hits = PlainFts(*db, "needle");
  state.counters["hits"] = static_cast<double>(hits);
  (void)db->Close();
}
BENCHMARK(BM_PlainFts)->Arg(20)->Arg(1024)->Unit(benchmark::kMillisecond);

// The bare full-text query for BM_Search's words on its library.
void BM_PlainFtsBig(benchmark::State& state) {
  Library& l = Big();
  const std::string word = kWords[state.range(0)];
  auto db = store::Open(l.dir.path() / "kelvanto.db");
  if (!db) Fail();
  size_t hits = 0;
  for (auto _ : state) hits = PlainFts(*db, word);
  state.SetLabel(word);
  state.counters["hits"] = static_cast<double>(hits);
  (void)db->Close();
}
BENCHMARK(BM_PlainFtsBig)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);


void BM_ListWithLong(benchmark::State& state) {
  static Library* l = [] {
    auto* lib = &NewLibrary();
    auto opened = literature::Service::Open(lib->dir.path() / "kelvanto.db", lib->dir.path() / "doc");
    if (!opened) Fail();
    lib->lib = *opened;
    std::mt19937 rng(302);
    const Context ctx = Context::Background();
    for (int i = 0; i < 302; ++i) {
      // The two long papers are made the newest below, so the list of the 100 newest holds them.
      const size_t bytes = i >= 300 ? 2'000'000 : 10'000;
      auto p = lib->lib->UpsertPaper(ctx, {.ID = "p" + std::to_string(i), .Title = "Paper " + std::to_string(i),
                                           .ContentText = PaperText(rng, i % 4 == 0, bytes),
                                           .ContentMarkdown = i >= 300 ? PaperText(rng, false, bytes) : "",
                                           .Source = "online"});
      if (!p) Fail();
    }
    auto db = store::Open(lib->dir.path() / "kelvanto.db");
    if (!db || !db->Conn().Exec("UPDATE literature_papers SET source='local', updated_at=CASE WHEN id IN "
                                "('p300','p301') THEN '2099-01-01T00:00:00Z' ELSE updated_at END")) {
      Fail();
    }
    (void)db->Close();
    return lib;
  }();
  const Context ctx = Context::Background();
  size_t papers = 0, reply = 0;
  for (auto _ : state) {
    auto r = l->lib->ListPapers(ctx, "local", 100);
    if (!r) state.SkipWithError(r.error().text().c_str());
    papers = r ? r->size() : 0;
    if (r && state.range(0) != 0) benchmark::DoNotOptimize(base::DumpJson(base::Json(*r)));
  }
  if (auto r = l->lib->ListPapers(ctx, "local", 100)) reply = base::DumpJson(base::Json(*r)).size();
  state.counters["papers"] = static_cast<double>(papers);
  state.counters["reply_bytes"] = static_cast<double>(reply);
}
BENCHMARK(BM_ListWithLong)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Libraries().clear();
  return 0;
}
