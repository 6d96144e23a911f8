#pragma once
// The authenticated request core: every REST call of the application to the cloud service.
// It builds the address, sends a JSON body with the signed-in user's bearer token, reads the
// whole reply, unwraps the envelope, and on an expired token renews it once and repeats.
//
//   cloud::Core core(deps);
//   core.SetSession(cred, user);                          // after a sign-in
//   Result<Json> v = core.cloudJSON(ctx, "GET", "/api/v1/schedules?page=1", nullptr);
//
// The token goes only to the cloud service's own origin (address.h). Refreshes run one at a
// time: a caller that finds one under way waits for it and takes its result, and a caller
// whose token was already renewed by another repeats without refreshing again, so a service
// that rotates refresh tokens never sees a used one twice. A rotated refresh token is kept
// through deps.keep_refresh_token, where a sign-in keeps it.
//
// Thread safety: every method may be called from any thread. The session (credential and
// user record) is guarded by one mutex that is never held during a request; readers get
// copies.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "base/time.h"
#include "cloud/credential.h"
#include "httpclient/client.h"

namespace kelvanto::cloud {

inline constexpr std::chrono::seconds kRequestTimeout{30};

struct CoreDeps {
  // The cloud service address (empty: not configured). Default: CloudServiceAddress().
  std::function<std::string()> address;
  // The stored refresh token, used when the session holds none; the secret store's
  // not-found error when there is none.
  std::function<Result<std::string>()> stored_refresh_token;
  // Keeps a refresh token that a refresh renewed, where a sign-in keeps it.
  std::function<Status(std::string_view token)> keep_refresh_token;
  // Runs after a refresh replaced the credential (the usage reporter restarts with it).
  std::function<void(const Credential&)> on_renewed;
  const base::Clock* clock = nullptr;  // null: the system clock
};

// A credential and the profile read with it.
struct SignedIn {
  Credential cred;
  std::shared_ptr<base::Json> user;  // never null
};

class Core {
 public:
  explicit Core(CoreDeps deps);
  ~Core();

  std::string Address() const;
  // The full address of a path on the cloud service (no origin check; see address.h).
  std::string cloudURL(std::string_view path) const;

  // The one authenticated request; returns the normalised reply bytes. `body` null: no body.
  Result<std::string> cloudRequestRaw(const Context& ctx, std::string_view method, std::string_view path,
                                      const base::Json* body, bool requireAuth, bool allowRetry);
  // A request with the given token; no refresh, no repeat.
  Result<std::string> cloudRequestRawWithToken(const Context& ctx, std::string_view method, std::string_view path,
                                               const base::Json* body, std::string_view token);
  // cloudRequestRaw with both flags, decoded ({} for an empty reply).
  Result<base::Json> cloudJSON(const Context& ctx, std::string_view method, std::string_view path,
                               const base::Json* body);

  // Renews the session's credential and user record from its refresh token (else the stored
  // one). `stale_token` is the access token a caller saw rejected: when the session already
  // holds another, someone renewed it meanwhile and nothing is sent.
  Status refreshCurrentCloudToken(const Context& ctx, std::string_view stale_token = {});
  // One refresh call and the profile read that follows it.
  Result<SignedIn> refreshCloudCredential(const Context& ctx, std::string_view refresh_token);
  // The profile with a given access token: "/api/v1/auth/me", else "/api/v1/user/me".
  Result<std::string> readProfile(const Context& ctx, std::string_view access_token);

  // ---- the session ----
  std::string currentAccessToken() const;
  // The first non-empty of the user record's "id", "userId", "user_id", "openid".
  std::string currentCloudUserID() const;
  std::optional<Credential> Cred() const;
  base::Json User() const;
  // Sets both (a sign-in); `user` must be an object or it is taken as empty.
  void SetSession(Credential cred, const base::Json& user);
  // Sets the user record alone.
  void SetUser(const base::Json& user);
  // Sets the credential alone (start-up in cloud mode); the user record stays.
  void SetCredential(Credential cred);
  void ClearSession();

  base::SysTime Now() const;

 private:
  Status doRefresh(const Context& ctx);
  Result<std::string> send(const Context& ctx, std::string_view method, const std::string& url,
                           const base::Json* body, std::string_view token, int* status, std::string* raw);

  CoreDeps deps_;
  httpclient::Client http_;

  mutable std::mutex mu_;  // cloudMu: cred_, user_, epoch_
  std::optional<Credential> cred_;
  std::unique_ptr<base::Json> user_;
  uint64_t epoch_ = 0;  // bumped by every sign-in and sign-out

  std::mutex refreshMu_;  // the refresh in flight
  std::condition_variable_any refreshDone_;
  bool refreshing_ = false;
  uint64_t refreshGen_ = 0;
  Status lastRefresh_;
};

}  // namespace kelvanto::cloud
