/*
 * Asks the cloud whether a newer release exists, downloads the one it offered and hands it to a
 * script that replaces the running program. CheckUpdate stores the offer in latest_ under mu_, and
 * DownloadUpdate accepts only the URL of that stored offer, so a check has to come first. The
 * archive is streamed into a fresh private folder while it is hashed, and install is reached only
 * when size and hash match the offer. install unpacks it, writes the script and its log beside it,
 * launches the script and asks for a delayed quit.
 */
#include "cloud/ota.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "archive/zip_extract.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "base/url.h"
#include "cloud/address.h"
#include "cloud/envelope.h"
#include "cloud/values.h"
#include "httpclient/client.h"

namespace kelvanto::cloud {

using base::Json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kArchiveName = "kelvanto-update.zip";
constexpr std::string_view kScriptName = "kelvanto-update.sh";
constexpr std::string_view kLogName = "kelvanto-update.log";

// DownloadUpdate and install report errors in this form instead of through Result, so a caller has
// to look at "success".
Json Failure(std::string_view error) { return Json{{"success", false}, {"error", error}}; }

// A missing key and a value of another type both give "". A file_hash sent as a number thus ends
// up as "update hash missing" in DownloadUpdate.
std::string TextOf(const Json& obj, std::string_view key) {
  const Json* v = Member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Fields of the wrong type are skipped and keep their defaults, so one odd field does not lose the
// whole offer. What the download depends on, the hash and the size, is checked in DownloadUpdate
// before use.
OTALatestVersion DecodeLatest(const Json& j) {
  OTALatestVersion v;
  v.id = TextOf(j, "id");
  v.version = TextOf(j, "version");
  v.platform = TextOf(j, "platform");
  v.channel = TextOf(j, "channel");
  v.download_url = TextOf(j, "download_url");
  v.file_hash = TextOf(j, "file_hash");
  if (const Json* size = Member(j, "file_size"); size && size->is_number()) v.file_size = intFromAny(size);
  v.release_notes = TextOf(j, "release_notes");
  if (const Json* f = Member(j, "force_update"); f && f->is_boolean()) v.force_update = f->get<bool>();
  v.min_version = TextOf(j, "min_version");
  v.published_at = TextOf(j, "published_at");
  return v;
}

// A SHA-256 digest has 32 bytes, hence 64 hex digits.
bool IsSha256Hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (base::HexDigitValue(c) < 0) return false;
  }
  return true;
}

// Streams the body into a new file, hashing as it goes and refusing more than `limit` bytes.
class ArchiveSink {
 public:
  ArchiveSink(base::UniqueFd fd, uint64_t limit) : fd_(std::move(fd)), limit_(limit), md_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(md_.get(), EVP_sha256(), nullptr);
  }
  Status Write(std::string_view chunk) {
    // Tested before anything is hashed or written, so the file cannot grow past the limit. With a
    // limit of 100 and 90 bytes written, a chunk of 20 is refused and the file stays at 90.
    if (written_ + chunk.size() > limit_) {
      return ErrKind(ErrorKind::kTooLarge, "update larger than its announced size of {} bytes", limit_);
    }
    // The chunk is hashed once as a whole, outside the loop, so a write that is interrupted or
    // split does not count bytes twice.
    EVP_DigestUpdate(md_.get(), chunk.data(), chunk.size());
    while (!chunk.empty()) {
      // write may take fewer bytes than it was given; the loop drops those taken and goes on with
      // the rest.
      const ssize_t n = ::write(fd_.get(), chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Err("write update archive: {}", std::strerror(errno));
      }
      chunk.remove_prefix(static_cast<size_t>(n));
      written_ += static_cast<uint64_t>(n);
    }
    return Ok();
  }
  Status Close() {
    // Flushing first brings out write errors the system had held back, while the download can
    // still be refused. When Close is not reached, the descriptor is closed by its owner, fd_.
    if (::fsync(fd_.get()) != 0) return Err("write update archive: {}", std::strerror(errno));
    fd_.reset();
    return Ok();
  }
  uint64_t written() const { return written_; }
  // Finishes the hash context, so call it once and after the last Write.
  std::string HexDigest() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md_.get(), out, &len);
    return base::HexEncode(std::string_view(reinterpret_cast<const char*>(out), len));
  }

 private:
  struct MdFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  base::UniqueFd fd_;
  uint64_t limit_;
  uint64_t written_ = 0;
  std::unique_ptr<EVP_MD_CTX, MdFree> md_;
};

Result<fs::path> MakeDownloadDir(const fs::path& temp_dir) {
  std::string tmpl = (temp_dir / "kelvanto-update-XXXXXX").string();
  // mkdtemp overwrites the six X in place, which is why it gets the string's own buffer. Each
  // download has a folder of its own, so two of them do not share files.
  if (::mkdtemp(tmpl.data()) == nullptr) return Err("create download folder: {}", std::strerror(errno));
  return fs::path(tmpl);  // mkdtemp makes it 0700
}

// A configured path wins; otherwise the kernel's link to the running program is read.
Result<fs::path> CurrentExecutable(const fs::path& configured) {
  if (!configured.empty()) return configured;
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Err("executable path: {}", ec.message());
  return p;
}

}  // namespace

// Decided when the program is built, not by asking the machine: whatever is not built for aarch64
// reports "amd64".
std::string_view OTACpuType() {
#if defined(__aarch64__)
  return "arm64";
#else
  return "amd64";
#endif
}

Json OTACheckRequestBody(std::string_view current_version) {
  Json body = Json::object();
  body["platform"] = kOTAPlatform;
  body["cpu_type"] = OTACpuType();
  body["current_version"] = current_version;
  body["channel"] = "stable";
  return body;
}

// Strict about the outer fields and lenient inside latest_version. A has_update that is not a
// boolean fails the reply, a missing one keeps the default, and a latest_version that is null or
// absent leaves the optional empty.
Result<OTACheckResponse> ParseOTACheckReply(std::string_view body, int status) {
  if (status != 200) return Err("OTA check non-200: {}", status);
  const std::string data = KV_TRY(normalizeCloudResponse(base::TrimSpace(body), status));
  auto decoded = base::ParseJson(base::TrimSpace(data));
  if (!decoded) return Wrap(decoded.error(), "decode OTA check reply");
  if (!decoded->is_object()) return Err("decode OTA check reply: want an object");
  OTACheckResponse out;
  if (const Json* has = Member(*decoded, "has_update")) {
    if (!has->is_boolean()) return Err("decode OTA check reply: has_update is not a boolean");
    out.has_update = has->get<bool>();
  }
  if (const Json* latest = Member(*decoded, "latest_version"); latest && !latest->is_null()) {
    if (!latest->is_object()) return Err("decode OTA check reply: latest_version is not an object");
    out.latest_version = DecodeLatest(*latest);
  }
  return out;
}

Updater::Updater(UpdaterDeps deps) : deps_(std::move(deps)) {}

// Returns a copy, so DownloadUpdate works on one unchanging offer even when another check replaces
// latest_ meanwhile.
std::optional<OTALatestVersion> Updater::Latest() const {
  std::lock_guard lock(mu_);
  return latest_;
}

// A blank address is the one case returned as an error. A failed request, another status than 200
// or an unreadable reply is logged at debug level and answered with has_update false. Those early
// returns leave latest_ as it was, so an earlier offer can still be downloaded.
Result<Json> Updater::CheckUpdate(const Context& ctx) {
  const Json none = Json{{"has_update", false}};
  const std::string address = deps_.address ? deps_.address() : CloudServiceAddress();
  if (base::IsBlank(address)) return Err("create request: cloud service address not configured");
  const std::string url = cloudURL(address, "/api/v1/ota/check");
  httpclient::ClientOptions opts;
  opts.timeout = kOTACheckTimeout;
  httpclient::Request req = httpclient::NewRequest("POST", url, base::DumpJson(OTACheckRequestBody(deps_.version)));
  req.SetHeader("Content-Type", "application/json");
  auto resp = httpclient::NewNoKeepAliveTransport(opts).Do(ctx.WithTimeout(kOTACheckTimeout), req);
  if (!resp) {
    log::Debug().Err(resp.error()).Msg("OTA check failed (network)");
    return none;
  }
  if (resp->status != 200) {
    log::Debug().Int("status", resp->status).Str("body", resp->body).Msg("OTA check non-200");
    return none;
  }
  auto reply = ParseOTACheckReply(resp->body, resp->status);
  if (!reply) {
    log::Debug().Err(reply.error()).Msg("OTA check API error");
    return none;
  }
  Json out = Json::object();
  out["has_update"] = reply->has_update;
  out["current_version"] = deps_.version;
  out["platform"] = kOTAPlatform;
  out["cpu_type"] = OTACpuType();
  // The page's copy carries no file_hash. DownloadUpdate takes the hash from latest_, not from its
  // caller.
  if (const auto& l = reply->latest_version) {
    Json v = Json::object();
    v["version"] = l->version;
    v["download_url"] = l->download_url;
    v["release_notes"] = l->release_notes;
    v["force_update"] = l->force_update;
    v["file_size"] = l->file_size;
    v["published_at"] = l->published_at;
    out["latest_version"] = std::move(v);
  }
  {
    std::lock_guard lock(mu_);
    // Assigned even when the reply has no latest_version: that clears the stored offer, and its
    // URL is refused from then on.
    latest_ = reply->latest_version;
  }
  log::Info().Bool("hasUpdate", reply->has_update).Str("current", deps_.version).Msg("OTA check complete");
  return out;
}

namespace {

constexpr int kMaxUpdateRedirects = 5;

bool LoopbackOrigin(std::string_view origin) {
  const size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view host = origin.substr(sep + 3);
  // Cut at the last colon, which with a port given is the one before it: "[::1]:8080" leaves
  // "[::1]" with its inner colons.
  host = host.substr(0, host.rfind(':'));
  return host == "localhost" || host == "[::1]" || host.starts_with("127.");
}

// The update is pinned only by the check's reply, so its bytes must come over https. Plain
// http is taken only from a loopback host while the cloud address is a loopback one too:
// the stand-in services of a test.
Status CheckUpdateTransport(std::string_view url, std::string_view cloud_address) {
  const std::string origin = OriginOf(url);
  if (origin.starts_with("https://")) return Ok();
  if (origin.starts_with("http://") && LoopbackOrigin(origin) && OriginOf(cloud_address).starts_with("http://") &&
      LoopbackOrigin(OriginOf(cloud_address))) {
    return Ok();
  }
  return Err("update download refused: only https addresses are allowed ({})", base::RedactURL(url));
}

// Where a redirect of `from` points; "" when it is neither absolute nor a path on the same origin.
std::string RedirectTarget(std::string_view from, std::string_view location) {
  location = base::TrimSpace(location);
  if (!OriginOf(location).empty()) return std::string(location);
  // A location starting with "//" names a host of its own, so it does not count as a path on the
  // same origin.
  if (location.starts_with('/') && !location.starts_with("//")) {
    const std::string origin = OriginOf(from);
    if (origin.empty()) return "";
    const size_t sep = from.find("://");
    const size_t path = from.find('/', sep + 3);
    return std::string(from.substr(0, path)) + std::string(location);
  }
  return "";
}

}  // namespace

// Runs its checks from cheap to costly: the offer and the transport before any request, then the
// size and the hash of what arrived, and only then install.
Json Updater::DownloadUpdate(const Context& ctx, std::string_view url_in) {
  const std::string url(base::TrimSpace(url_in));
  if (url.empty()) return Failure("download URL is empty");
  // Only what the last check offered, with a hash to hold it to: nothing is fetched otherwise.
  std::optional<OTALatestVersion> offered = Latest();
  if (!offered || offered->download_url != url) return Failure("download URL was not offered by an update check");
  if (!IsSha256Hex(base::TrimSpace(offered->file_hash))) return Failure("update hash missing");
  // Tested while the value is still signed, since the cast below would turn a negative size into
  // an enormous limit for the sink.
  if (offered->file_size <= 0) return Failure("update size missing");
  // The digests are compared as plain strings at the end, so the announced one is brought to a
  // single letter case here.
  const std::string want_hash = base::ToLower(base::TrimSpace(offered->file_hash));
  const uint64_t want_size = static_cast<uint64_t>(offered->file_size);

  const std::string address = deps_.address ? deps_.address() : CloudServiceAddress();
  if (auto st = CheckUpdateTransport(url, address); !st) return Failure(st.error().text());

  log::Info().Str("url", base::RedactURL(url)).Msg("starting OTA download");
  std::error_code ec;
  const fs::path temp = deps_.temp_dir.empty() ? fs::temp_directory_path(ec) : deps_.temp_dir;
  if (ec) return Failure(ec.message());

  httpclient::ClientOptions opts;
  opts.timeout = kOTADownloadTimeout;
  // Redirects are followed here, one at a time, and only on the same origin: a redirect to
  // another host would hand the download to a server the check never named.
  opts.follow_redirects = false;
  // Set only once a 200 answer has its archive file open, so a null sink also tells the code below
  // that there is nothing to install.
  std::unique_ptr<ArchiveSink> sink;
  fs::path download_dir, archive_path;
  int status = 0;
  std::string location;
  // Runs on the head of each answer, before its body. A redirect keeps its Location and succeeds
  // without a sink, other statuses fail the request, and the folder and file are made for a 200
  // alone, so redirects leave nothing on disk.
  auto on_head = [&](const httpclient::Response& head) -> Status {
    status = head.status;
    if (head.status == 301 || head.status == 302 || head.status == 303 || head.status == 307 || head.status == 308) {
      location = std::string(head.Header("Location").value_or(""));
      return Ok();
    }
    if (head.status != 200) return Err("HTTP {}", head.status);
    download_dir = KV_TRY(MakeDownloadDir(temp));
    archive_path = download_dir / kArchiveName;
    // O_EXCL refuses a name that already exists, so the sink starts with an empty file made by
    // this call.
    const int fd = ::open(archive_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Err("create update archive: {}", std::strerror(errno));
    sink = std::make_unique<ArchiveSink>(base::UniqueFd(fd), want_size);
    return Ok();
  };
  // Without a sink the body belongs to a redirect and is dropped.
  auto on_chunk = [&](std::string_view chunk) -> Status { return sink ? sink->Write(chunk) : Ok(); };
  // Usable at any stage: before a 200 answer there is neither sink nor folder and it merely builds
  // the reply.
  auto discard = [&](std::string_view error) {
    // A refused download leaves no archive behind to be run later by mistake.
    sink.reset();
    if (!download_dir.empty()) fs::remove_all(download_dir, ec);
    return Failure(error);
  };
  // Made once outside the loop, so all hops share a single deadline instead of each redirect
  // starting a new one.
  const Context download_ctx = ctx.WithTimeout(kOTADownloadTimeout);
  std::string current = url;
  Result<httpclient::Response> resp = std::unexpected(Error("no request made"));
  for (int hop = 0;; ++hop) {
    location.clear();
    resp = httpclient::NewNoKeepAliveTransport(opts).Stream(download_ctx, httpclient::NewRequest("GET", current),
                                                              on_head, on_chunk);
    // Past this test and the next, only an answer in the 300 range is left to follow.
    if (!resp || sink || status == 200) break;
    if (status < 300 || status >= 400) break;
    const std::string next = RedirectTarget(current, location);
    // Each target is compared with the address just requested. As the first one is the offered
    // URL, the whole chain stays on that URL's origin.
    if (next.empty() || OriginOf(next) != OriginOf(current)) {
      return discard(fmt::format("update download refused: redirected to another host ({})", base::RedactURL(next.empty() ? location : next)));
    }
    // hop counts from 0, so when the fifth request is answered with yet another redirect, 4 + 1
    // reaches the limit and no sixth is made.
    if (hop + 1 >= kMaxUpdateRedirects) return discard("update download refused: too many redirects");
    current = next;
  }
  if (!resp) return discard(resp.error().text());
  if (status != 200 || !sink) return discard(fmt::format("HTTP {}", status));
  if (auto closed = sink->Close(); !closed) return discard(closed.error().text());
  log::Info().Str("path", archive_path.string()).Int("bytes", static_cast<int64_t>(sink->written()))
      .Msg("OTA download complete");
  // Write has already refused any surplus, so this catches a body that ended short.
  if (sink->written() != want_size) {
    return discard(fmt::format("update size mismatch: got {} bytes, want {}", sink->written(), want_size));
  }
  if (sink->HexDigest() != want_hash) return discard("update hash mismatch");
  return install(archive_path, download_dir);
}

// Takes an archive whose size and hash have been checked. Everything that can fail here is done
// before Launch, so a refusal leaves the installed program untouched and no script running.
Json Updater::install(const fs::path& archive, const fs::path& download_dir) {
  // Until the script is handed the folder, a refusal removes it: nothing is left to run later.
  auto refuse = [&](std::string_view error) {
    std::error_code ec;
    fs::remove_all(download_dir, ec);
    return Failure(error);
  };
  const fs::path extracted = download_dir / "extracted";
  if (::mkdir(extracted.c_str(), 0700) != 0) return refuse(fmt::format("mkdir extracted: {}", std::strerror(errno)));
  archive::ExtractOptions xo;
  xo.dir_mode = 0700;
  // The owner's execute bit is set on the extracted files because the new program among them has
  // to be runnable.
  xo.file_mode = 0700;
  if (auto st = archive::ExtractZipFile(archive, extracted, xo); !st) {
    return refuse(fmt::format("解压失败: {}", st.error().text()));
  }
  auto current = CurrentExecutable(deps_.current_exe);
  if (!current) return refuse(current.error().text());
  auto new_exe = FindUpdateProgram(extracted, current->filename().string());
  if (!new_exe) return refuse(new_exe.error().text());

  // The script's text is built from the plan, so every field has to be set before
  // buildLinuxUpdateScript is called.
  UpdatePlan plan;
  plan.old_pid = ::getpid();
  plan.new_exe = *new_exe;
  plan.current_exe = *current;
  plan.download_dir = download_dir;
  plan.log_path = download_dir / kLogName;
  plan.script_path = download_dir / kScriptName;
  // Replacing the program means writing in its folder; when this process may not, the plan asks
  // for elevation, and the reply's action becomes "permission_required".
  plan.elevated = !canWriteDir(current->parent_path());
  plan.wait_rounds = deps_.wait_rounds;
  if (auto st = WriteNewPrivateFile(plan.script_path, buildLinuxUpdateScript(plan), 0700); !st) {
    return refuse(st.error().text());
  }
  // Created before the launch, so the logPath in both replies below names an existing file.
  if (auto st = WriteNewPrivateFile(plan.log_path, "", 0600); !st) return refuse(st.error().text());
  if (!deps_.launcher) return refuse("no update launcher");
  // This failure does not go through refuse: the folder stays, since the reply points at the log
  // inside it.
  if (auto st = deps_.launcher->Launch(plan); !st) {
    log::Error().Err(st.error()).Bool("elevated", plan.elevated).Msg("failed to launch Linux update script");
    Json out = Json::object();
    out["success"] = false;
    out["action"] = "failed";
    out["error"] = fmt::format("启动更新程序失败: {}", st.error().text());
    out["logPath"] = plan.log_path.string();
    return out;
  }
  log::Info().Str("script", plan.script_path.string()).Bool("elevated", plan.elevated)
      .Msg("Linux update script launched, exiting");
  // Asked for only after a successful launch, as the program must keep running when no script is
  // there to replace it. The delay leaves time for the reply below to be returned.
  deps_.launcher->Quit(kQuitForUpdateDelay);
  Json out = Json::object();
  out["success"] = true;
  out["action"] = plan.elevated ? "permission_required" : "relaunching";
  out["message"] = plan.elevated ? "请在系统权限弹窗中允许更新，随后将自动重启..." : "正在安装并重启...";
  out["logPath"] = plan.log_path.string();
  return out;
}

}  // namespace kelvanto::cloud
