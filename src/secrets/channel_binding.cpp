/*
 * Converts a channel binding to JSON and back, leaving empty maps out when writing.
 */
#include "secrets/channel_binding.h"
#include "base/json.h"

namespace kelvanto::secrets {

void to_json(base::Json& j, const ChannelBinding& b) {
  j = base::Json::object();
  j["channel"] = b.channel;
  if (!b.credentials.empty()) j["credentials"] = b.credentials;
  if (!b.credentialRefs.empty()) j["credentialRefs"] = b.credentialRefs;
  // Written even when false, unlike the empty maps.
  j["enabled"] = b.enabled;
}

Status DecodeJson(const base::Json& j, ChannelBinding& b, std::string_view path) {
  base::ObjectDecoder d(j, path);
  d.Field("channel", b.channel)
      .Field("credentials", b.credentials)
      .Field("credentialRefs", b.credentialRefs)
      .Field("enabled", b.enabled);
  // The chained Field calls return no status themselves; the outcome of the decoding comes from
  // Done.
  return d.Done();
}

}  // namespace kelvanto::secrets
