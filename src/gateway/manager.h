#pragma once
// The application's one gateway attachment: the local gateway (mode "local"), a connection
// to a remote gateway ("remote") or to the cloud gateway ("cloud"). The events of whichever
// attachment are copied into one queue of 256; requests go to a remote or cloud gateway.
//
//   gateway::GatewayManager gm({.auth = ...});
//   KV_TRY(gm.StartLocal(18789));
//   KV_TRY(gm.ConnectCloud(ctx, cred));   // drops the local gateway first
//   gm.Status();                          // {"mode":"cloud","connected":true}
//   KV_TRY(gm.Disconnect(true));          // back to a local gateway on the fixed port
//
// Threads: every method may be called from any thread. Mode, Status and Send take the read
// lock; every change takes the write lock for the whole operation (ticket request and
// handshake included). Each attachment has one forwarder thread, which ends with it.
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "cloud/client.h"
#include "cloud/credential.h"
#include "gateway/cloud_conn.h"
#include "gateway/local_gateway.h"
#include "gateway/queue.h"

namespace kelvanto::gateway {

inline constexpr int kDefaultLocalPort = 18789;

struct GatewayEvent {
  std::string Type;       // "type"
  base::JsonBox Payload;  // "payload"
};

struct ManagerOptions {
  // The local gateway's auth ("gateway.auth" mode and token), read at each StartLocal.
  std::function<std::pair<std::string, std::string>()> auth{};
  // The cloud service address; the API root is it followed by "/api/v1".
  std::function<std::string()> cloud_address{};
  // The port Disconnect falls back to.
  int fallback_port = kDefaultLocalPort;
  // Tests: keep-alive timings and the client hook of local gateways.
  std::function<void(GatewayConfig&)> local_config{};
};

class GatewayManager {
 public:
  explicit GatewayManager(ManagerOptions options);
  ~GatewayManager();  // disconnects everything
  GatewayManager(const GatewayManager&) = delete;
  GatewayManager& operator=(const GatewayManager&) = delete;

  std::string Mode() const;
  // {"mode"} plus the attachment's keys: "port", "peers", "uptime", "version" for a local
  // gateway, "connected" for a remote or cloud connection.
  base::Json Status() const;

  kelvanto::Status StartLocal(int port);
  kelvanto::Status StopLocal();
  // After a settings change: a local gateway running with another port or auth than `port`
  // and the current auth is stopped and started again with them, so a saved token or port
  // takes effect. Nothing happens when no local gateway runs or nothing changed.
  kelvanto::Status RestartLocalIfChanged(int port);
  // Dials first: on failure everything stays attached as it was.
  kelvanto::Status ConnectRemote(const Context& ctx, std::string_view addr, std::string_view token);
  kelvanto::Status ConnectCloud(const Context& ctx, const cloud::Credential& cred);
  kelvanto::Status Disconnect(bool fallback_to_local);
  kelvanto::Status Send(std::string_view method, const base::Json* params) const;

  BoundedQueue<GatewayEvent>& Events() { return events_; }
  // The port of the local gateway held, 0 when none.
  int LocalPort() const;

 private:
  struct Attachment;
  void disconnectLocked();
  void startLocalLocked(int port, bool fallback);
  std::jthread startForwarder(BoundedQueue<Event>& source);

  ManagerOptions options_;
  mutable std::shared_mutex mu_;
  std::string mode_ = "local";
  std::unique_ptr<Gateway> localGW_;
  std::string localError_;  // why the local gateway does not listen ("" when it does)
  // What the local gateway was started with: the port asked for and its auth.
  int localPortAsked_ = 0;
  std::pair<std::string, std::string> localAuth_;
  bool localFallback_ = false;  // started by Disconnect on the fixed port
  std::unique_ptr<CloudConn> remoteConn_;
  std::unique_ptr<cloud::Client> cloudClient_;
  std::unique_ptr<CloudConn> cloudConn_;
  // One forwarder per attachment, copying its events; each ends with its attachment.
  std::jthread localForwarder_;
  std::jthread remoteForwarder_;
  std::jthread cloudForwarder_;
  BoundedQueue<GatewayEvent> events_{kQueueSize};
};

}  // namespace kelvanto::gateway
