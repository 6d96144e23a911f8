/*
 * Deletes folders in two phases: a rename to a hidden name, then a recursive removal that can be
 * broken off between entries. The hidden name itself marks unfinished work, so a later scan for
 * such names finds what is left without a list kept on disk. Background removals pass as jobs
 * through one queue, guarded by mu_, to a single worker. MoveAside comes before RemoveLater, which
 * takes the path it returned.
 */
#include "chat/folder_delete.h"

#include <fmt/format.h>

#include "base/files.h"
#include "base/ids.h"
#include "base/log.h"
#include "chat/layout.h"
#include "chat/managed_projects.h"
#include "config/paths.h"

namespace kelvanto::chat {

namespace fs = std::filesystem;

namespace {

// 6 random bytes, as hex: two deletes of one name never meet.
constexpr size_t kAsideHexBytes = 6;

// The entries of `dir` with a moved-aside name; none when it cannot be read.
void CollectMovedAside(const fs::path& dir, std::vector<fs::path>& out) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (IsMovedAsideName(it->path().filename().string())) out.push_back(it->path());
  }
}

// The sub-folders of `dir` that are not moved aside; none when it cannot be read.
std::vector<fs::path> LiveSubfolders(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec) && !IsMovedAsideName(it->path().filename().string())) out.push_back(it->path());
  }
  return out;
}

// Works depth first, children before their folder. False with `error` untouched means a stop,
// false with a text means a failure, and the callers tell the two apart by that. The first failure
// ends the removal of the whole tree, leaving the entries not yet reached.
bool Remove(const fs::path& path, const std::stop_token& stop, std::string* error, const RemoveEntryHook& hook) {
  // The stop is looked at after the hook, so one requested while the hook holds the removal still
  // spares this entry.
  if (hook) hook(path, stop);
  if (stop.stop_requested()) return false;
  std::error_code ec;
  // This looks at a link itself, so a link to a folder is removed as an entry and its target is
  // not entered.
  const fs::file_status st = fs::symlink_status(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return true;
    if (error) *error = base::ErrnoError("lstat", path, ec.value()).text();
    return false;
  }
  if (st.type() == fs::file_type::directory) {
    // Each entry goes as it is read, the stop looked at before the next: a folder of any
    // size never holds a quit. Removing while reading a folder may skip entries on some file
    // systems, so the folder is read again until a reading finds nothing.
    for (bool found = true; found;) {
      found = false;
      for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        found = true;
        if (!Remove(it->path(), stop, error, hook)) return false;
      }
      if (ec) {
        if (error) *error = base::ErrnoError("open", path, ec.value()).text();
        return false;
      }
    }
  }
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    if (error) *error = base::ErrnoError("remove", path, ec.value()).text();
    return false;
  }
  return true;
}

}  // namespace

bool IsMovedAsideName(std::string_view name) {
  constexpr size_t kHex = kAsideHexBytes * 2;
  // The shortest accepted name has 9 + 1 + 12 = 22 characters, and the length test keeps the
  // subtraction below from wrapping. ".deleted-b1-0123456789ab" has the tail "-0123456789ab" and
  // passes; ".deleted-0123456789ab" has 21 characters and fails, so the prefix's own dash cannot
  // serve as the separator.
  if (!name.starts_with(kDeletedPrefix) || name.size() < kDeletedPrefix.size() + 1 + kHex) return false;
  const std::string_view tail = name.substr(name.size() - kHex - 1);
  return tail.front() == '-' && tail.find_first_not_of("0123456789abcdef", 1) == std::string_view::npos;
}

Result<fs::path> MoveAside(const fs::path& dir, std::string_view record) {
  const fs::path aside = dir.parent_path() / fmt::format("{}{}-{}", kDeletedPrefix, dir.filename().string(),
                                                         base::RandomHex(kAsideHexBytes));
  std::error_code ec;
  fs::rename(dir, aside, ec);
  if (ec) return std::unexpected(base::ErrnoError("rename", dir, ec.value()));
  // Comes after the rename, so a kill between the two leaves the record in a folder whose name
  // already marks it as deleted. A failure here does not change the result.
  if (!record.empty()) fs::remove(aside / record, ec);
  return aside;
}

bool RemoveTree(const fs::path& path, std::stop_token stop, std::string* error, const RemoveEntryHook& hook) {
  return Remove(path, stop, error, hook);
}

std::vector<fs::path> MovedAsideFolders(std::string_view user) {
  std::vector<fs::path> out;
  const fs::path projects = ManagedCodeProjectsRoot(user);
  for (const fs::path& root : {config::WorkspacePath(user), config::SpecialAssistantsPath(user), projects}) {
    CollectMovedAside(root, out);
  }
  // When the bots cannot be listed, what the roots gave is still returned. Both owner lists leave
  // out moved-aside folders, whose sessions go with them.
  std::vector<fs::path> owners = ListBotDirsForUser(user).value_or(std::vector<fs::path>{});
  for (fs::path& p : LiveSubfolders(projects)) owners.push_back(std::move(p));
  for (const fs::path& owner : owners) CollectMovedAside(owner / "sessions", out);
  return out;
}

void FinishFolderDeletes(std::string_view user, std::stop_token stop, const RemoveEntryHook& hook) {
  for (const fs::path& dir : MovedAsideFolders(user)) {
    std::string error;
    if (RemoveTree(dir, stop, &error, hook)) {
      log::Info().Str("dir", dir.string()).Msg("finished the removal of a deleted folder");
    } else if (!error.empty()) {
      log::Warn().Str("dir", dir.string()).Str("error", error).Msg("deleted folder's files not removed");
    }
    if (stop.stop_requested()) return;
  }
}

void FolderRemover::RemoveLater(fs::path aside) {
  Post([this, aside = std::move(aside)](std::stop_token stop) {
    std::string error;
    if (!RemoveTree(aside, stop, &error, hook_) && !error.empty()) {
      log::Warn().Str("dir", aside.string()).Str("error", error)
          .Msg("deleted folder's files not all removed; the next start removes the rest");
    }
  });
}

void FolderRemover::FinishDeletesLater(std::string user) {
  Post([this, user = std::move(user)](std::stop_token stop) { FinishFolderDeletes(user, stop, hook_); });
}

void FolderRemover::Post(std::function<void(std::stop_token)> job) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  jobs_.push_back(std::move(job));
  if (!worker_.joinable()) worker_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  wake_.notify_one();
}

void FolderRemover::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    // With jobs queued the wait returns true even after a stop request, so the stop is tested
    // again; otherwise another job would be started.
    if (!wake_.wait(lock, stop, [&] { return !jobs_.empty(); }) || stop.stop_requested()) break;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    busy_ = true;
    // mu_ is free while the job runs, so Post does not block on it; busy_ stands for the job that
    // has already left jobs_.
    lock.unlock();
    job(stop);
    lock.lock();
    busy_ = false;
    if (jobs_.empty()) idle_.notify_all();
  }
  jobs_.clear();
  busy_ = false;
  idle_.notify_all();
}

void FolderRemover::Stop() {
  std::jthread worker;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    // The worker is taken out under mu_ but joined without it, because Run needs mu_ to finish and
    // would deadlock otherwise. stopped_ is already set, so no later Post starts a new worker.
    worker = std::move(worker_);
  }
  if (worker.joinable()) {
    worker.request_stop();
    worker.join();
  }
  std::lock_guard lock(mu_);
  jobs_.clear();
  idle_.notify_all();
}

bool FolderRemover::WaitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, limit, [&] { return jobs_.empty() && !busy_; });
}

}  // namespace kelvanto::chat
