// repo_outline, repo_symbols and the definition tools: outlines of source files.
#include <sys/stat.h>

#include <cerrno>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "repo/files.h"
#include "repo/outline.h"
#include "repo/paths.h"
#include "repo/stats.h"
#include "repo/walk.h"
#include "tools/repo/frame.h"
#include "tools/repo/scan.h"
#include "tools/repo/tools.h"

namespace kelvanto::tools::repo {

namespace kr = kelvanto::repo;
using kr::WalkAction;
using kr::WalkEntry;

namespace {

// The first 512 KiB of a source file met by a scan; nothing for a file that cannot be read,
// is no regular file, or is a link leading out of the repository.
std::optional<kr::LimitedText> ReadScanned(const std::string& root, const WalkEntry& e) {
  // The entry describes the link itself, not its target, so a link is recognised here, and its
  // target is checked before anything is opened.
  if (S_ISLNK(e.st.st_mode) && !kr::ResolvesInside(root, e.abs)) return std::nullopt;
  auto text = kr::readLimitedFile(e.abs, kSourceReadCap);
  // A file that cannot be read is passed over, so one bad file does not fail the scan of a whole
  // repository.
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

// Walks the source files below start and hands each readable one to visit, with its
// repository-relative path and its text up to the read cap. A false from visit ends the walk,
// which is how callers stop at their limit.
Status ScanSourceFiles(const std::string& root, const kr::SafePath& start,
                       const std::function<bool(const std::string& rel, const std::string& text)>& visit) {
  return kr::Walk(root, start.abs, [&](const WalkEntry& e) {
    // The start folder is entered even if its name is on the ignored list; a caller that wants
    // such a path left out tests it with repoRelHasIgnoredDir first. Ignored names further down
    // are skipped with all they contain.
    if (e.dir) return e.start || !kr::IsIgnoredDirName(e.name) ? WalkAction::kContinue : WalkAction::kSkipDir;
    // Decided by path alone, so other files are never opened.
    if (!kr::repoSourceFile(e.rel)) return WalkAction::kContinue;
    auto text = ReadScanned(root, e);
    if (!text) return WalkAction::kContinue;
    return visit(e.rel, text->text) ? WalkAction::kContinue : WalkAction::kStop;
  });
}

// Finds symbols whose whole name equals the wanted one, ignoring case and outer spaces. For part
// of a name, RepoSymbolsTool has its own loop.
Result<SymbolScan> scanRepoSymbols(const std::string& root, std::string_view path, std::string_view symbol,
                                   int64_t limit) {
  kr::SafePath p = KV_TRY(kr::safeRepoPath(root, path));
  SymbolScan out;
  // A path in an ignored folder succeeds with no hits. The test comes before stat, so this holds
  // even if the path does not exist.
  if (kr::repoRelHasIgnoredDir(p.rel)) return out;
  // Zero or less would make the size test below refuse the first hit.
  if (limit <= 0) limit = 50;
  const std::string want = base::ToLower(base::TrimSpace(symbol));
  struct stat st {};
  if (::stat(p.abs.c_str(), &st) != 0) return std::unexpected(base::ErrnoError("stat", p.abs, errno));
  KV_TRY(ScanSourceFiles(root, p, [&](const std::string& rel, const std::string& text) {
    kr::Outline o = kr::outlineSource(rel, text, limit);
    for (const kr::OutlineSymbol& s : o.symbols) {
      if (base::ToLower(s.name) != want) continue;
      // Comes after the name test, so truncated is set only when one more real match exists.
      // Returning false also stops the files that would follow.
      if (static_cast<int64_t>(out.hits.size()) >= limit) {
        out.truncated = true;
        return false;
      }
      Json hit = {{"path", rel}, {"language", o.language}};
      // Merges the symbol's fields into the same flat object as path and language, instead of
      // nesting them.
      hit.update(Json(s));
      out.hits.push_back(std::move(hit));
      // Added once per hit, in step with hits, so a file may repeat; callers pass the list through
      // DistinctPaths.
      out.paths.push_back(rel);
    }
    return true;
  }));
  return out;
}

std::string RepoOutlineTool::Description() const {
  return "Code Agent only. Read a compact structure outline for one Go, TypeScript, JavaScript, or Vue file without "
         "loading the full file into context.";
}
Json RepoOutlineTool::Schema() const {
  return Json{{"type", "object"},
              {"properties",
               {{"path", {{"type", "string"}, {"description", "Repository-relative source file path"}}},
                {"maxSymbols", {{"type", "integer"}, {"default", 120}}}}},
              {"required", Json::array({"path"})}};
}
Result<Json> RepoOutlineTool::Execute(const Context& ctx, const Json& args) const {
  std::string root = KV_TRY(repoRootFromContext(ctx));
  kr::SafePath p = KV_TRY(kr::safeRepoPath(root, StringArg(args, "path")));
  // A single named file gets an error here, where the scans answer an ignored path with an empty
  // result.
  if (kr::repoRelHasIgnoredDir(p.rel)) return Err("repo_outline skips ignored generated directory path: {}", p.rel);
  struct stat st {};
  // stat follows links, so the type tests below judge the target of a link, not the link.
  if (::stat(p.abs.c_str(), &st) != 0) return Wrap(base::ErrnoError("stat", p.abs, errno), "outline {}", p.rel);
  if (S_ISDIR(st.st_mode)) return Err("{} is a directory", p.rel);
  // A FIFO or device would block the read for ever.
  if (!S_ISREG(st.st_mode)) return Err("{} is not a regular file", p.rel);
  const int64_t max_symbols = IntArg(args, "maxSymbols", 120);
  auto text = kr::readLimitedFile(p.abs, kSourceReadCap);
  if (!text) return Wrap(text.error(), "outline {}", p.rel);
  kr::Outline o = kr::outlineSource(p.rel, text->text, max_symbols);
  // Recorded only once the file has been read and outlined, so a failed call leaves no read
  // behind.
  recordReads(ctx, {p.rel});
  // Truncated covers two separate cuts: the file was longer than the read cap, or the outline
  // itself was cut short.
  return Json{{"path", p.rel},
              {"language", o.language},
              {"symbols", o.symbols},
              {"sections", o.sections},
              {"truncated", text->truncated || o.truncated}};
}

std::string RepoSymbolsTool::Description() const {
  return "Code Agent only. Search repository symbols by name using lightweight parsing, without building a persistent "
         "LSP index.";
}
Json RepoSymbolsTool::Schema() const {
  return Json{{"type", "object"},
              {"properties",
               {{"query", {{"type", "string"}, {"description", "Optional symbol name substring"}}},
                {"path", {{"type", "string"}, {"description", "Optional repository-relative directory or file to scan"}}},
                {"maxResults", {{"type", "integer"}, {"default", 200}}}}}};
}
// Lists symbols whose name contains the query, over all source files below the path. An empty
// query lists every symbol found, up to the limit.
Result<Json> RepoSymbolsTool::Execute(const Context& ctx, const Json& args) const {
  std::string root = KV_TRY(repoRootFromContext(ctx));
  // Lowered once here to compare with lowered names; the reply shows this form, so " Repo " comes
  // back as "repo".
  const std::string query = base::ToLower(base::TrimSpace(StringArg(args, "query")));
  kr::SafePath p = KV_TRY(kr::safeRepoPath(root, StringArg(args, "path")));
  Json results = Json::array();
  bool truncated = false;
  // Moves the results out, so it may be called only once, when returning.
  auto result = [&] {
    return Json{{"query", query}, {"path", p.rel}, {"results", std::move(results)}, {"truncated", truncated}};
  };
  if (kr::repoRelHasIgnoredDir(p.rel)) return result();
  const int64_t max_results = IntArg(args, "maxResults", 200);
  struct stat st {};
  if (::stat(p.abs.c_str(), &st) != 0) return Wrap(base::ErrnoError("stat", p.abs, errno), "scan symbols");
  Status scanned = ScanSourceFiles(root, p, [&](const std::string& rel, const std::string& text) {
    kr::Outline o = kr::outlineSource(rel, text, max_results);
    for (const kr::OutlineSymbol& s : o.symbols) {
      // A substring test: "repo" keeps "RepoStatusTool" and drops "WalkEntry".
      if (!query.empty() && base::ToLower(s.name).find(query) == std::string::npos) continue;
      // With 200 results held, the next matching symbol sets truncated and ends the walk; if none
      // follows, truncated stays false.
      if (static_cast<int64_t>(results.size()) >= max_results) {
        truncated = true;
        return false;
      }
      Json hit = {{"path", rel}, {"language", o.language}};
      hit.update(Json(s));
      results.push_back(std::move(hit));
    }
    return true;
  });
  if (!scanned) return Wrap(scanned.error(), "scan symbols");
  return result();
}

}  // namespace kelvanto::tools::repo
