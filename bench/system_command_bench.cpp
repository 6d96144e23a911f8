// What one short command costs the application itself: `true` through system_run, reported
// as the application's own CPU time per command (the command's processes are not counted),
// with N idle processes of the same user around, as on a desktop with a browser open.
//
//   system_command_bench [--benchmark_filter=...]
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "executil/executil.h"
#include "tools/system/system_run.h"

namespace {

using namespace kelvanto;

double OwnCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_TrueCommand(benchmark::State& state) {
  std::vector<executil::Cmd> idle;
  for (int64_t i = 0; i < state.range(0); ++i) {
    idle.push_back(executil::Command("sleep", {"600"}));
    if (!idle.back().Start()) state.SkipWithError("cannot start the idle processes");
  }
  const tools::system::SystemRunTool run("open", nullptr);
  const base::Json args{{"command", "true"}};
  const double cpu0 = OwnCpuSeconds();
  for (auto _ : state) {
    auto r = run.Execute(Context::Background(), args);
    if (!r || (*r)["exitCode"] != 0) state.SkipWithError("the command failed");
  }
  state.counters["own_cpu_ms_per_command"] =
      (OwnCpuSeconds() - cpu0) * 1e3 / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  // The idle processes end with their Cmd objects.
}
BENCHMARK(BM_TrueCommand)->Arg(0)->Arg(240)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
