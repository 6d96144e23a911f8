/*
 * Runs the sign-in and account binding that go through a web page and come back to a local HTTP
 * server. Init makes a random state, opens a loopback server for it, stores both as a Flow and
 * returns the page's URL; the browser's callback writes a code or an error into the Flow; Poll
 * picks that up, trades the code with the cloud and ends the Flow. Two locks are in play: mu_
 * guards the map of flows, each Flow's own mu what the callback and the polls share. Servers are
 * stopped with neither held. Unbind needs no Flow.
 */
#include "cloud/norbrin.h"

#include <openssl/rand.h>

#include <fmt/format.h>

#include <cstdio>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "cloud/core.h"
#include "cloud/envelope.h"
#include "cloud/values.h"
#include "net/loopback_server.h"

#ifndef KV_NORBRIN_URL
#define KV_NORBRIN_URL ""
#endif
#ifndef KV_NORBRIN_CLIENT_ID
#define KV_NORBRIN_CLIENT_ID ""
#endif

namespace kelvanto::cloud {

using base::Json;

// State, RedirectURI and ExpiresAt are set before the server starts serving and not written again,
// so they can be read without the lock. Polls share ownership, so a Flow outlives its removal from
// the map while one still uses it.
struct NorbrinAuth::Flow {
  std::string State;
  std::string RedirectURI;
  base::SysTime ExpiresAt{};

  std::mutex mu;  // Code, Err, exchanging, applied
  std::string Code;
  std::string Err;
  // exchanging is true while one poll has the code out with the cloud; applied means its result
  // has been taken over. A poll that sees either does not send the code again.
  bool exchanging = false;
  bool applied = false;

  // Last, so it goes first: its threads run the handler, which uses the fields above.
  std::unique_ptr<net::LoopbackServer> Server;

  void Shutdown() {
    if (Server) Server->Stop(std::chrono::seconds(1));
  }
};

namespace {

constexpr std::chrono::milliseconds kShutdownLimit{1000};

// A variable that is set but blank counts as unset. Both sources are trimmed, so a stray newline
// in the environment does not end up in the URL.
std::string Setting(std::string_view variable, std::string_view built_in) {
  if (auto v = base::CurrentEnv()->Get(variable); v && !base::IsBlank(*v)) return std::string(base::TrimSpace(*v));
  return std::string(base::TrimSpace(built_in));
}

// Go's query escaping: a blank as "+", every byte but letters, digits and "-_.~" as %XX.
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      // The high half of the byte picks the first digit, the low half the second: ':' is 0x3A,
      // giving "%3A".
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Query-component decoding; a bad escape keeps its bytes as they stand.
std::string QueryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && base::HexDigitValue(s[i + 1]) >= 0 && base::HexDigitValue(s[i + 2]) >= 0) {
      // Reached only when both digits are there: "%41" gives "A", while "%4" at the end stays
      // "%4".
      out += static_cast<char>(base::HexDigitValue(s[i + 1]) * 16 + base::HexDigitValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The first value of each key of the request target's query.
std::map<std::string, std::string> FirstQueryValues(std::string_view target) {
  std::map<std::string, std::string> out;
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view query = target.substr(q + 1);
  if (size_t hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  // Pairs are split before they are decoded, so an escaped '&' or '=' inside a value does not cut
  // it. With state=a&state=b try_emplace keeps a.
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    std::string key = QueryUnescape(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : QueryUnescape(pair.substr(eq + 1));
    out.try_emplace(std::move(key), std::move(value));
  }
  return out;
}

std::string_view TargetPath(std::string_view target) { return target.substr(0, target.find('?')); }

int64_t UnixMillis(base::SysTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

net::HttpReply PageReply(bool success, std::string_view message) {
  net::HttpReply r;
  r.status = 200;
  r.Set("Content-Type", "text/html; charset=utf-8");
  r.body = norbrinCallbackHTML(success, message);
  return r;
}

// The callback, under the flow's mutex; a later callback overwrites by the same rules.
net::HttpReply HandleCallback(NorbrinAuth::Flow& flow, const net::HttpRequest& req) {
  auto q = FirstQueryValues(req.target);
  // operator[] adds an empty string for a key the query lacks, so missing and blank parameters
  // read alike. q is this call's own map.
  auto get = [&](const char* key) { return std::string(base::TrimSpace(q[key])); };
  const std::string state = get("state");
  // Held for the rest of the handler, as Poll reads Code and Err on another thread. The state is
  // compared first, so a code is stored only from a request that carries this flow's state.
  std::lock_guard lock(flow.mu);
  if (state.empty() || state != flow.State) {
    flow.Err = "state mismatch";
    log::Warn().Str("gotState", state).Str("wantState", flow.State).Msg("Norbrin callback state mismatch");
    return PageReply(false, "授权状态校验失败，请回到应用重试。");
  }
  if (const std::string error = get("error"); !error.empty()) {
    const std::string description = get("error_description");
    flow.Err = description.empty() ? error : description;
    log::Warn().Str("error", error).Msg("Norbrin callback returned error");
    return PageReply(false, "授权失败，请回到应用重试。");
  }
  if (const std::string code = get("code"); !code.empty()) {
    flow.Code = code;
    log::Info().Str("state", state).Msg("Norbrin callback received authorization code");
    return PageReply(true, "授权已完成，可以关闭这个页面并返回 Kelvanto。");
  }
  flow.Err = "missing code";
  log::Warn().Msg("Norbrin callback missing code");
  return PageReply(false, "授权返回缺少 code，请回到应用重试。");
}

bool HasUserID(const Json& record) { return !FirstText(record, {"id", "userId", "user_id", "openid"}).empty(); }

}  // namespace

std::string NorbrinSignInAddress() { return Setting(kNorbrinURLVariable, KV_NORBRIN_URL); }
std::string NorbrinClientID() { return Setting(kNorbrinClientIDVariable, KV_NORBRIN_CLIENT_ID); }

Result<std::string> randomURLToken(size_t n) {
  std::string bytes(n, '\0');
  // RAND_bytes returns 1 on success; other results fail the call, so that no predictable state
  // goes out. The length is passed as an int and has to fit one.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) {
    return Err("random source failed");
  }
  // 24 bytes make 32 characters with no padding; 16 would make 24 ending in "==", cut to 22. '+'
  // and '/' are swapped for '-' and '_', which QueryEscape leaves alone.
  std::string out = base::Base64Encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// Both settings are checked before anything is built. Trailing slashes go first, so a page "p//"
// gives "p/#/oauth2/authorize?" and one made only of slashes counts as not configured.
Result<std::string> norbrinAuthorizeURL(std::string_view page_in, std::string_view client_id,
                                        std::string_view redirect_uri, std::string_view state) {
  std::string_view page = base::TrimSpace(page_in);
  while (!page.empty() && page.back() == '/') page.remove_suffix(1);
  if (page.empty()) return Err("Norbrin sign-in page address not configured ({})", kNorbrinURLVariable);
  if (base::IsBlank(client_id)) return Err("Norbrin client id not configured ({})", kNorbrinClientIDVariable);
  // The query stands behind the '#', so the browser does not send it to the server; the page's own
  // script has to read it.
  std::string url = fmt::format("{}/#/oauth2/authorize?", page);
  const std::pair<std::string_view, std::string_view> query[] = {
      {"response_type", "code"}, {"app_key", client_id}, {"client_id", client_id},
      {"redirect_uri", redirect_uri}, {"scope", "profile email"}, {"state", state}};
  bool first = true;
  for (const auto& [key, value] : query) {
    if (!first) url += '&';
    first = false;
    url += key;
    url += '=';
    url += QueryEscape(value);
  }
  return url;
}

std::string norbrinCallbackHTML(bool success, std::string_view message) {
  const std::string_view heading = success ? "授权完成" : "授权失败";
  const std::string_view color = success ? "#16784d" : "#b42318";
  // The message is one of this file's fixed texts; escaped all the same.
  std::string escaped;
  for (char c : message) {
    switch (c) {
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '&': escaped += "&amp;"; break;
      case '"': escaped += "&quot;"; break;
      default: escaped += c;
    }
  }
  // In a format string {{ and }} stand for single braces, so the CSS and the script have to double
  // theirs. The three {} take color, heading and message in this order.
  return fmt::format(
      R"(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Norbrin 授权</title>
<style>
body {{ margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
       background: #f3f4f6; font-family: -apple-system, "Segoe UI", "PingFang SC", sans-serif; }}
.card {{ max-width: 420px; width: calc(100% - 32px); background: #fff; border: 1px solid #e5e7eb;
        border-radius: 12px; box-shadow: 0 8px 24px rgba(0,0,0,.08); padding: 28px 24px; text-align: center; }}
h1 {{ font-size: 20px; margin: 0 0 12px; color: {}; }}
p {{ margin: 0; color: #374151; line-height: 1.6; }}
</style>
</head>
<body>
<div class="card"><h1>{}</h1><p>{}</p></div>
<script>window.addEventListener("load", function () {{ setTimeout(function () {{ window.close(); }}, 1200); }});</script>
</body>
</html>
)",
      color, heading, escaped);
}

// Tries three sources in turn until one has a user id: the reply itself, a profile request, and
// the user the Core already holds. The Core's user is set only once an id is found; otherwise the
// caller's failure_text is returned, not the error of the profile request.
Result<Json> userFromCloudMutationResponse(Core& core, const Context& ctx, std::string_view reply,
                                           std::string_view failure_text) {
  Json record = Json::object();
  if (!base::IsBlank(reply)) {
    if (auto decoded = base::ParseJson(base::TrimSpace(reply)); decoded && decoded->is_object()) {
      record = unwrapCloudMapWithStatus(*decoded, nullptr);
      if (const Json* user = Member(record, "user"); user && user->is_object()) record = *user;
    }
  }
  if (!HasUserID(record)) {
    auto profile = core.cloudRequestRaw(ctx, "GET", "/api/v1/auth/me", nullptr, true, true);
    if (!profile) profile = core.cloudRequestRaw(ctx, "GET", "/api/v1/user/me", nullptr, true, true);
    if (profile) {
      if (auto decoded = base::ParseJson(base::TrimSpace(*profile)); decoded && decoded->is_object()) {
        // Profile keys are laid over what the reply gave, so equal keys take the profile's value.
        // A wrapped profile brings "data" along: {"data":{"id":"u"}} then unwraps to {"id":"u"}.
        for (auto it = decoded->begin(); it != decoded->end(); ++it) record[it.key()] = it.value();
        record = unwrapCloudMapWithStatus(record, nullptr);
      }
    }
  }
  if (!HasUserID(record)) {
    Json current = core.User();
    if (current.is_object() && !current.empty()) record = std::move(current);
  }
  if (!HasUserID(record)) return std::unexpected(Error(std::string(failure_text)));
  core.SetUser(record);
  return record;
}

// ---- the flows ----

NorbrinAuth::NorbrinAuth(NorbrinDeps deps) : deps_(std::move(deps)) {}

NorbrinAuth::~NorbrinAuth() { Close(); }

// The map is swapped out under the lock and the servers are stopped after it, so other calls are
// not held up. A second Close finds an empty map.
void NorbrinAuth::Close() {
  std::map<std::string, std::shared_ptr<Flow>> flows;
  {
    std::lock_guard lock(mu_);
    flows.swap(flows_);
  }
  for (auto& [state, flow] : flows) flow->Shutdown();
}

size_t NorbrinAuth::FlowCount() const {
  std::lock_guard lock(mu_);
  return flows_.size();
}

base::SysTime NorbrinAuth::Now() const {
  return deps_.clock ? deps_.clock->Now() : std::chrono::system_clock::now();
}

Result<std::shared_ptr<NorbrinAuth::Flow>> NorbrinAuth::startNorbrinCallbackServer(const std::string& state) {
  net::ServerOptions opts;
  // Tries the preferred port first; port 0 then lets the system choose a free one, which is why
  // the redirect address is built from the server's port() and not from the options.
  opts.port = deps_.preferred_port;
  opts.read_timeout = kNorbrinHeaderTimeout;
  opts.log_message = "Norbrin callback server error";
  auto server = net::LoopbackServer::Listen(opts);
  if (!server) {
    opts.port = 0;
    server = net::LoopbackServer::Listen(opts);
  }
  if (!server) return Wrap(server.error(), "启动 Norbrin 本地回调失败");
  auto flow = std::make_shared<Flow>();
  flow->State = state;
  flow->RedirectURI = fmt::format("http://127.0.0.1:{}{}", (*server)->port(), kNorbrinCallbackPath);
  flow->ExpiresAt = Now() + kNorbrinFlowLifetime;
  flow->Server = std::move(*server);
  // The flow owns the server, whose threads end before the flow's fields go.
  Flow* raw = flow.get();
  // A shared_ptr in the handler would make a cycle of flow, server and handler that keeps itself
  // alive, hence the raw pointer. Serving starts last, when State and the other fields are set.
  flow->Server->Serve({.http = [raw](const net::HttpRequest& req) {
    if (TargetPath(req.target) != kNorbrinCallbackPath) {
      net::HttpReply r;
      r.status = 404;
      r.Set("Content-Type", "text/plain; charset=utf-8");
      r.body = "404 page not found\n";
      return r;
    }
    return HandleCallback(*raw, req);
  }});
  return flow;
}

// Abandoned flows are swept here, when a new one comes in. The comparison is strict, so a flow is
// still good at the very instant of ExpiresAt, as in Poll.
void NorbrinAuth::storeNorbrinAuthFlow(std::shared_ptr<Flow> flow) {
  std::vector<std::shared_ptr<Flow>> expired;
  {
    std::lock_guard lock(mu_);
    const base::SysTime now = Now();
    for (auto it = flows_.begin(); it != flows_.end();) {
      if (now > it->second->ExpiresAt) {
        expired.push_back(std::move(it->second));
        it = flows_.erase(it);
      } else {
        ++it;
      }
    }
    flows_[flow->State] = std::move(flow);
  }
  for (auto& f : expired) f->Shutdown();
}

std::shared_ptr<NorbrinAuth::Flow> NorbrinAuth::getNorbrinAuthFlow(const std::string& state) const {
  std::lock_guard lock(mu_);
  auto it = flows_.find(state);
  return it == flows_.end() ? nullptr : it->second;
}

// Removing under the lock lets one caller get the flow; a second call for the same state finds
// nothing and does nothing.
void NorbrinAuth::finishNorbrinAuthFlow(const std::string& state) {
  std::shared_ptr<Flow> flow;
  {
    std::lock_guard lock(mu_);
    if (auto it = flows_.find(state); it != flows_.end()) {
      flow = std::move(it->second);
      flows_.erase(it);
    }
  }
  if (flow) flow->Shutdown();
}

Result<Json> NorbrinAuth::Init(const Context&, NorbrinMode mode) {
  if (deps_.app_ready && !deps_.app_ready()) return Err("应用未就绪，请稍后重试");
  if (mode == NorbrinMode::kBind && deps_.core->currentCloudUserID().empty()) {
    return Err("当前账户未登录，无法绑定 Norbrin");
  }
  const std::string state = KV_TRY(randomURLToken(24));
  std::shared_ptr<Flow> flow = KV_TRY(startNorbrinCallbackServer(state));
  const std::string redirect = flow->RedirectURI;
  const base::SysTime expires = flow->ExpiresAt;
  storeNorbrinAuthFlow(std::move(flow));
  const std::string page = deps_.sign_in_page ? deps_.sign_in_page() : NorbrinSignInAddress();
  const std::string client = deps_.client_id ? deps_.client_id() : NorbrinClientID();
  auto url = norbrinAuthorizeURL(page, client, redirect, state);
  if (!url) {
    // The flow is already stored and its server running, so it has to be taken back when no URL
    // can be made.
    finishNorbrinAuthFlow(state);
    return std::unexpected(url.error());
  }
  std::printf("Norbrin auth URL: %s\n", url->c_str());
  std::fflush(stdout);
  Json out = Json::object();
  out["authUrl"] = *url;
  out["state"] = state;
  out["expiresAt"] = UnixMillis(expires);
  return out;
}

Json NorbrinAuth::boundUserResult(const Json& user, bool ready) const {
  Json out = Json::object();
  if (ready) out["ready"] = true;
  out["isLoggedIn"] = true;
  out["user"] = deps_.normalize_user ? deps_.normalize_user(user) : user;
  // The expiry of the token, whereas Init and a waiting Poll use the same key for the flow's
  // expiry.
  if (auto cred = deps_.core->Cred()) out["expiresAt"] = UnixMillis(cred->ExpiresAt);
  return out;
}

Result<Json> NorbrinAuth::Poll(const Context& ctx, std::string_view state_in, NorbrinMode mode) {
  const bool bind = mode == NorbrinMode::kBind;
  const std::string state(base::TrimSpace(state_in));
  if (state.empty()) return Err("state is required");
  if (bind && deps_.core->currentCloudUserID().empty()) {
    finishNorbrinAuthFlow(state);
    return Err("当前账户未登录，无法绑定 Norbrin");
  }
  std::shared_ptr<Flow> flow = getNorbrinAuthFlow(state);
  if (!flow) return bind ? Err("Norbrin 绑定状态已过期，请重试") : Err("Norbrin 登录状态已过期，请重试");
  if (Now() > flow->ExpiresAt) {
    finishNorbrinAuthFlow(state);
    return bind ? Err("Norbrin 绑定超时，请重试") : Err("Norbrin 登录超时，请重试");
  }
  std::string code, err;
  {
    // Looking at the flags and setting exchanging happen under one lock, so of two polls at once
    // just one goes on with the code. The lock is dropped before the network calls, and the
    // callback does not wait for them. An error counts before a code.
    std::lock_guard lock(flow->mu);
    if (flow->applied) return Json{{"ready", false}};
    if (flow->exchanging) return Json{{"ready", false}, {"status", bind ? "binding_norbrin" : "exchanging_token"}};
    code = std::string(base::TrimSpace(flow->Code));
    err = std::string(base::TrimSpace(flow->Err));
    if (err.empty() && !code.empty()) flow->exchanging = true;
  }
  if (!err.empty()) {
    finishNorbrinAuthFlow(state);
    return Err("Norbrin 授权失败: {}", err);
  }
  if (code.empty()) {
    Json out = Json::object();
    out["ready"] = false;
    out["status"] = "waiting_callback";
    out["redirectUri"] = flow->RedirectURI;
    out["expiresAt"] = UnixMillis(flow->ExpiresAt);
    return out;
  }
  auto stop_exchanging = [&] {
    std::lock_guard lock(flow->mu);
    flow->exchanging = false;
  };
  const Json body = {{"code", code}, {"state", state}};
  if (bind) {
    log::Info().Msg("binding Norbrin account with cloud");
    auto reply = deps_.core->cloudRequestRaw(ctx, "POST", "/api/v1/auth/norbrin/bind", &body, true, true);
    Result<Json> user = reply ? (log::Info().Msg("Norbrin account bind succeeded"),
                                 userFromCloudMutationResponse(*deps_.core, ctx, *reply,
                                                               "Norbrin 绑定成功，但刷新用户信息失败"))
                              : std::unexpected(reply.error());
    if (!user) {
      stop_exchanging();
      finishNorbrinAuthFlow(state);
      return std::unexpected(user.error());
    }
    {
      std::lock_guard lock(flow->mu);
      // Set before the flow goes away: a poll that already holds the pointer then gets ready false
      // instead of sending the code once more.
      flow->applied = true;
    }
    finishNorbrinAuthFlow(state);
    return boundUserResult(*user, true);
  }
  log::Info().Msg("exchanging Norbrin code with cloud");
  auto reply = deps_.core->cloudRequestRaw(ctx, "POST", "/api/v1/auth/norbrin/callback", &body, false, false);
  Result<AuthReply> auth = reply ? (log::Info().Msg("Norbrin cloud exchange succeeded"),
                                    parseCloudAuthResponse(*reply, "", deps_.core->Now()))
                                 : std::unexpected(reply.error());
  if (!auth) {
    stop_exchanging();
    finishNorbrinAuthFlow(state);
    return std::unexpected(auth.error());
  }
  // apply_login is called without a check, unlike the optional callbacks, so it has to be set. Its
  // object becomes the reply, with ready added.
  auto applied = deps_.apply_login(auth->cred, auth->user);
  if (!applied) {
    // The flow stays: the next poll exchanges the same code again.
    stop_exchanging();
    return std::unexpected(applied.error());
  }
  {
    std::lock_guard lock(flow->mu);
    flow->applied = true;
  }
  finishNorbrinAuthFlow(state);
  Json out = std::move(*applied);
  out["ready"] = true;
  return out;
}

// Takes a signed-in user and one request with an empty object as its body. The result carries no
// ready key. If the cloud accepts but no user id turns up afterwards, the error says that only the
// refresh failed.
Result<Json> NorbrinAuth::Unbind(const Context& ctx) {
  if (deps_.core->currentCloudUserID().empty()) return Err("当前账户未登录，无法解绑 Norbrin");
  log::Info().Msg("unbinding Norbrin account with cloud");
  const Json body = Json::object();
  const std::string reply =
      KV_TRY(deps_.core->cloudRequestRaw(ctx, "POST", "/api/v1/auth/norbrin/unbind", &body, true, true));
  log::Info().Msg("Norbrin account unbind succeeded");
  const Json user =
      KV_TRY(userFromCloudMutationResponse(*deps_.core, ctx, reply, "Norbrin 解绑成功，但刷新用户信息失败"));
  return boundUserResult(user, false);
}

}  // namespace kelvanto::cloud
