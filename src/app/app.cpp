#include "app/app.h"

#include <unistd.h>

#include <thread>

#include "app/account_service.h"
#include "app/agent_service.h"
#include "app/article_service.h"
#include "app/bots_service.h"
#include "app/chat_service.h"
#include "app/channels_service.h"
#include "app/chat_sessions_service.h"
#include "app/code_tasks_service.h"
#include "app/config_service.h"
#include "app/literature_service.h"
#include "app/mcp_service.h"
#include "app/norbrin_service.h"
#include "mcp/catalogue.h"
#include "app/preview_service.h"
#include "app/skills_service.h"
#include "app/process_service.h"
#include "app/schedule_service.h"
#include "app/update_service.h"
#include "app/drafts_service.h"
#include "app/small_services.h"
#include "app/user_session_service.h"
#include "app/window_service.h"
#include "app/gateway_service.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "chat/chat_core.h"
#include "rpc/binder.h"

namespace kelvanto::app {

App::App(std::string name, std::string version, AppHooks hooks)
    : hooks_(std::move(hooks)), appName_(std::move(name)), version_(std::move(version)) {
  if (!hooks_.show_retry_wait) hooks_.show_retry_wait = WaitOrStop;
  if (!hooks_.force_exit_wait) hooks_.force_exit_wait = WaitOrStop;
  if (!hooks_.exit_process) hooks_.exit_process = [](int code) { ::_exit(code); };
  std::tie(lifetime_, cancelLifetime_) = Context::Background().WithCancel();
  config_ = std::make_unique<ConfigService>(hooks_.credentials, hooks_.clock);
  logs_ = std::make_unique<LogService>(*config_, hooks_.clock);
  processes_ = std::make_unique<ProcessService>();
  agents_ = std::make_unique<AgentService>(*config_, hooks_.builtin_tools, processes_->Registry());
  layout_ = std::make_unique<LayoutService>(*config_);
  AccountDeps account_deps;
  // The user session is made below; these run only once the App is built.
  account_deps.init_user_session_fast = [this](std::string_view user) {
    return userSession_->initUserSessionFast(user, "");
  };
  account_deps.start_warmup = [this](std::string_view user) { userSession_->startUserSessionWarmup(user); };
  account_deps.app_ready = [this] { return started_.load(); };
  account_deps.stop_schedule_reminder_job = [this] { schedules_->StopScheduleReminderJob(); };
  account_deps.clock = hooks_.clock;
  account_deps.reporter_options = hooks_.token_reporter_options;
  account_deps.emit = [this](std::string_view event, const base::Json& payload) { events_.Emit(event, payload); };
  account_deps.app_context = [this]() -> std::optional<Context> {
    if (!started_.load()) return std::nullopt;
    return lifetime_;
  };
  account_deps.notification_wait = hooks_.notification_wait;
  account_ = std::make_unique<AccountService>(*config_, *agents_, std::move(account_deps));
  GatewayServiceOptions gateway_options;
  if (hooks_.gateway_options) hooks_.gateway_options(gateway_options);
  gateway_ = std::make_unique<GatewayService>(*config_, *account_, lifetime_, std::move(gateway_options));
  window_ = std::make_unique<WindowService>([this] { return AppName() + " " + Version(); },
                                            hooks_.show_retry_wait, hooks_.instance_guard);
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
  chat_deps.remove_hook = hooks_.folder_remove_hook;
  chat_deps.bot_deleting = [this](const std::string& bot_id) {
    if (botChannels_) botChannels_->Channels().BotDeleted(bot_id);
  };
  chatSessions_ = std::make_unique<ChatSessionsService>(std::move(chat_deps), *agents_, *window_);
  bots_ = std::make_unique<BotsService>(chatSessions_->Chat(), *window_);
  preview_ = std::make_unique<PreviewService>(hooks_.clock);
  codeTasks_ = std::make_unique<CodeTasksService>(chatSessions_->Chat(), hooks_.clock);
  // The MCP services: the servers' tools join every agent build, and each turn takes the
  // services its session selected.
  McpServiceDeps mcp_deps;
  mcp_deps.lifetime = lifetime_;
  mcp_deps.agent = [this] { return Agent(); };
  // "schedule_mcp" runs while the cloud account holds an access token.
  mcp_deps.access_token = [this] { return account_->Core().currentAccessToken(); };
  mcp_deps.literature_open = [this] {
    auto library = literature_ ? literature_->Library() : nullptr;
    return library && library->IsOpen();
  };
  mcp_ = std::make_unique<McpService>(*config_, chatSessions_->Chat(), std::move(mcp_deps));
  agents_->SetMcpTools([this] { return mcp_->configuredThirdPartyMCPTools(); });
  // Chat turns and channel turns attach the code task and pick their MCP services alike.
  chatturn::CodeTaskAttach code_task = [tasks = codeTasks_.get()](const Context& ctx, std::string_view bot_id,
                                                                 std::string_view session_id,
                                                                 const workspace::BotContext* bot,
                                                                 const std::string& turn_id) {
    return tasks->contextWithCodeTask(ctx, bot_id, session_id, bot, turn_id);
  };
  auto mcp_for_turn = [this](std::string_view bot_id, const std::vector<std::string>& selection) {
    mcp::TurnMcp t = mcp_->resolveEffectiveMcpForTurn(bot_id, selection);
    chatturn::TurnMcpSelection out;
    out.selected = t.allowed.has_value();
    if (t.allowed) out.allowed = *t.allowed;
    if (t.rows) {
      out.rows = t.rows->size();
      out.summary = mcp::mcpSummaryText(*t.rows);
    }
    return out;
  };
  chat_ = std::make_unique<ChatService>(chatSessions_->Chat(), events_, *agents_, hooks_.clock, code_task,
                                        mcp_for_turn);
  // Messaging channels: connector processes, and bots' built-in connections whose messages
  // each run one agent turn in a session of the sender's.
  auto* connectors = static_cast<ChannelConnectorsService*>(Own<ChannelConnectorsService>(*config_, lifetime_));
  channels::BotChannelsDeps channel_deps;
  channel_deps.current_user = [this] { return chatSessions_->Chat().core().RawUser(); };
  channel_deps.config = [this] { return config_->LiveOrDefault(); };
  channel_deps.secrets = [this] { return config_->Secrets(); };
  channel_deps.lifetime = lifetime_;
  channels::ChannelHandlerDeps handler_deps;
  handler_deps.chat = &chatSessions_->Chat();
  handler_deps.agent = [this] { return Agent(); };
  handler_deps.mcp_for_turn = mcp_for_turn;
  handler_deps.code_task = code_task;
  handler_deps.contributors = BuiltinTurnContributors(chatSessions_->Chat());
  handler_deps.clock = hooks_.clock;
  auto* bot_channels = static_cast<BotChannelsService*>(
      Own<BotChannelsService>(*connectors, std::move(channel_deps), std::move(handler_deps)));
  botChannels_ = bot_channels;
  LiteratureDeps literature_deps;
  literature_deps.config = [this] { return config_->LiveOrDefault(); };
  literature_deps.secrets = [this] { return config_->Secrets(); };
  literature_deps.models = [this] { return agents_->Models(); };
  literature_deps.cloud_json = [this](const Context& ctx, std::string_view method, std::string_view path,
                                      const base::Json* body) {
    return account_->Core().cloudJSON(ctx, method, path, body);
  };
  literature_deps.save_section = [this](const config::LiteratureConfig& section) -> Status {
    auto saved = config_->UpdateAndSave([&](config::Config& cfg) { cfg.literature = section; },
                                        "save literature settings");
    if (!saved) return std::unexpected(saved.error());
    return Ok();
  };
  literature_deps.emit = [this](std::string_view event, const base::Json& payload) { events_.Emit(event, payload); };
  literature_ = std::make_unique<LiteratureService>(std::move(literature_deps));
  agents_->SetLiteratureBackend(literature_->ToolBackend());
  ScheduleServiceDeps schedule_deps;
  schedule_deps.lifetime = lifetime_;
  schedule_deps.app_ready = [this] { return started_.load(); };
  schedule_deps.clock = hooks_.clock;
  schedule_deps.reminder_ticker = hooks_.reminder_ticker;
  schedules_ = std::make_unique<ScheduleService>(*account_, *mcp_, events_, std::move(schedule_deps));
  agents_->SetScheduleTool([this] { return schedules_->ToolDeps(); });
  userSession_ = std::make_unique<UserSessionService>(
      *config_, *bots_, *chat_, chatSessions_->Chat(), *mcp_, events_,
      [this](std::string_view user) {
        for (Service* s : services_) s->OnUserSwitch(lifetime_, user);
      },
      [this] { return started_.load(); }, hooks_.user_session);
  userSession_->SetTurnCutOff(
      [this](std::string_view bot_id, std::string_view session_id) { codeTasks_->MarkInterrupted(bot_id, session_id); });
  userSession_->SetLiteratureInit([this](std::string_view user) { literature_->InitLiteratureService(user); });
  userSession_->SetChannelAutoStart([bot_channels](std::string_view user) { bot_channels->Channels().AutoStart(user); });
  userSession_->SetTokenReporterStarter([this](std::string_view token) { account_->startTokenReporter(token); });
  userSession_->SetScheduleReminderStarter(
      [this](int64_t interval) { return schedules_->StartScheduleReminderJob(interval); });
  // A saved or reloaded configuration rebuilds the models and the agent from it.
  config_->OnChanged([this] { agents_->Rebuild(); });
  // The library keeps model clients built from its settings; a save that changed them
  // rebuilds it (SaveLiteratureIndexSettings does so itself).
  config_->OnChanged([this] { literature_->ReloadIfSettingsChanged(); });

  // Words typed in the page and not sent, in the current user's folder; a delete of a session
  // or a bot takes what was kept for it.
  auto* drafts = static_cast<DraftsService*>(Own<DraftsService>([this] { return chatSessions_->Chat().core().RawUser(); }));
  chatSessions_->OnSessionDeleted([drafts] {
    if (Status st = drafts->DropGone(); !st) log::Warn().Err(st.error()).Msg("drafts of a deleted session not removed");
  });
  bots_->OnBotDeleted([drafts] {
    if (Status st = drafts->DropGone(); !st) log::Warn().Err(st.error()).Msg("drafts of a deleted bot not removed");
  });

  // Start-up runs down this list, shutdown up it. A new service takes one line at the place
  // its start and stop belong (Own<NewService>(deps...) when nothing else needs it by type).
  // Parts of the application that are not built yet slot in at their marks.
  services_ = {
      // The instance guard starts first; the tray and then the guard stop last.
      window_.get(),
      // The gateway (its attachment starts after the agent, below), then the channel
      // connectors; so that shutdown stops the MCP servers, then the channel connectors, then
      // disconnects the gateway (without falling back to a local gateway).
      gateway_.get(),
      connectors,
      mcp_.get(),
      // The secret store, then the configuration file.
      config_.get(),
      // The code-task manager (at most 20 checkpoints, made with the App): its change hook
      // mirrors the state's checkpoints into the chat store, then emits "chat:code-task-state".
      codeTasks_.get(),
      // The default user's data: special assistants repaired, stream states left running by a
      // crash marked aborted, the chat store opened.
      userSession_.get(),
      // The log file, once the configuration says where it goes.
      logs_.get(),
      layout_.get(),
      drafts,
      bots_.get(),
      // The skill manager's methods; installs run under the application's context.
      Own<SkillsService>(SkillInstallOptions()),
      preview_.get(),
      // The literature library: opens after the chat store, closes before it.
      literature_.get(),
      chatSessions_.get(),
      // The models and the agent. Then "app.gateway.mode" is acted on: "cloud" refreshes the
      // sign-in and connects the cloud gateway, "local" with autoStart starts the local gateway
      // (port 18789 when 0), "remote" connects to the configured address.
      agents_.get(),
      &gateway_->AttachStep(),
      // GAP: listed here as the browser tool (stopped only when one is attached), so that
      // shutdown stops it after the reminder job.
      // The schedule reminder job: shutdown stops it after the token reporter.
      schedules_.get(),
      // The cloud account: shutdown stops its token reporter, which uploads the last records.
      account_.get(),
      // Norbrin sign-in: shutdown closes the callback servers of unfinished flows.
      Own<NorbrinService>(*account_, [this] { return started_.load(); }, hooks_.clock),
      // The article editor: shutdown cancels its file watcher before the token reporter stops.
      Own<ArticleService>(*config_),
      // Self-update and the default handler for files and addresses.
      Own<UpdateService>(UpdateDeps{
          .version = [this] { return Version(); },
          .open = hooks_.open_with_default_handler
                      ? hooks_.open_with_default_handler
                      : [](std::string_view target) { return chat::OpenWithDefaultHandler(std::string(target)); },
          .launcher = hooks_.update_launcher,
          // After the delay: quit as the tray does, and end the process after 5 s in any case
          // so the waiting install script can go on.
          .quit = [this, exit = hooks_.exit_process] {
            QuitApp();
            std::this_thread::sleep_for(std::chrono::seconds(5));
            exit(0);
          }}),
      processes_.get(),
      // Bots' built-in channel connections end right after the turns, while the chat data and
      // the agent their message turns use are still there.
      bot_channels,
      // Stopped first: turns (and their summaries) end, within a bound, before the stores close.
      chat_.get(),
  };
}

App::~App() {
  // The window service's guard and retries call back into the App: they end first.
  window_.reset();
  background_.StopAndJoin();
  cancelLifetime_();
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

void App::SetTrayFactory(TrayFactory factory) { window_->SetTrayFactory(std::move(factory)); }
void App::ShowMainWindow() { window_->ShowMainWindow(); }
void App::HideMainWindowToTray() { window_->HideMainWindowToTray(); }
void App::ShowAboutDialog() { window_->ShowAboutDialog(); }
bool App::MainWindowHiddenToTray() const { return window_->MainWindowHiddenToTray(); }

std::shared_ptr<const config::Config> App::LiveConfig() const { return config_->LiveConfig(); }
models::ModelManagerPtr App::Models() const { return agents_->Models(); }
std::shared_ptr<agent::Agent> App::Agent() const { return agents_->Agent(); }

void App::RegisterBindings(rpc::Bindings& b) {
  bindings_.store(&b);
  // The version fixed when the program is built; the page shows it.
  rpc::Bind(b, "GetAppVersion", this, &App::Version);
  for (Service* s : services_) s->Register(b);
}

}  // namespace kelvanto::app
