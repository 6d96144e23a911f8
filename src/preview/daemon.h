#pragma once
// The preview server: a loopback HTTP server, started on demand, that lets the user interface
// show a local text file, a folder listing or a local web page (an HTML or PDF file and the
// files beside it). Only what a ticket grants can be read:
//
//   /preview/text/<ticket>?maxBytes=N          JSON of a text file's beginning     (kind "code")
//   /preview/dir/<ticket>?limit=N&cursor=N     JSON page of a folder's entries     (kind "dir")
//   /preview/web/<ticket>/_/<relative path>    a file under the page's folder,
//                                              HTML pages rewritten                (kind "web")
//   /preview/raw/<ticket>?path=<relative path> a file under the page's folder      (kind "web")
//
// A ticket lives 10 minutes after its last use. The server stops after 5 idle minutes (seen by
// a clean-up pass every 60 s), on Stop and at shutdown; a stop forgets every ticket, and the
// next start takes another port, so addresses handed out before stop working.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"
#include "base/time.h"
#include "preview/http_server.h"
#include "preview/http_types.h"
#include "preview/sensitive.h"

namespace kelvanto::preview {

inline constexpr std::chrono::minutes kTicketLifetime{10};
inline constexpr std::chrono::seconds kCleanupPeriod{60};
inline constexpr std::chrono::minutes kIdleStop{5};
inline constexpr std::chrono::milliseconds kShutdownLimit{2000};
inline constexpr int64_t kMaxServedBytes = 209715200;  // 200 MiB, web and raw routes

// Waits for the duration; false when the stop token fired first.
using CleanupWait = std::function<bool(std::stop_token, std::chrono::milliseconds)>;

struct DaemonOptions {
  const base::Clock* clock = nullptr;  // null: the system clock
  CleanupWait cleanup_wait;            // empty: a real wait
  // The pages allowed to read answers from script (Access-Control-Allow-Origin); empty: none.
  std::function<bool(std::string_view origin)> origin_allowed;
  // What is never served; asked at every request. Empty: the fixed list only.
  std::function<SensitivePolicy()> sensitive_policy;
  ServerOptions server;
  std::chrono::milliseconds shutdown_limit = kShutdownLimit;
};

struct Ticket {
  std::string id;
  std::string kind;        // "code", "dir", "web"
  std::string session_id;  // "_global" when the caller gave none
  std::string abs_path;    // symlink-resolved target
  std::string root_dir;    // web tickets: the page's folder
  std::string entry_rel;   // web tickets: the page's file name
  base::SysTime expires_at;
};

class Daemon {
 public:
  explicit Daemon(DaemonOptions options = {});
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Starts the server when it is stopped, then grants the absolute path under the kind the
  // hint and the file decide: {"kind", "ticket", "previewURL", "expiresAt", "meta"}.
  Result<base::Json> CreateTicket(std::string_view session_id, const std::string& abs_path, std::string_view hint);
  // Stops the server and forgets every ticket; nothing when it does not run. Must not be
  // called from a request handler.
  void Stop();

  bool Running() const;
  // "http://127.0.0.1:PORT" while running, else "".
  std::string BaseURL() const;

  // Answers one request (the server calls it on its threads).
  HttpReply Handle(const HttpRequest& req);

 private:
  struct Accepted {
    Ticket ticket;
    std::string raw_ref;  // the ticket as it stands in the request path
  };

  Status ensureRunning();
  void cleanupLoop(std::stop_token stop);
  std::string buildPreviewURLLocked(const Ticket& t) const;
  base::SysTime now() const { return clock_.Now(); }
  SensitivePolicy policy() const;

  // Routes (routes.cpp).
  Result<Accepted> withTicket(std::string_view raw_path, std::string_view raw_query, std::string_view segment,
                              std::string_view kind);
  void handlePreviewText(const Accepted& a, std::string_view query, HttpReply& r);
  void handlePreviewDir(const Accepted& a, std::string_view query, HttpReply& r);
  void serveLocalWeb(const Ticket& t, std::string_view rel, bool rewrite_html, const HttpRequest& req, HttpReply& r);
  void writePreviewCORSHeaders(const HttpRequest& req, HttpReply& r) const;

  const DaemonOptions options_;
  const base::Clock& clock_;

  std::mutex start_mu_;  // one start at a time
  mutable std::mutex mu_;
  bool running_ = false;
  std::unique_ptr<HttpServer> server_;
  std::string base_url_;
  std::map<std::string, Ticket> tickets_;
  base::SysTime last_active_;
  std::jthread cleaner_;
  // Clean-up loops that stopped the server themselves and so could not be joined there.
  std::vector<std::jthread> retired_;
  uint16_t last_port_ = 0;
};

// ---- what the bound method CreatePreviewTicket does around the daemon ----

struct PreviewTicketInput {
  std::string rawTarget;
  std::string normalizedPath;
  std::string kindHint;
  std::string sessionID;
};

// The bound method's argument: an object with those four keys (absent keys stay blank).
Status DecodeJson(const base::Json& j, PreviewTicketInput& out, std::string_view path);

// "dir", "web", "code" or "markdown" (trimmed, lower-cased); anything else "".
std::string normalizePreviewKindHint(std::string_view hint);
// The target starts with http:// or https:// (any case, blanks trimmed).
bool isRemoteWebURL(std::string_view target);
// The ticket kind of a path (folder or file) under a normalised hint, or the mismatch error.
Result<std::string> resolveTicketKind(std::string_view path, bool is_dir, std::string_view hint);

// Web addresses pass through, a Markdown hint is answered without a ticket, anything else
// gets a ticket from the daemon that `daemon` makes on first use.
Result<base::Json> CreatePreviewTicket(const PreviewTicketInput& in, const base::Clock& clock,
                                       const std::function<Daemon&()>& daemon);

}  // namespace kelvanto::preview
