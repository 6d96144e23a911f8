// Paper translation end to end against an in-process loopback fake of an OpenAI-compatible
// endpoint that answers each request after 200 ms, and the rate of translation events the
// application's emitter carries.
//
//   literature_translate_bench 2>/dev/null   (the library logs to stderr)
//
// BM_TranslatePaper: 100 paragraphs, concurrency 10, from the call to the "completed" event;
// with ten requests in flight the floor is ten rounds of 200 ms (2 s). BM_EmitTranslationEvent:
// events from 10 threads at once through the library's notifier into the event hub, whose
// one sink writes each event as the JSON text a page receives; "events_per_s" is the rate.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "ingest/translate_common.h"
#include "ingest/translate_paper.h"
#include "literature/llm_clients.h"
#include "literature/service.h"
#include "models/openai.h"
#include "rpc/events.h"
#include "tests/support/fake_openai_server.h"
#include "tests/support/temp_home.h"

namespace {

using namespace kelvanto;
using Clock = std::chrono::steady_clock;

struct Ends {
  std::mutex mu;
  std::condition_variable cv;
  std::string last;  // task id of the last "completed"/"failed"
  std::string status;
  void Add(const base::Json& e) {
    const std::string s = e.value("status", "");
    if (s != "completed" && s != "failed") return;
    std::lock_guard lock(mu);
    last = e.value("taskId", "");
    status = s;
    cv.notify_all();
  }
  std::string Wait(const std::string& task) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return last == task; });
    return status;
  }
};

void BM_TranslatePaper(benchmark::State& state) {
  log::SetMinLevel(log::Level::kWarn);
  testing::TempDir home;
  testing::FakeOpenAIServer server("sk-bench");
  // The model's latency: the reply's head goes out at once and its body 200 ms later, on the
  // connection's own thread, so requests in flight wait side by side.
  server.SetResponder([](const nlohmann::ordered_json&) {
    return testing::OpenAIReply()
        .Content("译文段落。")
        .Usage(100, 20)
        .SplitAt(0)
        .PauseBetweenPieces(std::chrono::milliseconds(200));
  });
  auto lib = literature::Service::Open(home.path() / "k.db", home.path() / "doc");
  if (!lib) {
    state.SkipWithError(lib.error().text().c_str());
    return;
  }
  auto client = std::make_shared<literature::EndpointLLMClient>(
      models::NewOpenAIProvider("sk-bench", server.BaseURL(), "m"),
      literature::EndpointLLMClient::Options{.baseURL = server.BaseURL(), .model = "m", .stream = true});
  (*lib)->SetTranslationLLMClient(client, {.Model = "m", .MaxConcurrency = 10});
  Ends ends;
  (*lib)->SetTranslationNotifier([&](const base::Json& e) { ends.Add(e); });
  std::string body;
  for (int i = 0; i < 100; ++i) body += "Paragraph " + std::to_string(i) + " of the benchmark paper.\n\n";
  if (auto p = (*lib)->UpsertPaper(Context::Background(), {.ID = "p", .Title = "Bench", .ContentMarkdown = body}); !p) {
    state.SkipWithError(p.error().text().c_str());
    return;
  }
  ingest::TranslationTasks tasks;
  for (auto _ : state) {
    auto r = ingest::TranslatePaper(Context::Background(), *lib, tasks, "p", true);
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      return;
    }
    if (ends.Wait(r->taskId) != "completed") {
      state.SkipWithError("translation failed");
      return;
    }
  }
  tasks.WaitIdle();
}
BENCHMARK(BM_TranslatePaper)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

class FrameSink : public rpc::EventSink {
 public:
  void Emit(std::string_view event, const base::Json& payload) override {
    std::string frame = base::DumpJson(base::Json{{"event", std::string(event)}, {"payload", payload}});
    bytes.fetch_add(frame.size(), std::memory_order_relaxed);
  }
  std::atomic<size_t> bytes{0};
};

void BM_EmitTranslationEvent(benchmark::State& state) {
  testing::TempDir home;
  auto lib = literature::Service::Open(home.path() / "k.db", home.path() / "doc");
  if (!lib) {
    state.SkipWithError(lib.error().text().c_str());
    return;
  }
  rpc::EventHub hub;
  auto sink = std::make_shared<FrameSink>();
  hub.Attach(sink);
  (*lib)->SetTranslationNotifier([&](const base::Json& e) { hub.Emit("literature:translation", e); });
  const ingest::TranslationEvent event{.taskId = "3f1c2f7e-1111-4222-8333-944445555666",
                                       .paperId = "paper-1",
                                       .status = "chunk_completed",
                                       .index = 7,
                                       .total = 100,
                                       .marker = "<!-- lit-trans-chunk:0007 -->",
                                       .text = std::string(600, 'x'),
                                       .model = "m",
                                       .tokensUsed = 120,
                                       .translation = "<!-- lit-trans-chunk:0007 -->\n" + std::string(600, 'x')};
  constexpr int kThreads = 10, kPerThread = 2000;
  for (auto _ : state) {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kPerThread; ++i) ingest::emitTranslationEvent(**lib, event);
      });
    }
  }
  state.SetItemsProcessed(state.iterations() * kThreads * kPerThread);
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kThreads * kPerThread), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EmitTranslationEvent)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
