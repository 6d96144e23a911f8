#pragma once
// A loopback fake of the cloud service for tests, speaking its REST API over real HTTP:
// the reply envelope {"code", "message", "data"}, password sign-in, refresh (with optional
// refresh-token rotation), profile, sign-out, gateway ticket, usage upload, and any other
// bearer path answered by an echo, by data the test sets or by a route the test adds. Every
// request is logged.
//
//   FakeCloudServer cloud;
//   cloud.AddUser("ann@x.io", "pw", {{"id", "u-1"}, {"email", "ann@x.io"}});
//   ScopedSnapshotEnv env("KELVANTO_CLOUD_URL", cloud.BaseURL());
//   ... sign in ...
//   cloud.ExpireAccessTokens();       // the next bearer call gets envelope code 10011
//   EXPECT_EQ(cloud.Count("/api/v1/auth/refresh-token"), 1);
//
// Tokens are "at-<n>" and "rt-<n>". An unknown or expired access token gets HTTP 200 with
// code 10011 (what the service sends); an unknown refresh token gets 401 with code 10012.
// Norbrin: the code exchange, bind and unbind (AddNorbrinCode).
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/fake_http_server.h"

namespace kelvanto::testing {

class FakeCloudServer {
 public:
  using Json = nlohmann::ordered_json;
  // A route's answer: status and raw body.
  struct Reply {
    int status = 200;
    std::string body;
  };
  using Route = std::function<Reply(const RecordedRequest&)>;
  // Writes the whole response itself (a stream of events, a cut-off body ...).
  using StreamRoute = std::function<void(const RecordedRequest&, ResponseWriter&)>;

  FakeCloudServer();
  ~FakeCloudServer();

  std::string BaseURL() const { return server_.BaseURL(); }
  std::string URL(std::string_view path) const { return server_.URL(path); }

  // ---- accounts ----
  // A user who signs in with the account name or e-mail and the password; `profile` is what
  // "/api/v1/auth/me" returns as data (and "user" of the token reply unless hidden).
  void AddUser(std::string account, std::string password, Json profile);
  // Sign-in replies leave out "user" (the client must read the profile).
  void SetTokenReplyWithoutUser(bool on);
  // Each refresh issues a new refresh token and retires the one presented.
  void SetRotateRefreshTokens(bool on);
  // Every access token issued so far is expired.
  void ExpireAccessTokens();
  // The next n bearer calls to non-auth paths answer code 10011 whatever their token.
  void FailNextWithExpiredToken(int n);
  // A Norbrin authorization code that the code exchange answers with tokens of the account,
  // and that a bind accepts (adding "norbrin" to the account's "oauth_providers"; an unbind
  // removes it). Unknown codes get envelope code 10020.
  void AddNorbrinCode(std::string code, std::string account);
  // The access token issued last; the refresh tokens that are still valid.
  std::string LastAccessToken() const;
  std::set<std::string> ValidRefreshTokens() const;

  // ---- routes ----
  // Answers this method and path (query ignored) instead of the built-in behaviour; no
  // token is checked.
  void AddRoute(std::string method, std::string path, Route route);
  // Answers this method and path by writing the response itself; no token is checked.
  void AddStreamRoute(std::string method, std::string path, StreamRoute route);
  // Whether the request carries a bearer token that is issued and not expired.
  bool BearerValid(const RecordedRequest& req) const;
  // What "/api/v1/gateway/token" hands out (the token defaults to "ws-<account>").
  void SetGatewayTicket(std::string ws_url, std::string ws_token = {});
  // Answers this method and path (query ignored) with `data` in a success envelope, once the
  // bearer token passes as on any other path (so the expired-token settings apply).
  void SetData(std::string method, std::string path, Json data);
  // Requests to the path wait until Release (or the server stops) before they are answered.
  void HoldPath(std::string path);
  void Release();

  // ---- the log ----
  std::vector<RecordedRequest> Requests() const { return server_.requests(); }
  std::vector<RecordedRequest> Requests(std::string_view path) const;
  size_t Count(std::string_view path) const { return Requests(path).size(); }
  // Waits until `n` requests to the path were received (recorded before they are
  // answered); false after a generous guard, which only a broken build reaches.
  bool WaitForRequests(std::string_view path, size_t n);
  // Records of every accepted usage upload, in arrival order.
  std::vector<Json> UploadedRecords() const;

  static std::string Envelope(int code, std::string_view message, const Json* data = nullptr);

 private:
  void Handle(const RecordedRequest& req, ResponseWriter& w);
  Reply Dispatch(const RecordedRequest& req);
  Reply IssueTokens(const Json& profile, const std::string& account, bool with_user);
  std::optional<Reply> CheckBearer(const RecordedRequest& req, std::string* account);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  struct User {
    std::string password;
    Json profile;
  };
  std::map<std::string, User> users_;                    // by account name or e-mail
  std::map<std::string, std::string> accessTokens_;      // token -> account
  std::set<std::string> expired_;
  std::map<std::string, std::string> refreshTokens_;     // valid token -> account
  std::map<std::string, std::string> norbrinCodes_;     // code -> account
  std::map<std::string, Route> routes_;                  // "METHOD path"
  std::map<std::string, StreamRoute> streamRoutes_;      // "METHOD path"
  std::string ticketURL_ = "ws://127.0.0.1:1/ws";
  std::string ticketToken_;
  std::map<std::string, Json> data_;                     // "METHOD path"
  std::set<std::string> held_;
  bool released_ = false;
  bool rotate_ = false;
  bool hideUser_ = false;
  int failNext_ = 0;
  int64_t serial_ = 0;
  std::string lastAccess_;
  std::vector<Json> uploaded_;
  size_t received_ = 0;  // bumps on every request, for the waits
  FakeHttpServer server_;  // last: stops (joining its handlers) before the state goes
};

}  // namespace kelvanto::testing
