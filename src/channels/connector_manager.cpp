#include "channels/connector_manager.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "base/env.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "executil/executil.h"

namespace kelvanto::channels {

// One started process and whether it has been reaped; the watcher reports the exit here
// before it takes the manager's lock, so a stop holding that lock can wait for it.
struct ConnectorManager::Proc {
  std::shared_ptr<executil::Cmd> cmd;
  std::mutex mu;
  std::condition_variable cv;
  bool exited = false;
};

struct ConnectorManager::Record {
  config::ChannelConnectorConfig cfg;  // as started, secrets resolved
  std::shared_ptr<Proc> proc;
  std::string status;
  std::string err;
  int pid = 0;
  std::function<void()> cancel;
};

void to_json(base::Json& j, const ConnectorStatus& s) {
  j = base::Json::object();
  j["name"] = s.name;
  j["status"] = s.status;
  if (!s.error.empty()) j["error"] = s.error;
  if (s.pid != 0) j["pid"] = s.pid;
  if (!s.command.empty()) j["command"] = s.command;
}

std::string MaskSecrets(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out(text);
  for (const std::string& s : secrets) {
    if (s.size() >= kMinMaskedSecretLen) out = base::ReplaceAll(out, s, "***");
  }
  return out;
}

namespace {

// The values of this start that came from the secret store, longest first so a secret that
// contains another is masked whole.
std::vector<std::string> SecretValues(const config::ChannelConnectorConfig& cfg) {
  std::vector<std::string> out;
  for (const auto& [var, account] : cfg.envRefs) {
    if (base::IsBlank(account)) continue;
    if (auto it = cfg.env.find(var); it != cfg.env.end() && !it->second.empty()) out.push_back(it->second);
  }
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

executil::Stream LogWriter(std::string name, log::Level level, std::vector<std::string> secrets) {
  return executil::Stream::Writer([name = std::move(name), level, secrets = std::move(secrets)](std::string_view chunk) {
    auto ev = level == log::Level::kError ? log::Error() : log::Info();
    ev.Str("connector", name).Msg(MaskSecrets(chunk, secrets));
  });
}

std::vector<std::string> ChildEnv(const config::ChannelConnectorConfig& cfg) {
  base::EnvSnapshot env = *base::CurrentEnv();
  for (const auto& [k, v] : cfg.env) env = env.With(k, v);
  return env.Entries();
}

}  // namespace

ConnectorManager::ConnectorManager(ConnectorManagerOptions options) : options_(options) {}

ConnectorManager::~ConnectorManager() {
  StopAll();
  std::lock_guard lock(watchersMu_);
  watchers_.clear();  // joins
}

void ConnectorManager::stopLocked(Record& rec) {
  if (rec.cancel) {
    auto cancel = std::move(rec.cancel);
    rec.cancel = nullptr;
    cancel();
  }
  if (auto proc = std::move(rec.proc)) {
    std::unique_lock lock(proc->mu);
    if (!proc->cv.wait_for(lock, options_.stop_grace, [&] { return proc->exited; })) {
      lock.unlock();
      (void)proc->cmd->Kill();  // whole group; the watcher reaps it
    }
  }
  rec.proc = nullptr;
  rec.status = "stopped";
  rec.pid = 0;
}

Status ConnectorManager::StartConnector(const Context& ctx, std::string_view name,
                                        const config::ChannelConnectorConfig& cfg) {
  std::unique_lock lock(mu_);
  if (auto it = records_.find(name); it != records_.end()) stopLocked(*it->second);
  if (cfg.command.empty()) return Err("connector {} has no command configured", base::Quote(name));

  auto rec = std::make_shared<Record>();
  rec->cfg = cfg;
  records_[std::string(name)] = rec;
  auto [child, cancel] = ctx.WithCancel();
  rec->cancel = cancel;

  auto proc = std::make_shared<Proc>();
  proc->cmd = std::make_shared<executil::Cmd>(executil::CommandContext(child, cfg.command, cfg.args));
  const std::vector<std::string> secrets = SecretValues(cfg);
  proc->cmd->SetEnv(ChildEnv(cfg))
      .SetStdout(LogWriter(std::string(name), log::Level::kInfo, secrets))
      .SetStderr(LogWriter(std::string(name), log::Level::kError, secrets))
      .SetCancelGrace(options_.stop_grace);
  if (auto st = proc->cmd->Start(); !st) {
    rec->status = "error";
    rec->err = st.error().text();
    rec->cancel = nullptr;
    cancel();
    return Wrap(st.error(), "start connector {}", base::Quote(name));
  }
  rec->proc = proc;
  rec->pid = static_cast<int>(proc->cmd->Pid());
  rec->status = "running";
  log::Info().Str("connector", name).Int("pid", rec->pid).Str("command", cfg.command).Msg("channel connector started");
  std::lock_guard wlock(watchersMu_);
  watchers_.emplace_back([this, proc, n = std::string(name), rec] { watch(proc, n, rec); });
  return Ok();
}

void ConnectorManager::watch(std::shared_ptr<Proc> proc, std::string name, std::shared_ptr<Record> rec) {
  Status st = proc->cmd->Wait();
  {
    std::lock_guard lock(proc->mu);
    proc->exited = true;
  }
  proc->cv.notify_all();
  record(proc, name, rec, st);
  if (options_.on_exit) options_.on_exit(name, st);
}

void ConnectorManager::record(const std::shared_ptr<Proc>& proc, const std::string& name,
                              const std::shared_ptr<Record>& rec, const Status& st) {
  std::unique_lock lock(mu_);
  auto it = records_.find(name);
  // A record replaced by a newer start, or stopped by us, keeps what the stop set.
  if (it == records_.end() || it->second != rec || rec->proc != proc) return;
  rec->proc = nullptr;
  rec->pid = 0;
  if (rec->cancel) {
    rec->cancel();
    rec->cancel = nullptr;
  }
  if (!st) {
    rec->status = "error";
    rec->err = st.error().text();
    log::Warn().Str("connector", name).Err(st.error()).Msg("channel connector exited with error");
  } else {
    rec->status = "stopped";
    log::Info().Str("connector", name).Msg("channel connector stopped");
  }
}

Status ConnectorManager::StopConnector(std::string_view name) {
  std::unique_lock lock(mu_);
  auto it = records_.find(name);
  if (it == records_.end()) return Err("connector {} not found", base::Quote(name));
  stopLocked(*it->second);
  return Ok();
}

Status ConnectorManager::RestartConnector(const Context& ctx, std::string_view name) {
  config::ChannelConnectorConfig cfg;
  {
    std::shared_lock lock(mu_);
    auto it = records_.find(name);
    if (it == records_.end()) return Err("connector {} not found", base::Quote(name));
    cfg = it->second->cfg;
  }
  return StartConnector(ctx, name, cfg);
}

void ConnectorManager::StopAll() {
  std::unique_lock lock(mu_);
  for (auto& [name, rec] : records_) stopLocked(*rec);
}

void ConnectorManager::StartAll(const Context& ctx, const std::map<std::string, config::ChannelConnectorConfig>& cfgs) {
  for (const auto& [name, cfg] : cfgs) {
    if (!cfg.enabled) continue;
    if (auto st = StartConnector(ctx, name, cfg); !st) {
      log::Error().Err(st.error()).Str("connector", name).Msg("failed to start channel connector");
    }
  }
}

std::vector<ConnectorStatus> ConnectorManager::AllStatus() const {
  std::shared_lock lock(mu_);
  std::vector<ConnectorStatus> out;
  for (const auto& [name, rec] : records_) out.push_back({name, rec->status, rec->err, rec->pid, rec->cfg.command});
  return out;
}

bool ConnectorManager::Has(std::string_view name) const {
  std::shared_lock lock(mu_);
  return records_.contains(name);
}

}  // namespace kelvanto::channels
