#pragma once
// Signing in, or binding a signed-in account, with a Norbrin account through the system
// browser. A start opens a short-lived loopback server and returns the authorize address;
// the sign-in page sends the browser back to that server with a code; the page meanwhile
// polls, and the poll that finds the code exchanges it with the cloud (sign-in) or hands it
// over for binding.
//
//   cloud::NorbrinAuth auth(deps);
//   Json start = KV_TRY(auth.Init(ctx, cloud::NorbrinMode::kSignIn));  // {"authUrl","state","expiresAt"}
//   ... the page opens "authUrl" and polls ...
//   Json r = KV_TRY(auth.Poll(ctx, state, cloud::NorbrinMode::kSignIn)); // {"ready": false, ...}
//
// The sign-in page address and the client identifier have no built-in value: the CMake cache
// variables KELVANTO_NORBRIN_URL and KELVANTO_NORBRIN_CLIENT_ID, overridden by environment
// variables of the same names.
//
// Thread safety: every method may be called from any thread. The flow table has one mutex;
// each flow has its own, under which the callback (on the flow server's thread) and a poll
// meet, so only one poll of a flow exchanges its code. Servers are stopped outside both.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "base/time.h"
#include "cloud/credential.h"

namespace kelvanto::cloud {

class Core;

inline constexpr uint16_t kNorbrinCallbackPort = 54017;
inline constexpr std::string_view kNorbrinCallbackPath = "/auth/norbrin/callback";
inline constexpr std::chrono::minutes kNorbrinFlowLifetime{10};
inline constexpr std::chrono::seconds kNorbrinHeaderTimeout{10};
inline constexpr std::string_view kNorbrinURLVariable = "KELVANTO_NORBRIN_URL";
inline constexpr std::string_view kNorbrinClientIDVariable = "KELVANTO_NORBRIN_CLIENT_ID";

// The settings in force: the environment's value when set and not blank, else the build's.
std::string NorbrinSignInAddress();
std::string NorbrinClientID();

// `n` bytes from OpenSSL's random source in URL-safe base64 without padding.
Result<std::string> randomURLToken(size_t n);
// The sign-in page (trailing "/" dropped) + "/#/oauth2/authorize?" + the query in its fixed
// order, each value query-escaped with a blank as "+". Fails when a setting is missing.
Result<std::string> norbrinAuthorizeURL(std::string_view page, std::string_view client_id,
                                        std::string_view redirect_uri, std::string_view state);
// The small result page the browser shows; it closes itself after 1200 ms.
std::string norbrinCallbackHTML(bool success, std::string_view message);

// The user record of a bind or unbind reply, completed from the profile or the session's
// record; sets it as the session's user record. Fails with `failure_text` without an id.
Result<base::Json> userFromCloudMutationResponse(Core& core, const Context& ctx, std::string_view reply,
                                                 std::string_view failure_text);

enum class NorbrinMode { kSignIn, kBind };

struct NorbrinDeps {
  Core* core = nullptr;
  // The switch to the signed-in user; returns the signed-in result.
  std::function<Result<base::Json>(const Credential&, const base::Json&)> apply_login;
  // The user record as the page shows it.
  std::function<base::Json(const base::Json&)> normalize_user;
  // Whether start-up has run; unset counts as ready.
  std::function<bool()> app_ready;
  uint16_t preferred_port = kNorbrinCallbackPort;
  // Empty: NorbrinSignInAddress() and NorbrinClientID().
  std::function<std::string()> sign_in_page;
  std::function<std::string()> client_id;
  const base::Clock* clock = nullptr;  // null: the system clock
};

class NorbrinAuth {
 public:
  explicit NorbrinAuth(NorbrinDeps deps);
  ~NorbrinAuth();  // stops every flow's server
  NorbrinAuth(const NorbrinAuth&) = delete;
  NorbrinAuth& operator=(const NorbrinAuth&) = delete;

  // AuthNorbrinInit / AuthNorbrinBindInit.
  Result<base::Json> Init(const Context& ctx, NorbrinMode mode);
  // AuthNorbrinPoll / AuthNorbrinBindPoll.
  Result<base::Json> Poll(const Context& ctx, std::string_view state, NorbrinMode mode);
  // AuthNorbrinUnbind.
  Result<base::Json> Unbind(const Context& ctx);
  // Stops every flow (shutdown).
  void Close();

  size_t FlowCount() const;

  struct Flow;

 private:
  base::SysTime Now() const;
  Result<std::shared_ptr<Flow>> startNorbrinCallbackServer(const std::string& state);
  void storeNorbrinAuthFlow(std::shared_ptr<Flow> flow);
  std::shared_ptr<Flow> getNorbrinAuthFlow(const std::string& state) const;
  void finishNorbrinAuthFlow(const std::string& state);
  base::Json boundUserResult(const base::Json& user, bool ready) const;

  NorbrinDeps deps_;
  mutable std::mutex mu_;  // norbrinAuthMu: flows_
  std::map<std::string, std::shared_ptr<Flow>> flows_;
};

}  // namespace kelvanto::cloud
