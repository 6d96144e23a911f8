// A bot's "code_verification.json", which the user edits by hand. Whatever reads, written
// again, reads back the same, and only enabled commands with a command line are used.
#include "base/json.h"
#include "base/text.h"
#include "codestate/profile.h"
#include "fuzz_check.h"

namespace kv_fuzz_verification_profile {

namespace base = kelvanto::base;
namespace codestate = kelvanto::codestate;

KV_FUZZ_TARGET(verification_profile) {
  const std::string_view text = kelvanto::fuzz::AsText(data, size);
  auto profile = codestate::ParseVerificationProfile(text);
  if (!profile) return 0;
  base::Json once = *profile;
  auto again = codestate::ParseVerificationProfile(base::DumpJson(once, 2));
  KV_FUZZ_CHECK(again.has_value());
  KV_FUZZ_CHECK(base::Json(*again) == once);
  for (const auto& c : codestate::UsableProfileCommands(*profile)) {
    KV_FUZZ_CHECK(c.enabled);
    KV_FUZZ_CHECK(!base::IsBlank(c.command));
  }
  return 0;
}

}  // namespace kv_fuzz_verification_profile
