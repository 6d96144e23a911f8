// The repository tools on large trees.
//
//   repo_bench
//
// BM_CodeDiffUntracked: the page's diff (the shared collection under the 512 KiB cap) of a
// repository holding 20,000 untracked files of 64 KiB (1.3 GB on disk, made once in a
// temporary folder). Goal: at most 1 s and at most 50 MiB growth of the peak resident size.
// BM_RepoStats: the statistics of a tree of 25,000 files (20,000 counted).
// BM_RepoStatus / BM_RepoDiff against BM_PlainGitStatus / BM_PlainGitDiff: the agent's
// repo_status and repo_diff (the repository check included) next to one plain `git status
// --porcelain` / `git diff` on the same committed tree of 1,000 and 20,000 files with ten of
// them changed; the second argument is the check's memo: 0 warm, 1 after a plain `git
// status` (which rewrites the index), 2 cold (the repository's configuration rewritten, so
// the check runs again). Goal: both within 1.5x plain git at 1,000 files, memo warm or cold.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "executil/executil.h"
#include "repo/diff.h"
#include "repo/stats.h"
#include "repo/tools_git.h"
#include "tests/support/temp_home.h"

namespace {

using namespace kelvanto;
namespace fs = std::filesystem;

// Kibibytes of a "VmRSS:"/"VmHWM:" line of /proc/self/status.
int64_t StatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stoll(line.substr(std::string(key).size()));
  }
  return 0;
}

// Resets the peak resident size to the present one.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void Fill(const fs::path& dir, int files, size_t bytes) {
  fs::create_directories(dir);
  const std::string body(bytes, 'x');
  for (int i = 0; i < files; ++i) std::ofstream(dir / fmt::format("f{}.txt", i), std::ios::binary) << body;
}

const fs::path& UntrackedRepo() {
  static kelvanto::testing::TempDir dir;
  static const bool made = [] {
    auto init = executil::Command("git", {"-C", dir.path().string(), "init", "-q"});
    (void)init.Run();
    Fill(dir.path() / "gen", 20000, 64 * 1024);
    return true;
  }();
  (void)made;
  return dir.path();
}

void BM_CodeDiffUntracked(benchmark::State& state) {
  const std::string root = UntrackedRepo().string();
  auto git = [&](const std::vector<std::vector<std::string>>& commands) {
    return repo::runGits(Context::Background(), root, commands);
  };
  int64_t growth = 0;
  bool truncated = false;
  for (auto _ : state) {
    const int64_t before = StatusKiB("VmRSS:");
    ResetPeak();
    auto d = repo::collectRepoDiff(git, root, ".", 524288, repo::HunkStyle::kUnified);
    if (!d) {
      state.SkipWithError(d.error().text().c_str());
      return;
    }
    truncated = d->truncated;
    benchmark::DoNotOptimize(d->text.data());
    growth = std::max(growth, StatusKiB("VmHWM:") - before);
  }
  state.counters["peak_growth_MiB"] = static_cast<double>(growth) / 1024.0;
  state.counters["truncated"] = truncated ? 1 : 0;
}
BENCHMARK(BM_CodeDiffUntracked)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RepoStats(benchmark::State& state) {
  static kelvanto::testing::TempDir dir;
  static const bool made = [] {
    for (int d = 0; d < 25; ++d) Fill(dir.path() / fmt::format("pkg{:02}", d), 1000, 100);
    return true;
  }();
  (void)made;
  bool truncated = false;
  for (auto _ : state) {
    auto s = repo::collectRepoStats(Context::Background(), dir.path().string());
    if (!s) {
      state.SkipWithError(s.error().text().c_str());
      return;
    }
    truncated = (*s)["truncated"].get<bool>();
  }
  state.counters["truncated"] = truncated ? 1 : 0;
}
BENCHMARK(BM_RepoStats)->Unit(benchmark::kMillisecond);

void Git(const fs::path& repo, std::vector<std::string> args) {
  args.insert(args.begin(), {"-C", repo.string(), "-c", "user.name=b", "-c", "user.email=b@example.com"});
  auto cmd = executil::Command("git", args);
  cmd.SetStdout(executil::Stream::Capture());
  (void)cmd.Run();
}

// A committed tree of `files` files in folders of 100, ten of them changed since.
const fs::path& CommittedRepo(int files) {
  static std::map<int, std::unique_ptr<kelvanto::testing::TempDir>> made;
  auto& dir = made[files];
  if (!dir) {
    dir = std::make_unique<kelvanto::testing::TempDir>();
    Git(dir->path(), {"init", "-q"});
    for (int d = 0; d < files / 100; ++d) Fill(dir->path() / fmt::format("pkg{:03}", d), 100, 200);
    Git(dir->path(), {"add", "-A"});
    Git(dir->path(), {"commit", "-q", "-m", "init"});
    for (int i = 0; i < 10; ++i) std::ofstream(dir->path() / fmt::format("pkg000/f{}.txt", i)) << "changed\n";
    // Refresh the index once, as any earlier status would have.
    Git(dir->path(), {"status", "--porcelain"});
  }
  return dir->path();
}

void BM_PlainGitStatus(benchmark::State& state) {
  const fs::path& root = CommittedRepo(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto cmd = executil::Command("git", {"-C", root.string(), "status", "--porcelain"});
    cmd.SetStdout(executil::Stream::Capture());
    if (!cmd.Run()) state.SkipWithError("git status failed");
  }
}
BENCHMARK(BM_PlainGitStatus)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond);

// Before a timed call: leaves the memo warm, or has plain git rewrite the index, or rewrites
// the repository's configuration as it was.
void SetMemo(benchmark::State& state, const fs::path& root) {
  if (state.range(1) == 0) return;
  state.PauseTiming();
  if (state.range(1) == 1) {
    Git(root, {"status", "--porcelain"});
  } else {
    std::ifstream in(root / ".git" / "config", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream(root / ".git" / "config", std::ios::binary | std::ios::trunc) << text;
  }
  state.ResumeTiming();
}

void BM_RepoStatus(benchmark::State& state) {
  const fs::path& root = CommittedRepo(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    SetMemo(state, root);
    auto s = repo::repoStatus(Context::Background(), root.string());
    if (!s || (*s)["changes"].size() != 10) state.SkipWithError("repo_status did not see the ten changes");
  }
}
BENCHMARK(BM_RepoStatus)->ArgsProduct({{1000, 20000}, {0, 1, 2}})->Unit(benchmark::kMillisecond);

void BM_PlainGitDiff(benchmark::State& state) {
  const fs::path& root = CommittedRepo(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto cmd = executil::Command("git", {"-C", root.string(), "diff"});
    cmd.SetStdout(executil::Stream::Capture());
    if (!cmd.Run()) state.SkipWithError("git diff failed");
  }
}
BENCHMARK(BM_PlainGitDiff)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_RepoDiff(benchmark::State& state) {
  const fs::path& root = CommittedRepo(static_cast<int>(state.range(0)));
  auto git = [&](const std::vector<std::vector<std::string>>& commands) {
    return repo::runGits(Context::Background(), root.string(), commands);
  };
  for (auto _ : state) {
    SetMemo(state, root);
    auto d = repo::collectRepoDiff(git, root.string(), ".", 131072, repo::HunkStyle::kPlainCount);
    if (!d || d->text.empty()) state.SkipWithError("repo_diff failed");
  }
}
BENCHMARK(BM_RepoDiff)->ArgsProduct({{1000, 20000}, {0, 1, 2}})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
