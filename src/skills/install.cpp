/*
 * Installs a skill package and clears away what killed installs left behind. Install builds the
 * package in a temporary folder of its own, filled by a fetcher from fetch.h; it then requires
 * SKILL.md, settles the name and scans the content before anything reaches the skills folder.
 * TargetLocks makes installs into the same target take turns within the process, and SwapIntoPlace
 * keeps the old package until the new one is there. A mark file and a lock tie Install to
 * RemoveInstallLeftovers: the mark tells that an install made the folder, the lock that this
 * install still runs.
 */
#include "skills/install.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "base/files.h"
#include "base/ids.h"
#include "base/ignore.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "base/url.h"
#include "skills/fetch.h"
#include "skills/skill_format.h"

namespace kelvanto::skills {

namespace {

namespace fs = std::filesystem;

// Holds the install's lock on its temporary folder, and removes the folder when dropped.
class TreeGuard {
 public:
  // O_CLOEXEC keeps the descriptor out of programs the install starts, such as git, so a child
  // that lives on cannot keep the lock held.
  explicit TreeGuard(fs::path p) : path_(std::move(p)), fd_(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    detail::HoldTempLock(fd_.get());
  }
  // The body runs before the members are destroyed, so the lock is still held while the tree is
  // deleted and is let go only when fd_ closes.
  ~TreeGuard() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }

 private:
  // Must stay declared before fd_, whose initializer opens path_.
  fs::path path_;
  base::UniqueFd fd_;
};

// One holder per target folder at a time.
class TargetLocks {
 public:
  class Hold {
   public:
    // Waits until no other Hold has this key, then claims it. Not recursive: a thread asking again
    // for a key it already holds would wait forever.
    Hold(TargetLocks& locks, std::string key) : locks_(locks), key_(std::move(key)) {
      std::unique_lock lock(locks_.mu_);
      locks_.cv_.wait(lock, [&] { return !locks_.busy_.contains(key_); });
      locks_.busy_.insert(key_);
    }
    ~Hold() {
      {
        std::lock_guard lock(locks_.mu_);
        locks_.busy_.erase(key_);
      }
      // Waiters for different keys share one condition variable, so all are woken and each checks
      // its own key; waking just one could pick a waiter whose key is still busy.
      locks_.cv_.notify_all();
    }

   private:
    TargetLocks& locks_;
    std::string key_;
  };

 private:
  // Guards busy_ and is held only while the set is read or changed, not for the life of a Hold, so
  // installs into different targets do not block each other.
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> busy_;
};

TargetLocks& Locks() {
  static TargetLocks locks;
  return locks;
}

// The "name" string of a JSON file, or empty when the file cannot be read or parsed, is not an
// object, or has no string under that key. DetectName takes empty as a cue to try its next source.
std::string JsonName(const fs::path& file) {
  auto text = base::ReadFile(file);
  if (!text) return {};
  auto j = base::ParseJson(*text);
  if (!j || !j->is_object()) return {};
  const base::Json* name = base::FindMember(*j, "name");
  return name && name->is_string() ? name->get<std::string>() : std::string();
}

// Copies a tree with the permission bits of each folder and file; links are not copied.
Status CopyTree(const fs::path& from, const fs::path& to) {
  // lstat sees a link as itself; it is then neither folder nor regular file and is skipped below
  // with Ok.
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return std::unexpected(base::ErrnoError("lstat", from, errno));
  if (S_ISDIR(st.st_mode)) {
    if (::mkdir(to.c_str(), st.st_mode & 07777) != 0 && errno != EEXIST) {
      return std::unexpected(base::ErrnoError("mkdir", to, errno));
    }
    std::error_code ec;
    for (fs::directory_iterator it(from, ec), end; it != end; it.increment(ec)) {
      if (ec) break;
      KV_TRY(CopyTree(it->path(), to / it->path().filename()));
    }
    // A failed open or step turns the iterator into the end one, so the loop stops as if the
    // folder were finished; only ec tells the two apart.
    if (ec) return Err("read dir {}: {}", from.string(), ec.message());
    return Ok();
  }
  if (!S_ISREG(st.st_mode)) return Ok();
  std::string data = KV_TRY(base::ReadFile(from));
  KV_TRY(base::WriteFile(to, data, st.st_mode & 07777));
  // Sets the exact bits even if the umask trimmed them when the file was created.
  if (::chmod(to.c_str(), st.st_mode & 07777) != 0) return std::unexpected(base::ErrnoError("chmod", to, errno));
  return Ok();
}

// Puts the fetched package at `target`. An old package is moved aside in the same folder and
// deleted only once the new one is in place; it is put back when the move fails.
Status SwapIntoPlace(const fs::path& temp, const fs::path& target) {
  std::error_code ec;
  fs::path aside;
  // symlink_status does not follow a link, so a link at the target is itself moved aside and what
  // it points to stays untouched. For a target "skills/pdf" the old package becomes
  // "skills/.pdf.old-" plus a UUID; being in the same folder, the rename needs no copying.
  if (fs::symlink_status(target, ec).type() != fs::file_type::not_found && !ec) {
    aside = target.parent_path() / ("." + target.filename().string() + ".old-" + base::NewUUID());
    fs::rename(target, aside, ec);
    if (ec) return Err("move to target: rename {}: {}", target.string(), ec.message());
  }
  Status moved = Ok();
  // A rename cannot cross file systems, as when the temporary folder is on another one; the tree
  // is then copied and the source left for TreeGuard to remove.
  fs::rename(temp, target, ec);
  if (ec) {
    moved = CopyTree(temp, target);
    if (!moved) {
      // The partial copy has to go first: a folder cannot be renamed onto one that is not empty,
      // so the old package could not return.
      fs::remove_all(target, ec);
      if (!aside.empty()) fs::rename(aside, target, ec);
      return Wrap(moved.error(), "move to target");
    }
  }
  ::chmod(target.c_str(), 0755);  // a temporary folder is made 0700; a skill folder is 0755
  if (!aside.empty()) fs::remove_all(aside, ec);
  return Ok();
}

// Records where a package came from, in ".tarselhub/origin.json" whatever the source. Runs after
// the swap, since it writes into the final folder; a failure here does not fail the install.
void WriteOrigin(const fs::path& target, std::string_view source, std::string_view url, const SourceSettings& s) {
  base::Json j = base::Json::object();
  j["version"] = 1;
  if (source == "tarselhub" && !s.hub_url.empty()) j["registry"] = s.hub_url;
  j["source"] = source;
  // The record is readable by all: an address's credentials and query (tokens) stay out.
  j["url"] = base::RedactURL(url);
  if (source == "tarselhub" && !url.empty()) j["slug"] = base::RedactURL(url);
  j["installedAt"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  const fs::path dir = target / ".tarselhub";
  if (!base::MkdirAll(dir, 0755)) return;
  base::IgnoreError(base::WriteFile(dir / "origin.json", base::DumpJson(j, 2), base::kPublicFileMode),
                    "skill origin record not written; the installed skill works without it");
}

}  // namespace

base::Json InstallResultJson(const InstallResult& r) {
  base::Json j = base::Json::object();
  j["name"] = r.name;
  j["type"] = r.type;
  j["source"] = r.source;
  j["path"] = r.path;
  j["security"] = SecurityReportJson(r.security);
  j["message"] = r.message;
  return j;
}

std::string DetectName(const fs::path& package_dir, std::string_view url) {
  if (std::string n = JsonName(package_dir / "package.json"); !n.empty()) return n;
  if (auto text = base::ReadFile(package_dir / "SKILL.md")) {
    for (const std::string& line : base::Split(*text, "\n")) {
      const std::string_view trimmed = base::TrimSpace(line);
      if (trimmed.starts_with("name:")) return std::string(base::TrimSpace(trimmed.substr(5)));
    }
  }
  if (std::string n = JsonName(package_dir / "bot.json"); !n.empty()) return n;
  std::string_view u = url;
  if (u.ends_with(".git")) u.remove_suffix(4);
  if (u.ends_with(".zip")) u.remove_suffix(4);
  const size_t slash = u.rfind('/');
  return std::string(slash == std::string_view::npos ? u : u.substr(slash + 1));
}

Result<InstallResult> Install(const Context& ctx, const fs::path& skills_dir, std::string_view type,
                              std::string_view source, std::string_view url, std::string_view name,
                              const InstallOptions& options) {
  if (url.empty()) return Err("url is required");
  const fs::path temp_root = detail::TempRoot(options);
  std::string pattern = (temp_root / (std::string(kInstallFolderPrefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Wrap(base::ErrnoError("mkdtemp", pattern, errno), "create temp dir");
  }
  // Everything the install makes lives in this folder of its own, marked as ours, so a later
  // start never mistakes another program's files for what a killed install left.
  const fs::path work = pattern;
  // Locked before the mark is made: RemoveInstallLeftovers passes over a folder without a mark, so
  // it does not take this one for a leftover in between.
  TreeGuard remove_work(work);
  if (base::UniqueFd mark(::open((work / kInstallFolderMark).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      !mark) {
    return Wrap(base::ErrnoError("open", work / kInstallFolderMark, errno), "create temp dir");
  }
  // A subfolder, so that the mark and any downloaded archive beside it do not become part of the
  // package.
  const fs::path temp = work / "package";
  if (::mkdir(temp.c_str(), 0700) != 0) return Wrap(base::ErrnoError("mkdir", temp, errno), "create temp dir");
  InstallOptions in_work = options;
  // Sends the fetchers' temporary archives into the work folder, so they go with it even if the
  // process is killed before deleting them itself.
  in_work.temp_root = work;
  log::Info().Str("source", source).Str("url", base::RedactURL(url)).Str("type", type).Msg("installing package");

  std::vector<archive::DroppedEntry> dropped;
  if (source == "github") {
    if (Status st = detail::DownloadGitHub(ctx, url, temp, in_work, dropped); !st) return Wrap(st.error(), "github download");
  } else if (source == "tarselhub") {
    if (Status st = detail::DownloadTarselHub(ctx, url, temp, in_work, dropped); !st) {
      return Wrap(st.error(), "tarselhub download");
    }
  } else if (source == "zip") {
    if (Status st = detail::DownloadZip(ctx, url, temp, in_work, dropped); !st) return Wrap(st.error(), "zip download");
  } else {
    return Err("unknown source: {}", source);
  }

  // Only a skill installs: its instructions file at the root, a file of its own (a link
  // was already left out of the package).
  struct stat skill_file {};
  if (::lstat((temp / "SKILL.md").c_str(), &skill_file) != 0 || !S_ISREG(skill_file.st_mode)) {
    return Err("not a skill package: no SKILL.md file at its root");
  }

  // A name given by the caller wins; the package is asked only when there is none. Either way the
  // result is sanitized and checked, as it becomes a folder name under skills_dir.
  const std::string package_name = SanitizePackageName(name.empty() ? DetectName(temp, url) : std::string(name));
  if (!UsableSkillName(package_name)) {
    // True for an empty name as well as for one made only of dots, such as "..".
    if (package_name.find_first_not_of('.') == std::string::npos) {
      return Err("could not determine package name; please specify one");
    }
    return Err("invalid package name {}", base::Quote(package_name));
  }

  // Scans before the target is touched, so a blocked package leaves an installed older one as it
  // was. Entries the fetcher left out are passed along because they can no longer be found in the
  // folder.
  SecurityReport report = ScanSecurity(temp, dropped);
  if (report.blocked) return Err("security check failed: {}", report.summary);

  const fs::path target = skills_dir / package_name;
  if (Status st = base::MkdirAll(skills_dir, 0755); !st) return Wrap(st.error(), "create parent dir");
  {
    // The normalized path is the key, so "skills/./pdf" and "skills/pdf" count as one target. The
    // hold also covers the origin record, which would otherwise be written while another install
    // swaps the folder.
    TargetLocks::Hold hold(Locks(), target.lexically_normal().string());
    KV_TRY(SwapIntoPlace(temp, target));
    WriteOrigin(target, source, url, options.sources);
  }
  log::Info().Str("name", package_name).Str("path", target.string()).Msg("package installed");
  return InstallResult{package_name,
                       std::string(type),
                       std::string(source),
                       target.string(),
                       std::move(report),
                       fmt::format("Installed {} '{}' from {}", type, package_name, source)};
}

namespace detail {

// Install and RemoveInstallLeftovers both start from here, so leftovers are found only when both
// get the same temp_root.
fs::path TempRoot(const InstallOptions& options) {
  if (!options.temp_root.empty()) return options.temp_root;
  std::error_code ec;
  fs::path p = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : p;
}

// The lock belongs to the open descriptor and the system drops it when the process dies, which is
// how a killed install's folder becomes recognizable. A negative fd is ignored, and a failed lock
// is logged without stopping the install.
void HoldTempLock(int fd) {
  if (fd >= 0 && ::flock(fd, LOCK_EX) != 0) {
    log::Warn().Str("error", std::strerror(errno)).Msg("skill install's temporary copy not locked");
  }
}

}  // namespace detail

void RemoveInstallLeftovers(const InstallOptions& options) {
  const fs::path root = detail::TempRoot(options);
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    // After the prefix, "a1B2c3" passes, "a1B2c" fails on length and "a1-2c3" on its fourth part's
    // character set, the "-".
    const std::string name = it->path().filename().string();
    // The exact shape mkdtemp gives the install's folder; nothing else of the folder is ours.
    if (!name.starts_with(kInstallFolderPrefix) || name.size() != kInstallFolderPrefix.size() + 6 ||
        name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
                               kInstallFolderPrefix.size()) != std::string::npos) {
      continue;
    }
    // Only this user's own folders, as they are (never through a link), with the mark an
    // install leaves first.
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || st.st_uid != ::geteuid() || !S_ISDIR(st.st_mode)) continue;
    struct stat mark {};
    if (::lstat((it->path() / kInstallFolderMark).c_str(), &mark) != 0 || !S_ISREG(mark.st_mode) ||
        mark.st_uid != ::geteuid()) {
      continue;
    }
    // O_NOFOLLOW makes the open fail if a link has taken the folder's place since the lstat. The
    // lock is tried without waiting, and once taken it is kept until the folder has been removed.
    base::UniqueFd fd(::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_DIRECTORY));
    // A running install holds its lock: its folder is not a leftover.
    if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    std::error_code rm_ec;
    fs::remove_all(it->path(), rm_ec);
    if (rm_ec) {
      log::Warn().Str("path", it->path().string()).Str("error", rm_ec.message()).Msg("skill install leftover not removed");
    } else {
      log::Info().Str("path", it->path().string()).Msg("removed a skill install's leftover");
    }
  }
}

}  // namespace kelvanto::skills
