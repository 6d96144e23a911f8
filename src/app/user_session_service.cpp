/*
 * Makes a user current in two stages. InitUserSession first runs the fast path on the calling
 * thread, which loads the configuration, moves the services over, opens the chat store and
 * rebuilds the models and agent; the slower tasks then run in parallel on a background warm-up,
 * framed by a "start" and a "done" event. Start prepares the default user's data at launch without
 * that warm-up. Background work is tracked under mu_ by a set of users and a count of rebuilds,
 * and WaitBackground waits until both are empty.
 */
#include "app/user_session_service.h"

#include <chrono>
#include <thread>

#include "app/bots_service.h"
#include "app/chat_service.h"
#include "app/mcp_service.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "chat/sessions.h"
#include "chatturn/chat_turns.h"
#include "config/paths.h"
#include "rpc/binder.h"

namespace kelvanto::app {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The steady clock keeps durations right when the system time is changed; the result keeps
// fractions of a millisecond.
double MillisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

UserSessionService::UserSessionService(ConfigService& config, BotsService& bots, ChatService& turns,
                                       chat::Chat& chat, McpService& mcp, rpc::EventSink& events,
                                       std::function<void(std::string_view user)> switch_services,
                                       std::function<bool()> app_ready, UserSessionHooks hooks)
    : config_(config),
      bots_(bots),
      turns_(turns),
      chat_(chat),
      mcp_(mcp),
      events_(events),
      switchServices_(std::move(switch_services)),
      appReady_(std::move(app_ready)),
      hooks_(std::move(hooks)) {}

// The background threads use this object's members, so the destructor waits for their work here,
// while every member still exists.
UserSessionService::~UserSessionService() { WaitBackground(); }

void UserSessionService::Start(const Context&) {
  auto user = config::DefaultUserUUID();
  // Without a default user there is no per-user data to prepare; InitUserSession does that work
  // once somebody signs in.
  if (!user || user->empty()) return;
  // In the background: a deleted folder's leftover is no bot and no session to any reader, so
  // serving does not wait for a large one's removal.
  chat_.core().remover().FinishDeletesLater(*user);
  if (config_.LiveOrDefault()->specialAssistants.autoRepairOnStart) bots_.RepairSpecialAssistants(*user);
  for (const stream::StreamCutOff& c : turns_.ReconcileStreamStates(*user)) {
    if (turnCutOff_) turnCutOff_(c.bot_id, c.session_id);
  }
  initChatStore(*user);
}

void UserSessionService::Register(rpc::Bindings& b) {
  rpc::Bind(b, "InitUserSession", this, &UserSessionService::InitUserSession);
}

Status UserSessionService::InitUserSession(std::string_view user_id, std::string_view access_token) {
  // A failed fast path returns here, so no warm-up runs for a user who was not fully set up.
  KV_TRY(initUserSessionFast(user_id, access_token));
  startUserSessionWarmup(user_id);
  return Ok();
}

Result<fs::path> UserSessionService::initUserSessionFast(std::string_view user_id,
                                                         std::string_view access_token) {
  // Trimmed like the warm-up's identifier: "default.user" is read back trimmed, so a folder
  // named with blanks would never be the current user's.
  const std::string user(base::TrimSpace(user_id));
  if (user.empty()) return Err("userID must not be empty");

  fs::path path = KV_TRY(config_.LoadUser(user));
  // From here on every per-user path is the new user's; the services follow (the log file).
  if (switchServices_) switchServices_(user);
  if (auto repaired = config::RepairUserRuntimeLayout(user); !repaired) {
    return Wrap(repaired.error(), "repair user runtime layout");
  }
  log::Info().Str("userID", user).Msg("user runtime layout repaired");

  const bool defaults = config_.EnsureLiveMcpDefaults();
  // The migration stands on the left of the "or" on purpose: the other way round, a true defaults
  // would skip it. Either change alone is enough to save the file.
  const bool changed = config_.MigrateLiveSecrets(path) || defaults;
  initChatStoreFast(user);
  if (changed) {
    // A failed save is only logged: the changes are already in the live configuration, so the
    // session goes on with them.
    if (auto saved = config_.SaveLive(path); !saved) {
      log::Warn().Err(saved.error()).Str("cfgPath", path.string()).Msg("failed to save user config defaults");
    }
  }
  config_.RebuildDependants();  // models and agent, no sessions
  if (!access_token.empty() && startTokenReporter_) startTokenReporter_(access_token);
  log::Info().Str("userID", user).Str("cfgPath", path.string()).Msg("user session fast path initialised");
  return path;
}

void UserSessionService::startUserSessionWarmup(std::string_view user_id) {
  std::string user(base::TrimSpace(user_id));
  if (user.empty()) return;
  {
    std::lock_guard lock(mu_);
    // The trimmed name is the key, so " u1 " and "u1" count as one user. Different users may warm
    // up at the same time.
    if (!sessionWarmups_.insert(user).second) return;  // that user's warm-up runs already
  }
  threads_.Spawn([this, user](std::stop_token) {
    warmUserSession(user);
    {
      std::lock_guard lock(mu_);
      // Taking the user out lets a later sign-in warm up again.
      sessionWarmups_.erase(user);
    }
    // A waiter may go on as soon as the lock is released, even into the destructor. This thread is
    // joined before idle_ is destroyed, because threads_ is declared after it, so the signal still
    // finds idle_ alive.
    idle_.notify_all();
  });
}

// The list is built anew at each call, and its callbacks read the optional hooks only when they
// run; a hook that was not set turns its task into a no-op. Tasks that can fail log the error and
// return, so one failure does not hold up the others.
std::vector<UserSessionService::Task> UserSessionService::tasks() const {
  // In launch order.
  return {
      {"special-assistants",
       [](const config::Config& c) { return c.specialAssistants.autoRepairOnStart; },
       [this](const std::string& user) {
         if (auto s = chat_.repair().EnsureSpecialAssistantsOnStart(user); !s) {
           log::Warn().Err(s.error()).Str("userID", user).Msg(
               "special assistants auto repair failed during user session warmup");
         }
       }},
      {"chat-store-reindex",
       [](const config::Config& c) { return c.storage.chat.reindex_on_start; },
       [this](const std::string& user) {
         if (auto s = chat_.core().mirror().Reindex(user); !s) {
           log::Warn().Err(s.error()).Str("userID", user).Msg("chat store reindex failed during user session warmup");
         }
       }},
      {"mcp-tools", {}, [this](const std::string&) { mcp_.startMCPToolsForCurrentAgent(); }},
      {"channel-auto-start", {}, [this](const std::string& user) {
         if (channelAutoStart_) channelAutoStart_(user);
       }},
      {"schedule-reminder", {}, [this](const std::string&) {
         if (!startScheduleReminders_) return;
         // The interval is in seconds: one minute.
         if (auto s = startScheduleReminders_(60); !s) {
           log::Warn().Err(s.error()).Msg("start schedule reminder job failed");
         }
       }},
      {"stream-reconcile", {}, [this](const std::string& user) { chatturn::ReconcileStreamStates(chat_, user); }},
      {"literature-service", {}, [this](const std::string& user) {
         if (initLiterature_) initLiterature_(user);
       }},
  };
}

std::vector<std::string> UserSessionService::WarmupTaskNames(const config::Config& cfg) const {
  std::vector<std::string> names;
  for (const Task& t : tasks()) {
    if (!t.when || t.when(cfg)) names.push_back(t.name);
  }
  return names;
}

void UserSessionService::warmUserSession(const std::string& user) {
  const auto started = Clock::now();
  if (base::IsBlank(user)) return;
  emitUserSessionWarmupStatus(user, "start");

  // The conditions read the configuration the fast path just made live.
  auto cfg = config_.LiveOrDefault();
  std::vector<std::jthread> running;
  for (Task& task : tasks()) {
    // The condition is tested here, before the task is moved into its thread, so a skipped task
    // costs no thread and does not reach the before_task hook.
    if (task.when && !task.when(*cfg)) continue;
    // Each task gets its own thread with its own copy of the user and the task. The order of the
    // list is therefore only the launch order: no task may count on an earlier one having
    // finished.
    running.emplace_back([this, user, task = std::move(task)] {
      const auto task_started = Clock::now();
      if (hooks_.before_task) hooks_.before_task(task.name, user);
      task.run(user);
      log::Debug()
          .Str("userID", user)
          .Str("task", task.name)
          .Dur("duration", MillisSince(task_started))
          .Msg("user session warmup task complete");
    });
  }
  running.clear();  // joins: every task has ended

  log::Info().Str("userID", user).Dur("duration", MillisSince(started)).Msg("user session warmup complete");
  // Sent only after the join above, so "done" means that every launched task has returned, not
  // that each succeeded.
  emitUserSessionWarmupStatus(user, "done");
}

void UserSessionService::emitUserSessionWarmupStatus(std::string_view user, std::string_view status) {
  // Without an app_ready callback the event is sent regardless.
  if (appReady_ && !appReady_()) return;
  base::Json payload = base::Json::object();
  payload["userID"] = user;
  payload["status"] = status;
  events_.Emit(kSessionWarmupEvent, payload);
}

void UserSessionService::initChatStoreFast(std::string_view user) { chat_.core().mirror().Open(user); }

void UserSessionService::initChatStore(std::string_view user) {
  initChatStoreFast(user);
  if (base::IsBlank(user) || !config_.LiveOrDefault()->storage.chat.reindex_on_start) return;
  // Reading every history takes as long as the history is big: start-up does not wait for
  // it, and the lists are read from the files until it finished.
  {
    std::lock_guard lock(mu_);
    // Counted before the thread is spawned: if the thread did it itself, WaitBackground could see
    // zero and return before the rebuild had begun.
    ++reindexRuns_;
  }
  // The user is copied into a string, since the view may not outlive this call.
  threads_.Spawn([this, user = std::string(user)](std::stop_token) {
    if (hooks_.before_task) hooks_.before_task("chat-store-reindex", user);
    // A failed rebuild is logged and falls through, so the count still drops and a waiter is not
    // left hanging.
    if (auto s = chat_.core().mirror().Reindex(user); !s) {
      log::Warn().Err(s.error()).Msg("chat store reindex failed");
    }
    {
      std::lock_guard lock(mu_);
      --reindexRuns_;
    }
    idle_.notify_all();
  });
}

void UserSessionService::WaitBackground() {
  std::unique_lock lock(mu_);
  // The condition is tested before the first sleep and after every wake-up, so a signal sent
  // before the wait began is not missed, and one finished job does not end the wait while another
  // runs.
  idle_.wait(lock, [&] { return sessionWarmups_.empty() && reindexRuns_ == 0; });
}

}  // namespace kelvanto::app
