#pragma once
// Code sessions as the page and the chat turns reach them: the application's one code-task
// Manager (its change hook mirrors checkpoints into the chat store and tells the page), the
// turn hook that attaches a code bot's task to each turn, the bound methods that read a
// session's task state and restore or delete its checkpoints, and the managed code projects.
//
// Threads: bound methods and turn hooks run on any thread; the Manager is made with the
// service and never replaced.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/code_diff.h"
#include "app/service.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "base/time.h"
#include "chat/chat.h"
#include "codestate/manager.h"
#include "workspace/bot_context.h"

namespace kelvanto::app {

class CodeTasksService final : public Service {
 public:
  // `clock` (null: the system clock) loads bot contexts.
  CodeTasksService(chat::Chat& chat, const base::Clock* clock);
  void Register(rpc::Bindings& b) override;
  // Removes the checkpoint copies a crash left half made in the default user's sessions.
  void Start(const Context& ctx) override;

  std::shared_ptr<codestate::Manager> Manager() const { return tasks_; }
  // The session's turn was cut off by a crash (found at start-up): a code task that was under
  // way becomes "interrupted". Nothing for a session that is no code task.
  void MarkInterrupted(std::string_view bot_id, std::string_view session_id);

  // The bot's session as a code task (no turn identifier). In order: "botID and sessionID
  // are required", an identifier that is not one path element, the user's error, "session
  // not found: %s", the bot context's error, "bot is not a Code Agent", "repo path is not set".
  Result<codestate::SessionRef> codeTaskRef(std::string_view bot_id, std::string_view session_id);
  // The turn's context with the Manager and, for a code bot with a repository, its task
  // reference; that task's turn begins. Never fails.
  Context contextWithCodeTask(const Context& ctx, std::string_view bot_id, std::string_view session_id,
                              const workspace::BotContext* bot, const std::string& turn_id);

  // ---- bound methods ----
  Result<codestate::CodeTaskState> GetCodeTaskState(std::string_view bot_id, std::string_view session_id);
  Result<std::vector<codestate::CodeCheckpoint>> ListCodeCheckpoints(std::string_view bot_id,
                                                                     std::string_view session_id);
  Result<codestate::CodeTaskState> RestoreCodeCheckpoint(std::string_view bot_id, std::string_view session_id,
                                                         std::string_view checkpoint_id);
  Result<bool> DeleteCodeCheckpoint(std::string_view bot_id, std::string_view session_id,
                                    std::string_view checkpoint_id);
  Result<base::Json> GetCodeAgentWorkflow(std::string_view bot_id, std::string_view session_id);
  // The session repository's uncommitted changes (code_diff.cpp); `path` empty: all of them.
  Result<CodeDiffState> GetCodeDiff(const Context& ctx, std::string_view bot_id, std::string_view session_id,
                                    std::string_view path);

 private:
  void onChange(const codestate::SessionRef& ref, const codestate::CodeTaskState& state);

  chat::Chat& chat_;
  const base::Clock& clock_;
  const std::shared_ptr<codestate::Manager> tasks_;
};

}  // namespace kelvanto::app
