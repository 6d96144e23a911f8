// How soon the messaging platform is told that the messages of a burst arrived: 1,000 messages
// from 50 senders sent at once over the platform's loopback stand-in to a bot connection whose
// handler answers at once. Each message is acknowledged once it is noted (durably, with the
// notes of the frames read together sharing one sync); without notes it is acknowledged as
// soon as it is read.
//
//   channel_ack_bench 2>/dev/null   (the connection logs to stderr)
//
// Benchmarks (counters in milliseconds, from a message's frame sent to its acknowledgement):
//   BM_AckBurst/notes:1     the notes kept in a bot folder on disk
//   BM_AckBurst/notes:0     the note step skipped
//   median_ms, p90_ms, last_ms   over the burst's messages, averaged over the iterations
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "channels/dingtalk_connector.h"
#include "channels/pending_replies.h"
#include "tests/support/fake_dingtalk_server.h"
#include "tests/support/temp_home.h"

namespace {

using namespace kelvanto;
using Clock = std::chrono::steady_clock;

constexpr int kBurst = 1000;
constexpr int kSenders = 50;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_AckBurst(benchmark::State& state) {
  const bool notes = state.range(0) != 0;
  double median = 0, p90 = 0, last = 0;
  for (auto _ : state) {
    state.PauseTiming();
    testing::TempHome home;
    testing::FakeDingTalkServer platform("cid", "csecret");
    const std::filesystem::path bot = home.root() / "bot";
    (void)base::MkdirAll(bot);
    channels::DingTalkConnectorOptions opts;
    opts.clientID = "cid";
    opts.clientSecret = "csecret";
    opts.botID = "bot-1";
    opts.handler = [](const Context&, const std::string&, const std::string&, const std::string& text,
                      const std::string&, bool) -> Result<std::string> { return "echo: " + text; };
    opts.apiURL = platform.APIURL();
    if (notes) opts.pendingDir = bot / std::string(channels::kPendingRepliesDir);
    channels::DingTalkConnector connector(std::move(opts));
    if (!connector.Start(Context::Background()) || !platform.WaitConnections(1)) {
      state.SkipWithError("no connection");
      break;
    }
    // The frames go out first, so the burst waits in the connection as a platform's would.
    std::vector<std::string> frames;
    std::map<std::string, Clock::time_point> sent;
    state.ResumeTiming();
    for (int i = 0; i < kBurst; ++i) {
      const std::string hook = platform.WebhookURL("h" + std::to_string(i));
      const std::string id = platform.SendBotMessage(
          testing::BotMessageData("m" + std::to_string(i), "s" + std::to_string(i % kSenders), "N", hook));
      sent[id] = Clock::now();
    }
    while (platform.Acks().size() < static_cast<size_t>(kBurst)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state.PauseTiming();
    const auto acks = platform.Acks();
    const auto times = platform.AckTimes();
    std::vector<double> latency;
    for (size_t i = 0; i < acks.size() && i < times.size(); ++i) {
      auto it = sent.find(acks[i]["headers"].value("messageId", ""));
      if (it != sent.end()) latency.push_back(Ms(times[i] - it->second));
    }
    std::sort(latency.begin(), latency.end());
    if (!latency.empty()) {
      median += latency[latency.size() / 2];
      p90 += latency[latency.size() * 9 / 10];
      last += latency.back();
    }
    platform.WaitWebhookPosts(kBurst);
    connector.Stop();
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["median_ms"] = median / n;
  state.counters["p90_ms"] = p90 / n;
  state.counters["last_ms"] = last / n;
}
BENCHMARK(BM_AckBurst)->ArgName("notes")->Arg(1)->Arg(0)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
