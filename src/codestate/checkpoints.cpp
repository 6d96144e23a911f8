// The file checkpoints of a code task: snapshots before the agent changes files, and the
// restore that writes them back. Every function here runs under the Manager's lock.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "codestate/layout.h"
#include "codestate/manager.h"
#include "codestate/paths.h"

namespace kelvanto::codestate {

namespace fs = std::filesystem;

namespace {

void SortByCreated(std::vector<CodeCheckpoint>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const CodeCheckpoint& a, const CodeCheckpoint& b) { return a.createdAt < b.createdAt; });
}

Result<CodeCheckpoint> ReadManifest(const fs::path& dir) {
  std::string text = KV_TRY(base::ReadFile(dir / "manifest.json"));
  return ParseManifest(text);
}

// Reads a whole file without following a final link (the path was checked with links
// resolved; a link put there since must not redirect the read).
Result<std::string> ReadNoFollow(const fs::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(base::ErrnoError("open", path, errno));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::ErrnoError("read", path, errno));
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// Creates or truncates without following a final link; `mode` applies to a new file.
Status WriteNoFollow(const fs::path& path, std::string_view data, mode_t mode) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(base::ErrnoError("open", path, errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::ErrnoError("write", path, errno));
    off += static_cast<size_t>(n);
  }
  if (::close(fd.release()) != 0) return std::unexpected(base::ErrnoError("close", path, errno));
  return Ok();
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

Result<CheckpointFile> Manager::snapshot(const SessionRef& ref, const CodeCheckpoint& cp, std::string_view path) {
  RepoFile file = KV_TRY(CheckRepoFile(ref.RepoPath, path));
  CheckpointFile entry;
  entry.path = file.rel;
  entry.missing = true;
  entry.snapshotTime = nowMs();
  struct stat st {};
  if (::stat(file.abs.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return entry;
    return std::unexpected(base::ErrnoError("stat", file.abs, errno));
  }
  if (S_ISDIR(st.st_mode)) return Err("cannot checkpoint directory: {}", file.rel);
  const mode_t perm = st.st_mode & 0777;
  std::string data = KV_TRY(ReadNoFollow(file.abs));
  const fs::path copy = CheckpointsDir(ref) / cp.id / "files" / file.rel;
  KV_TRY(base::MkdirAll(copy.parent_path()));
  KV_TRY(WriteNoFollow(copy, data, perm));
  entry.missing = false;
  entry.snapshotRel = file.rel;
  entry.mode = perm;
  entry.size = static_cast<int64_t>(data.size());
  return entry;
}

Status Manager::writeManifest(const SessionRef& ref, const CodeCheckpoint& cp) {
  const fs::path dir = CheckpointsDir(ref) / cp.id;
  KV_TRY(base::MkdirAll(dir));
  base::Json j = cp;
  return base::WriteFileAtomic(dir / "manifest.json", base::DumpJson(j, 2));
}

void Manager::putCheckpoint(const SessionRef& ref, CodeTaskState& s, const CodeCheckpoint& cp) {
  auto same = std::find_if(s.checkpoints.begin(), s.checkpoints.end(),
                           [&](const CodeCheckpoint& c) { return c.id == cp.id; });
  if (same != s.checkpoints.end()) {
    *same = cp;
  } else {
    s.checkpoints.push_back(cp);
  }
  SortByCreated(s.checkpoints);
  if (s.checkpoints.size() > static_cast<size_t>(maxCheckpoints_)) {
    const size_t drop = s.checkpoints.size() - static_cast<size_t>(maxCheckpoints_);
    for (size_t i = 0; i < drop; ++i) {
      std::error_code ec;  // a folder left behind is only disk space
      if (IsPlainName(s.checkpoints[i].id)) fs::remove_all(CheckpointsDir(ref) / s.checkpoints[i].id, ec);
    }
    s.checkpoints.erase(s.checkpoints.begin(), s.checkpoints.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  if (s.checkpoints.empty()) {
    s.lastCheckpoint.reset();
  } else {
    s.lastCheckpoint = s.checkpoints.back();
  }
}

Status Manager::EnsureCheckpoint(const Context& ctx, const std::vector<std::string>& paths, std::string_view reason) {
  auto ref = tools::CodeTaskSessionFromContext(ctx);
  if (!ref) return Ok();
  std::vector<std::string> clean = CleanPaths(paths);
  if (clean.empty()) return Ok();
  CodeCheckpoint cp;
  {
    std::lock_guard lock(mu_);
    Loaded loaded = KV_TRY(load(*ref));
    CodeTaskState& s = loaded.state;
    bool reused = false;
    if (!s.currentCheckpointID.empty() && !ref->TurnID.empty() && ref->TurnID == s.currentTurnID &&
        IsPlainName(s.currentCheckpointID)) {
      if (auto current = ReadManifest(CheckpointsDir(*ref) / s.currentCheckpointID)) {
        cp = std::move(*current);
        reused = true;
      }
    }
    if (!reused) {
      cp = newCheckpoint(*ref, "auto", std::string(reason));
      s.currentCheckpointID = cp.id;
      s.currentTurnID = ref->TurnID;
    }
    for (const std::string& p : clean) {
      const bool listed = std::any_of(cp.files.begin(), cp.files.end(),
                                      [&](const CheckpointFile& f) { return f.path == p; });
      if (listed) continue;
      cp.files.push_back(KV_TRY(snapshot(*ref, cp, p)));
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
  if (f.missing) {
    std::error_code ec;
    fs::remove(file.abs, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return Wrap(base::ErrnoError("remove", file.abs, ec.value()), "remove {}", file.rel);
    }
    return Ok();
  }
  // The copy is taken only from this checkpoint's own files folder, under the checked path.
  const fs::path source = CheckpointsDir(ref) / cp_id / "files" / file.rel;
  std::string data = KV_TRY(ReadNoFollow(source));
  KV_TRY(base::MkdirAll(file.abs.parent_path(), 0755));
  const mode_t mode = f.mode != 0 ? static_cast<mode_t>(f.mode & 0777) : base::kPublicFileMode;
  return WriteNoFollow(file.abs, data, mode);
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
    putCheckpoint(ref, s, before);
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
    if (auto again = ReadManifest(CheckpointsDir(ref) / id)) putCheckpoint(ref, s, *again);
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
