#pragma once
// The current user's session: the switch to a signed-in user (its configuration, log file,
// chat store, models and agent) with the background warm-up that follows it, and the
// default user's data at start-up.
#include <filesystem>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_threads.h"
#include "app/config_service.h"
#include "app/mcp_service.h"
#include "app/service.h"
#include "app/user_session_hooks.h"
#include "base/error.h"
#include "chat/chat.h"
#include "config/config.h"
#include "rpc/events.h"

namespace kelvanto::app {

// Payload {"userID", "status"}; status "start" before the tasks run, "done" after.
inline constexpr const char* kSessionWarmupEvent = "app:session-warmup";

class BotsService;
class ChatService;

class UserSessionService final : public Service {
 public:
  // `switch_services` has every service follow a new current user (their OnUserSwitch, in
  // the App's order). `app_ready` tells whether start-up has set the application up;
  // warm-up events are sent only then.
  UserSessionService(ConfigService& config, BotsService& bots, ChatService& turns, chat::Chat& chat,
                     McpService& mcp, rpc::EventSink& events, std::function<void(std::string_view user)> switch_services,
                     std::function<bool()> app_ready, UserSessionHooks hooks = {});
  ~UserSessionService() override;
  void Register(rpc::Bindings& b) override;
  // When "default.user" names a user, in this order: repairs its special assistants (when
  // configured), marks its stream states left running by a crash as aborted (telling the
  // cut-off hook of each such session), and opens its chat store (initChatStore).
  void Start(const Context& ctx) override;
  // Told of each session whose turn a crash cut off, at start-up (set once, before it).
  void SetTurnCutOff(std::function<void(std::string_view bot_id, std::string_view session_id)> hook) {
    turnCutOff_ = std::move(hook);
  }

  // What starts the token-usage reporter for a user signed in with an access token (the
  // account's; set once, before start-up).
  void SetTokenReporterStarter(std::function<void(std::string_view access_token)> start) {
    startTokenReporter_ = std::move(start);
  }

  // ---- bound ----
  // The fast path, then the warm-up in the background.
  Status InitUserSession(std::string_view user_id, std::string_view access_token);

  // ---- the steps ----
  // Makes the user current and returns the path of its configuration file. Fails with
  // "userID must not be empty", "ensure user workspace: %w", "repair user runtime layout: %w".
  Result<std::filesystem::path> initUserSessionFast(std::string_view user_id, std::string_view access_token);
  // Starts the warm-up in the background unless one runs for the same (trimmed) user.
  void startUserSessionWarmup(std::string_view user_id);
  // Runs the warm-up's tasks in parallel and returns when all ended.
  void warmUserSession(const std::string& user_id);
  // The tasks a warm-up launches under this configuration, in launch order.
  std::vector<std::string> WarmupTaskNames(const config::Config& cfg) const;

  // ---- the chat store ----
  // Opens the user's store and holds it in place of the previous user's.
  void initChatStoreFast(std::string_view user);
  // The same at start-up; the rebuild ("reindex_on_start") then runs in the background, and
  // the lists are read from the files until it finished.
  void initChatStore(std::string_view user);

  // The warm-up task "literature-service": (re)opens the user's literature library.
  void SetLiteratureInit(std::function<void(std::string_view user)> init) { initLiterature_ = std::move(init); }
  // The warm-up task "channel-auto-start": starts the user's bots' enabled channels.
  void SetChannelAutoStart(std::function<void(std::string_view user)> start) { channelAutoStart_ = std::move(start); }
  // The warm-up task "schedule-reminder": starts the reminder job with an interval in seconds.
  void SetScheduleReminderStarter(std::function<Status(int64_t interval)> start) {
    startScheduleReminders_ = std::move(start);
  }

  // Waits for the running warm-ups and start-up rebuild (tests; the destructor too).
  void WaitBackground();

 private:
  struct Task {
    std::string name;
    std::function<bool(const config::Config&)> when;  // empty: always
    std::function<void(const std::string& user)> run;
  };
  std::vector<Task> tasks() const;
  void emitUserSessionWarmupStatus(std::string_view user, std::string_view status);

  ConfigService& config_;
  BotsService& bots_;
  ChatService& turns_;
  std::function<void(std::string_view bot_id, std::string_view session_id)> turnCutOff_;
  chat::Chat& chat_;
  McpService& mcp_;  // the warm-up's "mcp-tools"
  rpc::EventSink& events_;
  std::function<void(std::string_view user)> switchServices_;
  std::function<bool()> appReady_;
  UserSessionHooks hooks_;
  std::function<void(std::string_view user)> initLiterature_;
  std::function<void(std::string_view user)> channelAutoStart_;
  std::function<Status(int64_t interval)> startScheduleReminders_;
  std::function<void(std::string_view access_token)> startTokenReporter_;

  std::mutex mu_;
  std::set<std::string, std::less<>> sessionWarmups_;  // users whose warm-up runs (mu_)
  int reindexRuns_ = 0;                                // start-up rebuilds running (mu_)
  std::condition_variable idle_;                       // either of the above went down
  BackgroundThreads threads_;                          // last: joined first
};

}  // namespace kelvanto::app
