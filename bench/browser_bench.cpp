// A whole browser tool session against a loopback page:
//
//   browser_bench --benchmark_repetitions=3
//
// BM_BrowserSession makes a fresh tool per iteration and runs navigate (which launches a
// headless chromium on a temporary profile), snapshot, a viewport screenshot and close, and
// reports the wall time of the whole session and of each step, and the peak PSS of the
// browser's process tree (this program's descendants, sampled after each step).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "base/json.h"
#include "base/log.h"
#include "browser/chromium.h"
#include "tests/support/fake_http_server.h"
#include "tools/browser/browser_tool.h"

namespace {

using namespace kelvanto;
using Clock = std::chrono::steady_clock;

std::string Page() {
  std::string html = "<html><head><title>Bench</title></head><body><h1>Catalogue</h1><form>";
  for (int i = 0; i < 40; ++i)
    html += "<label>Field " + std::to_string(i) + " <input name=\"f" + std::to_string(i) + "\"></label><br>";
  html += "<button>Send</button></form><ul>";
  for (int i = 0; i < 100; ++i) html += "<li><a href=\"/item" + std::to_string(i) + "\">Item " + std::to_string(i) + "</a> text</li>";
  return html + "</ul></body></html>";
}

long TreePssKb() {
  std::vector<pid_t> tree = browser::ProcessTree(::getpid());
  tree.erase(std::remove(tree.begin(), tree.end(), ::getpid()), tree.end());
  return browser::ProcessesPssKb(tree);
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_BrowserSession(benchmark::State& state) {
  log::SetMinLevel(log::Level::kWarn);
  const std::string html = Page();
  testing::FakeHttpServer server([&](const testing::RecordedRequest&, testing::ResponseWriter& w) {
    w.Respond(200, html, {{"Content-Type", "text/html; charset=utf-8"}, {"Connection", "close"}});
  });
  std::string root = "/tmp/kv-browser-bench-XXXXXX";
  if (!::mkdtemp(root.data())) {
    state.SkipWithError("no temporary folder");
    return;
  }
  tools::BrowserToolOptions opts;
  opts.temp_root = root;
  double launch_nav = 0, snap = 0, shot = 0, close = 0;
  long peak_kb = 0;
  for (auto _ : state) {
    tools::BrowserTool tool({}, opts);
    const Context ctx = Context::Background();
    auto t0 = Clock::now();
    auto nav = tool.Execute(ctx, {{"action", "navigate"}, {"url", server.URL("/")}});
    auto t1 = Clock::now();
    peak_kb = std::max(peak_kb, TreePssKb());
    auto sn = tool.Execute(ctx, {{"action", "snapshot"}});
    auto t2 = Clock::now();
    peak_kb = std::max(peak_kb, TreePssKb());
    auto sc = tool.Execute(ctx, {{"action", "screenshot"}});
    auto t3 = Clock::now();
    peak_kb = std::max(peak_kb, TreePssKb());
    tool.Shutdown();
    auto t4 = Clock::now();
    if (!nav || !sn || !sc) {
      state.SkipWithError((!nav ? nav.error() : !sn ? sn.error() : sc.error()).text().c_str());
      break;
    }
    benchmark::DoNotOptimize(sc->size());
    launch_nav += Ms(t1 - t0);
    snap += Ms(t2 - t1);
    shot += Ms(t3 - t2);
    close += Ms(t4 - t3);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["launch_navigate_ms"] = launch_nav / n;
  state.counters["snapshot_ms"] = snap / n;
  state.counters["screenshot_ms"] = shot / n;
  state.counters["close_ms"] = close / n;
  state.counters["peak_pss_MB"] = static_cast<double>(peak_kb) / 1024.0;
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_BrowserSession)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
