// repo_ast_edit and its three edits.
#include "tools/repo/ast_edit.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/files.h"
#include "base/json.h"
#include "base/regex.h"
#include "base/text.h"
#include "repo/go_header.h"
#include "repo/gofmt.h"
#include "repo/paths.h"
#include "tools/code_task_port.h"
#include "tools/repo/edit_files.h"
#include "tools/repo/edit_tools.h"
#include "tools/repo/frame.h"
#include "tools/repo/scan.h"

namespace kelvanto::tools::repo {

namespace kr = kelvanto::repo;

namespace {

// Without the (?m) flag the anchors span the whole name, so "a.b" or "a b" is refused. The pattern
// is compiled on the first call and then shared; initialising a local static is thread-safe in
// C++.
const base::Regex& IdentifierLike() {
  static const base::Regex re = base::Regex::MustCompile(R"(^[A-Za-z_$][A-Za-z0-9_$]*$)");
  return re;
}
// With (?m) the anchor is the start of a line, so an indented "import (" does not match.
const base::Regex& ImportBlockOpen() {
  static const base::Regex re = base::Regex::MustCompile(R"((?m)^import\s*\()");
  return re;
}
// Matches one unparenthesised import with an optional name before the path, as in `import f
// "fmt"`.
const base::Regex& SingleImport() {
  static const base::Regex re = base::Regex::MustCompile(R"((?m)^import\s+(?:[A-Za-z_][A-Za-z0-9_.]*\s+)?"[^"]+")");
  return re;
}

bool IsGoFile(std::string_view rel) { return EditFileExt(rel) == ".go"; }

// Other files pass through byte for byte. For Go files the formatter's result is returned, so its
// error ends the edit before anything is written.
Result<std::string> FormatIfGo(const Context& ctx, std::string_view rel, std::string text) {
  if (!IsGoFile(rel)) return text;
  return kr::FormatGoSource(ctx, text);
}

}  // namespace

// Looks for the dot only after the last slash of either kind, so a dot in a directory name does
// not count: "a.b/Makefile" gives "", "src/Main.GO" gives ".go" and "x.tar.gz" gives ".gz".
std::string EditFileExt(std::string_view rel) {
  const size_t slash = rel.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : base::ToLower(name.substr(dot));
}

// Looks for a parenthesised import block first and for a single import line after that. The
// formatter runs last, so the inserted text need not have its final layout.
Result<std::string> goAddImport(const Context& ctx, std::string_view rel, std::string_view text,
                                std::string_view import_path) {
  // The path is accepted with or without its quotes: both `os` and `"os"` end up as os here, and
  // Quote puts one pair back further down.
  std::string_view want = base::TrimSpace(import_path);
  while (!want.empty() && want.front() == '"') want.remove_prefix(1);
  while (!want.empty() && want.back() == '"') want.remove_suffix(1);
  if (base::TrimSpace(want).empty()) return Err("importPath is required");
  if (!IsGoFile(rel)) return Err("go_add_import only supports .go files");
  auto header = kr::ParseGoHeader(text);
  if (!header) return Wrap(header.error(), "parse go file");
  for (const kr::GoImport& imp : header->imports) {
    // Only the path is compared, so an import under another name counts as present too. Returning
    // the input unchanged makes Execute report no change.
    if (imp.path == want) return std::string(text);
  }
  const std::string quoted = base::Quote(want);
  std::string out(text);
  if (auto open = ImportBlockOpen().FindAllIndex(text); !open.empty()) {
    const size_t close = text.find("\n)", open.front().second);
    if (close == std::string_view::npos) return Err("cannot find import block close in {}", rel);
    // `close` is the newline before the ")", so one past it is the start of that line and the new
    // import becomes the last line of the block.
    out.insert(close + 1, "\t" + quoted + "\n");
  } else if (auto single = SingleImport().FindAllIndex(text); !single.empty()) {
    const auto [begin, end] = single.front();
    // Skips the 6 letters of "import" and keeps the rest, including a name. With `import "fmt"` at
    // 14 to 26, the 6 characters from 20 on are taken and trimmed to `"fmt"`. The view points into
    // `text`, so changing `out` below does not disturb it.
    const std::string_view spec = base::TrimSpace(text.substr(begin + 6, end - begin - 6));
    out.replace(begin, end - begin, fmt::format("import (\n\t{}\n\t{}\n)", spec, quoted));
  } else {
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return Err("go file missing package line");
    out.insert(nl + 1, "\nimport " + quoted + "\n");
  }
  return kr::FormatGoSource(ctx, out);
}

// Works on the text by pattern and does not parse the file. Both names are trimmed and checked
// before the pattern is built.
Result<std::string> renameIdentifierLike(const Context& ctx, std::string_view rel, std::string_view text,
                                         std::string_view old_name, std::string_view new_name) {
  const std::string_view from = base::TrimSpace(old_name);
  const std::string_view to = base::TrimSpace(new_name);
  if (from.empty() || to.empty()) return Err("oldName and newName are required");
  if (!IdentifierLike().Match(from) || !IdentifierLike().Match(to)) {
    return Err("rename_symbol requires identifier-like names");
  }
  auto re = base::Regex::Compile(WholeWordPattern(from));
  if (!re) return std::unexpected(re.error());
  // The replacement is literal because "$" is allowed in a name and must not be read as a group
  // reference.
  std::string out = re->ReplaceAllLiteral(text, to);
  // Nothing matched: the caller sees equal bytes and reports no change without formatting.
  if (out == text) return out;
  return FormatIfGo(ctx, rel, std::move(out));
}

Result<std::string> appendFormattedContent(const Context& ctx, std::string_view rel, std::string_view text,
                                           std::string_view content) {
  // Trimming serves only this test for blank content; what gets appended keeps its own spaces and
  // indentation.
  if (base::TrimSpace(content).empty()) return Err("content is required");
  std::string out(text);
  // Keeps the new content off the last existing line: "a" plus "b" gives "a\nb\n". An empty file
  // gets no leading blank line.
  if (!out.empty() && !out.ends_with('\n')) out += '\n';
  out += content;
  if (!out.ends_with('\n')) out += '\n';
  return FormatIfGo(ctx, rel, std::move(out));
}

std::string RepoASTEditTool::Description() const {
  return "Code Agent only. Apply constrained AST-aware edits such as Go import insertion, symbol rename, or "
         "appending code with formatting.";
}
// Only path and operation are required here, since the other arguments depend on the operation;
// each edit checks its own and names what is missing.
Json RepoASTEditTool::Schema() const {
  return Json{{"type", "object"},
              {"properties",
               {{"path", {{"type", "string"}, {"description", "Repository-relative source file path"}}},
                {"operation", {{"type", "string"}, {"enum", {"go_add_import", "rename_symbol", "append"}}}},
                {"importPath", {{"type", "string"}, {"description", "Import path for go_add_import"}}},
                {"oldName", {{"type", "string"}, {"description", "Old symbol name for rename_symbol"}}},
                {"newName", {{"type", "string"}, {"description", "New symbol name for rename_symbol"}}},
                {"content", {{"type", "string"}, {"description", "Content to append"}}}}},
              {"required", {"path", "operation"}}};
}
// Runs in a fixed order: resolve and check the path, read, edit in memory, and only then touch the
// repository. A bad argument or a failed edit therefore leaves the file as it was.
Result<Json> RepoASTEditTool::Execute(const Context& ctx, const Json& args) const {
  const std::string root = KV_TRY(repoRootFromContext(ctx));
  const kr::SafePath p = KV_TRY(kr::safeRepoPath(root, StringArg(args, "path")));
  if (kr::repoRelHasIgnoredDir(p.rel)) return Err("repo_ast_edit skips ignored generated directory path: {}", p.rel);
  struct stat st {};
  if (::stat(p.abs.c_str(), &st) != 0) {
    return Wrap(base::ErrnoError("stat", p.abs, errno), "inspect {}", p.rel);
  }
  if (S_ISDIR(st.st_mode)) return Err("{} is a directory", p.rel);
  // Refused before reading: the whole file is held in memory, twice while it is edited.
  if (st.st_size > kEditFileCap) return Err("{} is too large for repo_ast_edit", p.rel);
  auto read = ReadWholeFile(p.abs);
  if (!read) return Wrap(read.error(), "read {}", p.rel);
  if (!*read) return Err("{} is too large for repo_ast_edit", p.rel);  // it grew meanwhile
  // Refers to the text held by `read`, which has to stay alive and unchanged until the comparison
  // below.
  const std::string& old_text = **read;

  const std::string operation = StringArg(args, "operation");
  // Starts out as the error for an unknown operation; a known one overwrites it, so no final else
  // is needed.
  Result<std::string> edited = Err("unsupported ast edit operation {}", base::Quote(operation));
  if (operation == "append") {
    edited = appendFormattedContent(ctx, p.rel, old_text, StringArg(args, "content"));
  } else if (operation == "go_add_import") {
    edited = goAddImport(ctx, p.rel, old_text, StringArg(args, "importPath"));
  } else if (operation == "rename_symbol") {
    edited = renameIdentifierLike(ctx, p.rel, old_text, StringArg(args, "oldName"), StringArg(args, "newName"));
  }
  if (!edited) return std::unexpected(edited.error());
  // Covers an import already present and a rename without a match. It returns before the
  // checkpoint, the change record and the write, so an edit without effect leaves no trace.
  if (*edited == old_text) {
    return Json{{"status", "ok"}, {"path", p.rel}, {"operation", operation}, {"changed", false}};
  }
  // Has to come before the write, while the file on disk still holds its old content.
  KV_TRY(ensureCodeCheckpoint(ctx, {p.rel}, "repo_ast_edit"));
  recordCodeChange(ctx, {p.rel});  // before the write: a crash in it leaves the file listed
  KV_TRY(WriteRepoFile(p.abs, p.rel, *edited, WriteMode::kTruncate, "write"));
  // "bytes" is the size of the whole edited file, not of the part that was added.
  return Json{{"status", "ok"}, {"path", p.rel}, {"operation", operation}, {"changed", true}, {"bytes", edited->size()}};
}

}  // namespace kelvanto::tools::repo
