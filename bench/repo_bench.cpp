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
// BM_RepoStatusLfs against BM_PlainGitStatusLfs: the same with git-lfs set up by the user
// (`git lfs install --skip-repo`) and an https origin, where the check also reads what git-lfs
// reads; "programs" counts the programs one cold check and its status start (git and git-lfs),
// "programs_cpu_ms" the CPU time of the programs each call starts. Goal: within 1.5x plain git
// at 1,000 files, memo warm or cold.
// BM_HookJudged: judging one hook of the user's of 4, 40 and 400 KB, a `find` over many paths
// with a long -exec (not recognised) and a git-lfs hook whose message names a long path
// (recognised). Goal: linear in the hook's size (10x the size, at most about 10x the time).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/env.h"
#include "base/json.h"
#include "executil/executil.h"
#include "repo/diff.h"
#include "repo/git.h"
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

// The user's git-lfs (its filters in a global configuration of the benchmark's own) and an
// https origin on the committed tree, for the run of one benchmark.
class LfsUser {
 public:
  explicit LfsUser(const fs::path& root) : saved_(base::ProcessEnv()) {
    const fs::path global = dir_.path() / "gitconfig";
    std::ofstream(global) << "";
    Set("GIT_CONFIG_GLOBAL", global.string());
    auto install = executil::Command("git", {"-C", root.string(), "lfs", "install", "--skip-repo"});
    install.SetStdout(executil::Stream::Capture());
    ok_ = install.Run().has_value();
    Git(root, {"remote", "remove", "origin"});
    Git(root, {"remote", "add", "origin", "https://git.example.com/acme/widgets.git"});
  }
  ~LfsUser() {
    base::UpdateProcessEnv([&](const base::EnvSnapshot&) { return *saved_; });
  }
  bool ok() const { return ok_; }

  // The programs one call of `run` starts: git and git-lfs, found first in a folder of
  // stand-ins that note their start and run the real one.
  template <typename F>
  int ProgramsOf(F run) {
    const fs::path shims = dir_.path() / "shims", log = dir_.path() / "started";
    fs::create_directories(shims);
    std::ofstream(log, std::ios::trunc) << "";
    for (const char* name : {"git", "git-lfs"}) {
      auto which = executil::Command("sh", {"-c", std::string("command -v ") + name});
      which.SetStdout(executil::Stream::Capture());
      if (!which.Run()) return -1;
      std::string real = which.CapturedStdout();
      while (!real.empty() && real.back() == '\n') real.pop_back();
      const fs::path shim = shims / name;
      std::ofstream(shim) << "#!/bin/sh\necho " << name << " >> '" << log.string() << "'\nexec '" << real
                          << "' \"$@\"\n";
      fs::permissions(shim, fs::perms::owner_all);
    }
    const std::string path = base::CurrentEnv()->Get("PATH").value_or("/usr/bin:/bin");
    Set("PATH", shims.string() + ":" + path);
    run();
    Set("PATH", path);
    std::ifstream in(log);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

 private:
  static void Set(const std::string& name, const std::string& value) {
    base::UpdateProcessEnv([&](const base::EnvSnapshot& env) { return env.With(name, value); });
  }
  base::EnvPtr saved_;
  kelvanto::testing::TempDir dir_;
  bool ok_ = false;
};

// CPU time of the programs the process started and waited for, in milliseconds.
double ChildCpuMs() {
  struct rusage ru {};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

void BM_PlainGitStatusLfs(benchmark::State& state) {
  const fs::path& root = CommittedRepo(static_cast<int>(state.range(0)));
  LfsUser lfs(root);
  if (!lfs.ok()) return state.SkipWithError("git lfs install failed");
  auto status = [&] {
    auto cmd = executil::Command("git", {"-C", root.string(), "status", "--porcelain"});
    cmd.SetStdout(executil::Stream::Capture());
    return cmd.Run().has_value();
  };
  state.counters["programs"] = lfs.ProgramsOf(status);
  const double cpu = ChildCpuMs();
  for (auto _ : state) {
    if (!status()) state.SkipWithError("git status failed");
  }
  state.counters["programs_cpu_ms"] =
      benchmark::Counter((ChildCpuMs() - cpu) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_PlainGitStatusLfs)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_RepoStatusLfs(benchmark::State& state) {
  const fs::path& root = CommittedRepo(static_cast<int>(state.range(0)));
  LfsUser lfs(root);
  if (!lfs.ok()) return state.SkipWithError("git lfs install failed");
  auto status = [&] {
    auto s = repo::repoStatus(Context::Background(), root.string());
    if (!s) state.SkipWithError(s.error().text().c_str());
    return s && (*s)["changes"].size() == 10;
  };
  // Cold: the configuration rewritten just before.
  state.counters["programs"] = lfs.ProgramsOf([&] {
    std::ifstream in(root / ".git" / "config", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream(root / ".git" / "config", std::ios::binary | std::ios::trunc) << text;
    return status();
  });
  const double cpu = ChildCpuMs();
  for (auto _ : state) {
    SetMemo(state, root);
    if (!status()) state.SkipWithError("repo_status did not see the ten changes");
  }
  // The memo's plain `git status` (1) is not the check's.
  state.counters["programs_cpu_ms"] =
      benchmark::Counter((ChildCpuMs() - cpu) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_RepoStatusLfs)->ArgsProduct({{1000}, {0, 2}})->Unit(benchmark::kMillisecond);

void BM_HookJudged(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0)) * 1024;
  std::string hook;
  if (state.range(1) == 0) {
    hook = "#!/bin/sh\nfind";
    while (hook.size() < size) hook += " ./src/a/b/c/d";
    hook += " -exec sh -c 'echo \"$1\"' _ {} \\;\n";
  } else {
    hook = "#!/bin/sh\ncommand -v git-lfs >/dev/null 2>&1 || { echo >&2 \"\\nThis repository is configured for Git "
           "LFS but 'git-lfs' was not found on your path. If you no longer wish to use Git LFS, remove this hook by "
           "deleting '" + std::string(size, 'a') + "'.\\n\"; exit 2; }\ngit lfs pre-push \"$@\"\n";
  }
  for (auto _ : state) benchmark::DoNotOptimize(kelvanto::repo::ReachOfHook(hook));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * hook.size()));
}
BENCHMARK(BM_HookJudged)->ArgsProduct({{4, 40, 400}, {0, 1}})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
