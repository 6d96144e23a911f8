#include "httpclient/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/files.h"
#include "base/text.h"
#include "base/url.h"

namespace kelvanto::httpclient {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyFree {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeFree {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool IsLoopbackHost(std::string_view host) {
  return host == "localhost" || host.starts_with("127.") || host == "[::1]" || host == "::1";
}

// Headers that say nothing about who is asking: the only ones a request may carry and still
// follow a redirect to another origin. A followed request repeats every header the caller set,
// so a request with any other header ("X-Api-Key", a session id) refuses such a redirect.
bool TravelsAnywhere(std::string_view name) {
  for (std::string_view safe : {"Accept", "Accept-Encoding", "Accept-Language", "Cache-Control", "Content-Type",
                                "User-Agent"}) {
    if (HeaderNameEqual(name, safe)) return true;
  }
  return false;
}

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string UrlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, flags) != CURLUE_OK || !text) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

// "scheme://host:port" of the address; "" when it does not parse.
std::string OriginOf(const std::string& url) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_DEFAULT_SCHEME) != CURLUE_OK) return {};
  const std::string host = base::ToLower(UrlPart(u.get(), CURLUPART_HOST));
  if (host.empty()) return {};
  return base::ToLower(UrlPart(u.get(), CURLUPART_SCHEME)) + "://" + host + ":" +
         UrlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

// libcurl's own limit when it follows by itself.
constexpr int kMaxRedirects = 10;
// A redirect's body is a short note; this much of a 3xx reply is kept back while libcurl
// reads its head (a 3xx that turns out not to redirect is then handed over whole).
constexpr size_t kHeldBodyBytes = 1 << 20;

// The address libcurl's own following would request: the one it names (CURLINFO_REDIRECT_URL,
// resolved but not encoded) put through its URL parser as its following does, against the
// address of this hop. Nullopt where that parser refuses it, as libcurl's following fails.
std::optional<std::string> FollowedURL(const std::string& here, const std::string& to) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, here.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, to.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK)
    return std::nullopt;
  std::string out = UrlPart(u.get(), CURLUPART_URL);
  if (out.empty()) return std::nullopt;
  return out;
}

// Everything one exchange (one hop of a request) shares with the libcurl callbacks.
struct Exchange {
  CURL* easy = nullptr;
  const ClientOptions* options = nullptr;
  const HeadersFunc* on_headers = nullptr;
  const ChunkFunc* on_chunk = nullptr;
  Response head;
  bool head_final = false;      // the head the caller gets has arrived
  bool head_delivered = false;  // on_headers ran (or would have)
  // A 3xx head, kept from the caller until libcurl says where it redirects (it tells only
  // once the exchange is over), with its body.
  bool held = false;
  std::string held_body;
  bool held_overflow = false;
  std::optional<Error> callback_error;
  Clock::time_point last_byte;

  // The head is over (its blank line, or the body starts where libcurl saw its end): libcurl's
  // status code tells a redirect, held back, from the answer. False when on_headers failed.
  bool HeadEnded() {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    head.status = static_cast<int>(code);
    if (options->follow_redirects && code >= 300 && code < 400) {
      held = true;
      return true;
    }
    head_final = true;
    return Deliver();
  }

  bool Deliver() {
    head_delivered = true;
    if (on_headers && *on_headers) {
      Status st = (*on_headers)(head);
      if (!st) {
        callback_error = st.error();
        return false;
      }
    }
    return true;
  }

  bool Chunk(std::string_view data) {
    if (data.empty() || !on_chunk || !*on_chunk) return true;
    Status st = (*on_chunk)(data);
    if (!st) {
      callback_error = st.error();
      return false;
    }
    return true;
  }
};

// Proto and reason of a status line; the code is libcurl's, which is what it acts on.
void ParseStatusLine(std::string_view line, Response& head) {
  head = Response{};
  size_t sp = line.find_first_of(" \t");
  head.proto = std::string(line.substr(0, sp));
  if (sp == std::string_view::npos) return;
  std::string_view rest = TrimOWS(line.substr(sp));
  size_t i = 0;
  while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
  head.reason = std::string(TrimOWS(rest.substr(i)));
}

size_t OnHeaderLine(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t len = size * n;
  x->last_byte = Clock::now();
  if (x->head_delivered || x->held) return len;  // trailers of a chunked body
  std::string_view raw(data, len);
  while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.remove_suffix(1);
  if (raw.starts_with("HTTP/")) {
    ParseStatusLine(raw, x->head);
    return len;
  }
  if (raw.empty()) {
    long code = 0;
    curl_easy_getinfo(x->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200) return len;  // an interim head: the real one follows
    return x->HeadEnded() ? len : 0;
  }
  if ((raw.front() == ' ' || raw.front() == '\t') && !x->head.headers.empty()) {
    x->head.headers.back().value += " " + std::string(TrimOWS(raw));  // folded line
    return len;
  }
  size_t colon = raw.find(':');
  if (colon == std::string_view::npos) return len;
  x->head.headers.push_back(
      Header{std::string(raw.substr(0, colon)), std::string(TrimOWS(raw.substr(colon + 1)))});
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t len = size * n;
  x->last_byte = Clock::now();
  if (!x->head_delivered && !x->held && !x->HeadEnded()) return CURL_WRITEFUNC_ERROR;
  if (x->held) {
    if (len > kHeldBodyBytes - x->held_body.size()) {
      x->held_overflow = true;
      return CURL_WRITEFUNC_ERROR;
    }
    x->held_body.append(data, len);
    return len;
  }
  return x->Chunk(std::string_view(data, len)) ? len : CURL_WRITEFUNC_ERROR;
}

// Owns the libcurl objects of one request and everything they point into.
// The easy handle is declared last so it is freed first, before what it points into.
struct Prepared {
  char errbuf[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, SlistFree> headers;
  std::unique_ptr<curl_mime, MimeFree> mime;
  std::unique_ptr<CURL, EasyFree> easy;
};

Status AddMultipart(Prepared& p, const Multipart& form) {
  p.mime.reset(curl_mime_init(p.easy.get()));
  for (const auto& part : form.parts()) {
    curl_mimepart* mp = curl_mime_addpart(p.mime.get());
    curl_mime_name(mp, part.name.c_str());
    if (part.path) {
      // libcurl opens the file only while sending; say early and clearly when it cannot.
      std::FILE* f = std::fopen(part.path->c_str(), "rb");
      if (!f) return std::unexpected(base::ErrnoError("open", *part.path, errno));
      std::fclose(f);
      curl_mime_filedata(mp, part.path->c_str());
    } else {
      curl_mime_data(mp, part.data.data(), part.data.size());
    }
    if (!part.filename.empty()) curl_mime_filename(mp, part.filename.c_str());
    if (!part.content_type.empty()) curl_mime_type(mp, part.content_type.c_str());
  }
  curl_easy_setopt(p.easy.get(), CURLOPT_MIMEPOST, p.mime.get());
  return Ok();
}

void SetMethodAndBody(Prepared& p, const Request& req, const std::string& method) {
  CURL* e = p.easy.get();
  const bool with_body = !req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (req.multipart) {
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (with_body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

void SetHeaders(Prepared& p, const Request& req, const ClientOptions& opt) {
  curl_slist* list = nullptr;
  auto add = [&](const std::string& line) { list = curl_slist_append(list, line.c_str()); };
  for (const auto& h : req.headers) {
    if (HeaderNameEqual(h.name, "Connection")) continue;
    // "Name;" is libcurl's way to send a header with an empty value.
    add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  const auto has = [&](std::string_view name) { return FindHeader(req.headers, name).has_value(); };
  // "Name:" removes a header libcurl would add on its own; send only what the caller set.
  if (!has("Content-Type") && !req.multipart) add("Content-Type:");
  if (!has("Accept")) add("Accept:");
  if (!has("Expect")) add("Expect:");
  add("Connection: close");
  p.headers.reset(list);
  CURL* e = p.easy.get();
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
  if (!has("User-Agent") && !opt.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, opt.user_agent.c_str());
  if (!has("Accept-Encoding")) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
}

// Loopback addresses never go through a proxy from the environment.
void SetProxyRule(CURL* e, const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return;
  char* host = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host && IsLoopbackHost(host)) {
    curl_easy_setopt(e, CURLOPT_PROXY, "");
  }
  curl_free(host);
  curl_url_cleanup(u);
}

Result<std::unique_ptr<Prepared>> Prepare(const Request& req, const std::string& method,
                                          const ClientOptions& opt, Exchange& x) {
  if (req.multipart && !req.body.empty())
    return ErrKind(ErrorKind::kInvalid, "request has both a body and a multipart form");
  auto p = std::make_unique<Prepared>();
  p->easy.reset(curl_easy_init());
  if (!p->easy) return Err("cannot create an HTTP handle");
  CURL* e = p->easy.get();
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, p->errbuf);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (opt.connect_timeout.count() > 0)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeaderLine);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
  x.easy = e;
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
  SetProxyRule(e, req.url);
  if (opt.no_proxy) curl_easy_setopt(e, CURLOPT_PROXY, "");
  SetHeaders(*p, req, opt);
  SetMethodAndBody(*p, req, method);
  if (req.multipart) KV_TRY(AddMultipart(*p, *req.multipart));
  return p;
}

ErrorKind KindOf(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::kDeadline;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ErrorKind::kUnavailable;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ErrorKind::kInvalid;
    default:
      return ErrorKind::kGeneric;
  }
}

std::string DurationText(milliseconds d) { return base::FormatDuration(d); }

// The deadline that comes first among the time-outs in force right now.
std::optional<Clock::time_point> NextDeadline(const ClientOptions& opt, const Exchange& x,
                                              Clock::time_point start, const Context& ctx) {
  std::optional<Clock::time_point> next = ctx.Deadline();
  auto consider = [&](Clock::time_point t) {
    if (!next || t < *next) next = t;
  };
  if (opt.timeout.count() > 0) consider(start + opt.timeout);
  if (!x.head_final && opt.response_timeout.count() > 0) consider(start + opt.response_timeout);
  if (x.head_final && opt.idle_timeout.count() > 0) consider(x.last_byte + opt.idle_timeout);
  return next;
}

// A time-out of ours that has run out, as its error text.
std::optional<Error> ExpiredTimeout(const ClientOptions& opt, const Exchange& x, Clock::time_point start,
                                    Clock::time_point now) {
  if (opt.timeout.count() > 0 && now >= start + opt.timeout)
    return Error("request timed out after " + DurationText(opt.timeout), ErrorKind::kDeadline);
  if (!x.head_final && opt.response_timeout.count() > 0 && now >= start + opt.response_timeout)
    return Error("no response within " + DurationText(opt.response_timeout), ErrorKind::kDeadline);
  if (x.head_final && opt.idle_timeout.count() > 0 && now >= x.last_byte + opt.idle_timeout)
    return Error("no data received for " + DurationText(opt.idle_timeout), ErrorKind::kDeadline);
  return std::nullopt;
}

// One hop of a request: the exchange with the address `req` names. A 3xx reply that libcurl
// reads as a redirect comes back as `redirect` (libcurl's absolute address) and reaches
// neither callback; any other reply went to the callbacks as it arrived.
struct Hop {
  Response head;
  std::string redirect;
};

Result<Hop> RunHop(const Context& ctx, const Request& req, const std::string& method, const ClientOptions& options,
                   const HeadersFunc& on_headers, const ChunkFunc& on_chunk, Clock::time_point start,
                   const std::function<Error(const Error&)>& fail) {
  Exchange x;
  x.options = &options;
  x.on_headers = &on_headers;
  x.on_chunk = &on_chunk;
  auto prepared = Prepare(req, method, options, x);
  if (!prepared) return std::unexpected(fail(prepared.error()));
  Prepared& p = **prepared;

  std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
  if (!multi) return std::unexpected(fail(Error("cannot create an HTTP transfer")));
  CURLM* m = multi.get();
  curl_multi_add_handle(m, p.easy.get());
  // Takes the handle out of the transfer before either is freed, on every path.
  struct Detach {
    CURLM* m;
    CURL* e;
    ~Detach() { curl_multi_remove_handle(m, e); }
  } detach{m, p.easy.get()};
  // A cancelled context wakes the wait below at once.
  std::stop_callback wake(ctx.StopToken(), [m] { curl_multi_wakeup(m); });

  x.last_byte = Clock::now();
  std::optional<CURLcode> result;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) return std::unexpected(fail(Error(curl_multi_strerror(mc))));
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    }
    if (result || running == 0) break;
    if (Status st = ctx.Err(); !st) return std::unexpected(fail(st.error()));
    const Clock::time_point now = Clock::now();
    if (auto expired = ExpiredTimeout(options, x, start, now)) return std::unexpected(fail(*expired));
    milliseconds wait{1000};
    if (auto next = NextDeadline(options, x, start, ctx)) {
      auto left = std::chrono::ceil<milliseconds>(*next - now);
      wait = std::clamp(left, milliseconds{1}, wait);
    }
    mc = curl_multi_poll(m, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    if (mc != CURLM_OK) return std::unexpected(fail(Error(curl_multi_strerror(mc))));
  }

  if (x.callback_error) return std::unexpected(*x.callback_error);
  if (x.held_overflow)
    return std::unexpected(fail(Error(fmt::format("redirect reply body exceeds {} bytes", kHeldBodyBytes),
                                      ErrorKind::kTooLarge)));
  const CURLcode rc = result.value_or(CURLE_OK);
  if (rc != CURLE_OK) {
    std::string text = p.errbuf[0] ? std::string(p.errbuf) : std::string(curl_easy_strerror(rc));
    return std::unexpected(fail(Error(std::move(text), KindOf(rc))));
  }
  // A 3xx head held back, or a head the connection's end cut short of its blank line.
  if (!x.head_delivered) {
    long code = 0;
    curl_easy_getinfo(p.easy.get(), CURLINFO_RESPONSE_CODE, &code);
    x.head.status = static_cast<int>(code);
    // libcurl names the address it would follow only now, after the exchange.
    char* to = nullptr;
    curl_easy_getinfo(p.easy.get(), CURLINFO_REDIRECT_URL, &to);
    if (options.follow_redirects && to && *to) {
      char* here = nullptr;
      curl_easy_getinfo(p.easy.get(), CURLINFO_EFFECTIVE_URL, &here);
      auto next = FollowedURL(here ? here : req.url, to);
      if (!next) {
        return std::unexpected(
            fail(Error(fmt::format("redirect to an address that cannot be followed: {}", base::Quote(base::RedactURL(to))))));
      }
      return Hop{std::move(x.head), *std::move(next)};
    }
    x.held = false;
    x.head_final = true;
    if (!x.Deliver() || !x.Chunk(x.held_body)) return std::unexpected(*x.callback_error);
  }
  return Hop{std::move(x.head), {}};
}

// The request libcurl would send after a redirect with this status: 301 and 302 turn a POST
// into a GET, 303 turns anything but HEAD into a GET (without the body); the others repeat
// the request as it was.
void Redirect(Request& req, std::string& method, int status, std::string to) {
  req.url = std::move(to);
  const bool to_get = ((status == 301 || status == 302) && method == "POST") || (status == 303 && method != "HEAD");
  if (!to_get) return;
  method = "GET";
  req.method = method;
  req.body.clear();
  req.multipart.reset();
}

}  // namespace

std::string MethodForError(std::string_view method) {
  std::string out = base::ToLower(method);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

std::string RedactURL(std::string_view url) { return base::RedactURL(url); }

Client::Client(ClientOptions options) : options_(std::move(options)) { GlobalInit(); }

Client NewNoKeepAliveTransport(ClientOptions options) { return Client(std::move(options)); }

// libcurl follows nothing by itself: each redirect it reads comes back from RunHop with the
// address libcurl resolved, and is checked here before anything is sent there.
Result<Response> Client::Stream(const Context& ctx, const Request& req, const HeadersFunc& on_headers,
                                const ChunkFunc& on_chunk) const {
  std::string method = req.method.empty() ? "GET" : req.method;
  // Errors name the request as the caller made it, whichever hop failed.
  const std::function<Error(const Error&)> fail = [&, asked = method](const Error& cause) {
    return wrap(cause, "{} \"{}\"", MethodForError(asked), RedactURL(req.url));
  };
  if (Status st = ctx.Err(); !st) return std::unexpected(fail(st.error()));

  const std::string origin = OriginOf(req.url);
  const bool origin_bound =
      std::any_of(req.headers.begin(), req.headers.end(), [](const Header& h) { return !TravelsAnywhere(h.name); });
  const Clock::time_point start = Clock::now();
  Request hop = req;
  for (int followed = 0;; ++followed) {
    Hop got = KV_TRY(RunHop(ctx, hop, method, options_, on_headers, on_chunk, start, fail));
    if (got.redirect.empty()) return std::move(got.head);
    if (followed == kMaxRedirects)
      return std::unexpected(fail(Error(fmt::format("Maximum ({}) redirects followed", kMaxRedirects))));
    // A request carrying headers meant for its own origin goes nowhere else.
    if (origin_bound && OriginOf(got.redirect) != origin) {
      return std::unexpected(fail(Error(
          fmt::format("redirect to another origin refused ({} {}): the request carries headers meant for {} only",
                      got.head.status, base::Quote(base::RedactURL(got.redirect)), origin),
          ErrorKind::kInvalid)));
    }
    Redirect(hop, method, got.head.status, std::move(got.redirect));
  }
}

Result<Response> Client::Do(const Context& ctx, const Request& req) const {
  std::string body;
  bool too_large = false;
  const size_t cap = options_.max_body_bytes;
  auto collect = [&](std::string_view chunk) -> Status {
    if (cap > 0 && chunk.size() > cap - body.size()) {
      too_large = true;
      return ErrKind(ErrorKind::kTooLarge, "response body exceeds {} bytes", cap);
    }
    body.append(chunk);
    return Ok();
  };
  auto head = Stream(ctx, req, nullptr, collect);
  if (!head) {
    if (too_large) {
      const std::string method = req.method.empty() ? "GET" : req.method;
      return Wrap(head.error(), "{} \"{}\"", MethodForError(method), RedactURL(req.url));
    }
    return std::unexpected(head.error());
  }
  head->body = std::move(body);
  return head;
}

}  // namespace kelvanto::httpclient
