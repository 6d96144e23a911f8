/*
 * Sends JSON requests for login, token renewal, the profile and the gateway ticket, and turns the
 * replies into typed records. Post and Get pass each response to parseResponse, which unwraps the
 * envelope and makes an error of any status from 400 up. The remaining bytes go to
 * decodeAuthResult for tokens, or through CloudData to a field decoder. Posts share one HTTP
 * client, while Get uses the one held by the Client object.
 */
#include "cloud/client.h"

#include <algorithm>

#include "base/json.h"
#include "base/text.h"
#include "cloud/envelope.h"
#include "cloud/values.h"

namespace kelvanto::cloud {

using base::Json;

namespace {

const base::Clock& ClockOr(const base::Clock* c) { return c ? *c : base::SystemClock(); }

// Only texts fill a text field; other types fail the decoding as a typed decoder would.
Status DecodeUser(const Json& j, UserInfo& u) {
  // A null record counts as success and leaves the defaults in place, so a login reply with
  // "user": null is still accepted.
  if (j.is_null()) return Ok();
  base::ObjectDecoder d(j, "");
  d.Field("userId", u.UserID).Field("email", u.Email).Field("nickname", u.Nickname).Field("plan", u.Plan);
  d.Field("emailVerified", u.EmailVerified).Field("avatarUrl", u.AvatarURL);
  return d.Done();
}

// Accepts any JSON value up to kMaxReplyDepth; a caller that needs an object must check for it, as
// decodeAuthResult does.
Result<Json> ParseObject(std::string_view bytes) {
  auto parsed = base::ParseJson(base::TrimSpace(bytes), kMaxReplyDepth);
  if (!parsed) return std::unexpected(parsed.error());
  return std::move(*parsed);
}

Result<std::string> Post(const Context& ctx, const std::string& url, const Json& body, std::string_view token) {
  // Built on the first call and then reused; the language makes this initialisation thread-safe,
  // so concurrent first calls are fine.
  static const httpclient::Client shared = LibraryHTTPClient();
  httpclient::Request req = httpclient::NewRequest("POST", url, base::DumpJson(body));
  req.SetHeader("Content-Type", "application/json");
  // Login and renewal pass an empty token, and their requests then carry no Authorization header
  // at all.
  if (!token.empty()) req.SetHeader("Authorization", "Bearer " + std::string(token));
  auto resp = shared.Do(ctx, req);
  if (!resp) return std::unexpected(resp.error());
  return parseResponse(*resp);
}

Result<std::string> Get(const Context& ctx, const Client& c, std::string_view path) {
  httpclient::Request req = httpclient::NewRequest("GET", c.baseURL + std::string(path));
  req.SetHeader("Authorization", "Bearer " + c.Cred.AccessToken);
  req.SetHeader("Content-Type", "application/json");
  auto resp = c.http.Do(ctx, req);
  if (!resp) return std::unexpected(resp.error());
  return parseResponse(*resp);
}

// "data" when present and not null, else the whole reply.
Result<Json> CloudData(std::string_view bytes) {
  Json doc = KV_TRY(ParseObject(bytes));
  // For {"data":null} the outer object is returned. It holds none of the expected fields, so the
  // caller gets a record of defaults and no error.
  if (const Json* d = Member(doc, "data"); d && !d->is_null()) return *d;
  return doc;
}

}  // namespace

httpclient::Client LibraryHTTPClient() {
  httpclient::ClientOptions o;
  o.timeout = kLibraryTimeout;
  o.follow_redirects = false;  // a redirect could carry the bearer token elsewhere
  return httpclient::NewNoKeepAliveTransport(o);
}

Result<std::string> parseResponse(const httpclient::Response& resp) {
  // Envelope failures end here, before the status is looked at. That is how a reply with status
  // 200 can still become "API error 200 [10011]: token expired".
  std::string normalized = KV_TRY(normalizeAPIResponse(resp.body, resp.status));
  if (resp.status < 400) return normalized;
  std::string code, message;
  // A body that is not a JSON object leaves both texts empty; the status alone still makes it an
  // error.
  if (auto doc = base::ParseJson(base::TrimSpace(resp.body), kMaxReplyDepth); doc && doc->is_object()) {
    // A numeric "code" cannot fill the text field and stays empty.
    if (const Json* c = Member(*doc, "code"); c && c->is_string()) code = c->get<std::string>();
    if (const Json* m = Member(*doc, "message"); m && m->is_string()) message = m->get<std::string>();
  }
  return Err("API error {} [{}]: {}", resp.status, code, message);
}

Result<LoginResult> decodeAuthResult(std::string_view bytes, std::string_view fallback_refresh, base::SysTime now) {
  Json doc = KV_TRY(ParseObject(bytes));
  if (!doc.is_object()) return Err("decode auth response: want a JSON object, got {}", base::JsonTypeName(doc));
  if (const Json* d = Member(doc, "data"); d && !d->is_null()) {
    if (!d->is_object()) return Err("decode auth response: data: want a JSON object, got {}", base::JsonTypeName(*d));
    // d points into doc, so the value is copied into a temporary first; the assignment then
    // discards the old tree that held it.
    doc = Json(*d);
  }
  std::string access, access_snake, refresh, refresh_snake;
  int64_t expires = 0, expires_snake = 0;
  // The two spellings go to separate variables so that an empty value in the first can fall back
  // to the second. Done reports a wrong type in either of them.
  base::ObjectDecoder d(doc, "");
  d.Field("accessToken", access).Field("access_token", access_snake);
  d.Field("refreshToken", refresh).Field("refresh_token", refresh_snake);
  d.Field("expiresIn", expires).Field("expires_in", expires_snake);
  KV_TRY(d.Done());
  LoginResult out;
  if (const Json* u = Member(doc, "user")) KV_TRY(DecodeUser(*u, out.user));
  out.cred.AccessToken = !access.empty() ? access : access_snake;
  // A renewal reply without a refresh token keeps the one that was sent. Login passes an empty
  // fallback, so there the field simply stays empty.
  out.cred.RefreshToken = !refresh.empty() ? refresh : (!refresh_snake.empty() ? refresh_snake : std::string(fallback_refresh));
  // With expiresIn 0 and expires_in 3600 the lifetime is 3600; zero or negative values in both
  // lead to the default below.
  int64_t lifetime = expires > 0 ? expires : expires_snake;
  if (lifetime <= 0) lifetime = kDefaultTokenLifetime.count();
  // The cap is 3,153,600,000 seconds, which does not fit in 32 bits, hence the int64_t start of
  // the product.
  lifetime = std::min<int64_t>(lifetime, int64_t{100} * 365 * 24 * 3600);  // no overflow
  if (out.cred.AccessToken.empty()) return Err("auth response missing access token");
  out.cred.ExpiresAt = now + std::chrono::seconds(lifetime);
  return out;
}

Result<LoginResult> Login(const Context& ctx, std::string_view api_root, std::string_view email,
                          std::string_view password, const base::Clock* clock) {
  // Checked before the URL is built, since a blank root would leave only a path with no host.
  if (base::IsBlank(api_root)) return Err("cloud service address not configured");
  const Json body = {{"email", email}, {"password", password}};
  const std::string reply = KV_TRY(Post(ctx, std::string(api_root) + "/auth/login", body, ""));
  // The clock is read after the reply has arrived, so the lifetime counts from receipt and not
  // from sending.
  return decodeAuthResult(reply, "", ClockOr(clock).Now());
}

Result<LoginResult> RefreshLogin(const Context& ctx, std::string_view api_root, std::string_view refresh_token,
                                 const base::Clock* clock) {
  if (base::IsBlank(api_root)) return Err("cloud service address not configured");
  const Json body = {{"refreshToken", refresh_token}};
  const std::string reply = KV_TRY(Post(ctx, std::string(api_root) + "/auth/refresh-token", body, ""));
  LoginResult out = KV_TRY(decodeAuthResult(reply, refresh_token, ClockOr(clock).Now()));
  // A short-lived client carries the new access token, so the profile read also shows that the
  // service accepts it.
  Client c{.baseURL = std::string(api_root), .Cred = out.cred};
  out.user = KV_TRY(c.GetProfile(ctx));
  return out;
}

Result<UserInfo> Client::GetProfile(const Context& ctx) const {
  auto reply = Get(ctx, *this, "/auth/me");
  // Any failure of the first path leads here, transport errors included, and the caller then sees
  // only the second path's error.
  if (!reply) reply = Get(ctx, *this, "/user/me");
  if (!reply) return std::unexpected(reply.error());
  Json data = KV_TRY(CloudData(*reply));
  UserInfo u;
  KV_TRY(DecodeUser(data, u));
  return u;
}

Result<GatewayToken> Client::GetGatewayToken(const Context& ctx) const {
  const Json body = {{"platform", "windows"}};
  const std::string reply = KV_TRY(Post(ctx, baseURL + "/gateway/token", body, Cred.AccessToken));
  Json data = KV_TRY(CloudData(reply));
  GatewayToken t;
  // Reached when the whole reply is a JSON null; a null "data" arrives here as its outer object
  // instead.
  if (data.is_null()) return t;
  base::ObjectDecoder d(data, "");
  d.Field("wsToken", t.WsToken).Field("wsUrl", t.WsURL).Field("expiresIn", t.ExpiresIn).Field("region", t.Region);
  KV_TRY(d.Done());
  return t;
}

Status Client::RefreshAccessToken(const Context& ctx, const base::Clock* clock) {
  const Json body = {{"refreshToken", Cred.RefreshToken}};
  const std::string reply = KV_TRY(Post(ctx, baseURL + "/auth/refresh-token", body, ""));
  LoginResult r = KV_TRY(decodeAuthResult(reply, Cred.RefreshToken, ClockOr(clock).Now()));
  // Cred changes only after the reply has decoded, so a failed renewal leaves the old pair in
  // place. No profile is read here, and the decoded user is dropped.
  Cred = r.cred;
  return Ok();
}

}  // namespace kelvanto::cloud
