// repo_read, repo_write, repo_replace and repo_patch.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "repo/files.h"
#include "repo/patch_paths.h"
#include "repo/paths.h"
#include "repo/tools_git.h"
#include "tools/code_task_port.h"
#include "tools/repo/edit_files.h"
#include "tools/repo/edit_tools.h"
#include "tools/repo/frame.h"

namespace kelvanto::tools::repo {

namespace kr = kelvanto::repo;

namespace {

Json PathProperty() { return {{"type", "string"}, {"description", "Repository-relative file path"}}; }

// The file's status, following links (safeRepoPath has checked they stay inside).
Result<struct stat> Stat(const std::string& abs) {
  struct stat st {};
  if (::stat(abs.c_str(), &st) != 0) return std::unexpected(base::ErrnoError("stat", abs, errno));
  return st;
}

// Counts matches from the left without overlap: "aa" occurs twice in "aaaa" (at 0 and 2) but once
// in "aaa". `old` must not be empty, since the search would then find the same position forever.
size_t CountOccurrences(std::string_view text, std::string_view old) {
  size_t n = 0;
  for (size_t at = text.find(old); at != std::string_view::npos; at = text.find(old, at + old.size())) ++n;
  return n;
}

}  // namespace

std::string RepoReadTool::Description() const {
  return "Code Agent only. Read a file from the active repository using a repository-relative path.";
}
Json RepoReadTool::Schema() const {
  return Json{{"type", "object"},
              {"properties",
               {{"path", PathProperty()},
                {"startLine", {{"type", "integer"}}},
                {"endLine", {{"type", "integer"}}},
                {"maxBytes", {{"type", "integer"}, {"default", kr::kDefaultReadLimit}}}}},
              {"required", {"path"}}};
}
Result<Json> RepoReadTool::Execute(const Context& ctx, const Json& args) const {
  const std::string root = KV_TRY(repoRootFromContext(ctx));
  const kr::SafePath p = KV_TRY(kr::safeRepoPath(root, StringArg(args, "path")));
  // Because links are followed here, a link to a directory is reported as a directory as well.
  auto st = Stat(p.abs);
  if (!st) return Wrap(st.error(), "read {}", p.rel);
  if (S_ISDIR(st->st_mode)) return Err("{} is a directory", p.rel);
  recordReads(ctx, {p.rel});  // before reading: a read that fails was still attempted
  // The byte limit applies before the line range, so lines are picked only from the text that was
  // read. A later line needs a larger maxBytes, even if the requested range is short.
  auto text = kr::readLimitedFile(p.abs, IntArg(args, "maxBytes", kr::kDefaultReadLimit));
  if (!text) return Wrap(text.error(), "read {}", p.rel);
  const int64_t start = IntArg(args, "startLine", 0);
  const int64_t end = IntArg(args, "endLine", 0);
  // Only the text is moved out, so the truncated flag can still be read below; it describes the
  // read, not the line slice. Without a positive startLine or endLine the text stays as read and
  // both line numbers are reported as 0.
  kr::LineSlice slice{std::move(text->text), 0, 0};
  if (start > 0 || end > 0) slice = kr::sliceLines(slice.text, start, end);
  return Json{{"path", p.rel},
              {"content", std::move(slice.text)},
              {"startLine", slice.start},
              {"endLine", slice.end},
              {"truncated", text->truncated}};
}

std::string RepoWriteTool::Description() const {
  return "Code Agent only. Write or append content to a file in the active repository. Prefer this over shell "
         "redirection.";
}
Json RepoWriteTool::Schema() const {
  return Json{{"type", "object"},
              {"properties",
               {{"path", PathProperty()},
                {"content", {{"type", "string"}}},
                {"mode", {{"type", "string"}, {"enum", {"overwrite", "append"}}, {"default", "overwrite"}}},
                {"createDirs", {{"type", "boolean"}, {"default", false}}}}},
              {"required", {"path", "content"}}};
}
Result<Json> RepoWriteTool::Execute(const Context& ctx, const Json& args) const {
  const std::string root = KV_TRY(repoRootFromContext(ctx));
  const kr::SafePath p = KV_TRY(kr::safeRepoPath(root, StringArg(args, "path")));
  const std::string content = StringArg(args, "content");
  std::string mode = StringArg(args, "mode");
  // An absent mode means overwrite. Anything but the two exact names is refused before the file,
  // the checkpoint or the change record is touched.
  if (mode.empty()) mode = "overwrite";
  if (mode != "overwrite" && mode != "append") return Err("unsupported write mode {}", base::Quote(mode));
  // Testing the target here keeps a refused path from leaving a checkpoint or a change record
  // behind. WriteRepoFile tests it again, as the target may change in between.
  KV_TRY(CheckEditable(p.abs, p.rel, "open"));
  // Snapshot and record first: a write that fails or is cut off below still leaves the file
  // restorable and listed as changed.
  KV_TRY(ensureCodeCheckpoint(ctx, {p.rel}, "repo_write"));
  recordCodeChange(ctx, {p.rel});
  // Without createDirs a missing parent folder is not created, and the write then fails when it
  // opens its temporary file there.
  if (BoolArg(args, "createDirs")) {
    const std::string parent = std::filesystem::path(p.abs).parent_path().string();
    // The folders are created below a part that resolved inside; check again, in case
    // something was put in their way meanwhile.
    if (Status made = base::MkdirAll(parent, 0755); !made) return Wrap(made.error(), "create parent dirs");
    if (!kr::ResolvesInside(root, p.abs)) return Err("repo path escapes repository: {}", p.rel);
  }
  KV_TRY(WriteRepoFile(p.abs, p.rel, content, mode == "append" ? WriteMode::kAppend : WriteMode::kTruncate));
  // "bytes" is the size of the content passed in, not of the resulting file: appending 5 bytes to
  // a file of 100 reports 5.
  return Json{{"status", "ok"}, {"path", p.rel}, {"bytes", content.size()}, {"mode", mode}};
}

std::string RepoReplaceTool::Description() const {
  return "Code Agent only. Replace exact text in a repository file. Fails if the old text is not found.";
}
Json RepoReplaceTool::Schema() const {
  return Json{{"type", "object"},
              {"properties",
               {{"path", {{"type", "string"}}},
                {"old", {{"type", "string"}}},
                {"new", {{"type", "string"}}},
                {"replaceAll", {{"type", "boolean"}, {"default", false}}}}},
              {"required", {"path", "old", "new"}}};
}
Result<Json> RepoReplaceTool::Execute(const Context& ctx, const Json& args) const {
  const std::string root = KV_TRY(repoRootFromContext(ctx));
  const kr::SafePath p = KV_TRY(kr::safeRepoPath(root, StringArg(args, "path")));
  const std::string old_text = StringArg(args, "old");
  const std::string new_text = StringArg(args, "new");
  // An empty old text has no definite place in the file and would keep CountOccurrences from ever
  // finishing.
  if (old_text.empty()) return Err("old text must not be empty");
  KV_TRY(CheckEditable(p.abs, p.rel, "read"));
  auto read = ReadWholeFile(p.abs);
  if (!read) return Wrap(read.error(), "read {}", p.rel);
  // An empty optional means the file is over the size cap. Going on with part of it would lose the
  // rest, because the whole file is rewritten below.
  if (!*read) return Err("{} is too large for repo_replace", p.rel);
  std::string text = std::move(**read);
  // Counted before the checkpoint, so a call that matches nothing changes no state. The count also
  // guarantees that the find in the single replacement below succeeds.
  const size_t found = CountOccurrences(text, old_text);
  if (found == 0) return Err("old text not found in {}", p.rel);
  KV_TRY(ensureCodeCheckpoint(ctx, {p.rel}, "repo_replace"));
  recordCodeChange(ctx, {p.rel});
  size_t replaced = 1;
  if (BoolArg(args, "replaceAll")) {
    text = base::ReplaceAll(text, old_text, new_text);
    // The count was taken on the original text, so matches that the new text itself brings in are
    // not included.
    replaced = found;
  } else {
    // Only the first match is replaced, and further ones are no error: changing "a" to "c" in "a b
    // a" gives "c b a" with 1 replacement.
    text.replace(text.find(old_text), old_text.size(), new_text);
  }
  KV_TRY(WriteRepoFile(p.abs, p.rel, text, WriteMode::kTruncate, "write"));
  return Json{{"status", "ok"}, {"path", p.rel}, {"replacements", replaced}};
}

std::string RepoPatchTool::Description() const {
  return "Code Agent only. Apply a unified diff patch to the active repository after validating paths and running "
         "git apply --check.";
}
Json RepoPatchTool::Schema() const {
  return Json{{"type", "object"},
              {"properties",
               {{"patch", {{"type", "string"}, {"description", "Unified diff/git diff text to apply"}}},
                {"dryRun", {{"type", "boolean"}, {"default", false}}},
                {"maxBytes", {{"type", "integer"}, {"default", kPatchByteLimit}}}}},
              {"required", {"patch"}}};
}
Result<Json> RepoPatchTool::Execute(const Context& ctx, const Json& args) const {
  const std::string root = KV_TRY(repoRootFromContext(ctx));
  const std::string patch = StringArg(args, "patch");
  if (base::TrimSpace(patch).empty()) return Err("patch is required");
  const int64_t limit = IntArg(args, "maxBytes", kPatchByteLimit);
  // The limit is in bytes and an oversized patch is refused whole, since a shortened patch would
  // be a different change.
  if (static_cast<int64_t>(patch.size()) > limit) return Err("patch exceeds maxBytes ({}/{})", patch.size(), limit);
  // The headers are checked for paths that leave the repository; which files the patch
  // touches is what git reads from it (quoted names, other side prefixes, renames).
  std::vector<std::string> files = KV_TRY(kr::validateRepoPatchPaths(root, patch));
  if (files.empty()) return Err("patch does not contain any repository file paths");
  // Git's list takes over when it names at least one file; an empty one leaves the header paths in
  // place. This must be settled before the checkpoint, which saves exactly the files listed here.
  if (auto from_git = kr::gitPatchPaths(ctx, root, patch)) {
    if (!from_git->empty()) files = std::move(*from_git);
  } else if (from_git.error().text().starts_with("invalid patch path")) {
    return std::unexpected(from_git.error());
  }  // a patch git cannot read fails its check below, with git's message
  const bool dry_run = BoolArg(args, "dryRun");

  // Shapes every outcome from git the same way, so a refused patch still returns its output to the
  // model. The "error" key is present only when the run failed.
  auto result = [&](const kr::ApplyResult& run, bool applied, bool dry) {
    Json out{{"status", run.status ? "ok" : "failed"},
             {"applied", applied},
             {"dryRun", dry},
             {"files", files},
             {"bytes", patch.size()},
             {"stdout", run.out},
             {"stderr", run.err}};
    if (!run.status) out["error"] = run.status.error().text();
    return out;
  };
  // The check runs for real calls too, ahead of the checkpoint, so a patch that does not fit ends
  // here with no file recorded as changed. The dryRun value in that result is the one the caller
  // asked for.
  kr::ApplyResult check = kr::runGitApply(ctx, root, patch, true);
  if (!check.status) return result(check, false, dry_run);
  // A successful dry run has status "ok" but applied false, and leaves neither checkpoint nor
  // change record.
  if (dry_run) return result(check, false, true);
  KV_TRY(ensureCodeCheckpoint(ctx, files, "repo_patch"));
  recordCodeChange(ctx, files);
  kr::ApplyResult apply = kr::runGitApply(ctx, root, patch, false);
  // The check may pass and the apply still fail, for example if a file changes in between. The
  // files are already in the checkpoint and recorded as changed by then.
  if (!apply.status) return result(apply, false, false);
  return result(apply, true, false);
}

}  // namespace kelvanto::tools::repo
