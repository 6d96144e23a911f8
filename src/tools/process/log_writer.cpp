/*
 * Writes process output to a file up to a byte limit and keeps the log folder out of git. The
 * writer holds one mutex around its counters and its descriptor, so a chunk and the decision to
 * cut it are one step. The other two functions choose the log folder and add its parent to the
 * repository's exclude file, which needs git to answer where that file is.
 */
#include "tools/process/log_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/ignore.h"
#include "base/log.h"
#include "base/text.h"
#include "repo/git.h"

namespace kelvanto::tools::process {

namespace fs = std::filesystem;

// The caller must hold mu_. A write may take just part of the data, so the loop drops what was
// taken and goes on with the rest; an interrupted call is repeated.
Status LimitedFileWriter::WriteAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(file_.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err("write process log: {}", std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status LimitedFileWriter::Write(std::string_view chunk) {
  std::lock_guard lock(mu_);
  if (closed_) return Ok();
  // A limit of 0 or less means no cap, and nothing is counted.
  if (limit_ <= 0) return WriteAll(chunk);
  // With a limit of 10 and 7 bytes written, a chunk of 5 has room for 3: those are kept, written_
  // becomes 10 and the marker follows. The marker is not counted, so the file can exceed the limit
  // by its length.
  int64_t room = limit_ - written_;
  if (room >= static_cast<int64_t>(chunk.size())) {
    written_ += static_cast<int64_t>(chunk.size());
    return WriteAll(chunk);
  }
  if (room > 0) {
    written_ += room;
    base::IgnoreError(WriteAll(chunk.substr(0, static_cast<size_t>(room))),
                      "process log: last output before the cap lost");
  }
  if (!truncated_) {
    truncated_ = true;
    base::IgnoreError(WriteAll(kProcessLogMarker), "process log: truncation marker lost");
  }
  return Ok();
}

void LimitedFileWriter::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  file_.reset();
}

bool LimitedFileWriter::Truncated() const {
  std::lock_guard lock(mu_);
  return truncated_;
}

fs::path processLogDir(const std::string& workdir) {
  if (!workdir.empty()) return fs::path(workdir) / ".kelvanto" / "process-logs";
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / "kelvanto-process-logs";
}

void excludeLogDirFromGit(const std::string& workdir) {
  if (workdir.empty()) return;
  // Two starts in one repository must not both add the line.
  static std::mutex mu;
  std::lock_guard lock(mu);

  repo::GitOptions opts;
  opts.timeout = std::chrono::seconds(10);
  // One call asks both questions, so the answer has two lines: "true" and the path of the exclude
  // file.
  auto out = repo::Run(Context::Background(), workdir,
                       {"rev-parse", "--is-inside-work-tree", "--git-path", "info/exclude"}, opts);
  // Not a repository, or no git: nothing can commit the logs.
  if (!out || out->exit_code != 0) return;
  std::vector<std::string> lines = base::Split(base::TrimSpace(out->out), "\n");
  if (lines.size() != 2 || base::TrimSpace(lines[0]) != "true") return;
  fs::path exclude(std::string(base::TrimSpace(lines[1])));
  // Git may answer with a path relative to the folder it ran in, which is workdir and not this
  // process's current folder.
  if (exclude.is_relative()) exclude = fs::path(workdir) / exclude;

  std::string text;
  if (auto existing = base::ReadFile(exclude)) {
    text = *existing;
  } else if (!is(existing.error(), ErrorKind::kNotExist)) {
    log::Warn().Err(existing.error()).Msg("cannot read git exclude file");
    // Going on with an empty text would replace the user's existing entries; just a missing file
    // may start empty.
    return;
  }
  for (const std::string& line : base::Split(text, "\n")) {
    std::string_view t = base::TrimSpace(line);
    // Unanchored only: the working folder may be any folder of the repository.
    if (t == ".kelvanto/" || t == ".kelvanto") return;
  }
  // Without this newline the new entry would join the last line and spoil both patterns.
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
  text += ".kelvanto/\n";
  Status st = base::MkdirAll(exclude.parent_path(), 0755);
  if (st) st = base::WriteFileAtomic(exclude, text, base::kPublicFileMode);
  if (!st) log::Warn().Err(st.error()).Str("path", exclude.string()).Msg("cannot add process logs to git exclude");
}

}  // namespace kelvanto::tools::process
