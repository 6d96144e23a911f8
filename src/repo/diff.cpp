#include "repo/diff.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "repo/files.h"
#include "repo/patch_paths.h"
#include "repo/tools_git.h"

namespace kelvanto::repo {

namespace {

std::string_view TrimTrailingNewlines(std::string_view s) {
  while (s.ends_with('\n')) s.remove_suffix(1);
  return s;
}

std::string HunkHeader(size_t n, HunkStyle style) {
  if (style == HunkStyle::kPlainCount) return fmt::format("@@ -0,0 +{} @@\n", n);
  if (n == 0) return "@@ -0,0 +0,0 @@\n";
  if (n == 1) return "@@ -0,0 +1 @@\n";
  return fmt::format("@@ -0,0 +1,{} @@\n", n);
}

std::string Body(std::string_view content, HunkStyle style) {
  size_t n = static_cast<size_t>(std::count(content.begin(), content.end(), '\n'));
  if (!content.empty() && content.back() != '\n') ++n;
  std::string out = HunkHeader(n, style);
  size_t i = 0;
  while (i < content.size()) {
    size_t j = content.find('\n', i);
    std::string_view line = content.substr(i, j == std::string_view::npos ? std::string_view::npos : j + 1 - i);
    out += '+';
    out += line;
    if (!line.ends_with('\n')) out += "\n\\ No newline at end of file\n";
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

std::vector<std::string_view> WhiteFields(std::string_view s) {
  std::vector<std::string_view> out;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && blank(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !blank(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// The name on a "---"/"+++" line: git ends a name holding a blank with a tab and quotes one
// with unusual characters; "/dev/null" is no name.
std::string SidePath(std::string_view rest, std::string_view prefix) {
  if (rest.ends_with('\t')) rest.remove_suffix(1);
  if (rest == "/dev/null") return {};
  std::string p = unquoteGitPath(rest);
  if (p.starts_with(prefix)) p.erase(0, prefix.size());
  return p;
}

// The new name of a "diff --git a/X b/Y" header: quoted names are read as git wrote them;
// unquoted, both sides name the same file, so the line splits in its middle.
std::string HeaderPath(std::string_view rest) {
  if (rest.ends_with('"')) {
    const size_t open = rest.rfind(" \"");
    if (open != std::string_view::npos) return SidePath(rest.substr(open + 1), "b/");
  }
  if (rest.size() >= 5 && rest.starts_with("a/") && (rest.size() - 5) % 2 == 0) {
    const size_t n = (rest.size() - 5) / 2;
    if (rest.substr(2, n) == rest.substr(n + 5) && rest.substr(n + 2, 3) == " b/") return std::string(rest.substr(n + 5));
  }
  const std::vector<std::string_view> fields = WhiteFields(rest);
  return fields.size() >= 2 ? SidePath(fields.back(), "b/") : std::string();
}

std::string Header(std::string_view rel, std::string_view mode) {
  return fmt::format("diff --git a/{0} b/{0}\nnew file mode {1}\nindex 0000000..0000000\n--- /dev/null\n+++ b/{0}\n", rel,
                     mode);
}

}  // namespace

std::string syntheticAddedFileDiff(std::string_view root, std::string_view rel, HunkStyle style) {
  const std::string abs = std::string(root) + "/" + std::string(rel);
  struct stat st {};
  if (::lstat(abs.c_str(), &st) != 0) return {};
  if (S_ISLNK(st.st_mode)) {
    // git records a link as its text, never as what it points to.
    std::string target(static_cast<size_t>(std::max<off_t>(st.st_size, 0)) + 256, '\0');
    ssize_t n = ::readlink(abs.c_str(), target.data(), target.size());
    if (n < 0) return {};
    target.resize(static_cast<size_t>(n));
    return Header(rel, "120000") + Body(target, style);
  }
  if (!S_ISREG(st.st_mode)) return {};
  auto read = readLimitedFile(abs, static_cast<int64_t>(kUntrackedReadCap));
  if (!read) return {};
  std::string content = std::move(read->text);
  if (read->truncated) content += "\n...[truncated]\n";
  const bool exec = (st.st_mode & 0111) != 0;
  std::string out = Header(rel, exec ? "100755" : "100644");
  if (content.find('\0') != std::string::npos) {
    out += fmt::format("@@ -0,0 +1 @@\n+Binary file not shown ({} bytes)\n", read->size);
    return out;
  }
  return out + Body(content, style);
}

Result<DiffText> collectRepoDiff(const DiffGitRunner& git, std::string_view root, std::string_view rel, int64_t cap,
                                 HunkStyle style) {
  auto with_path = [&](std::vector<std::string> args) {
    if (rel != ".") args.emplace_back(rel);
    return args;
  };
  std::string text;
  bool any = false;
  auto add = [&](std::string_view piece) {
    piece = TrimTrailingNewlines(piece);
    if (base::IsBlank(piece)) return;
    if (any) text += '\n';
    text += piece;
    any = true;
  };
  // Unstaged, staged, untracked. The untracked names NUL-separated: a name git would quote
  // (blanks at the ends, a quote, a line break) comes through as it is.
  const std::vector<std::string> got = KV_TRY(git({with_path({"diff", "--"}), with_path({"diff", "--cached", "--"}),
                                                   with_path({"ls-files", "-z", "--others", "--exclude-standard", "--"})}));
  if (got.size() != 3) return Err("git: {} outputs for 3 commands", got.size());
  add(got[0]);
  add(got[1]);
  for (const std::string& path : base::Split(got[2], std::string_view("\0", 1))) {
    // Past the cap nothing more can show; reading on would only hold memory.
    if (cap > 0 && text.size() > static_cast<size_t>(cap)) break;
    if (path.empty()) continue;
    add(syntheticAddedFileDiff(root, path, style));
  }
  DiffText out;
  if (cap > 0 && text.size() > static_cast<size_t>(cap)) {
    text.resize(static_cast<size_t>(cap));
    text += kTruncatedMarker;
    out.truncated = true;
  }
  out.text = std::move(text);
  return out;
}

void to_json(base::Json& j, const CodeDiffFile& f) {
  j = base::Json{{"path", f.path},
                 {"status", f.status},
                 {"additions", f.additions},
                 {"deletions", f.deletions},
                 {"diff", f.diff}};
}

std::optional<std::vector<CodeDiffFile>> parseCodeDiffFiles(std::string_view text) {
  if (base::IsBlank(text)) return std::nullopt;
  constexpr std::string_view kHead = "diff --git ";
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    size_t at = text.find("\ndiff --git ", start);
    if (at == std::string_view::npos) {
      pieces.emplace_back(text.substr(start));
      break;
    }
    pieces.emplace_back(text.substr(start, at - start));
    start = at + 1;
  }
  std::vector<CodeDiffFile> files;
  for (std::string& piece : pieces) {
    if (!piece.starts_with(kHead)) continue;
    CodeDiffFile f;
    f.status = "modified";
    // The name from the "+++"/"---" lines (whole, whatever blanks it holds), else from the
    // header (a binary file or a mode change has no such lines).
    std::string from_header, from_new, from_old;
    for (const std::string& line : base::Split(piece, "\n")) {
      if (line.starts_with(kHead)) {
        from_header = HeaderPath(std::string_view(line).substr(kHead.size()));
      } else if (line.starts_with("+++ ")) {
        from_new = SidePath(std::string_view(line).substr(4), "b/");
      } else if (line.starts_with("--- ")) {
        from_old = SidePath(std::string_view(line).substr(4), "a/");
      } else if (line.starts_with("rename to ")) {
        from_new = unquoteGitPath(std::string_view(line).substr(10));
      } else if (line.starts_with("new file mode")) {
        f.status = "added";
      } else if (line.starts_with("deleted file mode")) {
        f.status = "deleted";
      } else if (line.starts_with("+") && !line.starts_with("+++")) {
        ++f.additions;
      } else if (line.starts_with("-") && !line.starts_with("---")) {
        ++f.deletions;
      }
    }
    f.path = !from_new.empty() ? from_new : !from_old.empty() ? from_old : from_header;
    if (f.path.empty()) continue;
    f.diff = std::move(piece);
    files.push_back(std::move(f));
  }
  return files;
}

}  // namespace kelvanto::repo
