// The file checkpoints of a code task: snapshots before the agent changes files, and the
// restore that writes them back. Every function here runs under the Manager's lock, except
// the copies staged before it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "codestate/layout.h"
#include "codestate/manager.h"
#include "codestate/paths.h"

namespace kelvanto::codestate {

namespace fs = std::filesystem;

Status CheckCheckpointSize(int64_t size, std::string_view path) {
  if (size <= kMaxCheckpointFileBytes) return Ok();
  return std::unexpected(Error(fmt::format("cannot edit {}: the file is {} MiB, above the {} MiB the code tools change "
                                           "(each change keeps a copy for restoring); edit it outside the assistant",
                                           path, (size + (1 << 20) - 1) >> 20, kMaxCheckpointFileBytes >> 20),
                               ErrorKind::kTooLarge));
}

namespace {

void SortByCreated(std::vector<CodeCheckpoint>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const CodeCheckpoint& a, const CodeCheckpoint& b) { return a.createdAt < b.createdAt; });
}

Result<CodeCheckpoint> ReadManifest(const fs::path& dir) {
  std::string text = KV_TRY(base::ReadDataFile(dir / "manifest.json"));
  return ParseManifest(text);
}

constexpr size_t kCopyPiece = 1 << 16;

// Opens a regular file for reading without following a final link and without blocking (a
// FIFO put in a file's place must not hold the lock that every session waits for).
Result<base::UniqueFd> OpenRegular(const fs::path& path, std::string_view shown) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::unexpected(base::ErrnoError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(base::ErrnoError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Err("cannot checkpoint {}: not a regular file", shown);
  return fd;
}

// Copies the bytes [from, end) of `in` to the same offsets of `out`; where `in` ends early, the
// offset it ended at.
Result<int64_t> CopyRange(int in, int out, int64_t from, int64_t end, std::vector<char>& buf, const fs::path& src,
                          const fs::path& dst) {
  while (from < end) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(end - from, static_cast<int64_t>(buf.size())));
    ssize_t n = ::pread(in, buf.data(), want, from);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::ErrnoError("read", src, errno));
    if (n == 0) return from;
    size_t off = 0;
    while (off < static_cast<size_t>(n)) {
      ssize_t w = ::pwrite(out, buf.data() + off, static_cast<size_t>(n) - off, from + static_cast<int64_t>(off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return std::unexpected(base::ErrnoError("write", dst, errno));
      off += static_cast<size_t>(w);
    }
    from += n;
  }
  return end;
}

// Copies the regular file `in` (from its start) to the empty `out`, the holes of a sparse file
// left as holes: only what the file holds takes room in the copy. Files above the bound are
// refused before anything is copied. The number of bytes the copy is long.
Result<int64_t> CopyAll(int in, int out, const fs::path& from, const fs::path& to, std::string_view shown) {
  struct stat st {};
  if (::fstat(in, &st) != 0) return std::unexpected(base::ErrnoError("stat", from, errno));
  const int64_t size = st.st_size;
  KV_TRY(CheckCheckpointSize(size, shown));
  std::vector<char> buf(kCopyPiece);
  int64_t pos = 0;
  int64_t end = size;
  while (pos < end) {
    off_t data = ::lseek(in, pos, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // only a hole is left
    if (data < 0 && errno != EINVAL) return std::unexpected(base::ErrnoError("seek", from, errno));
    if (data < 0) data = pos;  // a file system that cannot tell: everything is data
    off_t hole = ::lseek(in, data, SEEK_HOLE);
    if (hole < 0 || hole > end) hole = end;
    const int64_t reached = KV_TRY(CopyRange(in, out, data, hole, buf, from, to));
    if (reached < hole) end = reached;  // the file shrank meanwhile
    pos = hole;
  }
  if (::ftruncate(out, end) != 0) return std::unexpected(base::ErrnoError("truncate", to, errno));
  return end;
}

// A fresh name beside `path` for a file or link that is then renamed over it: whatever is
// at `path` (a link, a file with other hard links) is replaced, never written through.
fs::path TempBeside(const fs::path& path) {
  static std::atomic<uint64_t> seq{0};
  return path.parent_path() / fmt::format(".{}.restore-{}-{}", path.filename().string(), ::getpid(), ++seq);
}

Status RenameInto(const fs::path& tmp, const fs::path& path) {
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(base::ErrnoError("rename", path, e));
  }
  return Ok();
}

// Writes the regular file `from` into place at `to` with `mode`.
Status CopyInto(const fs::path& from, const fs::path& to, mode_t mode, std::string_view shown) {
  base::UniqueFd in = KV_TRY(OpenRegular(from, shown));
  const fs::path tmp = TempBeside(to);
  base::UniqueFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return std::unexpected(base::ErrnoError("open", to, errno));
  auto fail = [&](Error e) -> Status {
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  if (auto copied = CopyAll(in.get(), out.get(), from, to, shown); !copied) return fail(copied.error());
  if (::fchmod(out.get(), mode) != 0) return fail(base::ErrnoError("chmod", to, errno));
  if (::close(out.release()) != 0) return fail(base::ErrnoError("close", to, errno));
  return RenameInto(tmp, to);
}

Result<std::string> ReadLink(const fs::path& path) {
  std::error_code ec;
  fs::path target = fs::read_symlink(path, ec);
  if (ec) return std::unexpected(base::ErrnoError("readlink", path, ec.value()));
  return target.string();
}

}  // namespace

Result<std::vector<CodeCheckpoint>> Manager::scanCheckpoints(const SessionRef& ref) {
  std::vector<CodeCheckpoint> list;
  std::error_code ec;
  fs::directory_iterator it(CheckpointsDir(ref), ec);
  if (ec == std::errc::no_such_file_or_directory) return list;
  if (ec) return std::unexpected(base::ErrnoError("read dir", CheckpointsDir(ref), ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
    auto cp = ReadManifest(it->path());
    if (cp) list.push_back(std::move(*cp));
  }
  SortByCreated(list);
  return list;
}

std::string Manager::newCheckpointID() {
  // Two checkpoints made within one clock tick (or under a test's fixed clock) still get
  // their own folders.
  int64_t ns = std::max(base::UnixNano(clock_.Now()), lastCheckpointNs_ + 1);
  lastCheckpointNs_ = ns;
  return "cp-" + std::to_string(ns);
}

CodeCheckpoint Manager::newCheckpoint(const SessionRef& ref, std::string type, std::string reason) {
  CodeCheckpoint cp;
  cp.id = newCheckpointID();
  cp.type = std::move(type);
  cp.reason = std::move(reason);
  cp.repoPath = AbsRepoPath(ref.RepoPath);
  cp.createdAt = nowMs();
  return cp;
}

Result<std::optional<Manager::StagedCopy>> Manager::stage(const SessionRef& ref, std::string_view path) {
  RepoFile file = KV_TRY(CheckRepoFile(ref.RepoPath, path));
  struct stat st {};
  if (::lstat(file.abs.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  base::UniqueFd in = KV_TRY(OpenRegular(file.abs, file.rel));
  struct stat opened {};
  if (::fstat(in.get(), &opened) != 0) return std::unexpected(base::ErrnoError("stat", file.abs, errno));
  KV_TRY(CheckCheckpointSize(opened.st_size, file.rel));
  const fs::path dir = StagingDir(ref);
  KV_TRY(base::MkdirAll(dir));
  static std::atomic<uint64_t> seq{0};
  StagedCopy staged;
  staged.path = dir / fmt::format("{}-{}", ::getpid(), ++seq);
  staged.mode = opened.st_mode & 0777;
  base::UniqueFd out(::open(staged.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, staged.mode));
  if (!out) return std::unexpected(base::ErrnoError("open", staged.path, errno));
  auto copied = CopyAll(in.get(), out.get(), file.abs, staged.path, file.rel);
  if (copied && ::close(out.release()) != 0) copied = std::unexpected(base::ErrnoError("close", staged.path, errno));
  if (!copied) {
    ::unlink(staged.path.c_str());
    return std::unexpected(copied.error());
  }
  staged.size = *copied;
  return staged;
}

Result<CheckpointFile> Manager::snapshot(const SessionRef& ref, const CodeCheckpoint& cp, std::string_view path,
                                         StagedCopy* staged) {
  RepoFile file = KV_TRY(CheckRepoFile(ref.RepoPath, path));
  CheckpointFile entry;
  entry.path = file.rel;
  entry.missing = true;
  entry.snapshotTime = nowMs();
  const fs::path files = CheckpointsDir(ref) / cp.id / "files";
  const fs::path copy = files / file.rel;
  // A final link is looked at, not followed: it is recorded as a link.
  struct stat st {};
  if (::lstat(file.abs.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return std::unexpected(base::ErrnoError("stat", file.abs, errno));
    // The folders that exist now are mirrored below "files", so that a restore can tell the
    // ones made since (and remove them again once empty).
    // A folder that an earlier missing file of this checkpoint needed was made by the turn,
    // even though it exists by now.
    auto made_by_turn = [&](const fs::path& dir) {
      if (::access((files / dir).c_str(), F_OK) == 0) return false;
      const std::string prefix = dir.string() + "/";
      return std::any_of(cp.files.begin(), cp.files.end(),
                         [&](const CheckpointFile& e) { return e.missing && e.path.starts_with(prefix); });
    };
    fs::path existing;
    for (const fs::path& elem : fs::path(file.rel).parent_path()) {
      struct stat dst {};
      if (::lstat((file.root / existing / elem).c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode) ||
          made_by_turn(existing / elem)) {
        break;
      }
      existing /= elem;
    }
    if (!existing.empty()) KV_TRY(base::MkdirAll(files / existing));
    return entry;
  }
  if (S_ISDIR(st.st_mode)) return Err("cannot checkpoint directory: {}", file.rel);
  KV_TRY(base::MkdirAll(copy.parent_path()));
  ::unlink(copy.c_str());  // left by an earlier failed attempt
  if (S_ISLNK(st.st_mode)) {
    const std::string target = KV_TRY(ReadLink(file.abs));
    std::error_code ec;
    fs::create_symlink(target, copy, ec);
    if (ec) return std::unexpected(base::ErrnoError("symlink", copy, ec.value()));
    entry.missing = false;
    entry.snapshotRel = file.rel;
    entry.size = static_cast<int64_t>(target.size());
    return entry;
  }
  if (!S_ISREG(st.st_mode)) return Err("cannot checkpoint {}: not a regular file", file.rel);
  if (staged != nullptr && !staged->path.empty()) {
    if (::rename(staged->path.c_str(), copy.c_str()) != 0) return std::unexpected(base::ErrnoError("rename", copy, errno));
    staged->path.clear();
    entry.missing = false;
    entry.snapshotRel = file.rel;
    entry.mode = staged->mode;
    entry.size = staged->size;
    return entry;
  }
  base::UniqueFd in = KV_TRY(OpenRegular(file.abs, file.rel));
  struct stat opened {};
  if (::fstat(in.get(), &opened) != 0) return std::unexpected(base::ErrnoError("stat", file.abs, errno));
  const mode_t perm = opened.st_mode & 0777;
  KV_TRY(CheckCheckpointSize(opened.st_size, file.rel));
  base::UniqueFd out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, perm));
  if (!out) return std::unexpected(base::ErrnoError("open", copy, errno));
  const int64_t size = KV_TRY(CopyAll(in.get(), out.get(), file.abs, copy, file.rel));
  if (::close(out.release()) != 0) return std::unexpected(base::ErrnoError("close", copy, errno));
  entry.missing = false;
  entry.snapshotRel = file.rel;
  entry.mode = perm;
  entry.size = size;
  return entry;
}

Status Manager::writeManifest(const SessionRef& ref, const CodeCheckpoint& cp) {
  const fs::path dir = CheckpointsDir(ref) / cp.id;
  KV_TRY(base::MkdirAll(dir));
  base::Json j = cp;
  return base::WriteFileAtomic(dir / "manifest.json", base::DumpJson(j, 2));
}

void Manager::putCheckpoint(const SessionRef& ref, CodeTaskState& s, const CodeCheckpoint& cp,
                            std::string_view keep) {
  auto same = std::find_if(s.checkpoints.begin(), s.checkpoints.end(),
                           [&](const CodeCheckpoint& c) { return c.id == cp.id; });
  if (same != s.checkpoints.end()) {
    *same = cp;
  } else {
    s.checkpoints.push_back(cp);
  }
  SortByCreated(s.checkpoints);
  // The oldest go first, but never `keep` (the checkpoint a restore is reading from).
  size_t drop = s.checkpoints.size() > static_cast<size_t>(maxCheckpoints_)
                    ? s.checkpoints.size() - static_cast<size_t>(maxCheckpoints_)
                    : 0;
  for (auto it = s.checkpoints.begin(); drop > 0 && it != s.checkpoints.end();) {
    if (it->id == keep) {
      ++it;
      continue;
    }
    std::error_code ec;  // a folder left behind is only disk space
    if (IsPlainName(it->id)) fs::remove_all(CheckpointsDir(ref) / it->id, ec);
    it = s.checkpoints.erase(it);
    --drop;
  }
  if (s.checkpoints.empty()) {
    s.lastCheckpoint.reset();
  } else {
    s.lastCheckpoint = s.checkpoints.back();
  }
}

std::optional<CodeCheckpoint> Manager::turnCheckpoint(const SessionRef& ref, const CodeTaskState& s) {
  if (s.currentCheckpointID.empty() || ref.TurnID.empty() || ref.TurnID != s.currentTurnID ||
      !IsPlainName(s.currentCheckpointID)) {
    return std::nullopt;
  }
  auto current = ReadManifest(CheckpointsDir(ref) / s.currentCheckpointID);
  if (!current) return std::nullopt;
  return std::move(*current);
}

Status Manager::EnsureCheckpoint(const Context& ctx, const std::vector<std::string>& paths, std::string_view reason) {
  auto ref = tools::CodeTaskSessionFromContext(ctx);
  if (!ref) return Ok();
  std::vector<std::string> clean = CleanPaths(paths);
  if (clean.empty()) return Ok();

  // The files are copied before the lock that every session's recorders wait for; a file the
  // turn's checkpoint holds already is not copied again.
  std::vector<std::string> wanted;
  {
    std::lock_guard lock(mu_);
    Loaded loaded = KV_TRY(load(*ref));
    std::optional<CodeCheckpoint> current = turnCheckpoint(*ref, loaded.state);
    for (const std::string& p : clean) {
      const bool listed = current && std::any_of(current->files.begin(), current->files.end(),
                                                 [&](const CheckpointFile& f) { return f.path == p; });
      if (!listed) wanted.push_back(p);
    }
  }
  std::map<std::string, StagedCopy> staged;
  struct Discard {  // copies not moved into a checkpoint go
    std::map<std::string, StagedCopy>& copies;
    ~Discard() {
      for (auto& [p, c] : copies) {
        if (!c.path.empty()) ::unlink(c.path.c_str());
      }
    }
  } discard{staged};
  for (const std::string& p : wanted) {
    if (std::optional<StagedCopy> copy = KV_TRY(stage(*ref, p))) staged.emplace(p, std::move(*copy));
  }

  CodeCheckpoint cp;
  {
    std::lock_guard lock(mu_);
    Loaded loaded = KV_TRY(load(*ref));
    CodeTaskState& s = loaded.state;
    if (std::optional<CodeCheckpoint> current = turnCheckpoint(*ref, s)) {
      cp = std::move(*current);
    } else {
      cp = newCheckpoint(*ref, "auto", std::string(reason));
      s.currentCheckpointID = cp.id;
      s.currentTurnID = ref->TurnID;
    }
    for (const std::string& p : clean) {
      const bool listed = std::any_of(cp.files.begin(), cp.files.end(),
                                      [&](const CheckpointFile& f) { return f.path == p; });
      if (listed) continue;
      auto copy = staged.find(p);
      cp.files.push_back(KV_TRY(snapshot(*ref, cp, p, copy == staged.end() ? nullptr : &copy->second)));
    }
    std::sort(cp.files.begin(), cp.files.end(),
              [](const CheckpointFile& a, const CheckpointFile& b) { return a.path < b.path; });
    KV_TRY(writeManifest(*ref, cp));
    putCheckpoint(*ref, s, cp);
    s.currentPhase = "editing";
    KV_TRY(save(*ref, loaded));
  }
  log::Info()
      .Str("botID", ref->BotID)
      .Str("sessionID", ref->SessionID)
      .Str("checkpointID", cp.id)
      .Str("tool", reason)
      .Int("changedFiles", static_cast<int64_t>(cp.files.size()))
      .Msg("checkpoint created");
  notify(*ref);
  return Ok();
}

Result<std::vector<CodeCheckpoint>> Manager::ListCheckpoints(const SessionRef& ref) {
  std::lock_guard lock(mu_);
  return scanCheckpoints(ref);
}

Result<bool> Manager::DeleteCheckpoint(const SessionRef& ref, std::string_view checkpoint_id) {
  const std::string id(base::TrimSpace(checkpoint_id));
  if (id.empty()) return Err("checkpointID is required");
  if (!IsPlainName(id)) return Err("invalid checkpoint ID: {}", id);
  {
    std::lock_guard lock(mu_);
    Loaded loaded = KV_TRY(load(ref));
    CodeTaskState& s = loaded.state;
    const fs::path dir = CheckpointsDir(ref) / id;
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return std::unexpected(base::ErrnoError("remove", dir, ec.value()));
    }
    std::erase_if(s.checkpoints, [&](const CodeCheckpoint& c) { return c.id == id; });
    if (s.currentCheckpointID == id) {
      s.currentCheckpointID.clear();
      s.currentTurnID.clear();
    }
    if (s.checkpoints.empty()) {
      s.lastCheckpoint.reset();
    } else {
      s.lastCheckpoint = s.checkpoints.back();
    }
    KV_TRY(save(ref, loaded));
  }
  log::Info().Str("botID", ref.BotID).Str("sessionID", ref.SessionID).Str("checkpointID", id).Msg("checkpoint deleted");
  notify(ref);
  return true;
}

Status Manager::restoreFile(const SessionRef& ref, const std::string& cp_id, const CheckpointFile& f) {
  RepoFile file = KV_TRY(CheckRepoFile(ref.RepoPath, f.path));
  const fs::path files = CheckpointsDir(ref) / cp_id / "files";
  if (f.missing) {
    // The entry itself goes (a link, not what it points to).
    if (::unlink(file.abs.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
      return Wrap(base::ErrnoError("remove", file.abs, errno), "remove {}", file.rel);
    }
    // Folders made since the snapshot go too once empty; the snapshot mirrored the ones
    // that existed then.
    for (fs::path dir = fs::path(file.rel).parent_path(); !dir.empty(); dir = dir.parent_path()) {
      struct stat st {};
      if (::lstat((files / dir).c_str(), &st) == 0) break;
      if (::rmdir((file.root / dir).c_str()) != 0) break;  // not empty, or not a folder
    }
    return Ok();
  }
  // The copy is taken only from this checkpoint's own files folder, under the checked path.
  const fs::path source = files / file.rel;
  KV_TRY(base::MkdirAll(file.abs.parent_path(), 0755));
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) return std::unexpected(base::ErrnoError("stat", source, errno));
  if (S_ISLNK(st.st_mode)) {
    const std::string target = KV_TRY(ReadLink(source));
    const fs::path tmp = TempBeside(file.abs);
    std::error_code ec;
    fs::create_symlink(target, tmp, ec);
    if (ec) return std::unexpected(base::ErrnoError("symlink", file.abs, ec.value()));
    return RenameInto(tmp, file.abs);
  }
  const mode_t mode = f.mode != 0 ? static_cast<mode_t>(f.mode & 0777) : base::kPublicFileMode;
  return CopyInto(source, file.abs, mode, file.rel);
}

Result<CodeTaskState> Manager::RestoreCheckpoint(const SessionRef& ref, std::string_view checkpoint_id) {
  const std::string id(base::TrimSpace(checkpoint_id));
  if (id.empty()) return Err("checkpointID is required");
  if (!IsPlainName(id)) return Err("invalid checkpoint ID: {}", id);
  CodeTaskState result;
  size_t restored = 0;
  {
    std::lock_guard lock(mu_);
    CodeCheckpoint cp = KV_TRY(ReadManifest(CheckpointsDir(ref) / id));
    const std::string repo = AbsRepoPath(ref.RepoPath);
    if (repo != cp.repoPath) return Err("checkpoint repo path mismatch: {} != {}", cp.repoPath, repo);
    for (const CheckpointFile& f : cp.files) {
      // A manifest edited to copy from elsewhere is not followed.
      if (!f.missing && f.snapshotRel != f.path) return Err("checkpoint file does not match its path: {}", f.path);
      if (CleanPaths({f.path}) != std::vector<std::string>{f.path}) {
        return Err("repo path escapes repository: {}", f.path);
      }
    }
    Loaded loaded = KV_TRY(load(ref));
    CodeTaskState& s = loaded.state;
    CodeCheckpoint before = newCheckpoint(ref, "before_restore", "snapshot before restore");
    s.currentCheckpointID = before.id;
    for (const CheckpointFile& f : cp.files) before.files.push_back(KV_TRY(snapshot(ref, before, f.path)));
    KV_TRY(writeManifest(ref, before));
    putCheckpoint(ref, s, before, id);
    std::vector<std::string> paths;
    for (const CheckpointFile& f : cp.files) {
      KV_TRY(restoreFile(ref, cp.id, f));
      paths.push_back(f.path);
    }
    restored = paths.size();
    s.status = "restored";
    s.currentPhase = "editing";
    s.changedFiles = UnionPaths(s.changedFiles, paths);
    s.currentTurnID.clear();
    s.currentCheckpointID.clear();
    if (auto again = ReadManifest(CheckpointsDir(ref) / id)) putCheckpoint(ref, s, *again, id);
    KV_TRY(save(ref, loaded));
    result = s;
  }
  log::Info()
      .Str("botID", ref.BotID)
      .Str("sessionID", ref.SessionID)
      .Str("checkpointID", id)
      .Int("changedFiles", static_cast<int64_t>(restored))
      .Msg("checkpoint restored");
  // On the caller's thread once the lock is free: no task outlives the Manager's owner.
  notify(ref);
  return result;
}

}  // namespace kelvanto::codestate
