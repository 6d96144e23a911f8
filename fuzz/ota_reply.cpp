// Update check replies from the cloud: a reply is read into a check result or refused with an
// error; a result says exactly what the reply's data says.
#include "base/json.h"
#include "base/text.h"
#include "cloud/ota.h"
#include "cloud/values.h"
#include "fuzz_check.h"

namespace kv_fuzz_ota_reply {

namespace cloud = kelvanto::cloud;
using kelvanto::base::Json;

KV_FUZZ_TARGET(ota_reply) {
  const std::string_view body = kelvanto::fuzz::AsText(data, size);
  const int status = size && data[0] == '!' ? 500 : 200;
  auto r = cloud::ParseOTACheckReply(body, status);
  if (status != 200) {
    KV_FUZZ_CHECK(!r);
    return 0;
  }
  if (!r) {
    KV_FUZZ_CHECK(!r.error().text().empty());
    return 0;
  }
  // A reply that is read was a JSON object, with a success code when it had one.
  auto doc = kelvanto::base::ParseJson(kelvanto::base::TrimSpace(body), 256);
  KV_FUZZ_CHECK(doc.has_value() && doc->is_object());
  const Json empty = Json::object();
  const Json* payload = &*doc;
  if (doc->contains("code")) {
    const int64_t code = cloud::intFromAny(cloud::Member(*doc, "code"));
    KV_FUZZ_CHECK(code == 0 || code == 200);
    payload = doc->contains("data") ? &(*doc)["data"] : &empty;  // no "data" reads as {}
  }
  KV_FUZZ_CHECK(payload != nullptr && payload->is_object());
  const Json* has = cloud::Member(*payload, "has_update");
  KV_FUZZ_CHECK(r->has_update == (has && has->is_boolean() && has->get<bool>()));
  const Json* latest = cloud::Member(*payload, "latest_version");
  KV_FUZZ_CHECK(r->latest_version.has_value() == (latest && latest->is_object()));
  if (r->latest_version) {
    const Json* url = cloud::Member(*latest, "download_url");
    KV_FUZZ_CHECK(r->latest_version->download_url == (url && url->is_string() ? url->get<std::string>() : ""));
    const Json* hash = cloud::Member(*latest, "file_hash");
    KV_FUZZ_CHECK(r->latest_version->file_hash == (hash && hash->is_string() ? hash->get<std::string>() : ""));
  }
  return 0;
}

}  // namespace kv_fuzz_ota_reply
