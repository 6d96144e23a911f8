#include "app/code_diff.h"

#include <algorithm>
#include <cctype>

#include "app/code_tasks_service.h"
#include "base/json.h"
#include "base/text.h"
#include "repo/git.h"
#include "repo/tools_git.h"

namespace kelvanto::app {

namespace {

constexpr std::chrono::seconds kCodeDiffGitTimeout{10};

// git's stdout (a warning on stderr is no part of the diff), or "git -C <repo> <args>: <cause>:
// <what git said>".
Result<std::string> Outcome(const std::string& repo, const std::vector<std::string>& args, Result<repo::GitResult> r) {
  const std::string shown = "git -C " + repo + " " + base::Join(args, " ");
  if (!r) return Err("{}: {}: ", shown, r.error().text());
  if (r->exit_code != 0) return Err("{}: exit status {}: {}", shown, r->exit_code, r->Said());
  return std::move(r->out);
}

repo::GitOptions Options() {
  repo::GitOptions opts;
  opts.timeout = kCodeDiffGitTimeout;
  return opts;
}

Result<std::string> GitOutput(const Context& ctx, const std::string& repo, const std::vector<std::string>& args) {
  return Outcome(repo, args, repo::Run(ctx, repo, args, Options()));
}

// Commands that only read, run at once: their outputs in order, or the first one's error.
Result<std::vector<std::string>> GitOutputs(const Context& ctx, const std::string& repo,
                                            const std::vector<std::vector<std::string>>& commands) {
  auto all = repo::RunAll(ctx, repo, commands, Options());
  if (!all) return std::unexpected(Outcome(repo, commands.front(), std::unexpected(all.error())).error());
  std::vector<std::string> out;
  for (size_t i = 0; i < all->size(); ++i) out.push_back(KV_TRY(Outcome(repo, commands[i], std::move((*all)[i]))));
  return out;
}

}  // namespace

void to_json(base::Json& j, const CodeDiffState& s) {
  j = base::Json::object();
  j["root"] = s.root;
  if (!s.branch.empty()) j["branch"] = s.branch;
  j["dirty"] = s.dirty;
  j["files"] = s.files ? base::Json(*s.files) : base::Json(nullptr);
  j["rawDiff"] = s.rawDiff;
  j["truncated"] = s.truncated;
}

Result<std::string> cleanRepoRelForApp(std::string_view path) {
  std::string p = base::ReplaceAll(path, "\\", "/");
  p = std::string(base::TrimSpace(p));
  if (p.empty()) return std::string(".");
  const bool drive = p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':';
  // Any leading "/" is absolute here, not only "//"; such a path would reach git as is.
  if (p.front() == '/' || drive || p.find("..") != std::string::npos) return Err("path must be repository-relative");
  for (const std::string& elem : base::Split(p, "/")) {
    if (elem == ".git") return Err("access to .git is not allowed");
  }
  return p;
}

Result<CodeDiffState> collectCodeDiffState(const Context& ctx, const std::string& repo, std::string_view path) {
  CodeDiffState state;
  state.root = repo;
  // A repository git is not run on: the page says why, rather than showing no changes.
  auto check = repo::CheckRepository(ctx, repo, kCodeDiffGitTimeout);
  if (!check && is(check.error(), ErrorKind::kInvalid)) return std::unexpected(check.error());
  if (!GitOutput(ctx, repo, {"rev-parse", "--is-inside-work-tree"})) {
    state.files = std::vector<repo::CodeDiffFile>{};
    return state;
  }
  const std::string rel = KV_TRY(cleanRepoRelForApp(path));
  auto git = [&](const std::vector<std::vector<std::string>>& commands) { return GitOutputs(ctx, repo, commands); };
  auto count = [&](const std::vector<std::string>& names) {
    return repo::untrackedNumstat(ctx, repo, names, kCodeDiffGitTimeout);
  };
  repo::DiffText diff = KV_TRY(repo::collectRepoDiff(git, check && check->repository ? check->top : repo, rel,
                                                     kCodeDiffCap, repo::HunkStyle::kUnified, count));
  // A status git refused to give is an error on the page, not a clean tree.
  const base::Json status = KV_TRY(repo::repoStatus(ctx, repo));
  state.branch = status.value("branch", "");
  state.dirty = status.value("dirty", false);
  if (!diff.files.empty()) state.files = std::move(diff.files);
  state.rawDiff = std::move(diff.text);
  state.truncated = diff.truncated;
  return state;
}

Result<CodeDiffState> CodeTasksService::GetCodeDiff(const Context& ctx, std::string_view bot_id,
                                                    std::string_view session_id, std::string_view path) {
  codestate::SessionRef ref = KV_TRY(codeTaskRef(bot_id, session_id));
  return collectCodeDiffState(ctx, ref.RepoPath, path);
}

}  // namespace kelvanto::app
