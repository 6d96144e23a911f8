// The application's side of the single-instance guard: starting and stopping its listener.
#include <system_error>

#include "app/app.h"
#include "base/files.h"
#include "base/log.h"
#include "config/paths.h"

namespace kelvanto::app {

void App::StartInstanceGuard() {
  auto made = InstanceListener::Listen();
  if (!made) {
    log::Warn().Err(made.error()).Msg("failed to start instance guard");
    return;
  }
  std::shared_ptr<InstanceListener> listener = std::move(*made);
  std::shared_ptr<InstanceListener> old;
  {
    std::lock_guard lock(instanceGuardMu_);
    old = std::exchange(instanceGuard_, listener);
  }
  if (old) old->Close();

  // On failure the new listener is closed and dropped (unless a later start replaced it).
  auto drop = [&] {
    {
      std::lock_guard lock(instanceGuardMu_);
      if (instanceGuard_ == listener) instanceGuard_.reset();
    }
    listener->Close();
  };
  if (auto dir = base::MkdirAll(config::BaseDir(), base::kDirMode); !dir) {
    log::Warn().Err(dir.error()).Msg("failed to create instance guard directory");
    drop();
    return;
  }
  Json state = {{"addr", listener->addr()}};
  if (auto wrote = base::WriteFileAtomic(instanceGuardPath(), base::DumpJson(state), base::kFileMode); !wrote) {
    log::Warn().Err(wrote.error()).Msg("failed to write instance guard state");
    drop();
    return;
  }
  log::Info().Str("addr", listener->addr()).Msg("instance guard started");
  listener->Serve([this] { ShowMainWindow(); });
}

void App::StopInstanceGuard() {
  std::shared_ptr<InstanceListener> listener;
  {
    std::lock_guard lock(instanceGuardMu_);
    listener = std::move(instanceGuard_);
  }
  if (listener) listener->Close();
  std::error_code ec;
  std::filesystem::remove(instanceGuardPath(), ec);  // a failure to delete is ignored
}

}  // namespace kelvanto::app
