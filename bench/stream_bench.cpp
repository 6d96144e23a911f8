// The OpenAI-compatible client's own cost per streamed delta, and the time from the server's
// first byte to the first delta handed to the caller. The server is a loopback fake speaking
// the real event-stream format.
//
//   stream_bench 2>/dev/null   (the provider's request traces go to stderr)
//
// Counters:
//   client_cpu_ns_per_delta  CPU time of the calling thread (HTTP, event parsing, JSON,
//                            callback) per delta: the client's own cost, whatever the server does
//   wall_ns_per_delta        elapsed time of the whole call per delta (server included)
//   first_delta_us_*         server's first response byte -> first content delta in the callback
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "models/openai.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/fake_openai_server.h"

namespace {

using namespace kelvanto;
using models::StreamDelta;
using SteadyClock = std::chrono::steady_clock;

constexpr int kDeltas = 10'000;

int64_t ThreadCpuNanos() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

models::Request BenchRequest() {
  models::Request req;
  req.SystemPrompt = "You are terse.";
  models::Message m;
  m.Role = "user";
  m.Content = "Count for me.";
  req.Messages.push_back(std::move(m));
  return req;
}

// Token-sized pieces, as models stream them.
testing::OpenAIReply ManyDeltas(int n) {
  testing::OpenAIReply reply;
  for (int i = 0; i < n; ++i) reply.Content("tok" + std::to_string(i % 10) + " ");
  reply.Usage(20, n);
  return reply;
}

// 10,000 deltas per call. The fake sends the stream in 64 KiB pieces so that its own writes
// stay small next to the client's work; the client-CPU counter excludes the server anyway.
void BM_StreamDeltas(benchmark::State& state) {
  testing::FakeOpenAIServer server("sk-bench");
  auto provider = models::NewOpenAIProvider("sk-bench", server.BaseURL(), "bench-model");
  const testing::OpenAIReply reply = ManyDeltas(kDeltas).PieceSize(64 * 1024);
  const models::Request req = BenchRequest();

  int64_t cpu_ns = 0;
  int64_t wall_ns = 0;
  int64_t deltas = 0;
  for (auto _ : state) {
    server.Enqueue(reply);
    int64_t seen = 0;
    const auto wall0 = SteadyClock::now();
    const int64_t cpu0 = ThreadCpuNanos();
    auto resp = provider->CallStream(Context::Background(), req, [&seen](const StreamDelta& d) {
      if (!d.Content.empty()) ++seen;
    });
    cpu_ns += ThreadCpuNanos() - cpu0;
    wall_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - wall0).count();
    if (!resp || seen != kDeltas) {
      state.SkipWithError(resp ? "wrong number of deltas" : resp.error().text().c_str());
      return;
    }
    deltas += seen;
  }
  if (deltas == 0) return;
  state.counters["client_cpu_ns_per_delta"] = static_cast<double>(cpu_ns) / static_cast<double>(deltas);
  state.counters["wall_ns_per_delta"] = static_cast<double>(wall_ns) / static_cast<double>(deltas);
  state.counters["deltas"] = benchmark::Counter(static_cast<double>(deltas), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StreamDeltas)->Unit(benchmark::kMillisecond)->UseRealTime();

// The server stamps the moment before its first response byte, sends the head and the
// events up to the first content piece, then the rest; the callback stamps the first delta.
void BM_FirstByteToFirstDelta(benchmark::State& state) {
  const std::string body = ManyDeltas(100).StreamBody("bench-model", true);
  const size_t first_piece = body.find("\n\n", body.find("\"content\":\"tok")) + 2;
  std::atomic<int64_t> first_byte_ns{0};
  testing::FakeHttpServer server([&](const testing::RecordedRequest&, testing::ResponseWriter& w) {
    first_byte_ns.store(SteadyClock::now().time_since_epoch().count());
    testing::SseWriter sse(w);
    if (!sse.Start()) return;
    if (!sse.Raw(std::string_view(body).substr(0, first_piece))) return;
    if (!sse.Raw(std::string_view(body).substr(first_piece))) return;
    sse.End();
  });
  auto provider = models::NewOpenAIProvider("sk-bench", server.BaseURL() + "/v1", "bench-model");
  const models::Request req = BenchRequest();

  std::vector<double> latencies_us;
  for (auto _ : state) {
    int64_t first_delta_ns = 0;
    auto resp = provider->CallStream(Context::Background(), req, [&first_delta_ns](const StreamDelta& d) {
      if (first_delta_ns == 0 && !d.Content.empty()) first_delta_ns = SteadyClock::now().time_since_epoch().count();
    });
    if (!resp || first_delta_ns == 0) {
      state.SkipWithError(resp ? "no content delta" : resp.error().text().c_str());
      return;
    }
    latencies_us.push_back(static_cast<double>(first_delta_ns - first_byte_ns.load()) / 1000.0);
  }
  if (latencies_us.empty()) return;
  std::sort(latencies_us.begin(), latencies_us.end());
  auto at = [&](double q) { return latencies_us[static_cast<size_t>(q * static_cast<double>(latencies_us.size() - 1))]; };
  state.counters["first_delta_us_p50"] = at(0.50);
  state.counters["first_delta_us_p90"] = at(0.90);
  state.counters["first_delta_us_p99"] = at(0.99);
  state.counters["first_delta_us_max"] = latencies_us.back();
}
BENCHMARK(BM_FirstByteToFirstDelta)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(500);

}  // namespace

BENCHMARK_MAIN();
