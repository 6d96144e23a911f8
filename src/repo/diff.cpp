#include "repo/diff.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <set>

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

// Names quoted as git quotes them: a name holding a line break never reads as a header.
std::string Header(std::string_view rel, std::string_view mode) {
  const std::string a = QuoteGitPath("a/" + std::string(rel)), b = QuoteGitPath("b/" + std::string(rel));
  return fmt::format("diff --git {0} {1}\nnew file mode {2}\nindex 0000000..0000000\n--- /dev/null\n+++ {1}\n", a, b,
                     mode);
}

// A line that begins a file's piece of a diff. Inside a hunk every line begins with a blank,
// "+", "-" or a backslash, so none of these can be a changed line.
bool PieceStart(std::string_view line) {
  return line.starts_with("diff --git ") || line.starts_with("diff --cc ") || line.starts_with("diff --combined ") ||
         line.starts_with("* Unmerged path ");
}

// One record of `git diff --raw --numstat -z`.
struct Record {
  char status = 'M';
  std::string path, old_path;
  int64_t additions = 0, deletions = 0;
};

int64_t Count(std::string_view n) {
  int64_t v = 0;
  // A binary file counts "-": no lines.
  std::from_chars(n.data(), n.data() + n.size(), v);
  return v;
}

// A numstat record's counts: "<added>\t<deleted>\t<path>", the path unquoted and whole,
// tabs and all. False when it is no such record.
bool NumstatCounts(std::string_view record, int64_t& added, int64_t& deleted, std::string_view& path) {
  const size_t first = record.find('\t');
  const size_t second = first == std::string_view::npos ? first : record.find('\t', first + 1);
  if (second == std::string_view::npos) return false;
  added = Count(record.substr(0, first));
  deleted = Count(record.substr(first + 1, second - first - 1));
  path = record.substr(second + 1);
  return true;
}

// The raw records first (":<modes> <objects> <status>", then the path, or a rename's source
// and destination), then one numstat record for each ("<added>\t<deleted>\t<path>", or the
// counts, an empty path and the two names).
std::vector<Record> ParseRawNumstat(std::string_view z) {
  const std::vector<std::string> fields = base::Split(z, std::string_view("\0", 1));
  std::vector<Record> out;
  size_t i = 0;
  while (i < fields.size() && fields[i].starts_with(":")) {
    const std::string& meta = fields[i];
    Record r;
    const size_t blank = meta.rfind(' ');
    if (blank != std::string::npos && blank + 1 < meta.size()) r.status = meta[blank + 1];
    if (r.status == 'R' || r.status == 'C') {
      if (i + 2 >= fields.size()) break;
      r.old_path = fields[i + 1];
      r.path = fields[i + 2];
      i += 3;
    } else {
      if (i + 1 >= fields.size()) break;
      r.path = fields[i + 1];
      i += 2;
    }
    out.push_back(std::move(r));
  }
  for (Record& r : out) {
    if (i >= fields.size()) break;
    std::string_view path;
    if (!NumstatCounts(fields[i], r.additions, r.deletions, path)) break;
    i += path.empty() ? 3 : 1;
  }
  return out;
}

std::string StatusName(char c) {
  switch (c) {
    case 'A':
    case 'C':
      return "added";
    case 'D':
      return "deleted";
    case 'R':
      return "renamed";
    case 'U':
      return "conflicted";
    default:
      return "modified";
  }
}

// One entry per path, in the order first met; a conflict outranks any other status, and a
// staged addition, deletion or rename outranks a later modification.
class FileList {
 public:
  CodeDiffFile& At(const std::string& path) {
    auto [it, added] = index_.try_emplace(path, files_.size());
    if (added) {
      files_.emplace_back();
      files_.back().path = path;
    }
    return files_[it->second];
  }
  bool Has(const std::string& path) const { return index_.contains(path); }
  void Add(const Record& r) {
    CodeDiffFile& f = At(r.path);
    const std::string status = StatusName(r.status);
    if (f.status.empty() || f.status == "modified" || status == "conflicted") f.status = status;
    if (!r.old_path.empty()) f.oldPath = r.old_path;
    f.additions += r.additions;
    f.deletions += r.deletions;
  }
  std::vector<CodeDiffFile> Take() { return std::move(files_); }

 private:
  std::vector<CodeDiffFile> files_;
  std::map<std::string, size_t> index_;
};

}  // namespace

std::string QuoteGitPath(std::string_view name) {
  const bool plain = std::none_of(name.begin(), name.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '"' || c == '\\' || c < 0x20 || c == 0x7f;
  });
  if (plain) return std::string(name);
  std::string out = "\"";
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\{:03o}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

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

Result<DiffText> collectRepoDiff(const DiffGitRunner& git, std::string_view top, std::string_view rel, int64_t cap,
                                 HunkStyle style, const UntrackedCounter& list_files) {
  // Every option that shapes the output said: names from the top of the work tree, renames as
  // renames, whatever the user set for display.
  auto diff = [&](std::vector<std::string> args) {
    args.insert(args.end(), {"--no-relative", "--find-renames", "--"});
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
  // (blanks at the ends, a quote, a line break) comes through as it is; ":/" is the whole work
  // tree from a folder below its top.
  std::vector<std::vector<std::string>> commands = {
      diff({"diff"}), diff({"diff", "--cached"}),
      {"ls-files", "-z", "--others", "--exclude-standard", "--full-name", "--", rel == "." ? std::string(":/") : std::string(rel)}};
  if (list_files) {
    commands.push_back(diff({"diff", "--raw", "--numstat", "-z"}));
    commands.push_back(diff({"diff", "--cached", "--raw", "--numstat", "-z"}));
  }
  const std::vector<std::string> got = KV_TRY(git(commands));
  if (got.size() != commands.size()) return Err("git: {} outputs for {} commands", got.size(), commands.size());
  add(got[0]);
  add(got[1]);
  std::vector<std::string> untracked;
  for (std::string& path : base::Split(got[2], std::string_view("\0", 1))) {
    if (!path.empty()) untracked.push_back(std::move(path));
  }
  for (const std::string& path : untracked) {
    // Past the cap nothing more can show; reading on would only hold memory.
    if (cap > 0 && text.size() > static_cast<size_t>(cap)) break;
    add(syntheticAddedFileDiff(top, path, style));
  }
  DiffText out;
  if (cap > 0 && text.size() > static_cast<size_t>(cap)) {
    text.resize(static_cast<size_t>(cap));
    text += kTruncatedMarker;
    out.truncated = true;
  }
  if (list_files) {
    FileList list;
    for (const Record& r : ParseRawNumstat(got[3])) list.Add(r);
    for (const Record& r : ParseRawNumstat(got[4])) list.Add(r);
    std::vector<CodeDiffFile> pieces = parseCodeDiffFiles(text).value_or(std::vector<CodeDiffFile>{});
    std::vector<std::string> new_files;
    for (const std::string& path : untracked) {
      // A path both tracked and untracked is one git deleted from the index only.
      if (list.Has(path)) continue;
      list.At(path).status = "added";
      new_files.push_back(path);
    }
    const std::set<std::string, std::less<>> is_new(new_files.begin(), new_files.end());
    // git's counts of the untracked files, whole, whatever part of them the text shows.
    const std::string counted = KV_TRY(list_files(new_files));
    for (const std::string& record : base::Split(counted, std::string_view("\0", 1))) {
      int64_t added = 0, deleted = 0;
      std::string_view path;
      if (!NumstatCounts(record, added, deleted, path) || !is_new.contains(path)) continue;
      CodeDiffFile& f = list.At(std::string(path));
      f.additions = added;
      f.deletions = deleted;
    }
    std::vector<CodeDiffFile> files = list.Take();
    std::map<std::string, size_t> at;
    for (size_t i = 0; i < files.size(); ++i) at.emplace(files[i].path, i);
    for (CodeDiffFile& piece : pieces) {
      auto it = at.find(piece.path);
      if (it == at.end()) continue;
      CodeDiffFile& f = files[it->second];
      if (!f.diff.empty()) f.diff += '\n';
      f.diff += piece.diff;
    }
    out.files = std::move(files);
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
  if (!f.oldPath.empty()) j["oldPath"] = f.oldPath;
}

std::optional<std::vector<CodeDiffFile>> parseCodeDiffFiles(std::string_view text) {
  if (base::IsBlank(text)) return std::nullopt;
  std::vector<std::string_view> pieces;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < text.size();) {
    const size_t eol = text.find('\n', i);
    const size_t end = eol == std::string_view::npos ? text.size() : eol;
    if (PieceStart(text.substr(i, end - i))) {
      if (start != std::string_view::npos) pieces.push_back(text.substr(start, i - 1 - start));
      start = i;
    }
    i = end + 1;
  }
  if (start != std::string_view::npos) pieces.push_back(text.substr(start));
  std::vector<CodeDiffFile> files;
  for (std::string_view piece : pieces) {
    CodeDiffFile f;
    f.status = "modified";
    // The name from the "+++"/"---" lines (whole, whatever blanks it holds), else from the
    // header (a binary file or a mode change has no such lines). Those lines are headers only
    // before the first hunk: inside one, "--- x" is a removed line "-- x".
    std::string from_header, from_new, from_old;
    bool in_hunk = false;
    size_t columns = 1;  // a combined diff has one column of marks per parent
    const std::vector<std::string> lines = base::Split(piece, "\n");
    for (size_t n = 0; n < lines.size(); ++n) {
      const std::string_view line = lines[n];
      if (n == 0) {
        if (line.starts_with("diff --git ")) {
          from_header = HeaderPath(line.substr(11));
        } else if (line.starts_with("* Unmerged path ")) {
          from_header = std::string(line.substr(16));
          f.status = "conflicted";
        } else {
          from_header = unquoteGitPath(line.substr(line.find(' ', 5) + 1));
          f.status = "conflicted";
        }
      } else if (line.starts_with("@@")) {
        in_hunk = true;
        columns = std::max<size_t>(1, line.find_first_not_of('@') == std::string_view::npos ? 1 : line.find_first_not_of('@') - 1);
      } else if (in_hunk) {
        const std::string_view marks = line.substr(0, std::min(columns, line.size()));
        if (marks.find('-') != std::string_view::npos) {
          ++f.deletions;
        } else if (marks.find('+') != std::string_view::npos) {
          ++f.additions;
        }
      } else if (line.starts_with("+++ ")) {
        from_new = SidePath(line.substr(4), "b/");
      } else if (line.starts_with("--- ")) {
        from_old = SidePath(line.substr(4), "a/");
      } else if (line.starts_with("rename to ")) {
        from_new = unquoteGitPath(line.substr(10));
        f.status = "renamed";
      } else if (line.starts_with("rename from ")) {
        f.oldPath = unquoteGitPath(line.substr(12));
        f.status = "renamed";
      } else if (line.starts_with("new file mode")) {
        f.status = "added";
      } else if (line.starts_with("deleted file mode")) {
        f.status = "deleted";
      }
    }
    f.path = !from_new.empty() ? from_new : !from_old.empty() ? from_old : from_header;
    if (f.path.empty()) continue;
    f.diff = std::string(piece);
    files.push_back(std::move(f));
  }
  return files;
}

}  // namespace kelvanto::repo
