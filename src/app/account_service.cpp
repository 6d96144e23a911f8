/*
 * Signs a user in to the cloud, restores or ends that session, and keeps a token-usage reporter
 * running alongside it. Password sign-in and restore both end in applyCloudLogin, which switches
 * to the user's folder, stores the refresh token, sets the session in the core and starts the
 * reporter. The core calls back here to read and store the refresh token and to restart the
 * reporter after a renewal. Agents reach the reporter through a shared slot, so it can be replaced
 * without rebuilding them. AuthLogin stands apart: it sends its own request and leaves the session
 * alone.
 */
#include "app/account_service.h"

#include <chrono>

#include "app/agent_service.h"
#include "app/config_service.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/url.h"
#include "cloud/address.h"
#include "cloud/envelope.h"
#include "cloud/notification_stream.h"
#include "cloud/token_reporter.h"
#include "cloud/values.h"
#include "config/paths.h"
#include "rpc/binder.h"
#include "secrets/refs.h"

namespace kelvanto::app {

using base::Json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRefreshAccount = secrets::kCloudRefreshTokenAccount;

// Carries the same token under both key spellings, so a server that reads either one finds it.
Json RefreshBody(std::string_view token) { return Json{{"refresh_token", token}, {"refreshToken", token}}; }

// Whole milliseconds since the epoch; the cast drops the rest, so 1.2345 s gives 1234.
int64_t UnixMillis(base::SysTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

// The running reporter, shared with the agent's recorder: a recorder held by an agent
// built before a restart still reaches the reporter that runs now (or none).
struct AccountService::ReporterSlot {
  // Guards the pointer only. Get hands out a copy, so a reporter taken from the slot stays alive
  // for its caller even if a restart empties the slot meanwhile.
  std::mutex mu;
  std::shared_ptr<cloud::TokenReporter> reporter;
  std::shared_ptr<cloud::TokenReporter> Get() {
    std::lock_guard lock(mu);
    return reporter;
  }
};

namespace {

// Looks the reporter up at each Report instead of holding one; usage reported while none runs is
// dropped.
class RecorderAdapter final : public agent::TokenRecorder {
 public:
  explicit RecorderAdapter(std::function<std::shared_ptr<cloud::TokenReporter>()> current)
      : current_(std::move(current)) {}
  void Report(const agent::TokenUsageRecord& r) override {
    if (auto reporter = current_()) {
      reporter->Report(cloud::FromUsage(r.Provider, r.Model, r.PromptTokens, r.CompletionTokens, r.TotalTokens,
                                        r.SessionID, r.RequestType, r.CallCount));
    }
  }

 private:
  std::function<std::shared_ptr<cloud::TokenReporter>()> current_;
};

}  // namespace

// Key order within a list decides which source wins. With {"openid": "o1", "name": "Li"}, id
// becomes "o1", username and nickname both become "Li", and email is empty text.
Json normalizeCloudUser(const Json& user) {
  using cloud::FirstText;
  Json out = Json::object();
  out["id"] = FirstText(user, {"id", "userId", "user_id", "openid"});
  out["username"] = FirstText(user, {"username", "nickname", "name", "email", "openid"});
  out["email"] = FirstText(user, {"email"});
  out["nickname"] = FirstText(user, {"nickname", "name"});
  out["avatar"] = FirstText(user, {"avatar", "avatarUrl", "avatar_url"});
  out["plan"] = FirstText(user, {"plan"});
  out["status"] = FirstText(user, {"status"});
  out["created_at"] = FirstText(user, {"created_at", "createdAt"});
  out["oauth_providers"] = cloud::stringSliceFromAny(cloud::Member(user, "oauth_providers"));
  return out;
}

AccountService::AccountService(ConfigService& config, AgentService& agents, AccountDeps deps)
    : config_(config), agents_(agents), deps_(std::move(deps)), slot_(std::make_shared<ReporterSlot>()) {
  // Captures the slot rather than this, so an agent that still holds the adapter can call it after
  // the service is gone.
  adapter_ = std::make_shared<RecorderAdapter>([slot = slot_] { return slot->Get(); });
  cloud::CoreDeps core;
  // These callbacks use this service from inside the core. A renewal reaches on_renewed with the
  // new credential, which replaces the reporter by one that uploads with the new access token.
  core.stored_refresh_token = [this] { return storedRefreshToken(); };
  core.keep_refresh_token = [this](std::string_view token) { return keepRefreshToken(token); };
  core.on_renewed = [this](const cloud::Credential& cred) { startTokenReporter(cred.AccessToken); };
  core.clock = deps_.clock;
  core_ = std::make_unique<cloud::Core>(std::move(core));
  // Takes a plain pointer to the core, so the core has to be built before the stream and outlive
  // it.
  notifications_ = std::make_unique<cloud::NotificationStream>(cloud::NotificationStreamDeps{
      .core = core_.get(),
      .emit = [this](std::string_view event, const Json& payload) {
        if (deps_.emit) deps_.emit(event, payload);
      },
      .wait = deps_.notification_wait});
  agents_.SetTokenRecorderSource([this] { return TokenRecorder(); });
}

AccountService::~AccountService() {
  notifications_.reset();  // stops and joins its readers, which use the core
  // The source captures this; clearing it keeps later agent builds from calling into a destroyed
  // service.
  agents_.SetTokenRecorderSource(nullptr);
  stopTokenReporter();
}

void AccountService::Register(rpc::Bindings& b) {
  rpc::Bind(b, "AuthLoginSecure", this, &AccountService::AuthLoginSecure);
  rpc::Bind(b, "RestoreAuthSession", this, &AccountService::RestoreAuthSession);
  rpc::Bind(b, "AuthLogout", this, &AccountService::AuthLogout);
  rpc::Bind(b, "AuthLogin", this, &AccountService::AuthLogin);
  rpc::Bind(b, "CloudGetRaw", this, &AccountService::CloudGetRaw);
  rpc::Bind(b, "CloudPostRaw", this, &AccountService::CloudPostRaw);
  rpc::Bind(b, "CloudPutRaw", this, &AccountService::CloudPutRaw);
  rpc::Bind(b, "UpdateCloudToken", this, &AccountService::UpdateCloudToken);
  rpc::Bind(b, "StartNotificationStream", this, &AccountService::StartNotificationStream);
  rpc::Bind(b, "StopNotificationStream", this, &AccountService::StopNotificationStream);
}

// With no reporter running this returns before the log line, so a repeated call is harmless.
void AccountService::Stop(const Context&) {
  if (!slot_->Get()) return;
  log::Info().Msg("shutdown: stopping token reporter");
  stopTokenReporter();
}

// ---- sign-in ----

Result<Json> AccountService::AuthLoginSecure(const Context& ctx, std::string_view account_in,
                                             std::string_view password) {
  // Only the account is trimmed; blanks in the password are part of it and are sent as typed.
  const std::string account(base::TrimSpace(account_in));
  if (account.empty()) return Err("账号不能为空");
  if (password.empty()) return Err("密码不能为空");
  Json body = Json::object();
  body["account"] = account;
  body["email"] = account;
  body["password"] = password;
  const std::string reply = KV_TRY(core_->cloudRequestRaw(ctx, "POST", "/api/v1/auth/login", &body, false, false));
  cloud::AuthReply auth = KV_TRY(cloud::parseCloudAuthResponse(reply, "", core_->Now()));
  // An openid does not count here, though applyCloudLogin accepts it: a reply with only an openid
  // asks for the profile, yet can still sign in if that request fails.
  if (cloud::FirstText(auth.user, {"id", "userId", "user_id"}).empty()) {
    // The reply names no user: the profile does. Its failure leaves the record as it is.
    if (auto profile = core_->readProfile(ctx, auth.cred.AccessToken)) {
      if (auto decoded = base::ParseJson(base::TrimSpace(*profile)); decoded && decoded->is_object()) {
        // Profile values win over those of the reply, and keys the profile lacks stay. A reply
        // {"plan": "a", "nickname": "x"} merged with {"id": "7", "nickname": "y"} holds plan "a",
        // nickname "y" and id "7" before the unwrapping.
        for (auto it = decoded->begin(); it != decoded->end(); ++it) auth.user[it.key()] = it.value();
        auth.user = cloud::unwrapCloudMapWithStatus(auth.user, nullptr);
      }
    }
  }
  return applyCloudLogin(auth.cred, auth.user);
}

// The order matters: the user switch comes first because the refresh token's reference goes into
// the live configuration, which must by then be that user's. The session is set only after the
// user switch and the token storage have succeeded, so an error from either returns without a new
// session or reporter.
Result<Json> AccountService::applyCloudLogin(const cloud::Credential& cred, const Json& user) {
  const std::string user_id = cloud::FirstText(user, {"id", "userId", "user_id", "openid"});
  if (user_id.empty()) return Err("登录响应缺少 user.id");
  const fs::path path = KV_TRY(deps_.init_user_session_fast(user_id));
  if (auto kept = keepRefreshTokenLive(cred.RefreshToken); !kept) return Wrap(kept.error(), "save auth secret");
  // A failed save is only logged and the sign-in goes on, since the live configuration already has
  // the reference. An empty path means there is no file to save.
  if (!path.empty()) {
    if (auto saved = config_.SaveLive(path); !saved) {
      log::Warn().Err(saved.error()).Str("cfgPath", path.string()).Msg("save config after cloud login failed");
    }
  }
  core_->SetSession(cred, user);
  startTokenReporter(cred.AccessToken);
  if (deps_.start_warmup) deps_.start_warmup(user_id);
  log::Info().Str("userID", user_id).Msg("cloud login applied");
  Json out = Json::object();
  out["isLoggedIn"] = true;
  out["user"] = normalizeCloudUser(user);
  out["expiresAt"] = UnixMillis(cred.ExpiresAt);
  out["warmingUp"] = true;
  return out;
}

// Looks for the token under the fixed account first, then through the live configuration's
// reference and plain value. The token found is renewed, and the result takes the same path as a
// password sign-in.
Result<Json> AccountService::RestoreAuthSession(const Context& ctx) {
  auto stored = config_.Secrets()->Get(kRefreshAccount);
  std::string token = stored ? std::string(base::TrimSpace(*stored)) : std::string();
  if (token.empty()) {
    auto cfg = config_.LiveOrDefault();
    token = secrets::resolveSecret(*config_.Secrets(), cfg->app.gateway.cloud.refreshTokenRef,
                                   cfg->app.gateway.cloud.refreshToken);
  }
  if (token.empty()) {
    // A store that could not be read is an error, while a missing or blank secret just means
    // nobody is signed in. The check waits until here because a token found through the
    // configuration makes the read error irrelevant.
    if (!stored && !is(stored.error(), ErrorKind::kSecretNotFound)) return Wrap(stored.error(), "read auth secret");
    return Json{{"isLoggedIn", false}};
  }
  auto renewed = core_->refreshCloudCredential(ctx, token);
  // A refused renewal is a normal result with an error text, so the caller can show the signed-out
  // state with its reason.
  if (!renewed) return Json{{"isLoggedIn", false}, {"error", renewed.error().text()}};
  return applyCloudLogin(renewed->cred, *renewed->user);
}

// Each step is best effort: failures are logged or passed over, and the local sign-out continues.
// The cloud request has to come before ClearSession, because its body needs the refresh token that
// the session holds.
void AccountService::AuthLogout(const Context& ctx) {
  if (auto cred = core_->Cred(); cred && !cred->RefreshToken.empty()) {
    const Json body = RefreshBody(cred->RefreshToken);
    if (auto sent = core_->cloudRequestRaw(ctx, "POST", "/api/v1/auth/logout", &body, true, false); !sent) {
      log::Debug().Err(sent.error()).Msg("cloud logout request failed");
    }
  }
  stopNotificationStream();
  if (deps_.stop_schedule_reminder_job) deps_.stop_schedule_reminder_job();
  stopTokenReporter();
  if (auto deleted = config_.Secrets()->Delete(kRefreshAccount); !deleted) {
    log::Warn().Err(deleted.error()).Msg("delete auth secret failed");
  }
  core_->ClearSession();
  // Drops any plain token from the configuration and points the reference at the fixed account,
  // the same entry that RestoreAuthSession reads first.
  config_.UpdateLiveConfig([](config::Config& c) {
    c.app.gateway.cloud.refreshToken.clear();
    c.app.gateway.cloud.refreshTokenRef = std::string(kRefreshAccount);
  });
  if (auto path = config::EnsureSetup()) {
    if (auto saved = config_.SaveLive(*path); !saved) {
      log::Warn().Err(saved.error()).Msg("save config after logout failed");
    }
  }
}

// Uses its own HTTP request instead of the core, so no credential is stored, no user switched and
// no reporter started.
Result<Json> AccountService::AuthLogin(const Context& ctx, std::string_view account_in, std::string_view password) {
  const std::string account(base::TrimSpace(account_in));
  if (account.empty()) return Err("账号不能为空");
  if (password.empty()) return Err("密码不能为空");
  const Json body = {{"account", account}, {"password", password}};
  // An unset app_ready hook counts as ready.
  if (deps_.app_ready && !deps_.app_ready()) return Err("应用未就绪，请稍后重试");
  const std::string address = core_->Address();
  const std::string url = KV_TRY(cloud::CloudRequestURL(address, "/api/v1/auth/login"));
  httpclient::ClientOptions opts;
  opts.timeout = cloud::kRequestTimeout;
  // A redirect is not followed, so the password goes to the configured address only.
  opts.follow_redirects = false;
  httpclient::Request req = httpclient::NewRequest("POST", url, base::DumpJson(body));
  req.SetHeader("Content-Type", "application/json");
  auto resp = httpclient::NewNoKeepAliveTransport(opts).Do(ctx, req);
  if (!resp) return Wrap(resp.error(), "无法连接认证服务（请检查本机网络与 {} 是否可达）", base::RedactURL(address));
  // A view into resp->body, used again in the error text below, so resp has to stay alive and
  // unchanged until then.
  const std::string_view raw = base::TrimSpace(resp->body);
  // Runs before the status check, so an error found while normalizing is returned in place of the
  // HTTP status line.
  const std::string normalized = KV_TRY(cloud::normalizeCloudResponse(raw, resp->status));
  if (!resp->ok()) return Err("{}: {}", cloud::StatusLine(resp->status, resp->reason), raw);
  auto decoded = base::ParseJson(base::TrimSpace(normalized));
  if (!decoded) return Wrap(decoded.error(), "响应解析失败");
  if (!decoded->is_object()) {
    return Wrap(Error(fmt::format("want a JSON object, got {}", base::JsonTypeName(*decoded))), "响应解析失败");
  }
  return std::move(*decoded);
}

// ---- pass-through ----

Result<Json> AccountService::CloudGetRaw(const Context& ctx, std::string_view path) {
  return core_->cloudJSON(ctx, "GET", path, nullptr);
}

Result<Json> AccountService::CloudPostRaw(const Context& ctx, std::string_view path, const Json& body) {
  // A JSON null means no body and becomes a null pointer; an empty object is still passed on as a
  // body.
  return core_->cloudJSON(ctx, "POST", path, body.is_null() ? nullptr : &body);
}

Result<Json> AccountService::CloudPutRaw(const Context& ctx, std::string_view path, const Json& body) {
  return core_->cloudJSON(ctx, "PUT", path, body.is_null() ? nullptr : &body);
}

// ---- the session's pieces ----

void AccountService::SetCloudUser(const Json& profile) { core_->SetUser(profile); }

// Serves the core through the configuration's reference and plain value. An empty result becomes
// ErrSecretNotFound, so callers need not test for an empty token.
Result<std::string> AccountService::storedRefreshToken() {
  auto cfg = config_.LiveOrDefault();
  std::string token = secrets::resolveSecret(*config_.Secrets(), cfg->app.gateway.cloud.refreshTokenRef,
                                             cfg->app.gateway.cloud.refreshToken);
  if (token.empty()) return std::unexpected(secrets::ErrSecretNotFound);
  return token;
}

Status AccountService::keepRefreshTokenLive(std::string_view token) {
  // The callback writes its outcome here by reference, which carries a secret-store failure out of
  // the configuration update.
  Status result = Ok();
  config_.UpdateLiveConfig([&](config::Config& c) {
    result = secrets::setCloudRefreshToken(*config_.Secrets(), c, token);
  });
  return result;
}

Status AccountService::keepRefreshToken(std::string_view token) {
  // As a sign-in keeps it: the secret, the reference in the configuration, the file.
  KV_TRY(keepRefreshTokenLive(token));
  auto user = config::DefaultUserUUID();
  // Without a default user there is no file to write; the token stays in the secret store and the
  // live configuration, and that counts as success.
  if (!user || user->empty()) return Ok();
  return config_.SaveLive(config::ConfigPath(*user));
}

// ---- the notification stream ----

// The stream outlives the call that starts it (it runs until sign-out or quit, across page
// reloads), so it runs under the application's context rather than the call's.
Status AccountService::StartNotificationStream() {
  // A missing hook and a context not yet set are treated alike: both give "app not ready".
  std::optional<Context> app = deps_.app_context ? deps_.app_context() : std::nullopt;
  if (!app) return Err("app not ready");
  return notifications_->Start(*app);
}

void AccountService::stopNotificationStream() { notifications_->Stop(); }

// ---- the reporter ----

void AccountService::startTokenReporter(std::string_view access_token) {
  // Returns before touching the slot, so an empty token leaves a running reporter at work.
  if (access_token.empty()) return;
  std::lock_guard lock(reporterMu_);
  std::shared_ptr<cloud::TokenReporter> old;
  {
    // The slot's lock covers just the move, which leaves the slot null. Stop then runs without it,
    // so agents that report meanwhile are not blocked; they find no reporter and their records are
    // dropped.
    std::lock_guard slot(slot_->mu);
    old = std::move(slot_->reporter);
  }
  if (old) old->Stop();  // its final upload goes with the old token
  cloud::TokenReporterOptions o;
  o.api_root = cloud::APIRoot(core_->Address());
  o.token = std::string(access_token);
  // Runs after the defaults are filled in, so the hook can override the address and token as well.
  if (deps_.reporter_options) deps_.reporter_options(o);
  // Copied now because o is moved from on the next line, and after the hook so that the log shows
  // the address in use.
  const std::string root = o.api_root;
  auto reporter = std::make_shared<cloud::TokenReporter>(std::move(o));
  {
    std::lock_guard slot(slot_->mu);
    slot_->reporter = std::move(reporter);
  }
  // An agent built while no reporter ran has no recorder, so the current one is given the adapter
  // here.
  if (auto a = agents_.Agent()) a->SetTokenRecorder(adapter_);
  log::Info().Str("baseURL", base::RedactURL(root)).Msg("token reporter started");
}

void AccountService::stopTokenReporter() {
  std::lock_guard lock(reporterMu_);
  std::shared_ptr<cloud::TokenReporter> old;
  {
    std::lock_guard slot(slot_->mu);
    old = std::move(slot_->reporter);
  }
  // With nothing to stop, the agent's recorder is left as it is.
  if (!old) return;
  old->Stop();
  if (auto a = agents_.Agent()) a->SetTokenRecorder(nullptr);
}

// Changes the token of the running reporter in place, without the stop and final upload of
// startTokenReporter. The session and the stored refresh token are untouched.
void AccountService::UpdateCloudToken(std::string_view token) {
  if (token.empty()) return;
  if (auto r = slot_->Get()) r->UpdateToken(std::string(token));
}

// An agent built while this is null gets the adapter later, from startTokenReporter.
std::shared_ptr<agent::TokenRecorder> AccountService::TokenRecorder() const {
  return slot_->Get() ? adapter_ : nullptr;
}

}  // namespace kelvanto::app
