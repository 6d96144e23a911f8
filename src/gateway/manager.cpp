/*
 * Holds one local gateway, one remote connection and one cloud connection as owned pointers, with
 * mode_ naming the one that Status and Send address. Each start or connect call sets up its
 * attachment under the write lock, then starts a forwarder thread that copies the attachment's
 * event queue into events_. A forwarder reads a queue owned by its attachment, so teardown joins
 * the thread before it destroys the attachment. Forwarders never take mu_, which lets those joins
 * happen while the lock is held.
 */
#include "gateway/manager.h"

#include <mutex>
#include <tuple>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/url.h"
#include "net/ws_client.h"

namespace kelvanto::gateway {

GatewayManager::GatewayManager(ManagerOptions options) : options_(std::move(options)) {}

// Detaching here, not in the members' own destructors, matters: events_ is declared last and so is
// destroyed first, while a running forwarder would still push into it.
GatewayManager::~GatewayManager() {
  std::unique_lock lock(mu_);
  disconnectLocked();
}

std::string GatewayManager::Mode() const {
  std::shared_lock lock(mu_);
  return mode_;
}

base::Json GatewayManager::Status() const {
  std::shared_lock lock(mu_);
  base::Json j = {{"mode", mode_}};
  if (mode_ == "local") {
    if (localGW_) {
      GatewayStatus s = localGW_->Status();
      j["port"] = s.Port;
      j["peers"] = s.ConnectedPeers;
      // A gateway whose port was taken exists but serves nothing: no uptime to speak of.
      const bool serving = localGW_->Serving();
      j["running"] = serving;
      if (serving) j["uptime"] = s.Uptime;
      else if (!localError_.empty()) j["error"] = localError_;
      j["version"] = s.Version;
    }
  } else if (mode_ == "remote") {
    // Tells whether a connection is held. After Disconnect(false) the mode stays "remote" and this
    // turns false.
    j["connected"] = remoteConn_ != nullptr;
  } else if (mode_ == "cloud") {
    j["connected"] = cloudConn_ != nullptr;
  }
  return j;
}

int GatewayManager::LocalPort() const {
  std::shared_lock lock(mu_);
  return localGW_ ? localGW_->Status().Port : 0;
}

// The thread keeps a reference to `source`, so the queue's owner must outlive it.
std::jthread GatewayManager::startForwarder(BoundedQueue<Event>& source) {
  return std::jthread([this, &source](std::stop_token stop) {
    // Ends when the source is closed and drained, or on a stop request. Items already queued at a
    // stop request are still handed out first, because Pop's wait rechecks its condition then.
    while (auto ev = source.Pop(stop)) {
      (void)events_.TryPush(GatewayEvent{std::move(ev->Type), std::move(ev->Payload)});  // full: dropped
    }
  });
}

// A remote or cloud connection is not detached here: its events keep flowing, though the mode
// becomes "local".
kelvanto::Status GatewayManager::StartLocal(int port) {
  std::unique_lock lock(mu_);
  if (localGW_) return Err("local gateway already running");
  startLocalLocked(port, false);
  return Ok();
}

// The caller holds the write lock and has made sure localGW_ is empty. A failed Start is not
// returned: the gateway stays held with its cause in localError_, for Status to show.
void GatewayManager::startLocalLocked(int port, bool fallback) {
  GatewayConfig cfg;
  cfg.Port = port;
  cfg.BindAddr = "127.0.0.1";
  // Runs with mu_ held, so the callback must not call back into this manager: the mutex is not
  // recursive.
  if (options_.auth) std::tie(cfg.AuthMode, cfg.AuthToken) = options_.auth();
  localPortAsked_ = port;
  localFallback_ = fallback;
  // Recorded before local_config may alter cfg, so later comparisons see the settings alone,
  // without the hook's changes.
  localAuth_ = {cfg.AuthMode, cfg.AuthToken};
  if (options_.local_config) options_.local_config(cfg);
  localGW_ = std::make_unique<Gateway>(std::move(cfg));
  mode_ = "local";
  localError_.clear();
  if (auto s = localGW_->Start(); !s) {
    localError_ = s.error().text();
    log::Error().Err(s.error()).Msg("local gateway stopped");
  }
  localForwarder_ = startForwarder(localGW_->Events());
  log::Info().Int("port", port).Msg("local gateway started");
}

kelvanto::Status GatewayManager::RestartLocalIfChanged(int port) {
  std::unique_lock lock(mu_);
  if (!localGW_) return Ok();
  std::pair<std::string, std::string> auth{"password", ""};
  if (options_.auth) auth = options_.auth();
  // The fallback after a disconnect keeps its fixed port; only its auth follows the settings.
  const bool fallback = localFallback_;
  if (fallback) port = localPortAsked_;
  // Compares with the port asked for, not the one bound: started with 0 and asked again with 0,
  // the gateway keeps running on whatever port it got.
  if (port == localPortAsked_ && auth == localAuth_) return Ok();
  localForwarder_ = {};
  kelvanto::Status stopped = localGW_->Stop();
  localGW_.reset();
  // A failed stop is only logged; the old gateway is already gone and the new one starts
  // regardless.
  if (!stopped) log::Warn().Err(stopped.error()).Msg("local gateway stop before restart");
  startLocalLocked(port, fallback);
  log::Info().Int("port", port).Msg("local gateway restarted with changed settings");
  return Ok();
}

// Leaves mode_ untouched, so after a plain local run Status shrinks to the mode alone.
kelvanto::Status GatewayManager::StopLocal() {
  std::unique_lock lock(mu_);
  if (!localGW_) return Ok();
  localForwarder_ = {};  // requests stop and joins
  kelvanto::Status s = localGW_->Stop();
  localGW_.reset();
  return s;
}

// The caller holds the write lock. mode_ is kept, so callers that attach something else set it
// themselves.
void GatewayManager::disconnectLocked() {
  if (localGW_) {
    localForwarder_ = {};
    (void)localGW_->Stop();
    localGW_.reset();
  }
  if (remoteConn_) {
    remoteConn_->Close();  // closes its queue: the forwarder ends
    // Joined before the reset below, which frees the queue the thread reads.
    remoteForwarder_ = {};
    remoteConn_.reset();
  }
  if (cloudConn_) {
    cloudConn_->Close();
    cloudForwarder_ = {};
    cloudConn_.reset();
    cloudClient_.reset();
  }
  cloudClient_.reset();
}

kelvanto::Status GatewayManager::ConnectRemote(const Context& ctx, std::string_view addr, std::string_view token) {
  std::unique_lock lock(mu_);
  cloud::GatewayToken ticket{.WsToken = std::string(token), .WsURL = std::string(addr), .ExpiresIn = 0, .Region = {}};
  // Dialled before anything is dropped: a remote that refuses leaves the attachment (a
  // running local gateway above all) as it was.
  auto conn = DialGateway(ctx, ticket);
  if (!conn) return Wrap(conn.error(), "connect remote gateway");
  // Also drops an earlier remote connection, so reconnecting to the same peer briefly has both
  // open.
  disconnectLocked();
  remoteConn_ = std::move(*conn);
  mode_ = "remote";
  remoteForwarder_ = startForwarder(remoteConn_->Events());
  log::Info().Str("url", base::RedactURL(addr)).Msg("connected to remote gateway");
  return Ok();
}

kelvanto::Status GatewayManager::ConnectCloud(const Context& ctx, const cloud::Credential& cred) {
  const std::string address = options_.cloud_address ? options_.cloud_address() : std::string();
  // Checked before anything is dropped: the attachment stays as it was.
  if (base::IsBlank(address)) return Err("cloud service address not configured");
  std::unique_lock lock(mu_);
  // Unlike ConnectRemote, this detaches before the ticket request and the dial. If either fails,
  // nothing is attached and mode_ keeps its old value: from a local gateway, Status then gives
  // {"mode":"local"}.
  disconnectLocked();
  auto client = std::make_unique<cloud::Client>(cloud::Client{.baseURL = address + "/api/v1", .Cred = cred});
  auto ticket = client->GetGatewayToken(ctx);
  if (!ticket) return Wrap(ticket.error(), "get cloud gateway token");
  auto conn = DialGateway(ctx, *ticket);
  if (!conn) return Wrap(conn.error(), "connect cloud gateway");
  // Members are filled only after both steps succeeded; on an early return the local client is
  // simply destroyed.
  cloudClient_ = std::move(client);
  cloudConn_ = std::move(*conn);
  mode_ = "cloud";
  cloudForwarder_ = startForwarder(cloudConn_->Events());
  log::Info().Str("region", ticket->Region).Msg("connected to cloud gateway");
  return Ok();
}

kelvanto::Status GatewayManager::Disconnect(bool fallback_to_local) {
  {
    std::unique_lock lock(mu_);
    disconnectLocked();
  }
  if (!fallback_to_local) return Ok();
  std::unique_lock lock(mu_);
  // The lock was released after the detach, so another thread may have started a local gateway in
  // between.
  if (localGW_) return Err("local gateway already running");
  startLocalLocked(options_.fallback_port, true);
  return Ok();
}

kelvanto::Status GatewayManager::Send(std::string_view method, const base::Json* params) const {
  // Held across Call, so no other thread can reset the connection while the request is being sent.
  std::shared_lock lock(mu_);
  if (mode_ == "cloud") {
    if (!cloudConn_) return Err("cloud gateway not connected");
    return cloudConn_->Call(method, params);
  }
  if (mode_ == "remote") {
    if (!remoteConn_) return Err("remote gateway not connected");
    return remoteConn_->Call(method, params);
  }
  if (mode_ == "local") return Err("local gateway not available");
  return Err("unknown gateway mode: {}", mode_);
}

}  // namespace kelvanto::gateway
