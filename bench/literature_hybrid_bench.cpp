// Hybrid search (tree + keyword + vector, limit 12) over a library of about 140,000 chunks
// (1,700 papers) with one 1,024-dimension vector per chunk, quantised, and about 30 heading
// nodes per paper.
// Query embeddings come from an in-process loopback fake of the embeddings endpoint.
//
//   literature_hybrid_bench 2>/dev/null   (the library logs to stderr)
//
// The corpus is the keyword benchmark's ("rareword" in about 0.9 % of chunks, "深度学习" about
// 2 %, "midword" about 4.5 %, "commonword" about 30 %), written as Markdown with headings.
// BM_Setup reports, once: the library's insert time, the time to write the vectors, the time
// the first search takes to load them, the graph's build time on its one background thread,
// and the resident memory each vector index adds (vectors, graph and payloads, after
// malloc_trim). BM_Hybrid/<word>/<0 exact scan | 1 graph> reports the median per search as
// "p50_ms"; BM_HybridStep the same per source; BM_HybridJson the JSON size of 50 hits. The
// corpus folder goes when the program ends.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "bench/literature_corpus.h"
#include "literature/hybrid.h"
#include "literature/service.h"
#include "literature/vector_store_index.h"
#include "store/sqlite.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/temp_home.h"
#include "vectorindex/store.h"

namespace {

using namespace kelvanto;
using Clock = std::chrono::steady_clock;

constexpr int kPapers = 1700;
constexpr int kChunkTarget = 100'000;
constexpr int kSections = 30;
constexpr int kDim = 1024;
constexpr int kTopics = 256;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

double RssMiB() {
  malloc_trim(0);
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

using bench::Word;

// About `bytes` of marked text, its pieces separated as this corpus wants.
std::string SectionText(std::mt19937& rng, bool chinese, size_t bytes) {
  return bench::MarkedText(rng, chinese, bytes, "\n\n");
}

std::string PaperMarkdown(std::mt19937& rng, int index, size_t bytes) {
  static const char* kHeads[] = {"Introduction", "Materials and Methods", "Results", "Discussion", "Conclusion"};
  std::string md = "# Paper " + std::to_string(index) + "\n\n";
  for (int s = 0; s < kSections; ++s) {
    md += (s % 3 == 0 ? "## " : "### ") + std::string(kHeads[s % 5]) + " " + Word(rng) + "\n\n";
    md += SectionText(rng, index % 4 == 0, bytes / kSections);
  }
  return md;
}

std::vector<float> Noisy(const std::vector<float>& centre, std::mt19937& rng) {
  std::normal_distribution<float> g;
  std::vector<float> v = centre;
  for (float& x : v) x += 0.5f * g(rng);
  return v;
}

struct Fixture {
  testing::TempDir dir;
  std::shared_ptr<literature::Service> lib;
  std::unique_ptr<testing::FakeHttpServer> embeddings;
  std::shared_ptr<literature::VectorStoreIndex> exact, graph;
  int64_t chunks = 0, nodes = 0;
  double insert_s = 0, vectors_s = 0, load_s = 0, graph_build_s = 0, graph_mib = 0, exact_mib = 0;
};

std::shared_ptr<literature::VectorStoreIndex> OpenIndex(const Fixture& f, bool hnsw,
                                                        vectorindex::StoreOptions options = {}) {
  auto embedder = std::make_shared<literature::OpenAIEmbeddingClient>(f.embeddings->URL("/v1"), "k");
  auto index = literature::VectorStoreIndex::Open((f.dir.path() / "vector.db").string(), "literature_chunks", kDim,
                                                  "cosine", hnsw, true, embedder, "m", std::move(options));
  if (!index) std::abort();
  return *index;
}

// Made by the first benchmark that needs it; main deletes it (and its 2 GB folder) at the end.
Fixture* big = nullptr;

Fixture& Big() {
  if (big == nullptr) big = [] {
    auto* f = new Fixture();
    std::mt19937 rng(7);
    std::normal_distribution<float> g;
    std::vector<std::vector<float>> topics(kTopics, std::vector<float>(kDim));
    for (auto& t : topics) {
      for (float& x : t) x = g(rng);
    }
    // Every query embeds near topic 0.
    const std::string reply = base::DumpJson(base::Json{{"data", {{{"embedding", Noisy(topics[0], rng)}}}}});
    f->embeddings = std::make_unique<testing::FakeHttpServer>(
        [reply](const testing::RecordedRequest&, testing::ResponseWriter& w) { w.Respond(200, reply); });

    auto opened = literature::Service::Open(f->dir.path() / "kelvanto.db", f->dir.path() / "doc");
    if (!opened) std::abort();
    f->lib = *opened;
    const Context ctx = Context::Background();
    auto started = Clock::now();
    const size_t per_paper = static_cast<size_t>(kChunkTarget / kPapers) * 1150;
    for (int i = 0; i < kPapers; ++i) {
      auto p = f->lib->UpsertPaper(ctx, {.ID = "p" + std::to_string(i), .Title = "Paper " + std::to_string(i),
                                         .ContentMarkdown = PaperMarkdown(rng, i, per_paper), .Source = "online"});
      if (!p) std::abort();
    }
    f->insert_s = Seconds(started);

    // One vector per chunk, near its paper's topic, written in batches.
    started = Clock::now();
    auto db = store::Database::OpenFile(f->dir.path() / "kelvanto.db");
    if (!db) std::abort();
    std::vector<vectorindex::Point> points;
    {
      auto st = db->Prepare("SELECT id, paper_id FROM literature_chunks");
      if (!st) std::abort();
      while (*st->Step()) {
        const std::string paper = st->ColumnText(1);
        const int topic = std::stoi(paper.substr(1)) % kTopics;
        points.push_back({st->ColumnText(0), Noisy(topics[topic], rng),
                          {{"chunk_id", st->ColumnText(0)}, {"paper_id", paper}, {"title", "Paper " + paper}}});
      }
    }
    {
      auto st = db->Prepare("SELECT COUNT(*) FROM literature_doc_nodes");
      if (!st || !*st->Step()) std::abort();
      f->nodes = st->ColumnInt64(0);
    }
    (void)db->Close();
    f->chunks = static_cast<int64_t>(points.size());
    {
      auto vs = vectorindex::Store::Open((f->dir.path() / "vector.db").string(), true);
      if (!vs) std::abort();
      auto col = (*vs)->OpenCollection("literature_chunks", kDim, vectorindex::Metric::kCosine, true);
      if (!col) std::abort();
      for (size_t i = 0; i < points.size(); i += 2000) {
        std::vector<vectorindex::Point> batch(points.begin() + i,
                                              points.begin() + std::min(points.size(), i + 2000));
        if (!(*col)->Upsert(batch)) std::abort();
      }
      (void)(*vs)->Close();
    }
    points.clear();
    points.shrink_to_fit();
    f->vectors_s = Seconds(started);

    // The graph index: the first search loads the vectors and starts the build.
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
    vectorindex::StoreOptions options;
    options.on_graph_ready = [&] {
      std::lock_guard lock(mu);
      ready = true;
      cv.notify_all();
    };
    double before = RssMiB();
    f->graph = OpenIndex(*f, true, std::move(options));
    started = Clock::now();
    if (!f->graph->Search(ctx, "warm up", 1, {})) std::abort();
    f->load_s = Seconds(started);
    started = Clock::now();
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return ready; });
    }
    f->graph_build_s = Seconds(started);
    f->graph_mib = RssMiB() - before;

    before = RssMiB();
    f->exact = OpenIndex(*f, false);
    if (!f->exact->Search(ctx, "warm up", 1, {})) std::abort();
    f->exact_mib = RssMiB() - before;
    return f;
  }();
  return *big;
}

const char* kWords[] = {"rareword", "深度学习", "midword", "commonword"};

void BM_Setup(benchmark::State& state) {
  Fixture& f = Big();
  for (auto _ : state) benchmark::DoNotOptimize(f.chunks);
  state.counters["chunks"] = static_cast<double>(f.chunks);
  state.counters["nodes"] = static_cast<double>(f.nodes);
  state.counters["insert_s"] = f.insert_s;
  state.counters["vectors_s"] = f.vectors_s;
  state.counters["load_s"] = f.load_s;
  state.counters["graph_build_s"] = f.graph_build_s;
  state.counters["graph_index_MiB"] = f.graph_mib;
  state.counters["exact_index_MiB"] = f.exact_mib;
}
BENCHMARK(BM_Setup)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Hybrid(benchmark::State& state) {
  Fixture& f = Big();
  const std::string word = kWords[state.range(0)];
  const bool graph = state.range(1) == 1;
  f.lib->SetVectorIndex(graph ? f.graph : f.exact);
  const Context ctx = Context::Background();
  std::vector<double> ms;
  size_t hits = 0, vector_hits = 0;
  for (auto _ : state) {
    const auto started = Clock::now();
    auto r = f.lib->HybridSearch(ctx, {.Query = word, .Limit = 12, .UseVector = true, .UseTree = true,
                                       .UseKeyword = true});
    ms.push_back(Seconds(started) * 1000);
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      break;
    }
    hits = r->size();
    vector_hits = static_cast<size_t>(
        std::count_if(r->begin(), r->end(), [](const auto& h) { return h.Source == "vector"; }));
  }
  std::sort(ms.begin(), ms.end());
  state.SetLabel(word + (graph ? " graph" : " exact"));
  state.counters["p50_ms"] = ms.empty() ? 0 : ms[ms.size() / 2];
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["vector_hits"] = static_cast<double>(vector_hits);
}
BENCHMARK(BM_Hybrid)->ArgsProduct({{0, 1, 2, 3}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(30);

// One source at a time, to see where a search's time goes: 0 tree, 1 keyword, 2 vector
// (graph); each with its papers read.
void BM_HybridStep(benchmark::State& state) {
  Fixture& f = Big();
  const std::string word = kWords[state.range(0)];
  const int step = static_cast<int>(state.range(1));
  f.lib->SetVectorIndex(f.graph);
  const Context ctx = Context::Background();
  std::vector<double> ms;
  for (auto _ : state) {
    const auto started = Clock::now();
    auto r = f.lib->HybridSearch(ctx, {.Query = word, .Limit = 12, .UseVector = step == 2, .UseTree = step == 0,
                                       .UseKeyword = step == 1});
    ms.push_back(Seconds(started) * 1000);
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      break;
    }
  }
  std::sort(ms.begin(), ms.end());
  static const char* kSteps[] = {" tree", " keyword", " vector"};
  state.SetLabel(word + kSteps[step]);
  state.counters["p50_ms"] = ms.empty() ? 0 : ms[ms.size() / 2];
}
BENCHMARK(BM_HybridStep)->ArgsProduct({{0, 1, 2, 3}, {0, 1, 2}})->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_HybridJson(benchmark::State& state) {
  Fixture& f = Big();
  f.lib->SetVectorIndex(f.graph);
  const Context ctx = Context::Background();
  size_t bytes = 0, hits = 0;
  for (auto _ : state) {
    auto r = f.lib->HybridSearch(ctx, {.Query = "commonword", .Limit = 50, .UseVector = true, .UseTree = true,
                                       .UseKeyword = true});
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      break;
    }
    hits = r->size();
    bytes = base::DumpJson(base::Json(*r)).size();
  }
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["json_KiB"] = static_cast<double>(bytes) / 1024;
}
BENCHMARK(BM_HybridJson)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete big;
  return 0;
}
