#pragma once
// The cloud service's reply envelope {"code", "message" | "msg", "data"} and the token
// replies of sign-in and refresh. Two twins read the envelope: the request core's
// (normalizeCloudResponse, errors "cloud API error code=%d status=%d: %s") and the client
// library's (normalizeAPIResponse, "API error %d [%d]: %s"). Both keep the numbers of "data"
// exact: integers (identifiers above 2^53 included) are written back digit for digit and an
// integral number carries no ".0"; keys come out in byte order.
//
// Pure functions: safe from any thread. Include it in .cpp files (it pulls the JSON header).
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "cloud/credential.h"

namespace kelvanto::cloud {

// Cloud replies nest a few levels; a deeper one is not a reply we read (and the recursive
// walks over it stay bounded).
inline constexpr int kMaxReplyDepth = 256;

// Codes of an expired or invalid access token.
inline constexpr int64_t kCodeTokenExpired = 10010;
inline constexpr int64_t kCodeTokenInvalid = 10011;

// An envelope whose code is neither 0 nor 200.
struct CloudAPIError {
  int StatusCode = 0;
  int64_t Code = 0;
  std::string Message;
  std::string Body;

  // "cloud API error code=%d status=%d: %s" (no "code=" part when Code is 0).
  std::string Text() const;
  // As an Error of kind kAuthToken for the token codes, else kPermission (kinds survive
  // wrapping; isCloudAuthTokenError reads the kind, never the text, which holds what the
  // server sent).
  Error ToError() const;
};

// The client library's twin: "API error %d [%d]: %s" / "API error %d: %s".
struct APIError {
  int StatusCode = 0;
  int64_t Code = 0;
  std::string Message;
  std::string Body;
  std::string Text() const;
  Error ToError() const;
};

// True when the error (or one wrapping it) is an envelope error with code 10010 or 10011.
bool isCloudAuthTokenError(const Error& err);

// The envelope's payload: the body unchanged when it is no JSON object or has no "code";
// "data" re-encoded (null gives "null"); "{}" without "data". An error code fails.
Result<std::string> normalizeCloudResponse(std::string_view body, int status);
Result<std::string> normalizeAPIResponse(std::string_view body, int status);

// The "data" object of a still wrapped token or profile reply, when the decision says so;
// `unwrapped` tells which came back. No object gives an empty object.
base::Json unwrapCloudMapWithStatus(const base::Json& outer, bool* unwrapped);

struct AuthReply {
  Credential cred;
  base::Json user;  // the reply's "user" object, or an empty object
};
// A token reply of the request core (sign-in, refresh, code exchange). Fails with "auth
// response missing access_token" or the decoding error.
Result<AuthReply> parseCloudAuthResponse(std::string_view normalized, std::string_view fallback_refresh,
                                         base::SysTime now);

// The default lifetime of an access token whose reply gives none.
inline constexpr std::chrono::seconds kDefaultTokenLifetime{7200};

// Standard reason phrase of an HTTP status ("Not Found"); "" for unknown codes.
std::string_view StatusText(int status);
// "404 Not Found": the code, a blank and the reason (the server's when the code is unknown).
std::string StatusLine(int status, std::string_view server_reason);

}  // namespace kelvanto::cloud
