#include "skills/fetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "archive/zip_extract.h"
#include "base/env.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "base/url.h"
#include "executil/executil.h"
#include "httpclient/client.h"

namespace kelvanto::skills::detail {

namespace {

namespace fs = std::filesystem;

// Bytes of a failed response kept for its error text.
constexpr size_t kMaxErrorBody = 64 * 1024;

bool IsHttpURL(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

Status RequireHttp(std::string_view url) {
  if (IsHttpURL(url)) return Ok();
  return Err("only http and https addresses are allowed: {}", base::RedactURL(url));
}

void ClearFolder(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) fs::remove_all(it->path(), ec);
}

// Removes every symbolic link below `dir`: a package must not point at files outside itself.
void RemoveLinks(const fs::path& dir, std::vector<archive::DroppedEntry>& dropped) {
  std::vector<fs::path> links;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_symlink(ec)) links.push_back(it->path());
  }
  for (const fs::path& p : links) {
    fs::remove(p, ec);
    dropped.push_back({p.lexically_relative(dir).string(), true});
  }
}

struct Fetched {
  int status = 0;
  std::string body;  // the start of a body that was not 200
};

// GETs the address; a 200 body goes to `file`, any other body (its start) into the result.
// The body is capped at options.max_download_bytes and the whole transfer at
// options.download_timeout.
Result<Fetched> FetchToFile(const Context& parent, const std::string& url, int fd, const InstallOptions& options) {
  KV_TRY(RequireHttp(url));
  const Context ctx = parent.WithTimeout(options.download_timeout);
  uint64_t received = 0;
  const httpclient::Client client = httpclient::NewNoKeepAliveTransport({.connect_timeout = std::chrono::seconds(30),
                                                                         .max_body_bytes = 0});
  Fetched out;
  httpclient::Request req;
  req.method = "GET";
  req.url = url;
  auto head = client.Stream(
      ctx, req,
      [&](const httpclient::Response& h) -> Status {
        out.status = h.status;
        return Ok();
      },
      [&](std::string_view chunk) -> Status {
        if (out.status != 200) {
          if (out.body.size() < kMaxErrorBody) out.body.append(chunk.substr(0, kMaxErrorBody - out.body.size()));
          return Ok();
        }
        received += chunk.size();
        if (received > options.max_download_bytes) {
          return ErrKind(ErrorKind::kTooLarge, "download: more than {} bytes", options.max_download_bytes);
        }
        while (!chunk.empty()) {
          const ssize_t n = ::write(fd, chunk.data(), chunk.size());
          if (n < 0) {
            if (errno == EINTR) continue;
            return Wrap(base::ErrnoError("write", "archive", errno), "download");
          }
          chunk.remove_prefix(static_cast<size_t>(n));
        }
        return Ok();
      });
  if (!head) {
    // Our own limit, not the caller's: say which one ended the transfer.
    if (!parent.Done() && ctx.Done()) {
      return ErrKind(ErrorKind::kDeadline, "download: not finished within {}s",
                     std::chrono::duration_cast<std::chrono::seconds>(options.download_timeout).count());
    }
    return std::unexpected(head.error());
  }
  out.status = head->status;
  return out;
}

// A temporary "tarsel-*.zip" that is closed and deleted with the object.
class TempZip {
 public:
  explicit TempZip(const fs::path& root) {
    std::string t = (root / "tarsel-XXXXXX.zip").string();
    fd_ = ::mkstemps(t.data(), 4);
    if (fd_ >= 0) {
      path_ = t;
      HoldTempLock(fd_);
    } else {
      err_ = errno;
    }
  }
  ~TempZip() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  Status Check() const {
    if (fd_ < 0) return std::unexpected(base::ErrnoError("open", "tarsel-*.zip", err_));
    return Ok();
  }
  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }

 private:
  int fd_ = -1;
  int err_ = 0;
  fs::path path_;
};

// What a package holds so far, against the installer's caps.
struct Budget {
  size_t entries = 0;
  uint64_t bytes = 0;

  // One more entry of `size` bytes of content; `what` names the source in the error.
  Status Add(uint64_t size, std::string_view what, const InstallOptions& options) {
    if (++entries > options.max_entries) {
      return ErrKind(ErrorKind::kTooLarge, "{} too large: more than {} entries", what, options.max_entries);
    }
    bytes += size;
    if (bytes > options.max_bytes) {
      return ErrKind(ErrorKind::kTooLarge, "{} too large: more than {} bytes", what, options.max_bytes);
    }
    return Ok();
  }
};

// The source's mode bits, never wider than a skill file's usual 0644/0755: a private file
// stays private in the package.
mode_t NoWider(mode_t source, mode_t usual) { return source & usual; }

// Copies a package folder given by path as an archive of it would be extracted: folders and
// regular files only (a link is left out and reported), within the caps, the ".git" folder
// left behind.
Status CopyFolder(const fs::path& from, const fs::path& to, const std::string& rel, Budget& budget,
                  const InstallOptions& options, std::vector<archive::DroppedEntry>& dropped) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return Err("read folder {}: {}", from.string(), ec.message());
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (rel.empty() && name == ".git") continue;
    const fs::path src = from / name;
    const std::string entry = rel.empty() ? name : rel + "/" + name;
    struct stat st {};
    if (::lstat(src.c_str(), &st) != 0) return std::unexpected(base::ErrnoError("lstat", src, errno));
    KV_TRY(budget.Add(S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0, "folder", options));
    if (S_ISLNK(st.st_mode)) {
      dropped.push_back({entry, true});
    } else if (S_ISDIR(st.st_mode)) {
      // The owner keeps full access: the copy must be able to fill and later remove it.
      const mode_t mode = NoWider(st.st_mode, 0755) | 0700;
      if (::mkdir((to / name).c_str(), mode) != 0) return std::unexpected(base::ErrnoError("mkdir", to / name, errno));
      if (::chmod((to / name).c_str(), mode) != 0) return std::unexpected(base::ErrnoError("chmod", to / name, errno));
      KV_TRY(CopyFolder(src, to / name, entry, budget, options, dropped));
    } else if (S_ISREG(st.st_mode)) {
      std::string data = KV_TRY(base::ReadFile(src));
      const mode_t mode = NoWider(st.st_mode, (st.st_mode & 0111) ? 0755 : 0644);
      KV_TRY(base::WriteFile(to / name, data, mode));
      if (::chmod((to / name).c_str(), mode) != 0) return std::unexpected(base::ErrnoError("chmod", to / name, errno));
    }
  }
  return Ok();
}

Status ExtractPackage(const fs::path& archive, const fs::path& dest, const InstallOptions& options,
                      std::vector<archive::DroppedEntry>& dropped) {
  return archive::ExtractZipFile(archive, dest,
                                 {.strip_common_root = true,
                                  .max_entries = options.max_entries,
                                  .max_bytes = options.max_bytes,
                                  .dropped = &dropped});
}

// Downloads a 200 body into a temporary archive and extracts it. `on_status` words the error
// of any other status.
template <class OnStatus>
Status DownloadAndExtract(const Context& ctx, const std::string& url, const fs::path& dest,
                          const InstallOptions& options, std::vector<archive::DroppedEntry>& dropped,
                          OnStatus on_status, const std::function<Error(const Error&)>& on_transport) {
  TempZip zip(TempRoot(options));
  KV_TRY(zip.Check());
  auto fetched = FetchToFile(ctx, url, zip.fd(), options);
  if (!fetched) {
    if (fetched.error().text().starts_with("download: ")) return std::unexpected(fetched.error());
    return std::unexpected(on_transport(fetched.error()));
  }
  if (fetched->status != 200) return on_status(*fetched);
  return ExtractPackage(zip.path(), dest, options, dropped);
}

Status DownloadAndExtractZip(const Context& ctx, const std::string& url, const fs::path& dest,
                             const InstallOptions& options, std::vector<archive::DroppedEntry>& dropped) {
  return DownloadAndExtract(
      ctx, url, dest, options, dropped, [&](const Fetched& f) -> Status { return Err("HTTP {} for {}", f.status, base::RedactURL(url)); },
      [](const Error& e) { return e; });
}

// Git in a fresh clone: nothing the repository or a hook could configure runs.
Status RunGitIn(const Context& ctx, const std::string& git, const fs::path& repo, const std::vector<std::string>& env,
                std::vector<std::string> args, executil::Stream out = executil::Stream::Capture()) {
  std::vector<std::string> full = {"-C", repo.string(), "-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor="};
  full.insert(full.end(), args.begin(), args.end());
  auto cmd = executil::CommandContext(ctx, git, full);
  cmd.SetEnv(env);
  cmd.SetStdout(std::move(out));
  cmd.SetStderr(executil::Stream::Capture());
  if (Status st = cmd.Run(); !st) {
    return Err("git {}: {}: {}", args.front(), st.error().text(), base::TrimSpace(cmd.CapturedStderr()));
  }
  return Ok();
}

// Counts the entries and content bytes of the clone's tree against the caps, reading git's
// listing as it comes and stopping it at the first entry too many.
Status CheckClonedTree(const Context& ctx, const std::string& git, const fs::path& repo,
                       const std::vector<std::string>& env, const InstallOptions& options) {
  auto [list_ctx, stop_listing] = ctx.WithCancel();
  Budget budget;
  Status over = Ok();
  std::string pending;
  auto read = [&](std::string_view chunk) {
    if (!over) return;
    pending.append(chunk);
    size_t start = 0;
    for (size_t end; over && (end = pending.find('\0', start)) != std::string::npos; start = end + 1) {
      // "<mode> <type> <object> <size>\t<path>": the size is "-" for a folder or a submodule.
      const std::string_view record = std::string_view(pending).substr(start, end - start);
      const std::string meta(record.substr(0, record.find('\t')));
      char type[16] = {};
      unsigned long long size = 0;
      const bool blob = std::sscanf(meta.c_str(), "%*s %15s %*s %llu", type, &size) == 2 && std::string_view(type) == "blob";
      over = budget.Add(blob ? size : 0, "repository", options);
    }
    pending.erase(0, start);
    if (!over) stop_listing();
  };
  Status listed = RunGitIn(list_ctx, git, repo, env, {"ls-tree", "-r", "-t", "-l", "-z", "HEAD"},
                           executil::Stream::Writer(read));
  if (!over) return over;
  return listed;
}

std::string TrimSlashes(std::string_view s) {
  while (s.starts_with('/')) s.remove_prefix(1);
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::string EscapePathSegment(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

Status DownloadTarselHub(const Context& ctx, std::string_view url, const fs::path& dest,
                         const InstallOptions& options, std::vector<archive::DroppedEntry>& dropped) {
  std::string hub = options.sources.hub_url;
  while (hub.ends_with('/')) hub.pop_back();
  if (hub.empty()) return Err("skill hub address not set (KELVANTO_SKILL_HUB_URL)");
  std::string_view rest = url;
  const std::string hub_prefix = hub + "/";
  if (rest.starts_with(hub_prefix)) rest.remove_prefix(hub_prefix.size());
  if (rest.starts_with("tarselhub://")) rest.remove_prefix(12);
  const std::string slug = TrimSlashes(rest);
  const std::string address = fmt::format("{}/api/v1/packages/{}/download", hub, EscapePathSegment(slug));
  return DownloadAndExtract(
      ctx, address, dest, options, dropped,
      [](const Fetched& f) -> Status { return Err("tarselhub returned {}: {}", f.status, f.body); },
      [&](const Error& e) { return wrap(e, "fetch {}", base::RedactURL(address)); });
}

Status DownloadGitHub(const Context& ctx, std::string_view url, const fs::path& dest, const InstallOptions& options,
                      std::vector<archive::DroppedEntry>& dropped) {
  std::string address(url);
  if (address.ends_with(".git")) address.resize(address.size() - 4);
  if (address.find("://") == std::string::npos) {
    const std::string& host = options.sources.code_host;
    if (host.empty()) return Err("code-hosting host not set (KELVANTO_CODE_HOST); give a full address");
    if (!address.starts_with(host + "/")) address = host + "/" + address;
    address = "https://" + address;
  }
  KV_TRY(RequireHttp(address));

  if (auto git = executil::LookPath("git")) {
    const Context git_ctx = ctx.WithTimeout(options.download_timeout);
    // Only the two web protocols, no prompts, no submodules: the address comes from the model.
    auto env = base::CurrentEnv()->With("GIT_TERMINAL_PROMPT", "0").With("GIT_ALLOW_PROTOCOL", "http:https");
    // Cloned without its files, so a repository beyond the caps never lands on disk as files.
    auto cmd = executil::CommandContext(git_ctx, *git,
                                        {"clone", "--depth=1", "--single-branch", "--no-recurse-submodules",
                                         "--no-checkout", "--", address, dest.string()});
    cmd.SetEnv(env.Entries());
    cmd.SetStdout(executil::Stream::Capture());
    cmd.SetStderr(executil::Stream::ToStdout());
    if (Status st = cmd.Run(); st) {
      Status files = CheckClonedTree(git_ctx, *git, dest, env.Entries(), options);
      if (files) files = RunGitIn(git_ctx, *git, dest, env.Entries(), {"checkout", "-q"});
      std::error_code ec;
      fs::remove_all(dest / ".git", ec);
      if (!files) {
        ClearFolder(dest);
        return std::unexpected(files.error());
      }
      RemoveLinks(dest, dropped);
      return Ok();
    }
    log::Debug().Str("output", cmd.CapturedStdout()).Msg("git clone failed, trying ZIP fallback");
    ClearFolder(dest);
    if (ctx.Done()) return ctx.Err();
  }
  for (std::string_view branch : {"main", "master"}) {
    if (DownloadAndExtractZip(ctx, address + "/archive/refs/heads/" + std::string(branch) + ".zip", dest, options,
                              dropped)) {
      return Ok();
    }
    ClearFolder(dest);
    dropped.clear();
  }
  return Err("failed to clone or download from {}", base::RedactURL(address));
}

Status DownloadZip(const Context& ctx, std::string_view url, const fs::path& dest, const InstallOptions& options,
                   std::vector<archive::DroppedEntry>& dropped) {
  if (IsHttpURL(url)) return DownloadAndExtractZip(ctx, std::string(url), dest, options, dropped);
  const fs::path local(url);
  std::error_code ec;
  const std::string absolute = fs::absolute(local, ec).lexically_normal().string();
  if (options.private_path && (options.private_path(std::string(url)) || (!ec && options.private_path(absolute)))) {
    return Err("{} holds private files and is not read as a package", std::string(url));
  }
  if (fs::is_directory(local, ec)) {
    Budget budget;
    return CopyFolder(local, dest, "", budget, options, dropped);
  }
  return ExtractPackage(local, dest, options, dropped);
}

}  // namespace kelvanto::skills::detail
