/*
 * Runs requests against the cloud service and keeps the session they draw on. cloudJSON parses
 * what cloudRequestRaw returns; that method checks the target, takes the current token and sends,
 * and after a token rejection goes through refreshCurrentCloudToken before one repeat. The refresh
 * calls cloudRequestRaw with auth and retry off, so it cannot start another refresh. mu_ guards
 * the session and refreshMu_ the refresh state; where both are needed, refreshMu_ is taken first.
 */
#include "cloud/core.h"

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "cloud/address.h"
#include "cloud/envelope.h"
#include "cloud/values.h"
#include "secrets/store.h"

namespace kelvanto::cloud {

using base::Json;

namespace {

httpclient::ClientOptions RequestOptions() {
  httpclient::ClientOptions o;
  o.timeout = kRequestTimeout;
  // A redirect could carry the bearer token to another origin.
  o.follow_redirects = false;
  return o;
}

std::string UserIDOf(const Json& user) { return FirstText(user, {"id", "userId", "user_id", "openid"}); }

}  // namespace

// user_ is dereferenced elsewhere without a null check, so it starts as an empty object; later
// writes replace the value and never the pointer.
Core::Core(CoreDeps deps)
    : deps_(std::move(deps)), http_(httpclient::NewNoKeepAliveTransport(RequestOptions())),
      user_(std::make_unique<Json>(Json::object())) {
  if (!deps_.address) deps_.address = [] { return CloudServiceAddress(); };
}

Core::~Core() = default;

std::string Core::Address() const { return deps_.address(); }
std::string Core::cloudURL(std::string_view path) const { return cloud::cloudURL(Address(), path); }
base::SysTime Core::Now() const { return (deps_.clock ? *deps_.clock : base::SystemClock()).Now(); }

Result<std::string> Core::send(const Context& ctx, std::string_view method, const std::string& url,
                               const Json* body, std::string_view token, int* status, std::string* raw) {
  httpclient::Request req;
  req.method = std::string(method);
  req.url = url;
  if (body) {
    // A throw while dumping becomes an error result, and nothing is sent.
    try {
      req.body = base::DumpJson(*body);
    } catch (const std::exception& e) {
      return Err("{}", e.what());
    }
  }
  req.SetHeader("Content-Type", "application/json");
  if (!token.empty()) req.SetHeader("Authorization", "Bearer " + std::string(token));
  auto resp = http_.Do(ctx, req);
  if (!resp) return std::unexpected(resp.error());
  *status = resp->status;
  *raw = std::move(resp->body);
  // Any HTTP status counts as success here; only a transport failure is an error. Callers judge
  // the status and use this line in texts such as "404 Not Found: no such thing".
  return StatusLine(resp->status, resp->reason);
}

Result<std::string> Core::cloudRequestRaw(const Context& ctx, std::string_view method, std::string_view path,
                                          const Json* body, bool requireAuth, bool allowRetry) {
  // The target is checked before the token is even read, so a refused address ends the call with
  // nothing sent.
  const std::string url = KV_TRY(CloudRequestURL(Address(), path));
  std::string token;
  if (requireAuth) {
    token = currentAccessToken();
    if (token.empty()) return Err("not logged in");
  }
  int status = 0;
  std::string raw;
  auto line = send(ctx, method, url, body, token, &status, &raw);
  if (!line) return Wrap(line.error(), "cloud request failed");

  // Passing the rejected token lets the refresh notice that another caller has already replaced
  // it. The repeat runs with allowRetry false, which limits a call to two attempts.
  auto repeat = [&]() -> Result<std::string> {
    KV_TRY(refreshCurrentCloudToken(ctx, token));
    return cloudRequestRaw(ctx, method, path, body, true, false);
  };
  auto normalized = normalizeCloudResponse(raw, status);
  if (!normalized) {
    // The envelope is judged before the status. A 401 with code 40100 is not a token error and is
    // returned as it is, while a 401 without an envelope error is repeated below.
    if (requireAuth && allowRetry && isCloudAuthTokenError(normalized.error())) return repeat();
    return normalized;
  }
  if (status == 401 && requireAuth && allowRetry) return repeat();
  if (status >= 200 && status < 300) return normalized;
  // A 500 whose body is {"code":0,"data":{}} passes the envelope check and still ends here as an
  // error.
  return Err("{}: {}", *line, base::TrimSpace(raw));
}

// readProfile uses this while a refresh is running. A retry from here would wait for that same
// refresh and never finish, so the token comes from the caller and rejections are returned.
Result<std::string> Core::cloudRequestRawWithToken(const Context& ctx, std::string_view method, std::string_view path,
                                                   const Json* body, std::string_view token) {
  const std::string url = KV_TRY(CloudRequestURL(Address(), path));
  int status = 0;
  std::string raw;
  const std::string line = KV_TRY(send(ctx, method, url, body, token, &status, &raw));
  auto normalized = KV_TRY(normalizeCloudResponse(raw, status));
  if (status >= 200 && status < 300) return normalized;
  return Err("{}: {}", line, base::TrimSpace(raw));
}

Result<Json> Core::cloudJSON(const Context& ctx, std::string_view method, std::string_view path, const Json* body) {
  const std::string bytes = KV_TRY(cloudRequestRaw(ctx, method, path, body, true, true));
  // An empty reply becomes {}, but a reply whose data is null stays a JSON null, so callers must
  // be ready for both.
  if (base::IsBlank(bytes)) return Json::object();
  auto parsed = base::ParseJson(base::TrimSpace(bytes));
  if (!parsed) return Wrap(parsed.error(), "parse cloud response");
  return std::move(*parsed);
}

Result<std::string> Core::readProfile(const Context& ctx, std::string_view access_token) {
  auto me = cloudRequestRawWithToken(ctx, "GET", "/api/v1/auth/me", nullptr, access_token);
  if (me) return me;
  return cloudRequestRawWithToken(ctx, "GET", "/api/v1/user/me", nullptr, access_token);
}

Result<SignedIn> Core::refreshCloudCredential(const Context& ctx, std::string_view refresh_token) {
  const Json body = {{"refresh_token", refresh_token}, {"refreshToken", refresh_token}};
  const std::string reply =
      KV_TRY(cloudRequestRaw(ctx, "POST", "/api/v1/auth/refresh-token", &body, false, false));
  AuthReply auth = KV_TRY(parseCloudAuthResponse(reply, refresh_token, Now()));
  const std::string profile = KV_TRY(readProfile(ctx, auth.cred.AccessToken));
  auto decoded = base::ParseJson(base::TrimSpace(profile));
  if (!decoded) return std::unexpected(decoded.error());
  if (!decoded->is_object()) return Err("decode profile: want a JSON object, got {}", base::JsonTypeName(*decoded));
  return SignedIn{std::move(auth.cred), std::make_shared<Json>(unwrapCloudMapWithStatus(*decoded, nullptr))};
}

Status Core::refreshCurrentCloudToken(const Context& ctx, std::string_view stale_token) {
  std::unique_lock lock(refreshMu_);
  if (refreshing_) {
    // Another caller is renewing the same token: its outcome is ours.
    const uint64_t gen = refreshGen_;
    // Comparing generations, not refreshing_, lets a waiter leave even if the next refresh has
    // begun before it wakes. An unchanged generation afterwards means the context was stopped.
    refreshDone_.wait(lock, ctx.StopToken(), [&] { return refreshGen_ != gen; });
    if (refreshGen_ == gen) return Err("context canceled");
    return lastRefresh_;
  }
  // A rejection can arrive after the refresh has ended: if A was refused and the session now holds
  // B, repeating with B is enough. Checking under refreshMu_ keeps two callers from both starting
  // a refresh. An empty stale_token skips the check and forces one.
  if (!stale_token.empty()) {
    const std::string now = currentAccessToken();
    if (!now.empty() && now != stale_token) return Ok();  // renewed since that request went out
  }
  refreshing_ = true;
  // Released during the network work so that later callers reach the cancellable wait above
  // instead of blocking on the mutex.
  lock.unlock();
  Status result = doRefresh(ctx);
  lock.lock();
  refreshing_ = false;
  ++refreshGen_;
  // Stored under the same lock as the new generation, so a waiter that sees the generation change
  // also sees a finished outcome.
  lastRefresh_ = result;
  lock.unlock();
  refreshDone_.notify_all();
  return result;
}

Status Core::doRefresh(const Context& ctx) {
  std::string refresh;
  uint64_t epoch = 0;
  {
    // Token and epoch are read under one lock, so the epoch belongs to the session the token came
    // from.
    std::lock_guard lock(mu_);
    if (cred_) refresh = cred_->RefreshToken;
    epoch = epoch_;
  }
  if (refresh.empty()) {
    if (!deps_.stored_refresh_token) return std::unexpected(secrets::ErrSecretNotFound);
    refresh = KV_TRY(deps_.stored_refresh_token());
    if (refresh.empty()) return std::unexpected(secrets::ErrSecretNotFound);
  }
  SignedIn renewed = KV_TRY(refreshCloudCredential(ctx, refresh));
  {
    std::lock_guard lock(mu_);
    // A sign-out or another sign-in while the refresh ran decides the session, not this.
    if (epoch_ != epoch) return Ok();
    cred_ = renewed.cred;
    *user_ = *renewed.user;
  }
  // A rotated refresh token replaces the stored one, or the next restore would present a
  // token the service already retired.
  if (renewed.cred.RefreshToken != refresh && deps_.keep_refresh_token) {
    // A failed save is only logged, because the session already holds the new credential and the
    // waiting request can go on.
    if (auto kept = deps_.keep_refresh_token(renewed.cred.RefreshToken); !kept) {
      log::Warn().Err(kept.error()).Msg("store renewed cloud refresh token failed");
    }
  }
  // mu_ is free here, so the callback may read the session. Calling refreshCurrentCloudToken from
  // it on this thread would wait for the refresh that is still running.
  if (deps_.on_renewed) deps_.on_renewed(renewed.cred);
  return Ok();
}

std::string Core::currentAccessToken() const {
  std::lock_guard lock(mu_);
  return cred_ ? cred_->AccessToken : std::string();
}

std::string Core::currentCloudUserID() const {
  std::lock_guard lock(mu_);
  return UserIDOf(*user_);
}

std::optional<Credential> Core::Cred() const {
  std::lock_guard lock(mu_);
  return cred_;
}

Json Core::User() const {
  std::lock_guard lock(mu_);
  return *user_;
}

void Core::SetSession(Credential cred, const Json& user) {
  std::lock_guard lock(mu_);
  cred_ = std::move(cred);
  *user_ = user.is_object() ? user : Json::object();
  // The new epoch makes a refresh that began earlier discard its result instead of overwriting
  // this session.
  ++epoch_;
}

// The epoch stays as it is, so a changed user record does not make a running refresh throw away
// its new credential.
void Core::SetUser(const Json& user) {
  std::lock_guard lock(mu_);
  *user_ = user.is_object() ? user : Json::object();
}

void Core::SetCredential(Credential cred) {
  std::lock_guard lock(mu_);
  cred_ = std::move(cred);
  ++epoch_;
}

void Core::ClearSession() {
  std::lock_guard lock(mu_);
  cred_.reset();
  *user_ = Json::object();
  ++epoch_;
}

}  // namespace kelvanto::cloud
