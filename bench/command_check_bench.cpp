// The cost of the command risk check that runs before every system_run and process_start:
// the Windows table, then reading the line as the shell does and checking its programs.
//
//   command_check_bench
//
// The pipeline is 200 characters of the kind a model writes: a search, quoted patterns, a
// command substitution, redirections and a few wrappers, none of them dangerous, so every
// check runs to the end.
#include <benchmark/benchmark.h>

#include <string>

#include "shellread/reader.h"
#include "tools/system/command_security.h"

namespace {

using namespace kelvanto::tools::system;
namespace shell = kelvanto::shellread;

const std::string& Pipeline() {
  static const std::string line = [] {
    std::string s =
        "cd \"$(git rev-parse --show-toplevel)\" && timeout 20 grep -rn --include='*.cpp' \"TODO\\|FIXME\" src "
        "2>/dev/null | sort -t: -k1,1 | awk -F: '{print $1}' | uniq -c | sort -rn | head -n 20 > /tmp/todo.txt";
    s.resize(200, ' ');
    return s;
  }();
  return line;
}

void BM_AssessCommandRiskStrict(benchmark::State& state) {
  const std::string& line = Pipeline();
  for (auto _ : state) {
    CommandRisk risk = AssessCommandRisk(line, kLevelStrict);
    benchmark::DoNotOptimize(risk);
  }
  state.SetLabel(AssessCommandRisk(line, kLevelStrict).Dangerous ? "dangerous" : "allowed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_AssessCommandRiskStrict);

// The reader alone, to tell its share from the checks'.
void BM_ReadScript(benchmark::State& state) {
  const std::string& line = Pipeline();
  for (auto _ : state) {
    shell::Script s = shell::ReadScript(line);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_ReadScript);

}  // namespace

BENCHMARK_MAIN();
