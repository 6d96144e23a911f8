#pragma once
// Signing in and binding with a Norbrin account (the flows live in cloud/norbrin.h): the five
// bound methods over the account's request core and its switch to the signed-in user.
//
// Thread safety: every method may be called from any thread (see cloud::NorbrinAuth).
#include <functional>
#include <string_view>

#include "app/service.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "base/time.h"
#include "cloud/norbrin.h"

namespace kelvanto::app {

class AccountService;

class NorbrinService final : public Service {
 public:
  NorbrinService(AccountService& account, std::function<bool()> app_ready, const base::Clock* clock);
  void Register(rpc::Bindings& b) override;
  // Closes every flow's callback server.
  void Stop(const Context& ctx) override;

  Result<base::Json> AuthNorbrinInit(const Context& ctx);
  Result<base::Json> AuthNorbrinBindInit(const Context& ctx);
  Result<base::Json> AuthNorbrinPoll(const Context& ctx, std::string_view state);
  Result<base::Json> AuthNorbrinBindPoll(const Context& ctx, std::string_view state);
  Result<base::Json> AuthNorbrinUnbind(const Context& ctx);

 private:
  cloud::NorbrinAuth auth_;
};

}  // namespace kelvanto::app
