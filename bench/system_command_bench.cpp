// What one short command costs the application itself: `true` through system_run, reported
// as the application's own CPU time per command (the command's processes are not counted),
// with N idle processes of the same user around, as on a desktop with a browser open.
// And what running a command under its keeper costs the command: the same `bash -lc true`
// spawned directly and under the keeper, one after the other in each iteration so that both
// see the same machine load; wall time and the CPU of the command's own processes.
//
//   system_command_bench [--benchmark_filter=...]
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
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

double ChildrenCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One `bash --noprofile --norc -lc true` as system_run spawns it; its wall time and the CPU of
// its processes (the keeper's included) in seconds.
bool TimeBash(bool keeper, double* wall, double* cpu) {
  executil::Cmd cmd = executil::Command("bash", {"--noprofile", "--norc", "-lc", "true"});
  if (keeper) cmd.SetReaper(std::chrono::milliseconds(800));
  const double cpu0 = ChildrenCpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  const bool ok = cmd.Run().has_value();
  *wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  *cpu += ChildrenCpuSeconds() - cpu0;
  return ok;
}

void BM_BashDirectAndUnderKeeper(benchmark::State& state) {
  double wall[2] = {0, 0}, cpu[2] = {0, 0};
  for (auto _ : state) {
    for (int keeper = 0; keeper < 2; ++keeper) {
      if (!TimeBash(keeper == 1, &wall[keeper], &cpu[keeper])) state.SkipWithError("the command failed");
    }
  }
  const double n = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  state.counters["direct_wall_ms"] = wall[0] * 1e3 / n;
  state.counters["keeper_wall_ms"] = wall[1] * 1e3 / n;
  state.counters["direct_cpu_ms"] = cpu[0] * 1e3 / n;
  state.counters["keeper_cpu_ms"] = cpu[1] * 1e3 / n;
  state.counters["wall_ratio"] = wall[0] > 0 ? wall[1] / wall[0] : 0;
  state.counters["cpu_ratio"] = cpu[0] > 0 ? cpu[1] / cpu[0] : 0;
}
BENCHMARK(BM_BashDirectAndUnderKeeper)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

}  // namespace

BENCHMARK_MAIN();
