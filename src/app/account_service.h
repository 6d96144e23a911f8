#pragma once
// The signed-in cloud account: the request core with the session it holds (credential and
// user record), password sign-in, session restore and sign-out, the switch to the account's
// user folder that every sign-in makes, the cloud pass-through methods of the page, and the
// token-usage reporter that runs while someone is signed in.
//
// The refresh token lives only in the Secret Service (account "auth/refreshToken"); the
// configuration keeps just the reference. Tokens and passwords are never logged, never put
// into error texts and never written to the configuration file.
//
// Thread safety: every method may be called from any thread. The session is guarded inside
// the core and never held during a request; the reporter is started and stopped one call at
// a time, so the application never holds two.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <chrono>
#include <string>
#include <string_view>

#include "agent/agent_types.h"
#include "app/service.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "base/time.h"
#include "cloud/core.h"
#include "cloud/credential.h"

namespace kelvanto::cloud {
class NotificationStream;
class TokenReporter;
struct TokenReporterOptions;
}  // namespace kelvanto::cloud

namespace kelvanto::app {

class ConfigService;
class AgentService;

struct AccountDeps {
  // The switch to a user: its folder, configuration, stores, models and agent. Returns the
  // path of its configuration file.
  std::function<Result<std::filesystem::path>(std::string_view user)> init_user_session_fast;
  // The user-session warm-up in the background.
  std::function<void(std::string_view user)> start_warmup;
  // Whether start-up has run (AuthLogin refuses before).
  std::function<bool()> app_ready;
  // Sign-out stops the schedule reminder job (before the token reporter).
  std::function<void()> stop_schedule_reminder_job;
  const base::Clock* clock = nullptr;
  // Tests: options of every reporter this service starts (its ticker); null: the defaults.
  std::function<void(cloud::TokenReporterOptions&)> reporter_options;
  // The page's events (the notification stream's).
  std::function<void(std::string_view event, const base::Json& payload)> emit;
  // The application's context once start-up has set it; nullopt before.
  std::function<std::optional<Context>()> app_context;
  // Tests: the notification stream's wait between attempts; null: a real wait.
  std::function<bool(const Context&, std::chrono::seconds)> notification_wait;
};

// The user record the page shows: nine keys, each the first non-empty of its sources.
base::Json normalizeCloudUser(const base::Json& user);

class AccountService final : public Service {
 public:
  AccountService(ConfigService& config, AgentService& agents, AccountDeps deps);
  ~AccountService() override;
  void Register(rpc::Bindings& b) override;
  // Stops the token reporter, which uploads what it holds.
  void Stop(const Context& ctx) override;

  // ---- bound ----
  // Password sign-in; the signed-in result {"isLoggedIn", "user", "expiresAt", "warmingUp"}.
  Result<base::Json> AuthLoginSecure(const Context& ctx, std::string_view account, std::string_view password);
  // Signs in again with the stored refresh token; {"isLoggedIn": false[, "error"]} otherwise.
  Result<base::Json> RestoreAuthSession(const Context& ctx);
  // Signs out; always succeeds.
  void AuthLogout(const Context& ctx);
  // Checks a password against the cloud and returns its reply; nothing else changes.
  Result<base::Json> AuthLogin(const Context& ctx, std::string_view account, std::string_view password);
  // The page's pass-through calls: paths on the cloud service only.
  Result<base::Json> CloudGetRaw(const Context& ctx, std::string_view path);
  Result<base::Json> CloudPostRaw(const Context& ctx, std::string_view path, const base::Json& body);
  Result<base::Json> CloudPutRaw(const Context& ctx, std::string_view path, const base::Json& body);
  // A non-empty token goes to the running reporter.
  void UpdateCloudToken(std::string_view token);
  // Holds the cloud's notification stream open ("app not ready", "not logged in").
  Status StartNotificationStream();
  void StopNotificationStream() { stopNotificationStream(); }

  // ---- for the other services ----
  cloud::Core& Core() { return *core_; }
  // The switch to the signed-in user, in order: user folder, refresh token, configuration,
  // session, reporter, warm-up.
  Result<base::Json> applyCloudLogin(const cloud::Credential& cred, const base::Json& user);
  std::string currentCloudUserID() const { return core_->currentCloudUserID(); }
  // Replaces the user record alone (the window's close rule reads it).
  void SetCloudUser(const base::Json& profile);
  // Stops the running reporter (its final upload included) and starts one with the token;
  // an empty token does nothing.
  void startTokenReporter(std::string_view access_token);
  void stopTokenReporter();
  void stopNotificationStream();
  // Stores a refresh token as every renewal does: the secret, the reference, the file.
  Status keepRenewedRefreshToken(std::string_view token) { return keepRefreshToken(token); }
  // Stores it in the secret store and the live configuration only (the caller saves).
  Status setCloudRefreshToken(std::string_view token) { return keepRefreshTokenLive(token); }
  // The agent's recorder while a reporter runs, else null; every agent build asks.
  std::shared_ptr<agent::TokenRecorder> TokenRecorder() const;

 private:
  struct ReporterSlot;
  Status keepRefreshToken(std::string_view token);
  Status keepRefreshTokenLive(std::string_view token);
  Result<std::string> storedRefreshToken();

  ConfigService& config_;
  AgentService& agents_;
  AccountDeps deps_;
  std::unique_ptr<cloud::Core> core_;
  std::mutex reporterMu_;  // one start or stop at a time
  std::shared_ptr<ReporterSlot> slot_;
  std::shared_ptr<agent::TokenRecorder> adapter_;
  std::unique_ptr<cloud::NotificationStream> notifications_;
};

}  // namespace kelvanto::app
