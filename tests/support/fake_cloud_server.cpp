/*
 * Answers HTTP requests as the cloud service would, from accounts, tokens and canned replies that
 * a test puts into maps. A request first passes the hold point, then goes to a stream route if one
 * matches its method and path, and otherwise through a chain of answers whose first match wins.
 * Handlers and the test thread share this state under one mutex, and a condition variable carries
 * news of arrivals and releases. The account behind a token or Norbrin code must be a key of the
 * user map when it is looked up.
 */
#include "tests/support/fake_cloud_server.h"

#include <chrono>

namespace kelvanto::testing {

namespace {

// Upper limit for both waits: a test waiting for requests then gets false, and a held request goes
// on to its answer even if nobody released it.
constexpr std::chrono::seconds kGuard{20};

std::string BearerOf(const RecordedRequest& req) {
  const std::string h = req.Header("Authorization");
  constexpr std::string_view kPrefix = "Bearer ";
  return h.starts_with(kPrefix) ? h.substr(kPrefix.size()) : "";
}

// Parses without exceptions: text that is not JSON becomes an empty object, so lookups find no key
// and the request is handled as one with missing fields.
nlohmann::ordered_json ParseBody(const std::string& body) {
  auto j = nlohmann::ordered_json::parse(body, nullptr, false);
  return j.is_discarded() ? nlohmann::ordered_json::object() : j;
}

std::string Text(const nlohmann::ordered_json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

FakeCloudServer::FakeCloudServer() : server_([this](const RecordedRequest& r, ResponseWriter& w) { Handle(r, w); }) {}

// Release comes first because a handler may be asleep in a hold and stopping the server joins its
// handlers; otherwise the join could last until the guard runs out.
FakeCloudServer::~FakeCloudServer() {
  Release();
  server_.Stop();
}

std::string FakeCloudServer::Envelope(int code, std::string_view message, const Json* data) {
  Json env = {{"code", code}, {"message", message}};
  if (data) env["data"] = *data;
  return env.dump();
}

void FakeCloudServer::AddUser(std::string account, std::string password, Json profile) {
  std::lock_guard lock(mu_);
  User u{password, profile};
  if (auto it = profile.find("email"); it != profile.end() && it->is_string()) users_[it->get<std::string>()] = u;
  users_[std::move(account)] = std::move(u);
}

void FakeCloudServer::SetTokenReplyWithoutUser(bool on) {
  std::lock_guard lock(mu_);
  hideUser_ = on;
}

void FakeCloudServer::SetRotateRefreshTokens(bool on) {
  std::lock_guard lock(mu_);
  rotate_ = on;
}

// The tokens stay in accessTokens_ and are only marked in expired_, so one issued after this call
// is good: with at-1 and at-2 expired, a refresh gives a working at-3.
void FakeCloudServer::ExpireAccessTokens() {
  std::lock_guard lock(mu_);
  for (const auto& [token, account] : accessTokens_) expired_.insert(token);
}

void FakeCloudServer::FailNextWithExpiredToken(int n) {
  std::lock_guard lock(mu_);
  failNext_ = n;
}

std::string FakeCloudServer::LastAccessToken() const {
  std::lock_guard lock(mu_);
  return lastAccess_;
}

std::set<std::string> FakeCloudServer::ValidRefreshTokens() const {
  std::lock_guard lock(mu_);
  std::set<std::string> out;
  for (const auto& [token, account] : refreshTokens_) out.insert(token);
  return out;
}

void FakeCloudServer::AddRoute(std::string method, std::string path, Route route) {
  std::lock_guard lock(mu_);
  routes_[method + " " + path] = std::move(route);
}

void FakeCloudServer::AddStreamRoute(std::string method, std::string path, StreamRoute route) {
  std::lock_guard lock(mu_);
  streamRoutes_[method + " " + path] = std::move(route);
}

bool FakeCloudServer::BearerValid(const RecordedRequest& req) const {
  const std::string auth = req.Header("Authorization");
  if (!auth.starts_with("Bearer ")) return false;
  const std::string token = auth.substr(7);
  std::lock_guard lock(mu_);
  return accessTokens_.count(token) && !expired_.count(token);
}

void FakeCloudServer::SetGatewayTicket(std::string ws_url, std::string ws_token) {
  std::lock_guard lock(mu_);
  ticketURL_ = std::move(ws_url);
  ticketToken_ = std::move(ws_token);
}

void FakeCloudServer::SetData(std::string method, std::string path, Json data) {
  std::lock_guard lock(mu_);
  data_[method + " " + path] = std::move(data);
}

void FakeCloudServer::HoldPath(std::string path) {
  std::lock_guard lock(mu_);
  held_.insert(std::move(path));
  released_ = false;
}

// Needs both steps: released_ wakes the requests already asleep, and emptying held_ lets later
// ones pass. HoldPath sets released_ back to false, so a path can be held again.
void FakeCloudServer::Release() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
    held_.clear();
  }
  cv_.notify_all();
}

std::vector<RecordedRequest> FakeCloudServer::Requests(std::string_view path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : server_.requests()) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

// Handle notifies under mu_ on each arrival, so a count made under mu_ cannot miss a wake-up.
// Requests logged before the call count too.
bool FakeCloudServer::WaitForRequests(std::string_view path, size_t n) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, kGuard, [&] {
    size_t c = 0;
    for (auto& r : server_.requests()) c += r.path == path;
    return c >= n;
  });
}

std::vector<FakeCloudServer::Json> FakeCloudServer::UploadedRecords() const {
  std::lock_guard lock(mu_);
  return uploaded_;
}

void FakeCloudServer::Handle(const RecordedRequest& req, ResponseWriter& w) {
  {
    std::unique_lock lock(mu_);
    ++received_;
    cv_.notify_all();
    // The wait gives up mu_ while it sleeps, so other requests can still be answered. The hold
    // comes before the route lookup, so a route added meanwhile is used.
    if (held_.count(req.path)) {
      cv_.wait_for(lock, kGuard, [&] { return released_; });
    }
  }
  StreamRoute stream;
  {
    std::lock_guard lock(mu_);
    if (auto it = streamRoutes_.find(req.method + " " + req.path); it != streamRoutes_.end()) stream = it->second;
  }
  if (stream) return stream(req, w);
  Reply reply = Dispatch(req);
  w.Respond(reply.status, reply.body, {{"Content-Type", "application/json"}});
}

// The account must be a key AddUser stored, since the exchange looks it up with at(), which throws
// otherwise. Neither an exchange nor a bind uses up the code.
void FakeCloudServer::AddNorbrinCode(std::string code, std::string account) {
  std::lock_guard lock(mu_);
  norbrinCodes_[std::move(code)] = std::move(account);
}

// One counter numbers both tokens: the first sign-in gives at-1 and rt-1, a refresh without
// rotation then gives only at-2, and the next sign-in gives at-3 and rt-3.
FakeCloudServer::Reply FakeCloudServer::IssueTokens(const Json& profile, const std::string& account, bool with_user) {
  // mu_ held by the caller.
  const std::string access = "at-" + std::to_string(++serial_);
  const std::string refresh = "rt-" + std::to_string(serial_);
  accessTokens_[access] = account;
  refreshTokens_[refresh] = account;
  lastAccess_ = access;
  Json data = {{"access_token", access}, {"refresh_token", refresh}, {"expires_in", 3600}};
  if (with_user && !hideUser_) data["user"] = profile;
  return {200, Envelope(0, "ok", &data)};
}

// Returns nothing when the token passes, and only then sets the account; otherwise returns the
// refusal to send. A missing header gives an empty token, which is refused.
std::optional<FakeCloudServer::Reply> FakeCloudServer::CheckBearer(const RecordedRequest& req, std::string* account) {
  // mu_ held by the caller.
  const std::string token = BearerOf(req);
  auto it = accessTokens_.find(token);
  if (it == accessTokens_.end() || expired_.count(token)) return Reply{200, Envelope(10011, "token expired")};
  *account = it->second;
  return std::nullopt;
}

FakeCloudServer::Reply FakeCloudServer::Dispatch(const RecordedRequest& req) {
  std::unique_lock lock(mu_);
  if (auto it = routes_.find(req.method + " " + req.path); it != routes_.end()) {
    Route route = it->second;
    lock.unlock();  // a route may call back into the fake
    return route(req);
  }
  const Json body = ParseBody(req.body);
  if (req.method == "POST" && req.path == "/api/v1/auth/login") {
    std::string account = Text(body, "account");
    if (account.empty()) account = Text(body, "email");
    auto it = users_.find(account);
    if (it == users_.end() || it->second.password != Text(body, "password")) {
      return {200, Envelope(10001, "wrong account or password")};
    }
    return IssueTokens(it->second.profile, account, true);
  }
  if (req.method == "POST" && req.path == "/api/v1/auth/refresh-token") {
    std::string presented = Text(body, "refresh_token");
    if (presented.empty()) presented = Text(body, "refreshToken");
    auto it = refreshTokens_.find(presented);
    if (it == refreshTokens_.end()) return {401, Envelope(10012, "refresh token invalid")};
    // A copy, not a reference: the erase below would leave a reference dangling before the new
    // tokens are issued.
    const std::string account = it->second;
    if (!rotate_) {
      const std::string access = "at-" + std::to_string(++serial_);
      accessTokens_[access] = account;
      lastAccess_ = access;
      Json data = {{"access_token", access}, {"expires_in", 3600}};
      return {200, Envelope(0, "ok", &data)};
    }
    refreshTokens_.erase(it);
    return IssueTokens(users_.at(account).profile, account, false);
  }
  if (req.method == "POST" && req.path == "/api/v1/auth/norbrin/callback") {
    auto it = norbrinCodes_.find(Text(body, "code"));
    if (it == norbrinCodes_.end() || Text(body, "state").empty()) return {200, Envelope(10020, "invalid code")};
    const std::string account = it->second;
    return IssueTokens(users_.at(account).profile, account, true);
  }
  if (req.path == "/api/v1/auth/me" || req.path == "/api/v1/user/me") {
    std::string account;
    if (auto denied = CheckBearer(req, &account)) return *denied;
    return {200, Envelope(0, "ok", &users_.at(account).profile)};
  }
  if (req.method == "POST" && req.path == "/api/v1/auth/logout") {
    std::string account;
    if (auto denied = CheckBearer(req, &account)) return *denied;
    refreshTokens_.erase(Text(body, "refresh_token"));
    return {200, Envelope(0, "ok")};
  }
  std::string account;
  // Counted before the token is looked at, so even a good one is refused. Sign-in, refresh,
  // profile and sign-out returned earlier and do not count, but bind and unbind do.
  if (failNext_ > 0) {
    --failNext_;
    return {200, Envelope(10011, "token expired")};
  }
  if (auto denied = CheckBearer(req, &account)) return *denied;
  // Stands after the token check and before the remaining built-in answers, so set data replaces
  // the usage, bind and gateway replies but not those of sign-in or profile.
  if (auto it = data_.find(req.method + " " + req.path); it != data_.end()) {
    return {200, Envelope(0, "ok", &it->second)};
  }
  if (req.method == "POST" && req.path == "/api/v1/token-usage/batch") {
    if (auto it = body.find("records"); it != body.end() && it->is_array()) {
      for (const Json& r : *it) uploaded_.push_back(r);
    }
    return {200, Envelope(0, "ok")};
  }
  if (req.method == "POST" && (req.path == "/api/v1/auth/norbrin/bind" || req.path == "/api/v1/auth/norbrin/unbind")) {
    // The slash matters: a path ending in "/unbind" also ends in "bind" but not in "/bind".
    const bool bind = req.path.ends_with("/bind");
    if (bind && !norbrinCodes_.count(Text(body, "code"))) return {200, Envelope(10020, "invalid code")};
    Json& profile = users_.at(account).profile;
    Json providers = Json::array();
    // Drops the name before adding it back, so binding twice leaves one entry: ["x", "norbrin"]
    // stays the same on a bind and becomes ["x"] on an unbind.
    if (auto p = profile.find("oauth_providers"); p != profile.end() && p->is_array()) {
      for (const Json& name : *p) {
        if (name != "norbrin") providers.push_back(name);
      }
    }
    if (bind) providers.push_back("norbrin");
    profile["oauth_providers"] = providers;
    Json data = {{"user", profile}};
    return {200, Envelope(0, "ok", &data)};
  }
  if (req.method == "POST" && req.path == "/api/v1/gateway/token") {
    Json data = {{"wsToken", ticketToken_.empty() ? "ws-" + account : ticketToken_},
                 {"wsUrl", ticketURL_},
                 {"expiresIn", 300},
                 {"region", "test"}};
    return {200, Envelope(0, "ok", &data)};
  }
  Json data = {{"method", req.method}, {"path", req.path}, {"query", req.query}, {"body", body}};
  return {200, Envelope(0, "ok", &data)};
}

}  // namespace kelvanto::testing
