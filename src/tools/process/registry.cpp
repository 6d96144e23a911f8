#include "tools/process/registry.h"

#include <fcntl.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/ignore.h"
#include "base/json.h"
#include "base/json_write.h"
#include "base/text.h"
#include "base/time.h"
#include "base/unique_fd.h"
#include "executil/executil.h"
#include "tools/process/log_writer.h"
#include "tools/system/shell_command.h"
#include "tools/system/system_run.h"

namespace kelvanto::tools::process {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kOwnerKey = "kelvanto.tools.process/owner";

// Shared by every registry, so identifiers stay distinct within the program.
std::atomic<int64_t> id_counter{0};

std::string NewProcessID() {
  return fmt::format("proc-{}-{}", base::UnixNano(base::SystemClock().Now()), id_counter.fetch_add(1) + 1);
}

int64_t NowMilli() { return base::UnixMilli(base::SystemClock().Now()); }

// The working folder: the one asked for, else the turn's folder; used only when it exists.
std::string normalizedWorkDir(const Context& ctx, std::string_view requested) {
  std::string dir(base::TrimSpace(requested));
  if (dir.empty()) return system::commandWorkDirFromContext(ctx);
  std::error_code ec;
  return fs::is_directory(dir, ec) ? dir : "";
}

}  // namespace

struct ProcessRegistry::Entry {
  explicit Entry(executil::Cmd c) : cmd(std::move(c)) {}
  ProcessInfo info;  // fields that change after the start are guarded by the registry lock
  executil::Cmd cmd;
  std::shared_ptr<LimitedFileWriter> log;
  bool done = false;  // guarded by the registry lock
  std::thread waiter;
};

Context ContextWithProcessOwner(const Context& ctx, std::string_view owner) {
  return ctx.WithValue(kOwnerKey, std::string(base::TrimSpace(owner)));
}

std::string processOwnerFromContext(const Context& ctx) {
  const std::string* owner = ctx.Value<std::string>(kOwnerKey);
  return owner ? std::string(base::TrimSpace(*owner)) : std::string();
}

namespace {

class OwnerContributor final : public TurnContextContributor {
 public:
  Context Contribute(const Context& ctx, const TurnFacts& turn) const override {
    return ContextWithProcessOwner(ctx, turn.owner);
  }
};

}  // namespace

std::shared_ptr<const TurnContextContributor> ProcessOwnerContributor() {
  return std::make_shared<OwnerContributor>();
}

base::Json ToJson(const ProcessInfo& info) {
  base::Json j;
  j["processId"] = info.ProcessID;
  base::PutNonEmpty(j, "name", info.Name);
  base::PutNonEmpty(j, "ownerKey", info.OwnerKey);
  j["command"] = info.Command;
  base::PutNonEmpty(j, "cwd", info.CWD);
  j["logPath"] = info.LogPath;
  j["pid"] = info.PID;
  base::PutNonEmpty(j, "shellBackend", info.ShellBackend);
  base::PutNonEmpty(j, "shellWarning", info.ShellWarning);
  j["startedAt"] = info.StartedAt;
  base::PutNonZero(j, "endedAt", info.EndedAt);
  j["status"] = info.Status;
  base::PutNonZero(j, "exitCode", info.ExitCode);
  base::PutNonEmpty(j, "error", info.Error);
  j["managed"] = true;
  return j;
}

ProcessRegistry::ProcessRegistry() = default;

ProcessRegistry::~ProcessRegistry() {
  std::vector<std::shared_ptr<Entry>> all;
  {
    std::lock_guard lock(mu_);
    all = entries_;
  }
  for (const auto& e : all) {
    bool done;
    {
      std::lock_guard lock(mu_);
      done = e->done;
    }
    if (done) continue;
    base::IgnoreExpectedError(e->cmd.Kill(), "process kill failed; it had ended");
  }
  for (const auto& e : all) {
    if (e->waiter.joinable()) e->waiter.join();
  }
}

Result<ProcessInfo> ProcessRegistry::Start(const Context& ctx, const ProcessStartOptions& opts) {
  std::string command(base::TrimSpace(opts.Command));
  if (command.empty()) return Err("command is required");
  std::string workdir = normalizedWorkDir(ctx, opts.WorkDir);
  fs::path dir = processLogDir(workdir);
  if (Status st = base::MkdirAll(dir, 0755); !st) return Wrap(st.error(), "create process log dir");
  excludeLogDirFromGit(workdir);

  std::string id = NewProcessID();
  fs::path log_path = dir / (id + ".log");
  int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Wrap(base::ErrnoError("open", log_path, errno), "open process log");
  auto log = std::make_shared<LimitedFileWriter>(base::UniqueFd(fd),
                                                 opts.MaxLogBytes > 0 ? opts.MaxLogBytes : kDefaultMaxLogBytes);

  // Not bound to the call's context: the process outlives the tool call and the turn.
  executil::Cmd cmd = system::buildShellCommandContext(command);
  system::configureSystemCommandCancel(cmd);
  // It outlives the turn but not the application; SIGTERM lets a server end its own workers.
  cmd.SetParentDeathSignal(SIGTERM);
  // Its reaper holds what its descendants orphan: a stop reaches them, and they end with it.
  // They outlive a leader that starts a server and returns (`setsid -f`, a daemon's fork).
  cmd.SetReaper(system::kTreeKillDelay, executil::TreeAfterExit::kKeep);
  if (!workdir.empty()) cmd.SetDir(workdir);
  cmd.SetEnv(system::systemCommandEnviron());
  // One writer for both streams: they interleave in the log as they arrive.
  cmd.SetStdout(executil::Stream::Writer([log](std::string_view chunk) {
    base::IgnoreExpectedError(log->Write(chunk), "process output not written to its log");
  }));
  cmd.SetStderr(executil::Stream::ToStdout());
  if (Status st = cmd.Start(); !st) {
    log->Close();
    return Wrap(st.error(), "start process");
  }

  auto e = std::make_shared<Entry>(std::move(cmd));
  e->log = log;
  e->info.ProcessID = id;
  e->info.Name = std::string(base::TrimSpace(opts.Name));
  e->info.OwnerKey = std::string(base::TrimSpace(opts.OwnerKey));
  e->info.Command = command;
  e->info.CWD = workdir;
  e->info.LogPath = log_path.string();
  e->info.PID = e->cmd.Pid();
  e->info.ShellBackend = system::shellBackendName(e->cmd);
  e->info.StartedAt = NowMilli();
  e->info.Status = "running";
  e->info.ExitCode = -1;
  {
    std::lock_guard lock(mu_);
    JoinFinishedWaitersLocked();
    entries_.push_back(e);
    by_id_[id] = e;
    e->waiter = std::thread([this, e] { Wait(e); });
  }
  WaitDone(e, opts.StartupTimeout.count() > 0 ? opts.StartupTimeout : kDefaultStartupTimeout);
  std::lock_guard lock(mu_);
  return e->info;
}

void ProcessRegistry::Wait(const std::shared_ptr<Entry>& e) {
  // Whether it ended by itself or by a stop, nothing it started outlives it: Wait returns
  // once its reaper has ended the whole tree.
  Status st = e->cmd.Wait();
  e->log->Close();
  std::lock_guard lock(mu_);
  e->info.EndedAt = NowMilli();
  e->info.Status = "exited";
  e->info.ExitCode = e->cmd.ExitCode();
  if (!st) e->info.Error = st.error().text();
  e->done = true;
  ended_.notify_all();
}

void ProcessRegistry::JoinFinishedWaitersLocked() {
  // A waiter marks its entry done as its last step under the lock; joining it is then quick.
  for (const auto& e : entries_) {
    if (e->done && e->waiter.joinable()) e->waiter.join();
  }
}

bool ProcessRegistry::WaitDone(const std::shared_ptr<Entry>& e, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return ended_.wait_for(lock, timeout, [&] { return e->done; });
}

std::vector<ProcessInfo> ProcessRegistry::List() const {
  std::lock_guard lock(mu_);
  std::vector<ProcessInfo> out;
  for (const auto& e : entries_) out.push_back(e->info);
  return out;
}

std::optional<ProcessInfo> ProcessRegistry::InfoByID(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = by_id_.find(base::TrimSpace(id));
  if (it == by_id_.end()) return std::nullopt;
  return it->second->info;
}

std::optional<ProcessInfo> ProcessRegistry::InfoByPID(int pid) const {
  std::lock_guard lock(mu_);
  // A pid may have been reused by a later process: the newest entry holding it wins.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if ((*it)->info.PID == pid) return (*it)->info;
  }
  return std::nullopt;
}

void ProcessRegistry::StopEntry(const std::shared_ptr<Entry>& e, bool force) {
  {
    std::lock_guard lock(mu_);
    if (e->done) return;
  }
  // Its reaper passes the signals on to the whole tree.
  base::IgnoreExpectedError(e->cmd.Signal(SIGTERM), "process stop failed; it had ended");
  if (!force) return;
  // Done only once the whole tree has ended: a descendant that ignores SIGTERM is killed too.
  if (WaitDone(e, 900ms)) return;
  base::IgnoreExpectedError(e->cmd.Kill(), "process kill failed; it had ended");
  WaitDone(e, 1100ms);
}

Result<ProcessInfo> ProcessRegistry::StopByID(std::string_view id, bool force) {
  std::shared_ptr<Entry> e;
  {
    std::lock_guard lock(mu_);
    if (auto it = by_id_.find(base::TrimSpace(id)); it != by_id_.end()) e = it->second;
  }
  if (!e) return Err("process {} not found", base::Quote(id));
  StopEntry(e, force);
  std::lock_guard lock(mu_);
  return e->info;
}

std::vector<ProcessInfo> ProcessRegistry::StopEntries(std::vector<std::shared_ptr<Entry>> entries, bool force) {
  std::vector<ProcessInfo> out;
  for (const auto& e : entries) {
    StopEntry(e, force);
    std::lock_guard lock(mu_);
    out.push_back(e->info);
  }
  return out;
}

std::vector<ProcessInfo> ProcessRegistry::StopByOwner(std::string_view owner, bool force) {
  if (base::TrimSpace(owner).empty()) return {};
  std::vector<std::shared_ptr<Entry>> running;
  {
    std::lock_guard lock(mu_);
    for (const auto& e : entries_) {
      if (e->info.OwnerKey == owner && !e->done) running.push_back(e);
    }
  }
  return StopEntries(std::move(running), force);
}

std::vector<ProcessInfo> ProcessRegistry::StopAll(bool force) {
  std::vector<std::shared_ptr<Entry>> running;
  {
    std::lock_guard lock(mu_);
    for (const auto& e : entries_) {
      if (!e->done) running.push_back(e);
    }
  }
  return StopEntries(std::move(running), force);
}

}  // namespace kelvanto::tools::process
