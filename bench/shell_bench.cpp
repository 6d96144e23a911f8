// Start-up and idle memory of the desktop program, measured from outside:
//   cold start   exec -> the page finished loading ("load-finished"), and
//                exec -> the page's first call reached the program ("first-call");
//   idle memory  PSS summed over the program and its children (WebKit's web and network
//                processes), read from /proc/<pid>/smaps_rollup after it sat idle.
// Needs a display and a session bus; run it as
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1400x1000x24" ./shell_bench [runs] [idle-seconds]
// The first run starts on an empty data folder (first-run set-up included), later runs
// start on the folder the first one made.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "desktop_bench.h"
#include "shell/testing/program_driver.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelvanto::shell::ReportReader;

namespace {

namespace bench = kelvanto::bench;
constexpr auto kPatience = 120s;

struct Run {
  double load_ms = -1;
  double first_call_ms = -1;
  double quit_ms = -1;
  long pss_kb = 0;
  std::map<std::string, long> pss_by_name;
};

double Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

bool Measure(const fs::path& root, int index, std::chrono::seconds idle, Run* run) {
  ReportReader report(root / ("report-" + std::to_string(index) + ".fifo"));
  const fs::path output = root / ("program-" + std::to_string(index) + ".log");
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = kelvanto::shell::SpawnProgram(
      KV_PROGRAM, {"KELVANTO_TEST_REPORT=" + report.path().string(), "NO_AT_BRIDGE=1"}, output);
  if (pid <= 0) return false;
  auto is = [](const char* name) {
    return [name](const kelvanto::base::Json& f) { return f.value("fact", "") == name; };
  };
  // The facts come in either order; read until both were seen.
  bool loaded = false, called = false;
  while (!(loaded && called)) {
    auto fact = report.Next([&](const kelvanto::base::Json& f) {
      return is("load-finished")(f) || is("first-call")(f);
    }, pid, kPatience);
    if (!fact) {
      std::fprintf(stderr, "run %d: the page did not load; see %s\n", index, output.c_str());
      bench::Kill(pid);
      return false;
    }
    if (is("load-finished")(*fact) && !loaded) {
      loaded = true;
      run->load_ms = Since(t0);
    } else if (is("first-call")(*fact) && !called) {
      called = true;
      run->first_call_ms = Since(t0);
    }
  }
  std::this_thread::sleep_for(idle);  // let start-up work settle before measuring
  const bench::TreePss pss = bench::MeasureTree(pid);
  run->pss_kb = pss.total_kb;
  run->pss_by_name = pss.by_name;
  const auto tq = std::chrono::steady_clock::now();
  const bool quit = bench::QuitProgram(pid, kPatience);
  run->quit_ms = Since(tq);
  return quit;
}

void Summary(const char* what, std::vector<double> v) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  std::printf("%-30s median %8.1f ms   min %8.1f ms   max %8.1f ms   (n=%zu)\n", what,
              v[v.size() / 2], v.front(), v.back(), v.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const auto idle = std::chrono::seconds(argc > 2 ? std::max(0, std::atoi(argv[2])) : 3);
  if (!bench::HaveDesktop("shell_bench")) return 2;
  const fs::path root = bench::MakeProgramHome("kv-shell-bench");

  std::vector<Run> results;
  for (int i = 0; i < runs; ++i) {
    Run run;
    if (!Measure(root, i, idle, &run)) {
      std::fprintf(stderr, "shell_bench: run %d failed; files kept in %s\n", i, root.c_str());
      return 1;
    }
    std::printf("run %d%s: load-finished %.1f ms, first call %.1f ms, idle PSS %.1f MiB, quit %.1f ms\n",
                i, i == 0 ? " (empty data folder)" : "", run.load_ms, run.first_call_ms,
                run.pss_kb / 1024.0, run.quit_ms);
    results.push_back(std::move(run));
  }

  std::vector<double> load, call, load_warm, call_warm, pss;
  for (size_t i = 0; i < results.size(); ++i) {
    load.push_back(results[i].load_ms);
    call.push_back(results[i].first_call_ms);
    if (i > 0) {
      load_warm.push_back(results[i].load_ms);
      call_warm.push_back(results[i].first_call_ms);
    }
    pss.push_back(results[i].pss_kb / 1024.0);
  }
  std::printf("\n");
  Summary("exec -> load-finished (all)", load);
  Summary("exec -> first call (all)", call);
  Summary("exec -> load-finished (later)", load_warm);
  Summary("exec -> first call (later)", call_warm);
  std::sort(pss.begin(), pss.end());
  std::printf("%-30s median %8.1f MiB min %8.1f MiB max %8.1f MiB\n", "idle PSS, process tree",
              pss[pss.size() / 2], pss.front(), pss.back());
  std::printf("\nidle PSS by process (last run):\n");
  for (const auto& [name, kb] : results.back().pss_by_name)
    std::printf("  %-24s %8.1f MiB\n", name.c_str(), kb / 1024.0);
  fs::remove_all(root);
  return 0;
}
