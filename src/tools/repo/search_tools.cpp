// repo_search and repo_diff.
#include "base/json.h"
#include "base/text.h"
#include "repo/diff.h"
#include "repo/git.h"
#include "repo/paths.h"
#include "repo/search.h"
#include "repo/tools_git.h"
#include "tools/repo/frame.h"
#include "tools/repo/tools.h"

namespace kelvanto::tools::repo {

namespace kr = kelvanto::repo;

namespace {

// 128 * 1024 bytes, the limit handed to collectRepoDiff, which reports in truncated whether the
// text was cut.
inline constexpr int64_t kToolDiffCap = 131072;

}  // namespace

std::string RepoSearchTool::Description() const {
  return "Code Agent only. Search the active repository with ripgrep and return matching file/line snippets.";
}
// The default of 100 is repeated as the fallback in Execute; change both together.
Json RepoSearchTool::Schema() const {
  return Json{{"type", "object"},
              {"properties",
               {{"pattern", {{"type", "string"}}},
                {"path", {{"type", "string"}}},
                {"glob", {{"type", "string"}}},
                {"maxResults", {{"type", "integer"}, {"default", 100}}}}},
              {"required", Json::array({"pattern"})}};
}
// Checks the arguments, runs rg in the root and turns its output lines into JSON matches. The
// checks come first, so a refused call starts no search and records no read.
Result<Json> RepoSearchTool::Execute(const Context& ctx, const Json& args) const {
  std::string root = KV_TRY(repoRootFromContext(ctx));
  const std::string pattern = StringArg(args, "pattern");
  if (base::IsBlank(pattern)) return Err("pattern is required");
  if (!kr::RgAvailable()) return Err("rg is required for repo_search but was not found");
  kr::SafePath p = KV_TRY(kr::safeRepoPath(root, StringArg(args, "path")));
  const int64_t limit = IntArg(args, "maxResults", 100);
  // --with-filename: a search of one file still names it on every line. The pattern follows
  // "--", so one beginning with "-" is text, never an option.
  std::vector<std::string> rg = {"--line-number", "--column", "--no-heading", "--with-filename", "--color", "never"};
  // The glob has to be inserted before "--"; after it, rg would take --glob and its value for
  // plain arguments.
  const std::string glob = StringArg(args, "glob");
  if (!base::IsBlank(glob)) rg.insert(rg.end(), {"--glob", glob});
  rg.insert(rg.end(), {"--", pattern, p.rel});
  kr::RgRun run = kr::RunRg(ctx, root, std::move(rg));
  // Exit code 1 is rg's way of saying no match. It must be tested before run.status, which would
  // report it as a failure.
  if (run.exit_code == 1) return Json{{"matches", Json::array()}, {"truncated", false}};
  if (!run.status) return Err("repo_search failed: {}: {}", run.status.error().text(), base::TrimSpace(run.err));
  Json matches = Json::array();
  std::vector<std::string> paths;
  for (kr::RgMatch& m : kr::parseRgMatches(run.out, limit)) {
    m.path = RepoRel(std::move(m.path));
    // A match whose path comes out empty is still returned but not recorded as a read.
    if (!m.path.empty()) paths.push_back(m.path);
    matches.push_back(kr::ToJson(m));
  }
  recordReads(ctx, paths);
  // Reaching the limit counts as truncated: with maxResults 1 and two matching lines, one match is
  // kept and 1 >= 1 holds. Computed before the return moves matches away, after which its size
  // would no longer be reliable.
  const bool truncated = static_cast<int64_t>(matches.size()) >= limit;
  return Json{{"matches", std::move(matches)}, {"truncated", truncated}};
}

std::string RepoDiffTool::Description() const {
  return "Code Agent only. Show git diff for the active repository or a repository-relative path.";
}
Json RepoDiffTool::Schema() const { return Json{{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}}; }
Result<Json> RepoDiffTool::Execute(const Context& ctx, const Json& args) const {
  std::string root = KV_TRY(repoRootFromContext(ctx));
  // "." stands for the whole repository and stays when path is absent or blank.
  std::string rel = ".";
  if (std::string path = StringArg(args, "path"); !base::IsBlank(path)) rel = KV_TRY(kr::safeRepoPath(root, path)).rel;
  // Captures ctx and root by reference, so it must not outlive this call.
  auto git = [&](const std::vector<std::vector<std::string>>& commands) { return kr::runGits(ctx, root, commands); };
  // Untracked files are read from the top of the work tree, where git names them from.
  auto check = kr::CheckRepository(ctx, root, kr::kRepoGitTimeout);
  // The root may lie below the top: for a root /w/app in a work tree at /w, top is /w. If the
  // check fails or finds no repository, the root itself is used.
  const std::string top = check && check->repository ? check->top : root;
  kr::DiffText d = KV_TRY(kr::collectRepoDiff(git, top, rel, kToolDiffCap, kr::HunkStyle::kPlainCount));
  return Json{{"root", DisplayRoot(root)}, {"diff", std::move(d.text)}, {"truncated", d.truncated}};
}

}  // namespace kelvanto::tools::repo
