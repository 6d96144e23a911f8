// The four routes of the preview server and what every answer shares: CORS headers for the
// application's own pages, the ticket check, JSON answers and files with ranges and
// conditional requests.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "preview/daemon.h"
#include "preview/html_rewrite.h"
#include "preview/http_rules.h"
#include "preview/local_files.h"
#include "preview/mime.h"
#include "preview/paths.h"

namespace kelvanto::preview {
namespace {

using base::Json;

struct Route {
  std::string_view segment;  // "/preview/<segment>/"
  std::string_view kind;     // the ticket kind it serves
};
constexpr std::array<Route, 4> kRoutes = {{{"text", "code"}, {"dir", "dir"}, {"web", "web"}, {"raw", "web"}}};

void TextAnswer(HttpReply& r, int status, std::string_view message) {
  r.status = status;
  r.Set("Content-Type", "text/plain; charset=utf-8");
  r.Set("X-Content-Type-Options", "nosniff");
  r.body = std::string(message) + "\n";
  r.file.reset();
}

// JSON with <, > and & escaped, so an answer read as HTML by mistake carries no markup. They
// only ever stand inside strings, where the escape means the same character.
void JsonAnswer(HttpReply& r, const Json& value) {
  std::string text = base::DumpJson(value);
  std::string out;
  out.reserve(text.size() + 1);
  for (char c : text) {
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out.push_back(c);
  }
  out.push_back('\n');
  r.status = 200;
  r.Set("Content-Type", "application/json; charset=utf-8");
  r.body = std::move(out);
}

// A decimal integer; nullopt when blank or unreadable.
std::optional<int64_t> ParseInt(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string Param(std::string_view query, std::string_view key) {
  auto v = QueryValue(query, key);
  return v ? *v : std::string();
}

// A bridge failure: a sensitive file is refused like on the file routes, others are 400.
void BridgeFailure(HttpReply& r, const Error& err) {
  if (err.text() == kSensitiveBlocked) TextAnswer(r, 403, err.text());
  else TextAnswer(r, 400, err.text());
}

}  // namespace

void Daemon::writePreviewCORSHeaders(const HttpRequest& req, HttpReply& r) const {
  // Only the application's own pages may read answers from script; any other page (a site
  // open in the user's browser that learnt an address) gets no permission.
  std::string_view origin = req.Header("Origin");
  if (!origin.empty() && options_.origin_allowed && options_.origin_allowed(origin))
    r.Set("Access-Control-Allow-Origin", std::string(origin));
  r.Set("Vary", "Origin");
  r.Set("Access-Control-Allow-Methods", "GET,HEAD,OPTIONS");
  r.Set("Access-Control-Allow-Headers", "Content-Type,Accept,Origin");
}

HttpReply Daemon::Handle(const HttpRequest& req) {
  HttpReply r;
  // Whatever the answer, a HEAD request gets its head only.
  r.head = req.method == "HEAD";
  RequestTarget target = SplitTarget(req.target);
  const Route* route = nullptr;
  for (const Route& candidate : kRoutes) {
    if (target.path.starts_with(fmt::format("/preview/{}/", candidate.segment))) route = &candidate;
  }
  if (!route) {
    TextAnswer(r, 404, "404 page not found");
    return r;
  }
  writePreviewCORSHeaders(req, r);
  if (req.method == "OPTIONS") {
    r.status = 204;
    return r;
  }
  if (req.method != "GET" && req.method != "HEAD") {
    TextAnswer(r, 405, "method not allowed");
    r.Set("Allow", "GET, HEAD, OPTIONS");
    return r;
  }
  auto accepted = withTicket(target.path, target.query, route->segment, route->kind);
  if (!accepted) {
    TextAnswer(r, 403, accepted.error().text());
    return r;
  }
  if (route->segment == "text") {
    handlePreviewText(*accepted, target.query, r);
  } else if (route->segment == "dir") {
    handlePreviewDir(*accepted, target.query, r);
  } else if (route->segment == "web") {
    std::string rel = extractVirtualWebPath(target.path, accepted->raw_ref);
    if (base::IsBlank(rel)) rel = accepted->ticket.entry_rel;
    serveLocalWeb(accepted->ticket, rel, true, req, r);
  } else {
    std::string rel(base::TrimSpace(Param(target.query, "path")));
    if (rel.empty()) TextAnswer(r, 400, "path is required");
    else serveLocalWeb(accepted->ticket, rel, false, req, r);
  }
  return r;
}

Result<Daemon::Accepted> Daemon::withTicket(std::string_view raw_path, std::string_view raw_query,
                                             std::string_view segment, std::string_view kind) {
  auto ref = extractTicketID(raw_path, segment);
  if (!ref) {
    log::Warn().Str("path", raw_path).Str("kind", kind).Msg("preview ticket reject: invalid path");
    return Err("invalid preview path");
  }
  const std::string session(base::TrimSpace(Param(raw_query, "sessionId")));
  std::lock_guard lock(mu_);
  auto it = tickets_.find(ref->id);
  if (it == tickets_.end()) {
    log::Warn().Str("ticket", ref->id).Str("kind", kind).Msg("preview ticket reject: not found");
    return Err("preview ticket not found");
  }
  Ticket& t = it->second;
  if (t.kind != kind) {
    log::Warn().Str("ticket", ref->id).Str("kind", kind).Str("actual", t.kind).Msg("preview ticket reject: kind mismatch");
    return Err("preview ticket kind mismatch");
  }
  const base::SysTime at = now();
  if (t.expires_at < at) {
    tickets_.erase(it);
    log::Warn().Str("ticket", ref->id).Str("kind", kind).Msg("preview ticket reject: expired");
    return Err("preview ticket expired");
  }
  if (!session.empty() && session != t.session_id) {
    log::Warn().Str("ticket", ref->id).Str("kind", kind).Str("sessionID", session)
        .Msg("preview ticket reject: session mismatch");
    return Err("preview session mismatch");
  }
  t.expires_at = at + kTicketLifetime;
  last_active_ = at;
  return Accepted{t, ref->raw};
}

void Daemon::handlePreviewText(const Accepted& a, std::string_view query, HttpReply& r) {
  int64_t max_bytes = ParseInt(Param(query, "maxBytes")).value_or(0);
  if (max_bytes <= 0) max_bytes = kDefaultTextBytes;
  if (max_bytes > kMaxTextBytes) max_bytes = kMaxTextBytes;
  auto text = ReadLocalPreviewTextFile(a.ticket.abs_path, max_bytes, policy());
  if (!text) return BridgeFailure(r, text.error());
  JsonAnswer(r, *text);
}

void Daemon::handlePreviewDir(const Accepted& a, std::string_view query, HttpReply& r) {
  // Blank or unreadable values read as 0: the default page from the start.
  const int64_t limit = ParseInt(Param(query, "limit")).value_or(0);
  const int64_t cursor = ParseInt(Param(query, "cursor")).value_or(0);
  auto page = PageLocalPreviewDirectory(a.ticket.abs_path, cursor, limit, policy());
  if (!page) return BridgeFailure(r, page.error());
  JsonAnswer(r, *page);
}

void Daemon::serveLocalWeb(const Ticket& t, std::string_view rel, bool rewrite_html, const HttpRequest& req,
                           HttpReply& r) {
  auto resolved = resolveUnderWebRoot(t.root_dir, rel, policy());
  if (!resolved) return TextAnswer(r, 403, resolved.error().text());
  const std::string& path = *resolved;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return TextAnswer(r, 404, "file not found");
  if (S_ISDIR(st.st_mode)) return TextAnswer(r, 403, "directory access denied");
  if (st.st_size > kMaxServedBytes) return TextAnswer(r, 413, "file too large");

  // O_NONBLOCK: a named pipe placed under the root must not hold a server thread.
  int raw_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (raw_fd < 0) return TextAnswer(r, 500, "file open failed");
  auto fd = std::make_shared<base::UniqueFd>(raw_fd);
  // What is sent is the file that was opened, whatever the path names by now.
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return TextAnswer(r, 500, "file open failed");
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (st.st_size > kMaxServedBytes) return TextAnswer(r, 413, "file too large");

  std::string ext = base::ToLower(PathExt(path));
  if (rewrite_html && (ext == ".html" || ext == ".htm")) {
    std::string html;
    html.reserve(size);
    std::vector<char> buf(64 * 1024);
    while (true) {
      ssize_t n = ::pread(fd->get(), buf.data(), buf.size(), static_cast<off_t>(html.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return TextAnswer(r, 500, "file open failed");
      if (n == 0) break;
      html.append(buf.data(), static_cast<size_t>(n));
      // It grew after its size was read.
      if (html.size() > static_cast<size_t>(kMaxServedBytes)) return TextAnswer(r, 413, "file too large");
    }
    r.status = 200;
    r.Set("Content-Type", "text/html; charset=utf-8");
    r.body = rewriteLocalHTMLForPreview(html);
    return;
  }

  const base::SysTime mtime = StatModTime(st);
  const std::string etag = MakeETag(st.st_ino, size, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
  r.Set("Accept-Ranges", "bytes");
  r.Set("Last-Modified", FormatHTTPDate(mtime));
  r.Set("ETag", etag);
  Conditions cond{req.method,
                  req.Header("If-Match"),
                  req.Header("If-None-Match"),
                  req.Header("If-Modified-Since"),
                  req.Header("If-Unmodified-Since"),
                  req.Header("If-Range")};
  switch (EvaluatePreconditions(cond, etag, mtime)) {
    case Precondition::kNotModified:
      r.status = 304;
      return;
    case Precondition::kFailed:
      return TextAnswer(r, 412, "precondition failed");
    case Precondition::kProceed:
      break;
  }
  r.Set("Content-Type", detectContentTypeFromPath(path));
  // Ranges are defined for GET only; under a stale If-Range the whole file goes out.
  std::string_view range = req.method == "GET" && RangeStillValid(cond, etag, mtime) ? req.Header("Range") : "";
  RangeResult rr = EvaluateRange(range, size);
  switch (rr.outcome) {
    case RangeOutcome::kUnsatisfiable:
      TextAnswer(r, 416, "range not satisfiable");
      r.Set("Content-Range", fmt::format("bytes */{}", size));
      return;
    case RangeOutcome::kPartial:
      r.status = 206;
      r.Set("Content-Range", fmt::format("bytes {}-{}/{}", rr.range.start, rr.range.start + rr.range.length - 1, size));
      r.file = FileSpan{fd, rr.range.start, rr.range.length};
      return;
    case RangeOutcome::kWhole:
      r.status = 200;
      r.file = FileSpan{fd, 0, size};
      return;
  }
}

}  // namespace kelvanto::preview
