#include "bridge/host_app.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>

#include <fmt/format.h>

#include "app/app.h"
#include "app/app_instance.h"
#include "app/preview_service.h"
#include "rpc/shell.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "config/paths.h"

namespace kelvanto::bridge {
namespace {

// In the base data folder: the port of the host's last start.
constexpr std::string_view kHostPortFile = "host-port";

// The shell without a window: window operations have nothing to act on.
class HeadlessShell final : public rpc::Shell {
 public:
  explicit HeadlessShell(std::function<void()> on_quit) : on_quit_(std::move(on_quit)) {}
  void ShowWindow() override {}
  void UnminimiseWindow() override {}
  void SetAlwaysOnTop(bool) override {}
  void HideWindow() override {}
  Status InfoDialog(std::string_view title, std::string_view message,
                    std::string_view) override {
    log::Info().Str("title", title).Str("message", message).Msg("dialog without a window");
    return Ok();
  }
  // The title is in the application's own language, not the page's: the error leaves it out.
  Result<std::string> FolderDialog(std::string_view, std::string_view) override {
    return Err("choosing a folder needs the desktop window; the headless host has none");
  }
  void Quit() override {
    if (on_quit_) on_quit_();
    else ::kill(::getpid(), SIGTERM);
  }

 private:
  std::function<void()> on_quit_;
};

// Passes the application's events on to the host's hub.
class Forward final : public rpc::EventSink {
 public:
  explicit Forward(rpc::EventHub& to) : to_(to) {}
  void Emit(std::string_view event, const base::Json& payload) override { to_.Emit(event, payload); }

 private:
  rpc::EventHub& to_;
};

// The host has no window: second launches belong to the desktop window's guard.
app::AppHooks HostHooks() {
  app::AppHooks hooks;
  hooks.instance_guard = false;
  return hooks;
}

class HostAppImpl final : public HostApp {
 public:
  HostAppImpl(rpc::EventHub& hub, std::function<void()> on_quit)
      : shell_(std::move(on_quit)), forward_(app_.Events().Attach(std::make_shared<Forward>(hub))) {}
  ~HostAppImpl() override {
    Shutdown();
    app_.Events().Detach(forward_);
  }

  void Start(rpc::Bindings& bindings) {
    app_.RegisterBindings(bindings);
    app_.OnStartup(&shell_);
  }

  void Shutdown() override {
    if (!shut_down_.exchange(true)) app_.OnShutdown();
  }

  void ServingOn(uint16_t port) override { app_.Preview().AllowHostOrigins(port); }

 private:
  app::App app_{app::kAppName, app::kAppVersion, HostHooks()};
  HeadlessShell shell_;
  rpc::EventHub::SinkId forward_;
  std::atomic<bool> shut_down_{false};
};

}  // namespace

Status LockHostDataFolder() {
  // Released by the kernel when the process ends, however it ends.
  static app::DataFolderLock held;
  held = KV_TRY(app::LockDataFolder("kelvanto-host"));
  return Ok();
}

uint16_t LastHostPort() {
  // Never waits: a named pipe in its place is no port, and the host serves on a free one.
  const std::string text = base::ReadStateFile(config::BaseDir() / kHostPortFile, 64).value_or("");
  const std::string_view digits = base::TrimSpace(text);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || port > 65535) return 0;
  return static_cast<uint16_t>(port);
}

void RememberHostPort(uint16_t port) {
  if (port == 0 || port == LastHostPort()) return;
  const auto path = config::BaseDir() / kHostPortFile;
  if (auto wrote = base::WriteFileAtomic(path, fmt::format("{}\n", port)); !wrote)
    log::Warn().Err(wrote.error()).Msg("host port not kept for the next start");
}

Result<std::unique_ptr<HostApp>> RegisterHostBindings(rpc::Bindings& bindings, rpc::EventHub& hub,
                                                      std::function<void()> on_quit) {
  auto host = std::make_unique<HostAppImpl>(hub, std::move(on_quit));
  host->Start(bindings);
  return std::unique_ptr<HostApp>(std::move(host));
}

}  // namespace kelvanto::bridge
