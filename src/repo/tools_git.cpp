/*
 * Runs git for the repository tools and turns what it prints into text, lists or JSON. Commands go
 * through Run or RunAll, and Outcome makes one kind of error from a run that failed and from a
 * nonzero exit; runGitApply bypasses it to hand back both output streams even on failure.
 * repoStatus checks the folder first, then runs StatusArgs and feeds the output to
 * parsePorcelainZ, so those two must agree on the record format. Nothing is kept between calls,
 * and the scratch index of untrackedNumstat lives only as long as its call.
 */
#include "repo/tools_git.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/json.h"
#include "base/text.h"
#include "repo/git.h"

namespace kelvanto::repo {

// The views point into `text`, which must outlive them. A line of exactly max_line bytes is kept,
// and a final line feed adds no empty line: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> ScanLines(std::string_view text, size_t max_line, bool* too_long) {
  std::vector<std::string_view> lines;
  if (too_long) *too_long = false;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    size_t end = j == std::string_view::npos ? text.size() : j;
    if (end - i > max_line) {
      if (too_long) *too_long = true;
      break;
    }
    lines.push_back(text.substr(i, end - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return lines;
}

namespace {

// runGit's result of one command.
Result<std::string> Outcome(const std::vector<std::string>& args, Result<GitResult> r) {
  const std::string shown = base::Join(args, " ");
  // A run that gave no result keeps its error kind, so callers can still tell the causes apart; a
  // nonzero exit below is a plain error carrying git's words.
  if (!r) return ErrKind(r.error().kind(), "git {}: {}: ", shown, r.error().text());
  if (r->exit_code != 0) return Err("git {}: exit status {}: {}", shown, r->exit_code, r->Said());
  return std::move(r->out);
}

}  // namespace

Result<std::string> runGit(const Context& ctx, std::string_view root, const std::vector<std::string>& args,
                           bool allow_push) {
  GitOptions opts;
  opts.timeout = kRepoGitTimeout;
  opts.allow_push = allow_push;
  return Outcome(args, Run(ctx, root, args, opts));
}

Result<std::vector<std::string>> runGits(const Context& ctx, std::string_view root,
                                         const std::vector<std::vector<std::string>>& commands) {
  GitOptions opts;
  opts.timeout = kRepoGitTimeout;
  auto all = RunAll(ctx, root, commands, opts);
  // A failure of the whole batch belongs to no single command, so it is reported under the first
  // one's arguments. front() on an empty list would be undefined, hence the empty substitute.
  if (!all) return std::unexpected(Outcome(commands.empty() ? std::vector<std::string>{} : commands.front(),
                                           std::unexpected(all.error())).error());
  std::vector<std::string> out;
  // Results pair with commands by index. The first failure in that order returns at once and drops
  // the outputs gathered before it.
  for (size_t i = 0; i < all->size(); ++i) out.push_back(KV_TRY(Outcome(commands[i], std::move((*all)[i]))));
  return out;
}

Result<std::string> untrackedNumstat(const Context& ctx, std::string_view root, const std::vector<std::string>& names,
                                     std::chrono::milliseconds timeout) {
  if (names.empty()) return std::string();
  // Names are from the top of the work tree, wherever below it `root` lies.
  const RepoCheck check = KV_TRY(CheckRepository(ctx, root, timeout));
  if (!check.repository) return Err("git: {} is not in a work tree", base::Quote(root));
  namespace fs = std::filesystem;
  std::error_code ec;
  std::string dir = (fs::temp_directory_path(ec) / "kelvanto-index-XXXXXX").string();
  // mkdtemp writes the unique name over the X's in `dir` itself, so `dir` is the real folder only
  // from here on. Calls running at once each get their own index.
  if (ec || ::mkdtemp(dir.data()) == nullptr) return Err("git: a scratch index: {}", std::strerror(errno));
  // Removes the folder on each return below, including those hidden in error paths.
  struct Removed {
    std::string dir;
    ~Removed() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } removed{dir};
  GitOptions opts;
  // Each git run gets this timeout anew, so the whole call can last several times as long.
  opts.timeout = timeout;
  opts.index_file = dir + "/index";
  // Names as they are, from the top; outside a sparse checkout's cone too.
  const std::vector<std::string> add = {"add", "--intent-to-add", "--sparse", "--pathspec-from-file=-",
                                        "--pathspec-file-nul"};
  // Looks at the disk afresh on each call. lstat keeps a link whose target is missing, since git
  // tracks the link itself. "literal" stops git from reading a name such as "a*.txt" as a pattern,
  // and the zero byte ends each entry, so a name may hold a line feed.
  auto listed = [&] {
    std::string spec;
    for (const std::string& n : names) {
      struct stat st {};
      if (::lstat((check.top + "/" + n).c_str(), &st) != 0) continue;
      spec += ":(top,literal)" + n;
      spec += '\0';
    }
    return spec;
  };
  // A file removed between the listing and the add fails the add; the names still there are
  // listed again once.
  for (int attempt = 0;; ++attempt) {
    opts.input = listed();
    // If every name has gone, there is nothing to count, and the add is not run with an empty
    // list.
    if (opts.input->empty()) return std::string();
    auto added = Outcome(add, Run(ctx, root, add, opts));
    if (added) break;
    // Any failed add is tried a second time, whatever its cause; the second error is returned.
    if (attempt == 1) return std::unexpected(added.error());
  }
  // The diff reads no input but keeps the other options, above all the scratch index it compares
  // the work tree with. --no-renames gives each name a record of its own.
  opts.input.reset();
  const std::vector<std::string> diff = {"diff", "--numstat", "-z", "--no-relative", "--no-renames"};
  return Outcome(diff, Run(ctx, root, diff, opts));
}

ApplyResult runGitApply(const Context& ctx, std::string_view root, std::string_view patch, bool check) {
  std::vector<std::string> args = {"apply", "--whitespace=nowarn"};
  if (check) args.push_back("--check");
  GitOptions opts;
  opts.timeout = kRepoApplyTimeout;
  opts.input = std::string(patch);
  ApplyResult out;
  auto r = Run(ctx, root, args, opts);
  // Here git gave no result, so both texts stay empty. After a nonzero exit they are filled, and
  // git's reason is in them, not in `status`.
  if (!r) {
    out.status = std::unexpected(r.error());
    return out;
  }
  out.out = std::string(base::TrimSpace(r->out));
  out.err = std::string(base::TrimSpace(r->err));
  if (r->exit_code != 0) out.status = Err("exit status {}", r->exit_code);
  return out;
}

Porcelain parsePorcelain(std::string_view out) {
  Porcelain p;
  for (std::string_view line : ScanLines(out, 64 * 1024)) {
    // Two code characters, a blank and at least one character of path make four; a shorter line
    // would also let substr(3) throw.
    if (line.size() < 4) continue;
    std::string path(base::TrimSpace(line.substr(3)));
    if (line.starts_with("??")) {
      p.untracked.push_back(std::move(path));
    } else {
      p.changes.push_back(std::string(base::TrimSpace(line.substr(0, 2))) + " " + path);
    }
  }
  std::sort(p.changes.begin(), p.changes.end());
  std::sort(p.untracked.begin(), p.untracked.end());
  return p;
}

Porcelain parsePorcelainZ(std::string_view out) {
  Porcelain p;
  // The length is given because a view built from the bare literal would stop at the zero byte and
  // be empty.
  std::vector<std::string> records = base::Split(out, std::string_view("\0", 1));
  for (size_t i = 0; i < records.size(); ++i) {
    const std::string& rec = records[i];
    if (rec.size() < 4) continue;
    const std::string_view code = std::string_view(rec).substr(0, 2);
    std::string path = rec.substr(3);
    if (code == "??") {
      p.untracked.push_back(std::move(path));
      continue;
    }
    // A rename or copy names its source in the next record.
    if ((code[0] == 'R' || code[0] == 'C' || code[1] == 'R' || code[1] == 'C') && i + 1 < records.size()) {
      // Stepping `i` consumes the source record. Left in place, "old name" would be read as a
      // change of its own with the code "ol".
      path = records[++i] + " -> " + path;
    }
    p.changes.push_back(std::string(base::TrimSpace(code)) + " " + path);
  }
  std::sort(p.changes.begin(), p.changes.end());
  std::sort(p.untracked.begin(), p.untracked.end());
  return p;
}

std::vector<std::string> StatusArgs() {
  // Every option that shapes the records said: untracked files listed (folders holding only
  // untracked files as one entry) and renames as renames, whatever the user's display settings.
  return {"status", "--porcelain=v1", "-z", "--untracked-files=normal", "--renames"};
}

Result<base::Json> repoStatus(const Context& ctx, std::string_view root) {
  base::Json s = {{"root", std::string(root)},      {"isRepo", false},
                  {"branch", ""},                   {"dirty", false},
                  {"changes", base::Json::array()}, {"untracked", base::Json::array()}};
  // The check that every command makes already knows the repository and its git folder.
  auto check = CheckRepository(ctx, root, kRepoGitTimeout);
  // All keys are already set, so callers can read them without testing isRepo. A failed check
  // gives the same answer as a folder without a repository.
  if (!check || !check->repository) return s;
  s["isRepo"] = true;
  s["branch"] = CurrentBranch(*check);
  // A status git refused to give is no clean tree.
  Porcelain p = parsePorcelainZ(KV_TRY(runGit(ctx, root, StatusArgs())));
  s["dirty"] = !p.changes.empty() || !p.untracked.empty();
  s["changes"] = p.changes;
  s["untracked"] = p.untracked;
  return s;
}

}  // namespace kelvanto::repo
