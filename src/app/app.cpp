#include "app/app.h"

#include <unistd.h>

#include "base/json.h"
#include "base/text.h"
#include "rpc/binder.h"

namespace kelvanto::app {

App::App(std::string name, std::string version, AppHooks hooks)
    : hooks_(std::move(hooks)), appName_(std::move(name)), version_(std::move(version)) {
  if (!hooks_.show_retry_wait) hooks_.show_retry_wait = WaitOrStop;
  if (!hooks_.force_exit_wait) hooks_.force_exit_wait = WaitOrStop;
  if (!hooks_.exit_process) hooks_.exit_process = [](int code) { ::_exit(code); };
  config_ = std::make_unique<ConfigService>(hooks_.credentials, hooks_.clock);
  logs_ = std::make_unique<LogService>(hooks_.clock);
  processes_ = std::make_unique<ProcessService>();
  agents_ = std::make_unique<AgentService>(*config_, hooks_.builtin_tools, processes_->Registry());
  layout_ = std::make_unique<LayoutService>(*config_);
  account_ = std::make_unique<AccountService>();
  window_ = std::make_unique<WindowService>([this] { return AppName() + " " + Version(); },
                                            hooks_.show_retry_wait);
  // The chat data reads the live configuration and secrets and reports to the page.
  chat::ChatDeps chat_deps;
  chat_deps.config = [this] { return config_->LiveOrDefault(); };
  chat_deps.secrets = [this] { return config_->Secrets(); };
  chat_deps.clock = hooks_.clock;
  chat_deps.emit = [this](std::string_view event, const base::Json& payload) { events_.Emit(event, payload); };
  chat_deps.reset_agent_session = [this](const std::string& key) {
    if (auto a = Agent()) a->ResetSession(key);
  };
  // A stopped chat stops the processes its turn started.
  chat_deps.stop_processes = [this](const std::string& owner, bool force) { processes_->StopByOwner(owner, force); };
  chatSessions_ = std::make_unique<ChatSessionsService>(std::move(chat_deps), *agents_, *window_);
  bots_ = std::make_unique<BotsService>(chatSessions_->Chat(), *window_);
  preview_ = std::make_unique<PreviewService>(hooks_.clock);
  chat_ = std::make_unique<ChatService>(chatSessions_->Chat(), events_, *agents_, hooks_.clock);
  userSession_ = std::make_unique<UserSessionService>(*config_, *agents_, *logs_, chatSessions_->Chat(), events_,
                                                      [this] { return started_.load(); }, hooks_.user_session);
  // A saved or reloaded configuration rebuilds the models and the agent from it.
  config_->OnChanged([this] { agents_->Rebuild(); });
}

App::~App() {
  // The window service's guard and retries call back into the App: they end first.
  window_.reset();
  background_.StopAndJoin();
}

void App::SetBuildInfo(std::string_view name, std::string_view version) {
  std::lock_guard lock(buildMu_);
  if (!base::TrimSpace(name).empty()) appName_ = std::string(name);
  if (!base::TrimSpace(version).empty()) version_ = std::string(version);
}

std::string App::AppName() const {
  std::lock_guard lock(buildMu_);
  return appName_;
}

std::string App::Version() const {
  std::lock_guard lock(buildMu_);
  return version_;
}

std::vector<Service*> App::services() const {
  return {config_.get(), logs_.get(), processes_.get(), agents_.get(), layout_.get(), account_.get(), window_.get(),
          chatSessions_.get(), bots_.get(), preview_.get(), chat_.get(), userSession_.get()};
}

void App::RegisterBindings(rpc::Bindings& b) {
  bindings_.store(&b);
  // The version fixed when the program is built; the page shows it.
  rpc::Bind(b, "GetAppVersion", this, &App::Version);
  for (Service* s : services()) s->Register(b);
}

}  // namespace kelvanto::app
