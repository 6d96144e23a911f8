#pragma once
// Channel connectors: outside programs that link a messaging channel to the application, run
// as child processes with their output in the application log.
//
//   channels::ConnectorManager mgr;
//   KV_TRY(mgr.StartConnector(ctx, "wecom", resolved_cfg));  // secrets already resolved
//   mgr.AllStatus();  mgr.StopConnector("wecom");  mgr.RestartConnector(ctx, "wecom");
//   mgr.StopAll();    // at shutdown
//
// Each connector runs in a process group of its own; a stop ends the whole group (SIGTERM,
// then SIGKILL after the grace), so what a connector started in the background goes too.
// The values of the variables the configuration takes from the secret store ("envRefs") are
// masked (base::MaskSecrets) in the logged output of that start, since connectors tend to
// echo their settings.
//
// Threads: every operation may be called from any thread. Start, stop and the exit
// watcher's update hold the write lock (a stop waits up to the grace under it); status and
// the restart's look-up hold the read lock. One watcher thread per started process waits for
// it outside the lock; the destructor stops everything and joins them.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "config/config.h"

namespace kelvanto::channels {

struct ConnectorStatus {
  std::string name;
  std::string status;  // "running", "stopped", "error"
  std::string error;
  int pid = 0;
  std::string command;
};
// "error", "pid" and "command" are left out when empty / 0.
void to_json(base::Json& j, const ConnectorStatus& s);

struct ConnectorManagerOptions {
  // How long a stop waits for the process group after SIGTERM before killing it.
  std::chrono::milliseconds stop_grace{5000};
  // Told on the watcher's thread each time a connector's process has been reaped and its
  // output has ended, after the exit was recorded (empty: nobody).
  std::function<void(const std::string& name, const Status& exit)> on_exit;
};

class ConnectorManager {
 public:
  explicit ConnectorManager(ConnectorManagerOptions options = {});
  ~ConnectorManager();  // StopAll, then joins the watchers
  ConnectorManager(const ConnectorManager&) = delete;
  ConnectorManager& operator=(const ConnectorManager&) = delete;

  // Stops a record of the name first. "connector %q has no command configured",
  // "start connector %q: %w".
  Status StartConnector(const Context& ctx, std::string_view name, const config::ChannelConnectorConfig& cfg);
  // "connector %q not found".
  Status StopConnector(std::string_view name);
  // Starts again with the last start's settings; "connector %q not found".
  Status RestartConnector(const Context& ctx, std::string_view name);
  void StopAll();
  // Starts every enabled entry; failures are logged.
  void StartAll(const Context& ctx, const std::map<std::string, config::ChannelConnectorConfig>& cfgs);
  std::vector<ConnectorStatus> AllStatus() const;
  bool Has(std::string_view name) const;

 private:
  struct Record;
  struct Proc;
  class MaskedLog;
  // The stop procedure; the write lock is held.
  void stopLocked(Record& rec);
  void watch(std::shared_ptr<Proc> proc, std::string name, std::shared_ptr<Record> rec);
  void record(const std::shared_ptr<Proc>& proc, const std::string& name, const std::shared_ptr<Record>& rec,
              const Status& st);

  ConnectorManagerOptions options_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Record>, std::less<>> records_;
  std::mutex watchersMu_;
  std::vector<std::jthread> watchers_;
};

}  // namespace kelvanto::channels
