#include "channels/connector_manager.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "base/env.h"
#include "base/json.h"
#include "base/log.h"
#include "base/secret_mask.h"
#include "base/text.h"
#include "executil/executil.h"

namespace kelvanto::channels {

// One started process and whether it has been reaped; the watcher reports the exit here
// before it takes the manager's lock, so a stop holding that lock can wait for it.
struct ConnectorManager::Proc {
  std::shared_ptr<executil::Cmd> cmd;
  std::shared_ptr<MaskedLog> out, err;  // flushed once the process has been reaped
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

namespace {

// The values of this start that came from the secret store, in every spelling.
std::vector<std::string> SecretValues(const config::ChannelConnectorConfig& cfg) {
  base::SecretSet out;
  for (const auto& [var, account] : cfg.envRefs) {
    if (base::IsBlank(account)) continue;
    if (auto it = cfg.env.find(var); it != cfg.env.end()) out.Value(it->second);
  }
  return out.values();
}

// A line longer than this is logged in pieces.
constexpr size_t kMaxLoggedLine = 16 * 1024;

}  // namespace

// One output stream of a connector, logged line by line with the secrets masked. Reads end
// anywhere, so text is masked only once its line is whole; a line beyond kMaxLoggedLine is
// logged up to a cut that leaves its last bytes (as many as an escaped secret may take), and
// any secret or piece of one reaching into them, waiting for the rest, so a secret is never
// split between two records. The secrets are prepared once for all its lines.
class ConnectorManager::MaskedLog {
 public:
  MaskedLog(std::string name, log::Level level, std::vector<std::string> secrets)
      : name_(std::move(name)), level_(level), secrets_(secrets), keep_(secrets_.Reach()) {}

  void Write(std::string_view chunk) {
    std::lock_guard lock(mu_);
    pending_.append(chunk);
    size_t start = 0;
    for (size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
      emit(std::string_view(pending_).substr(start, nl + 1 - start));
    }
    pending_.erase(0, start);
    if (pending_.size() > kMaxLoggedLine) {
      size_t cut = base::MaskSafeCut(pending_, secrets_, pending_.size() > keep_ ? pending_.size() - keep_ : 0);
      // Secrets back to back leave no cut: past a bound the line goes out whole.
      if (cut == 0 && pending_.size() > 4 * kMaxLoggedLine) cut = pending_.size();
      if (cut > 0) emit(std::string_view(pending_).substr(0, cut));
      pending_.erase(0, cut);
    }
  }

  // The unfinished last line, once the stream has ended.
  void Flush() {
    std::lock_guard lock(mu_);
    if (!pending_.empty()) emit(pending_);
    pending_.clear();
  }

  executil::Stream Stream(const std::shared_ptr<MaskedLog>& self) {
    return executil::Stream::Writer([self](std::string_view chunk) { self->Write(chunk); });
  }

 private:
  void emit(std::string_view text) { log(base::MaskSecrets(text, secrets_)); }
  void log(std::string_view masked) const {
    auto ev = level_ == log::Level::kError ? log::Error() : log::Info();
    ev.Str("connector", name_).Msg(std::string(masked));
  }

  const std::string name_;
  const log::Level level_;
  const base::SecretMask secrets_;
  const size_t keep_;
  std::mutex mu_;
  std::string pending_;
};

namespace {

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
  proc->out = std::make_shared<MaskedLog>(std::string(name), log::Level::kInfo, secrets);
  proc->err = std::make_shared<MaskedLog>(std::string(name), log::Level::kError, secrets);
  // A stop or its own end also ends what it started, however far that escaped (its reaper's).
  proc->cmd->SetEnv(ChildEnv(cfg))
      .SetStdout(proc->out->Stream(proc->out))
      .SetStderr(proc->err->Stream(proc->err))
      .SetCancelGrace(options_.stop_grace)
      .SetReaper(options_.stop_grace);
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
  // Returns once its reaper has ended what it left.
  Status st = proc->cmd->Wait();
  proc->out->Flush();
  proc->err->Flush();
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
