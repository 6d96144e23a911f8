/*
 * Grants temporary access to local files through a loopback server. A preview request is cleaned
 * up first: web addresses and Markdown are answered directly, while other targets start the server
 * if needed and store a ticket from which the URL is built. mu_ guards the tickets and running
 * state shared by callers, handlers and the clean-up loop; start_mu_ is taken before it and
 * serialises starts. The loop drops expired tickets and may stop an idle server from its own
 * thread, which is then kept in retired_ until it can be joined.
 */
#include "preview/daemon.h"

#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>

#include "base/files.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "preview/paths.h"

namespace kelvanto::preview {
namespace {

using base::Json;

// The predicate never holds, so the wait ends only by time-out or stop request. wait_for returns
// false in both cases, and the stop token tells them apart.
bool RealWait(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

}  // namespace

// clock_ is bound from options_, so options_ has to stay declared first. A clock passed in is
// borrowed and must outlive the daemon.
Daemon::Daemon(DaemonOptions options)
    : options_(std::move(options)), clock_(options_.clock ? *options_.clock : base::SystemClock()) {
  last_active_ = now();
}

Daemon::~Daemon() {
  Stop();
  std::vector<std::jthread> retired;
  {
    std::lock_guard lock(mu_);
    // Joining must happen outside mu_: a retired loop may still be in Shutdown, waiting for
    // handlers that need this lock.
    retired.swap(retired_);
  }
  // jthread joins as it goes.
}

bool Daemon::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

std::string Daemon::BaseURL() const {
  std::lock_guard lock(mu_);
  return base_url_;
}

SensitivePolicy Daemon::policy() const {
  return options_.sensitive_policy ? options_.sensitive_policy() : SensitivePolicy{};
}

Status Daemon::ensureRunning() {
  // Held for the whole start, so concurrent first callers queue here and then find running_ true.
  std::lock_guard start(start_mu_);
  std::vector<std::jthread> retired;
  uint16_t avoid = 0;
  {
    std::lock_guard lock(mu_);
    if (running_) {
      last_active_ = now();
      return Ok();
    }
    retired.swap(retired_);
    avoid = last_port_;
  }
  retired.clear();  // joins loops that ended by stopping the server

  ServerOptions server_options = options_.server;
  server_options.avoid_port = avoid;
  auto server = HttpServer::Start([this](const HttpRequest& req) { return Handle(req); }, server_options);
  // Nothing but retired_ has changed yet, so a failed start leaves the daemon stopped and the next
  // call tries again.
  if (!server) return std::unexpected(server.error());
  const uint16_t port = (*server)->port();
  const std::string addr = fmt::format("127.0.0.1:{}", port);
  {
    std::lock_guard lock(mu_);
    server_ = std::move(*server);
    base_url_ = "http://" + addr;
    running_ = true;
    last_active_ = now();
    last_port_ = port;
    // cleaner_ is empty here because Stop moved the previous thread out. Assigning over a live
    // jthread would join it while mu_ is held.
    cleaner_ = std::jthread([this](std::stop_token stop) { cleanupLoop(stop); });
  }
  log::Info().Str("addr", addr).Msg("preview daemon started");
  return Ok();
}

void Daemon::cleanupLoop(std::stop_token stop) {
  const CleanupWait& wait = options_.cleanup_wait ? options_.cleanup_wait : CleanupWait(RealWait);
  while (wait(stop, kCleanupPeriod)) {
    bool reap = false;
    {
      std::lock_guard lock(mu_);
      const base::SysTime t = now();
      std::erase_if(tickets_, [&](const auto& entry) { return entry.second.expires_at < t; });
      // Both comparisons are strict. After activity at minute 0, a pass at minute 5 keeps the
      // server and one at minute 6 stops it.
      reap = running_ && t - last_active_ > kIdleStop;
    }
    if (reap) {
      log::Info().Msg("preview daemon idle reap");
      // Stop locks mu_ itself, so the pass has to release it first.
      Stop();
    }
  }
}

void Daemon::Stop() {
  std::unique_ptr<HttpServer> server;
  std::jthread loop;
  {
    std::lock_guard lock(mu_);
    // Clearing running_ under the lock lets just one caller take the server down; a second returns
    // at once, without waiting for that to finish.
    if (!running_) return;
    running_ = false;
    server = std::move(server_);
    base_url_.clear();
    tickets_.clear();
    // The loop that calls this cannot join itself; the next start or the destructor does.
    if (cleaner_.get_id() == std::this_thread::get_id()) {
      cleaner_.request_stop();
      retired_.push_back(std::move(cleaner_));
    } else {
      loop = std::move(cleaner_);
    }
  }
  // Handlers still running need the lock to finish, so it is released before waiting on them.
  loop.request_stop();
  // Not joinable when the loop itself made this call. Otherwise the loop may be in a pass, even
  // calling Stop, which then returns early.
  if (loop.joinable()) loop.join();
  if (server) server->Shutdown(options_.shutdown_limit);
  log::Info().Msg("preview daemon stopped");
}

// The caller holds mu_, since base_url_ changes on stop. In a web URL, a page's relative link
// css/a.css resolves below "/_/", so it stays under the same ticket.
std::string Daemon::buildPreviewURLLocked(const Ticket& t) const {
  if (t.kind == "dir") return base_url_ + "/preview/dir/" + t.id;
  if (t.kind == "code") return base_url_ + "/preview/text/" + t.id;
  return base_url_ + "/preview/web/" + t.id + "/_/" + encodePreviewPath(t.entry_rel);
}

Result<Json> Daemon::CreateTicket(std::string_view session_id, const std::string& abs_path, std::string_view hint) {
  // The server starts before the path is examined, so a missing file or a kind mismatch still
  // leaves it running.
  KV_TRY(ensureRunning());
  struct stat st {};
  if (::stat(abs_path.c_str(), &st) != 0) return std::unexpected(base::ErrnoError("stat", abs_path, errno));
  const bool is_dir = S_ISDIR(st.st_mode);
  std::string kind = KV_TRY(resolveTicketKind(abs_path, is_dir, hint));

  Ticket t;
  t.id = base::NewUUID();
  t.kind = kind;
  t.session_id = session_id.empty() ? "_global" : std::string(session_id);
  t.abs_path = abs_path;
  if (kind == "web") {
    t.root_dir = DirName(abs_path);
    t.entry_rel = BaseName(abs_path);
  }
  std::string url;
  {
    // The running check, URL and insertion share one lock, so Stop cannot clear the address
    // between them.
    std::lock_guard lock(mu_);
    // Stopped (idle or by a caller) since the start above.
    if (!running_) return Err("preview daemon is not running");
    t.expires_at = now() + kTicketLifetime;
    last_active_ = now();
    url = buildPreviewURLLocked(t);
    tickets_[t.id] = t;
  }
  log::Info().Str("ticket", t.id).Str("kind", kind).Str("sessionID", t.session_id).Str("path", abs_path)
      .Msg("preview ticket created");
  return Json{
      {"kind", kind},
      {"ticket", t.id},
      {"previewURL", url},
      {"expiresAt", base::UnixMilli(t.expires_at)},
      {"meta", Json{{"path", abs_path},
                    {"isDir", is_dir},
                    {"size", static_cast<int64_t>(st.st_size)},
                    {"modTime", base::FormatRFC3339Local(StatModTime(st))}}},
  };
}

Status DecodeJson(const Json& j, PreviewTicketInput& out, std::string_view path) {
  base::ObjectDecoder d(j, path);
  d.Field("rawTarget", out.rawTarget)
      .Field("normalizedPath", out.normalizedPath)
      .Field("kindHint", out.kindHint)
      .Field("sessionID", out.sessionID);
  return d.Done();
}

std::string normalizePreviewKindHint(std::string_view hint) {
  std::string h = base::ToLower(base::TrimSpace(hint));
  // An unknown hint becomes blank rather than an error, which leaves the choice to the file's
  // extension.
  if (h == "dir" || h == "web" || h == "code" || h == "markdown") return h;
  return "";
}

bool isRemoteWebURL(std::string_view target) {
  std::string t = base::ToLower(base::TrimSpace(target));
  return t.starts_with("http://") || t.starts_with("https://");
}

// The hint must already be normalised, as it is compared exactly. An explicit hint beats the
// extension: a .txt with "web" is "web", while an unhinted /page.HTM is "web" and /Makefile is
// "code".
Result<std::string> resolveTicketKind(std::string_view path, bool is_dir, std::string_view hint) {
  if (is_dir) {
    if (hint == "code" || hint == "web") return Err("path is a directory, but kind {} was requested", base::Quote(hint));
    return std::string("dir");
  }
  if (hint == "dir") return Err("path is a file, but kind {} was requested", base::Quote(hint));
  if (hint == "web" || hint == "code") return std::string(hint);
  std::string ext = base::ToLower(PathExt(path));
  if (ext == ".html" || ext == ".htm" || ext == ".pdf") return std::string("web");
  return std::string("code");
}

Result<Json> CreatePreviewTicket(const PreviewTicketInput& in, const base::Clock& clock,
                                 const std::function<Daemon&()>& daemon) {
  std::string target(base::TrimSpace(in.normalizedPath));
  if (target.empty()) target = std::string(base::TrimSpace(in.rawTarget));
  if (target.empty()) return Err("preview target is required");
  const std::string hint = normalizePreviewKindHint(in.kindHint);
  const std::string session(base::TrimSpace(in.sessionID));
  const int64_t expires = base::UnixMilli(clock.Now() + kTicketLifetime);

  // Checked before path normalisation, which is meant for local paths. The hint plays no part for
  // a web address.
  if (isRemoteWebURL(target)) {
    return Json{{"kind", "web"},
                {"ticket", ""},
                {"previewURL", target},
                {"expiresAt", expires},
                {"meta", Json{{"path", target}, {"external", true}}}};
  }
  std::string path = KV_TRY(normalizeLocalPreviewCandidate(target));
  if (hint == "markdown") {
    return Json{{"kind", "markdown"},
                {"ticket", ""},
                {"previewURL", ""},
                {"expiresAt", expires},
                {"meta", Json{{"path", path}}}};
  }
  // The daemon is asked for only here, so the answers above never create one.
  return daemon().CreateTicket(session, path, hint);
}

}  // namespace kelvanto::preview
