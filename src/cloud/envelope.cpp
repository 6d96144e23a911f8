/*
 * Takes cloud replies apart in two stages. The first trims a body, reads its envelope and gives
 * back the payload as canonical JSON text or, for an error code, an Error made by CloudAPIError or
 * APIError. The second takes such text, lifts a nested "data" object out where the keys call for
 * it, and fills in a Credential and a user record. The HTTP status phrases at the end stand on
 * their own. Nothing here keeps state between calls.
 */
#include "cloud/envelope.h"

#include <cmath>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "cloud/values.h"

namespace kelvanto::cloud {

using base::Json;

namespace {

// The message goes first, then the raw body, then a fixed text, so an error is never blank:
// {"code":7} has no message and is reported with the body itself.
std::string ErrorText(std::string_view message, std::string_view body) {
  if (auto m = base::TrimSpace(message); !m.empty()) return std::string(m);
  if (auto b = base::TrimSpace(body); !b.empty()) return std::string(b);
  return "cloud API request failed";
}

// Keys in byte order, integral numbers as integers. Integers that came in as integers stay
// exact; nothing passes through a double that was not one already.
Json Canonical(const Json& v) {
  if (v.is_object()) {
    std::vector<const std::string*> keys;
    keys.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(&it.key());
    std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    Json out = Json::object();
    for (const std::string* k : keys) out[*k] = Canonical(v.at(*k));
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const Json& e : v) out.push_back(Canonical(e));
    return out;
  }
  // Only floats take this path: 4.0 becomes 4 and 1e3 becomes 1000, while 2.5 stays. An integer
  // such as 9007199254740993 would come back from a double as 9007199254740992.
  if (v.is_number_float()) return base::JsonNumber(v.get<double>());
  return v;
}

// data points into doc, so the two have to stay together; a copied Envelope would still point into
// the first one's doc. When is_envelope is false the other fields hold their defaults.
struct Envelope {
  bool is_envelope = false;
  int64_t code = 0;
  std::string message;
  const Json* data = nullptr;
  Json doc;
};

Envelope ReadEnvelope(std::string_view trimmed) {
  Envelope env;
  auto parsed = base::ParseJson(trimmed, kMaxReplyDepth);
  // Text that does not parse is no failure here, just not an envelope; Normalize then hands it
  // back trimmed.
  if (!parsed || !parsed->is_object() || !parsed->contains("code")) return env;
  env.doc = std::move(*parsed);
  env.is_envelope = true;
  env.code = intFromAny(Member(env.doc, "code"));
  env.message = FirstText(env.doc, {"message", "msg"});
  env.data = Member(env.doc, "data");
  return env;
}

// ErrorT is filled by position, so both error structs have to keep the order status, code,
// message, body. The HTTP status goes only into the error text: a 502 whose envelope has code 0
// still succeeds here.
template <class ErrorT>
Result<std::string> Normalize(std::string_view body, int status, bool wrap_marshal) {
  const std::string_view trimmed = base::TrimSpace(body);
  if (trimmed.empty()) return std::string();
  Envelope env = ReadEnvelope(trimmed);
  if (!env.is_envelope) return std::string(trimmed);
  if (env.code != 0 && env.code != 200) {
    return std::unexpected(ErrorT{status, env.code, env.message, std::string(trimmed)}.ToError());
  }
  if (!env.data) return std::string("{}");
  try {
    return base::DumpJson(Canonical(*env.data));
  } catch (const std::exception& e) {
    // Dumping can throw, and the exception ends here as an Error; only the request core's twin
    // puts the marshal text around it.
    Error err(e.what());
    if (wrap_marshal) return Wrap(err, "marshal cloud response data");
    return std::unexpected(err);
  }
}

// A null member counts as absent, so {"code":null,"data":{"x":1}} is not unwrapped on account of
// its code.
bool Has(const Json& obj, std::string_view key) {
  const Json* m = Member(obj, key);
  return m && !m->is_null();
}

// The first rule that applies decides. Envelope keys on the outside are enough; otherwise a token,
// a user id or authUrl has to be found inside and be missing outside, as in
// {"data":{"userId":"u"}}.
bool ShouldUnwrap(const Json& outer, const Json& inner) {
  if (Has(outer, "code") || Has(outer, "msg") || Has(outer, "message")) return true;
  if (FirstText(outer, {"access_token", "accessToken", "token"}).empty() &&
      !FirstText(inner, {"access_token", "accessToken", "token"}).empty()) {
    return true;
  }
  if (FirstText(outer, {"id", "userId", "user_id"}).empty() && !FirstText(inner, {"id", "userId", "user_id"}).empty()) {
    return true;
  }
  if (Has(inner, "authUrl") && !Has(outer, "authUrl")) return true;
  // An outer "ready" marks a record that is already flat, so a "ready" inside its data does not
  // count. The rules above come first and can still unwrap it.
  if (Has(outer, "ready")) return false;
  return Has(inner, "ready");
}

}  // namespace

std::string CloudAPIError::Text() const {
  const std::string text = ErrorText(Message, Body);
  if (Code != 0) return fmt::format("cloud API error code={} status={}: {}", Code, StatusCode, text);
  return fmt::format("cloud API error status={}: {}", StatusCode, text);
}

Error CloudAPIError::ToError() const {
  // The service refused the caller: a kind survives wrapping, and the token codes get their
  // own, since the text also holds the server's message and cannot tell them apart.
  const bool token = Code == kCodeTokenExpired || Code == kCodeTokenInvalid;
  return Error(Text(), token ? ErrorKind::kAuthToken : ErrorKind::kPermission);
}

std::string APIError::Text() const {
  const std::string text = ErrorText(Message, Body);
  if (Code != 0) return fmt::format("API error {} [{}]: {}", StatusCode, Code, text);
  return fmt::format("API error {}: {}", StatusCode, text);
}

Error APIError::ToError() const { return Error(Text()); }

bool isCloudAuthTokenError(const Error& err) { return is(err, ErrorKind::kAuthToken); }

Result<std::string> normalizeCloudResponse(std::string_view body, int status) {
  return Normalize<CloudAPIError>(body, status, true);
}

Result<std::string> normalizeAPIResponse(std::string_view body, int status) {
  return Normalize<APIError>(body, status, false);
}

Json unwrapCloudMapWithStatus(const Json& outer, bool* unwrapped) {
  if (unwrapped) *unwrapped = false;
  if (!outer.is_object()) return Json::object();
  const Json* inner = Member(outer, "data");
  if (inner && inner->is_object() && ShouldUnwrap(outer, *inner)) {
    if (unwrapped) *unwrapped = true;
    return *inner;
  }
  return outer;
}

Result<AuthReply> parseCloudAuthResponse(std::string_view normalized, std::string_view fallback_refresh,
                                         base::SysTime now) {
  auto parsed = base::ParseJson(base::TrimSpace(normalized), kMaxReplyDepth);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return Err("decode auth response: want a JSON object, got {}", base::JsonTypeName(*parsed));
  const Json& outer = *parsed;
  bool unwrapped = false;
  const Json inner = unwrapCloudMapWithStatus(outer, &unwrapped);

  // Looks inside first and then, if something was unwrapped, outside:
  // {"code":0,"data":{"token":"T"},"refresh_token":"OR"} yields T and OR. Without unwrapping both
  // are the same object and a second look would find nothing new.
  auto text = [&](std::initializer_list<std::string_view> keys) {
    std::string s = FirstText(inner, keys);
    if (s.empty() && unwrapped) s = FirstText(outer, keys);
    return s;
  };
  AuthReply reply;
  reply.cred.AccessToken = text({"access_token", "accessToken", "token"});
  if (reply.cred.AccessToken.empty()) return Err("auth response missing access_token");
  reply.cred.RefreshToken = text({"refresh_token", "refreshToken"});
  if (reply.cred.RefreshToken.empty()) reply.cred.RefreshToken = std::string(fallback_refresh);

  // The first key present decides, even with a useless value: expires_in -5 hides expiresIn 99,
  // and the default applies.
  auto lifetime_in = [](const Json& obj) -> int64_t {
    for (std::string_view k : {"expires_in", "expiresIn"}) {
      if (Has(obj, k)) return intFromAny(Member(obj, k));
    }
    return 0;
  };
  int64_t seconds = lifetime_in(inner);
  if (seconds <= 0 && unwrapped) seconds = lifetime_in(outer);
  // A lifetime beyond a century is the service's mistake; cap it so the sum cannot overflow.
  constexpr int64_t kMaxLifetime = int64_t{100} * 365 * 24 * 3600;
  // The cap comes to 3153600000 seconds, more than a signed 32-bit int holds, hence the int64_t
  // factor in front. Zero or less means no usable lifetime and gives 7200 seconds.
  const std::chrono::seconds lifetime = seconds <= 0 ? kDefaultTokenLifetime : std::chrono::seconds(std::min(seconds, kMaxLifetime));
  reply.cred.ExpiresAt = now + lifetime;

  if (const Json* u = Member(inner, "user"); u && u->is_object()) {
    reply.user = *u;
  } else if (const Json* ou = Member(outer, "user"); ou && ou->is_object()) {
    reply.user = *ou;
  } else {
    reply.user = Json::object();
  }
  return reply;
}

// The views point at literals and stay valid. A code missing here, such as 599, gives an empty
// view, which StatusLine takes as its cue to use the server's reason.
std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

std::string StatusLine(int status, std::string_view server_reason) {
  std::string_view reason = StatusText(status);
  if (reason.empty()) reason = base::TrimSpace(server_reason);
  if (reason.empty()) return fmt::format("{}", status);
  return fmt::format("{} {}", status, reason);
}

}  // namespace kelvanto::cloud
