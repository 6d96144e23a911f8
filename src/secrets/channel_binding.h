#pragma once
// One messaging channel of a bot as kept in the bot's profile, with its credentials; a
// credential moved into the secret store keeps an empty value and names its account in
// "credentialRefs".
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_fwd.h"

namespace kelvanto::secrets {

struct ChannelBinding {
  std::string channel;
  std::map<std::string, std::string> credentials;     // field -> plain value
  std::map<std::string, std::string> credentialRefs;  // field -> secret account
  bool enabled = false;
  bool operator==(const ChannelBinding&) const = default;
};

// Keys "channel", "credentials" and "credentialRefs" (both left out when empty), "enabled".
void to_json(base::Json& j, const ChannelBinding& b);
Status DecodeJson(const base::Json& j, ChannelBinding& b, std::string_view path);

}  // namespace kelvanto::secrets
