/*
 * Offers sign-in, binding and unbinding to the page as bound methods, each a thin call into one
 * cloud::NorbrinAuth. The constructor ties that object to the account service: its request core,
 * its switch to the signed-in user and the user normalisation. An Init method begins a flow and
 * the Poll method of the same mode follows it by its state.
 */
#include "app/norbrin_service.h"

#include "app/account_service.h"
#include "base/json.h"
#include "rpc/binder.h"

namespace kelvanto::app {

namespace {

// The core pointer and the login callback both refer to `account`, and the clock is a plain
// pointer, so the account service must outlive the NorbrinAuth built from this.
cloud::NorbrinDeps Deps(AccountService& account, std::function<bool()> app_ready, const base::Clock* clock) {
  cloud::NorbrinDeps d;
  d.core = &account.Core();
  d.apply_login = [&account](const cloud::Credential& cred, const base::Json& user) {
    return account.applyCloudLogin(cred, user);
  };
  d.normalize_user = normalizeCloudUser;
  d.app_ready = std::move(app_ready);
  d.clock = clock;
  return d;
}

}  // namespace

NorbrinService::NorbrinService(AccountService& account, std::function<bool()> app_ready, const base::Clock* clock)
    : auth_(Deps(account, std::move(app_ready), clock)) {}

void NorbrinService::Register(rpc::Bindings& b) {
  rpc::Bind(b, "AuthNorbrinInit", this, &NorbrinService::AuthNorbrinInit);
  rpc::Bind(b, "AuthNorbrinBindInit", this, &NorbrinService::AuthNorbrinBindInit);
  rpc::Bind(b, "AuthNorbrinPoll", this, &NorbrinService::AuthNorbrinPoll);
  rpc::Bind(b, "AuthNorbrinBindPoll", this, &NorbrinService::AuthNorbrinBindPoll);
  rpc::Bind(b, "AuthNorbrinUnbind", this, &NorbrinService::AuthNorbrinUnbind);
}

void NorbrinService::Stop(const Context&) { auth_.Close(); }

Result<base::Json> NorbrinService::AuthNorbrinInit(const Context& ctx) {
  return auth_.Init(ctx, cloud::NorbrinMode::kSignIn);
}
Result<base::Json> NorbrinService::AuthNorbrinBindInit(const Context& ctx) {
  return auth_.Init(ctx, cloud::NorbrinMode::kBind);
}
// Passes the mode that AuthNorbrinInit passed; the bind pair does likewise with kBind.
Result<base::Json> NorbrinService::AuthNorbrinPoll(const Context& ctx, std::string_view state) {
  return auth_.Poll(ctx, state, cloud::NorbrinMode::kSignIn);
}
Result<base::Json> NorbrinService::AuthNorbrinBindPoll(const Context& ctx, std::string_view state) {
  return auth_.Poll(ctx, state, cloud::NorbrinMode::kBind);
}
Result<base::Json> NorbrinService::AuthNorbrinUnbind(const Context& ctx) { return auth_.Unbind(ctx); }

}  // namespace kelvanto::app
