#pragma once
// A small client of the cloud service's REST API beside the request core: password login,
// login renewal from a refresh token, the profile and the gateway ticket. It has its own
// reading of the envelope (normalizeAPIResponse, "API error ..." texts), 10-second requests,
// and never refreshes or repeats; it logs nothing.
//
//   auto signed_in = cloud::Login(ctx, cloud::APIRoot(cloud::CloudServiceAddress()), email, password);
//   cloud::Client c{.baseURL = root, .Cred = signed_in->cred};
//   auto ticket = c.GetGatewayToken(ctx);
//
// Thread safety: the free functions may be called from any thread; a Client is used by one
// caller at a time (RefreshAccessToken writes its Cred).
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "cloud/credential.h"
#include "httpclient/client.h"

namespace kelvanto::cloud {

inline constexpr std::chrono::seconds kLibraryTimeout{10};

struct UserInfo {
  std::string UserID;     // "userId"
  std::string Email;      // "email"
  std::string Nickname;   // "nickname"
  std::string Plan;       // "plan"
  bool EmailVerified = false;  // "emailVerified"
  std::string AvatarURL;  // "avatarUrl"
};

struct GatewayToken {
  std::string WsToken;    // "wsToken"
  std::string WsURL;      // "wsUrl"
  int64_t ExpiresIn = 0;  // "expiresIn", seconds
  std::string Region;     // "region"
};

struct LoginResult {
  Credential cred;
  UserInfo user;
};

// The library's 10-second client over the no-keep-alive transport.
httpclient::Client LibraryHTTPClient();

// POST "/auth/login" {"email", "password"} under the API root.
Result<LoginResult> Login(const Context& ctx, std::string_view api_root, std::string_view email,
                          std::string_view password, const base::Clock* clock = nullptr);
// POST "/auth/refresh-token" {"refreshToken"}, then the profile with the new token (a
// profile failure fails the call).
Result<LoginResult> RefreshLogin(const Context& ctx, std::string_view api_root, std::string_view refresh_token,
                                 const base::Clock* clock = nullptr);

struct Client {
  std::string baseURL;  // the API root
  Credential Cred;
  httpclient::Client http = LibraryHTTPClient();

  // GET "/auth/me", else "/user/me"; "data" when present and not null, else the whole reply.
  Result<UserInfo> GetProfile(const Context& ctx) const;
  // POST "/gateway/token" {"platform": "windows"} with the access token.
  Result<GatewayToken> GetGatewayToken(const Context& ctx) const;
  // Renews Cred in place from its refresh token.
  Status RefreshAccessToken(const Context& ctx, const base::Clock* clock = nullptr);
};

// A token reply: "data" replaces the record when present; "accessToken" before
// "access_token", "expiresIn" before "expires_in" (7200 s when neither is positive).
// Fails with "auth response missing access token".
Result<LoginResult> decodeAuthResult(std::string_view bytes, std::string_view fallback_refresh, base::SysTime now);
// The library's reading of a reply: normalizeAPIResponse, then below 400 the bytes, else
// "API error %d [%s]: %s" with the raw body's text "code" and "message".
Result<std::string> parseResponse(const httpclient::Response& resp);

}  // namespace kelvanto::cloud
