// repo_status, repo_tree, repo_glob and repo_stats.
#include <algorithm>

#include "base/json.h"
#include "base/text.h"
#include "repo/git.h"
#include "repo/paths.h"
#include "repo/stats.h"
#include "repo/tools_git.h"
#include "repo/walk.h"
#include "tools/repo/frame.h"
#include "tools/repo/tools.h"

namespace kelvanto::tools::repo {

namespace kr = kelvanto::repo;
using kr::WalkAction;
using kr::WalkEntry;

namespace {

// The empty object is spelled out so that "properties" is still an object for a tool without
// arguments.
Json NoArgs() { return Json{{"type", "object"}, {"properties", Json::object()}}; }

// Depth of an entry below the listed folder (a direct child is 1).
int64_t DepthBelow(std::string_view start_rel, std::string_view rel) {
  // Counts the slashes left after the start folder is cut off. With start "src", "src/a/b.cpp"
  // becomes "a/b.cpp", which has one slash and so depth 2.
  std::string_view below = rel;
  // Paths below the root carry no "./" prefix, so nothing is cut for ".". The extra 1 is the slash
  // after the folder, and the min keeps the cut within the string when rel is the start itself.
  if (start_rel != ".") below.remove_prefix(std::min(below.size(), start_rel.size() + 1));
  return static_cast<int64_t>(std::count(below.begin(), below.end(), '/')) + 1;
}

}  // namespace

std::string RepoStatusTool::Description() const {
  return "Code Agent only. Inspect the active code repository git status, branch, dirty state, and changed files.";
}
Json RepoStatusTool::Schema() const { return NoArgs(); }
Result<Json> RepoStatusTool::Execute(const Context& ctx, const Json&) const {
  std::string root = KV_TRY(repoRootFromContext(ctx));
  // A repository git is not run on says why, rather than passing for no repository.
  auto check = kr::CheckRepository(ctx, root, kr::kRepoGitTimeout);
  // Only an invalid repository ends the call here. After another kind of check failure repoStatus
  // still runs and gives its own answer.
  if (!check && is(check.error(), ErrorKind::kInvalid)) return std::unexpected(check.error());
  Json s = KV_TRY(kr::repoStatus(ctx, root));
  // Why git found no repository, in its words: a folder it refuses for its owner says so.
  if (check && !check->repository && !check->git_said.empty()) s["reason"] = check->git_said;
  // Set after repoStatus has filled the object, so this form of the root wins over a "root"
  // already in it.
  s["root"] = DisplayRoot(root);
  return s;
}

std::string RepoTreeTool::Description() const {
  return "Code Agent only. List the active repository tree with common generated directories ignored.";
}
Json RepoTreeTool::Schema() const {
  return Json{{"type", "object"},
              {"properties",
               {{"path", {{"type", "string"}, {"description", "Repository-relative directory to list"}}},
                {"maxDepth", {{"type", "integer"}, {"default", 3}}},
                {"maxEntries", {{"type", "integer"}, {"default", 300}}}}}};
}
Result<Json> RepoTreeTool::Execute(const Context& ctx, const Json& args) const {
  std::string root = KV_TRY(repoRootFromContext(ctx));
  kr::SafePath p = KV_TRY(kr::safeRepoPath(root, StringArg(args, "path")));
  const int64_t max_depth = IntArg(args, "maxDepth", 3);
  // IntArg replaces a negative argument with the default, so the cast cannot wrap to a huge limit.
  const size_t max_entries = static_cast<size_t>(IntArg(args, "maxEntries", 300));
  Json entries = Json::array();
  bool truncated = false;
  // A missing start or a file lists nothing.
  (void)kr::Walk(root, p.abs, [&](const WalkEntry& e) {
    // The start is not listed itself; a start that is a file ends the walk with no entries.
    if (e.start) return e.dir ? WalkAction::kContinue : WalkAction::kStop;
    if (e.dir && kr::IsIgnoredDirName(e.name)) return WalkAction::kSkipDir;
    // With maxDepth 3 and start "src", "src/a/b/c" is listed at depth 3, while "src/a/b/c/d" is
    // turned back here.
    if (DepthBelow(p.rel, e.rel) > max_depth) return WalkAction::kSkipDir;
    // Truncation is set only when an entry turns up beyond the limit, so a folder with exactly 300
    // entries reports false.
    if (entries.size() >= max_entries) {
      truncated = true;
      return WalkAction::kSkipDir;
    }
    entries.push_back({{"path", e.rel}, {"type", e.dir ? "dir" : "file"}});
    return WalkAction::kContinue;
  });
  recordReads(ctx, {p.rel});
  return Json{{"root", DisplayRoot(root)}, {"path", p.rel}, {"entries", std::move(entries)}, {"truncated", truncated}};
}

std::string RepoGlobTool::Description() const {
  return "Code Agent only. Find repository files by glob pattern without reading large file contents.";
}
Json RepoGlobTool::Schema() const {
  return Json{
      {"type", "object"},
      {"properties",
       {{"pattern", {{"type", "string"}, {"description", "Glob pattern such as **/*.go, *.vue, or internal/**/*.ts"}}},
        {"path", {{"type", "string"}, {"description", "Optional repository-relative directory to search"}}},
        {"maxResults", {{"type", "integer"}, {"default", 300}}},
        {"includeDirs", {{"type", "boolean"}, {"default", false}}}}},
      {"required", Json::array({"pattern"})}};
}
Result<Json> RepoGlobTool::Execute(const Context& ctx, const Json& args) const {
  std::string root = KV_TRY(repoRootFromContext(ctx));
  // Backslashes turn into slashes so that a pattern like src\*.ts fits the slash-separated paths
  // of the walk. A backslash therefore cannot escape a glob character.
  std::string pattern = base::ReplaceAll(StringArg(args, "pattern"), "\\", "/");
  pattern = std::string(base::TrimSpace(pattern));
  if (pattern.empty()) return Err("pattern is required");
  kr::SafePath p = KV_TRY(kr::safeRepoPath(root, StringArg(args, "path")));
  Json matches = Json::array();
  bool truncated = false;
  // Captures by reference, so it reports the values at the time of the call. It moves the matches
  // out, so it may run only once, as the last step of a return path.
  auto result = [&] {
    return Json{{"root", DisplayRoot(root)},
                {"path", p.rel},
                {"pattern", pattern},
                {"matches", std::move(matches)},
                {"truncated", truncated}};
  };
  // The walk goes into its start folder without looking at the name, so a search that begins
  // inside an ignored folder has to be answered here, with an empty list.
  if (kr::repoRelHasIgnoredDir(p.rel)) return result();
  const size_t max_results = static_cast<size_t>(IntArg(args, "maxResults", 300));
  const bool include_dirs = BoolArg(args, "includeDirs");
  const kr::GlobMatcher glob(pattern);
  Status walked = kr::Walk(root, p.abs, [&](const WalkEntry& e) {
    // A start folder is never a match itself. A start that is a file falls through and is matched,
    // so "path" may name a single file.
    if (e.start && e.dir) return WalkAction::kContinue;
    if (e.dir && kr::IsIgnoredDirName(e.name)) return WalkAction::kSkipDir;
    // A folder that is not wanted in the results is still entered, as files below it may match.
    if (e.dir && !include_dirs) return WalkAction::kContinue;
    // The match uses the path from the repository root, not from the start folder: with path "src"
    // the text compared is "src/a.ts". A folder that does not match is still entered.
    if (!glob.Match(e.rel)) return WalkAction::kContinue;
    // Reached only by a real match, so truncated means at least one was left out. The files after
    // it are still visited, but a matching folder is no longer entered.
    if (matches.size() >= max_results) {
      truncated = true;
      return e.dir ? WalkAction::kSkipDir : WalkAction::kContinue;
    }
    const int64_t size = e.dir ? 0 : static_cast<int64_t>(e.st.st_size);
    matches.push_back({{"path", e.rel}, {"type", e.dir ? "dir" : "file"}, {"size", size}});
    return WalkAction::kContinue;
  });
  // A missing start lists nothing, as in repo_tree.
  if (!walked && !is(walked.error(), ErrorKind::kNotExist)) return Wrap(walked.error(), "glob repo");
  return result();
}

std::string RepoStatsTool::Description() const {
  return "Code Agent only. Summarize repository languages, package managers, build/test files, entrypoints, and git "
         "state before choosing files to read.";
}
Json RepoStatsTool::Schema() const { return NoArgs(); }
Result<Json> RepoStatsTool::Execute(const Context& ctx, const Json&) const {
  std::string root = KV_TRY(repoRootFromContext(ctx));
  return kr::collectRepoStats(ctx, root);
}

}  // namespace kelvanto::tools::repo
