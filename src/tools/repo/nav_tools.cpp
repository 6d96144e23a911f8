// repo_definition, repo_references and their "lsp" twins.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "base/json.h"
#include "base/regex.h"
#include "base/text.h"
#include "repo/paths.h"
#include "repo/search.h"
#include "tools/repo/frame.h"
#include "tools/repo/scan.h"
#include "tools/repo/tools.h"

namespace kelvanto::tools::repo {

namespace kr = kelvanto::repo;

namespace {

// Both navigation pairs share this schema; with described false the two text arguments carry only
// their type.
Json NavSchema(int64_t max_default, bool described) {
  Json symbol = {{"type", "string"}};
  Json path = {{"type", "string"}};
  if (described) {
    symbol["description"] = "Symbol name to locate";
    path["description"] = "Optional repository-relative directory or file to scan";
  }
  return Json{{"type", "object"},
              {"properties",
               {{"symbol", std::move(symbol)},
                {"path", std::move(path)},
                {"maxResults", {{"type", "integer"}, {"default", max_default}}}}},
              {"required", Json::array({"symbol"})}};
}

// Shared by both definition tools. Hits come from scanRepoSymbols, which compares whole names
// without regard to case, so "execute" also finds "Execute".
Result<Json> Definitions(const Context& ctx, const Json& args) {
  std::string root = KV_TRY(repoRootFromContext(ctx));
  const std::string symbol(base::TrimSpace(StringArg(args, "symbol")));
  if (symbol.empty()) return Err("symbol is required");
  const std::string raw_path = StringArg(args, "path");
  SymbolScan scan = KV_TRY(scanRepoSymbols(root, raw_path, symbol, IntArg(args, "maxResults", 50)));
  // The scan stores one path per hit, so a file with three hits appears three times until
  // DistinctPaths reduces it.
  recordReads(ctx, DistinctPaths(scan.paths));
  // The reply echoes the caller's own path, tidied but not resolved: " src\repo " is shown as
  // "src/repo", and a blank one as ".".
  std::string shown(base::TrimSpace(base::ReplaceAll(raw_path, "\\", "/")));
  return Json{{"symbol", symbol},
              {"path", shown.empty() ? "." : shown},
              {"definitions", std::move(scan.hits)},
              {"truncated", scan.truncated}};
}

// Shared by both reference tools. It uses ripgrep where it is available and otherwise scans the
// source files in-process with the same whole-word pattern; both ways end in the same reply shape.
Result<Json> References(const Context& ctx, const Json& args) {
  std::string root = KV_TRY(repoRootFromContext(ctx));
  const std::string symbol(base::TrimSpace(StringArg(args, "symbol")));
  if (symbol.empty()) return Err("symbol is required");
  const std::string raw_path = StringArg(args, "path");
  kr::SafePath p = KV_TRY(kr::safeRepoPath(root, raw_path));
  const int64_t limit = IntArg(args, "maxResults", 100);
  auto result = [&](Json refs, bool truncated) {
    return Json{{"symbol", symbol}, {"path", p.rel}, {"references", std::move(refs)}, {"truncated", truncated}};
  };
  if (!kr::RgAvailable()) {
    SymbolScan scan = KV_TRY(scanTextReferences(root, raw_path, symbol, limit));
    recordReads(ctx, DistinctPaths(scan.paths));
    return result(std::move(scan.hits), scan.truncated);
  }
  // The output is parsed as text, so its shape is fixed by flags: ripgrep leaves out the file name
  // when given a single file, and colour codes would break the fields. "--" keeps a path that
  // starts with a dash from being read as an option.
  kr::RgRun run = kr::RunRg(ctx, root,
                            {"--line-number", "--column", "--no-heading", "--with-filename", "--color", "never", "--",
                             WholeWordPattern(symbol), p.rel});
  // Ripgrep exits with 1 when nothing matched. This has to be tested before the status, or an
  // empty result could be reported as a failure.
  if (run.exit_code == 1) return result(Json::array(), false);
  if (!run.status) {
    return Err("repo_references failed: {}: {}", run.status.error().text(), base::TrimSpace(run.err));
  }
  Json refs = Json::array();
  std::vector<std::string> paths;
  for (kr::RgMatch& m : kr::parseRgMatches(run.out, limit)) {
    // Rewritten before it is used, so the recorded read and the reply carry the same path.
    m.path = RepoRel(std::move(m.path));
    paths.push_back(m.path);
    refs.push_back(kr::ToJson(m));
  }
  recordReads(ctx, DistinctPaths(paths));
  // Here truncated means that the list is full: 100 references under a limit of 100 give true. It
  // is worked out before the call because refs is moved into it.
  const bool truncated = static_cast<int64_t>(refs.size()) == limit;
  return result(std::move(refs), truncated);
}

// Marks a successful reply as coming from the fallback; an error passes through unchanged.
Result<Json> WithMode(Result<Json> r) {
  if (r) (*r)["mode"] = "lsp_fallback";
  return r;
}

}  // namespace

// Builds a pattern that takes the symbol literally, as a whole word: "a.b" becomes \ba\.b\b, which
// finds "a.b" but neither "axb" nor "a.bc".
std::string WholeWordPattern(std::string_view symbol) {
  std::string out = "\\b";
  for (char c : symbol) {
    if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out + "\\b";
}

Result<SymbolScan> scanTextReferences(const std::string& root, std::string_view path, std::string_view symbol,
                                      int64_t limit) {
  kr::SafePath p = KV_TRY(kr::safeRepoPath(root, path));
  // Without this, a limit of zero would refuse the first hit and report a truncated, empty result.
  if (limit <= 0) limit = 100;
  auto re = base::Regex::Compile(WholeWordPattern(base::TrimSpace(symbol)));
  if (!re) return std::unexpected(re.error());
  struct stat st {};
  // Checked up front so that a missing path is an error, not an empty list of references.
  if (::stat(p.abs.c_str(), &st) != 0) return std::unexpected(base::ErrnoError("stat", p.abs, errno));
  SymbolScan out;
  KV_TRY(ScanSourceFiles(root, p, [&](const std::string& rel, const std::string& text) {
    int64_t n = 0;
    for (const std::string& line : base::Split(text, "\n")) {
      // Counted before the match test, so lines without a match still move the number on and the
      // first line is 1.
      ++n;
      auto at = re->FindAllIndex(line);
      if (at.empty()) continue;
      // Only a further matching line trips the limit, so exactly limit hits is not truncated.
      // Returning false ends the whole walk, not just this file.
      if (static_cast<int64_t>(out.hits.size()) >= limit) {
        out.truncated = true;
        return false;
      }
      // A line gives one hit however often the symbol occurs in it. The column is that of the
      // first match in the untrimmed line, counted from 1: "  foo(foo)" gives column 3, while the
      // snippet loses its indent.
      out.hits.push_back({{"path", rel},
                          {"line", n},
                          {"column", static_cast<int64_t>(at.front().first) + 1},
                          {"snippet", std::string(base::TrimSpace(line))}});
      out.paths.push_back(rel);
    }
    return true;
  }));
  return out;
}

std::string RepoDefinitionTool::Description() const {
  return "Code Agent only. Locate likely definitions for a symbol using lightweight repository parsing.";
}
Json RepoDefinitionTool::Schema() const { return NavSchema(50, true); }
Result<Json> RepoDefinitionTool::Execute(const Context& ctx, const Json& args) const { return Definitions(ctx, args); }

std::string RepoLSPDefinitionTool::Description() const {
  return "Code Agent only. LSP-style go-to-definition entrypoint with lightweight symbol fallback.";
}
Json RepoLSPDefinitionTool::Schema() const { return NavSchema(50, true); }
Result<Json> RepoLSPDefinitionTool::Execute(const Context& ctx, const Json& args) const {
  // The same lookup as repo_definition; the reply differs only by its "mode" field.
  return WithMode(Definitions(ctx, args));
}

std::string RepoReferencesTool::Description() const {
  return "Code Agent only. Find textual references to a symbol with ripgrep fallback.";
}
Json RepoReferencesTool::Schema() const { return NavSchema(100, false); }
Result<Json> RepoReferencesTool::Execute(const Context& ctx, const Json& args) const { return References(ctx, args); }

std::string RepoLSPReferencesTool::Description() const {
  return "Code Agent only. LSP-style find-references entrypoint with ripgrep/text fallback.";
}
Json RepoLSPReferencesTool::Schema() const { return NavSchema(100, false); }
Result<Json> RepoLSPReferencesTool::Execute(const Context& ctx, const Json& args) const {
  return WithMode(References(ctx, args));
}

}  // namespace kelvanto::tools::repo
