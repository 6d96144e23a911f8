// The cost of the code-task state once verification runs fill it.
//
//   code_state_bench
//
// Every recorder call (a file read, a change, a phase) rewrites the session's state.json and
// sends the whole state to the page as "chat:code-task-state", and the state keeps the last
// 20 verification runs with their commands' outputs. BM_RecordRead measures one RecordRead
// on a state holding 20 runs of one command each, and reports the size of the event it
// sends ("eventBytes") and of state.json ("stateBytes"). Goal: at most 20 ms and at most
// 1 MiB.
//   /0: each run keeps whole outputs at the cap (2 x 128 KiB per command);
//   /1: each run keeps what repo_verify stores (each output's last 8 KiB).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/files.h"
#include "base/json.h"
#include "codestate/manager.h"
#include "tests/support/temp_home.h"
#include "tools/repo/verify_tools.h"

namespace {

using namespace kelvanto;
using base::Json;

constexpr size_t kCap = 131072;

// Output that looks like a test run's, exactly `bytes` long.
std::string Output(size_t bytes, char tag) {
  std::string line = "=== RUN   TestSomething/case_";
  line += tag;
  line += "\n--- PASS: TestSomething (0.00s)\n";
  std::string out;
  while (out.size() < bytes) out += line;
  out.resize(bytes);
  return out;
}

void BM_RecordRead(benchmark::State& state) {
  const bool stored_tails = state.range(0) == 1;
  kelvanto::testing::TempDir dir;
  codestate::SessionRef ref{"bot1", "s1", (dir.path() / "bot").string(), (dir.path() / "session").string(),
                            (dir.path() / "repo").string(), "t1"};
  (void)base::MkdirAll(ref.RepoPath);
  auto manager = std::make_shared<codestate::Manager>();
  size_t event_bytes = 0;
  // What the application's change hook sends to the page.
  manager->SetOnChange([&](const codestate::SessionRef& r, const codestate::CodeTaskState& s) {
    Json payload{{"botID", r.BotID}, {"botId", r.BotID}, {"sessionID", r.SessionID}, {"sessionId", r.SessionID},
                 {"state", s}};
    event_bytes = base::DumpJson(payload).size();
  });
  const Context ctx = tools::WithCodeTaskSession(tools::WithCodeTaskRecorder(Context::Background(), manager), ref);
  for (int i = 0; i < 20; ++i) {
    Json record{{"command", "go test ./..."}, {"cwd", ref.RepoPath}, {"exitCode", 0}, {"timedOut", false},
                {"durationMs", 1200}, {"stdout", Output(kCap, 'a' + i % 26)}, {"stderr", Output(kCap, 'A' + i % 26)},
                {"stdoutTruncated", true}, {"stderrTruncated", true}, {"shellBackend", "linux-posix-bash"},
                {"name", "Go tests"}, {"kind", "test"}};
    tools::CodeVerificationRun run;
    run.commands = {"go test ./..."};
    run.status = "ok";
    run.passed = true;
    run.profileSource = "profile";
    run.stdoutTruncated = run.stderrTruncated = true;
    run.results = {stored_tails ? tools::repo::storedVerificationRecord(std::move(record)) : std::move(record)};
    (void)manager->RecordVerification(ctx, std::move(run));
  }
  for (auto _ : state) {
    auto st = manager->RecordRead(ctx, {"src/main.go"});
    if (!st) state.SkipWithError(st.error().text().c_str());
  }
  auto file = base::ReadFile(std::filesystem::path(ref.SessionDir) / "code-agent" / "state.json");
  state.counters["eventBytes"] = static_cast<double>(event_bytes);
  state.counters["stateBytes"] = file ? static_cast<double>(file->size()) : 0;
}
BENCHMARK(BM_RecordRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
