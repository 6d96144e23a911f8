// Cloud replies: both envelope readers agree, keep every integer of "data" exact, and the
// token-reply readers and the unwrapping never fail in ways other than their errors.
#include <cmath>

#include "base/json.h"
#include "base/text.h"
#include "cloud/client.h"
#include "cloud/envelope.h"
#include "cloud/values.h"
#include "fuzz_check.h"

namespace kv_fuzz_cloud_envelope {

namespace {

using kelvanto::base::Json;
namespace cloud = kelvanto::cloud;

// The same value, where an integral floating-point number equals the integer it names.
bool Same(const Json& in, const Json& out) {
  // A float may come back as an integer of the same value, such as 1.0 as 1. The unsigned test
  // comes before the integer one because is_number_integer is also true for unsigned values, and
  // reading one above the int64_t range as signed would change it.
  if (in.is_number_float()) {
    const double d = in.get<double>();
    if (out.is_number_float()) return out.get<double>() == d;
    if (out.is_number_unsigned()) return static_cast<double>(out.get<uint64_t>()) == d;
    if (out.is_number_integer()) return static_cast<double>(out.get<int64_t>()) == d;
    return false;
  }
  // Comparing the text avoids rounding: as doubles, 9007199254740993 and 9007199254740992 would
  // look equal.
  if (in.is_number_unsigned() || in.is_number_integer()) {
    // Integers go through digit for digit.
    return out.is_number_integer() && in.dump() == out.dump();
  }
  // Equal sizes and every input key found mean the key sets match, whatever their order.
  if (in.is_object()) {
    if (!out.is_object() || out.size() != in.size()) return false;
    for (auto it = in.begin(); it != in.end(); ++it) {
      auto o = out.find(it.key());
      if (o == out.end() || !Same(it.value(), *o)) return false;
    }
    return true;
  }
  if (in.is_array()) {
    if (!out.is_array() || out.size() != in.size()) return false;
    for (size_t i = 0; i < in.size(); ++i) {
      if (!Same(in[i], out[i])) return false;
    }
    return true;
  }
  return in == out;
}

}  // namespace

KV_FUZZ_TARGET(cloud_envelope) {
  const std::string_view body = kelvanto::fuzz::AsText(data, size);
  // The status comes from the first byte, which also stays in the body: '{' is 123 and gives 223.
  // Empty input gets 200.
  const int status = size ? 100 + data[0] % 500 : 200;
  auto core = cloud::normalizeCloudResponse(body, status);
  auto lib = cloud::normalizeAPIResponse(body, status);
  KV_FUZZ_CHECK(core.has_value() == lib.has_value());
  if (core) {
    // On success the two texts must match exactly; on failure the wording may differ, so each
    // error is checked by itself.
    KV_FUZZ_CHECK(*core == *lib);
  } else {
    KV_FUZZ_CHECK(core.error().text().starts_with("cloud API error ") ||
                  core.error().text().starts_with("marshal cloud response data: "));
    KV_FUZZ_CHECK(lib.error().text().starts_with("API error ") || !lib.error().text().empty());
  }

  auto doc = kelvanto::base::ParseJson(kelvanto::base::TrimSpace(body), 256);
  // The body parsed on its own is the reference here: an accepted envelope must give back its
  // "data", or "{}" when that member is absent.
  if (doc && doc->is_object() && doc->contains("code") && core) {
    if (const Json* d = cloud::Member(*doc, "data")) {
      auto back = kelvanto::base::ParseJson(*core);
      KV_FUZZ_CHECK(back.has_value());
      KV_FUZZ_CHECK(Same(*d, *back));
    } else {
      KV_FUZZ_CHECK(*core == "{}");
    }
  }
  if (doc && doc->is_object() && !core) {
    const int64_t code = cloud::intFromAny(cloud::Member(*doc, "code"));
    // Checked both ways: these two codes must count as a token error, and no other code may.
    KV_FUZZ_CHECK(cloud::isCloudAuthTokenError(core.error()) == (code == 10010 || code == 10011));
  }
  if (doc) {
    bool unwrapped = false;
    const Json inner = cloud::unwrapCloudMapWithStatus(*doc, &unwrapped);
    // Even an array or a bare number must come out as an object.
    KV_FUZZ_CHECK(inner.is_object());
    if (unwrapped) KV_FUZZ_CHECK(inner == (*doc)["data"]);
  }

  // A fixed time makes the expiry checks depend on the input alone.
  const kelvanto::base::SysTime now{std::chrono::seconds(1'700'000'000)};
  // The token readers get the raw body and also the unwrapped data. Without an unwrapped text the
  // body is simply read twice.
  for (std::string_view reply : {body, core ? std::string_view(*core) : body}) {
    if (auto auth = cloud::parseCloudAuthResponse(reply, "fb", now)) {
      KV_FUZZ_CHECK(!auth->cred.AccessToken.empty());
      KV_FUZZ_CHECK(!auth->cred.RefreshToken.empty());
      KV_FUZZ_CHECK(auth->cred.ExpiresAt > now);
      KV_FUZZ_CHECK(auth->user.is_object());
    }
    // This reader is held to an access token and a later expiry, but not to a refresh token as the
    // one above is.
    if (auto lib_auth = cloud::decodeAuthResult(reply, "fb", now)) {
      KV_FUZZ_CHECK(!lib_auth->cred.AccessToken.empty());
      KV_FUZZ_CHECK(lib_auth->cred.ExpiresAt > now);
    }
  }
  return 0;
}

}  // namespace kv_fuzz_cloud_envelope
