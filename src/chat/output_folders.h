#pragma once
// The output folder of a chat session (where an ordinary bot's agent writes the files it
// makes), with its git state and branch switching.
//
// Threads: safe from any thread. Changes of a session's settings hold its session lock; git
// runs outside it, under the caller's context.
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "chat/chat_core.h"
#include "chat/local_paths.h"
#include "chat/sessions.h"

namespace kelvanto::chat {

// Keys in order: "outputPath", "codeMode", "exists", "git" (present exactly when "exists").
struct SessionOutputState {
  std::string outputPath;
  bool codeMode = false;
  bool exists = false;
  std::optional<SessionGitState> git;
};
void to_json(base::Json& j, const SessionOutputState& s);

class OutputFolders {
 public:
  OutputFolders(ChatCore& core, Sessions& sessions) : core_(core), sessions_(sessions) {}

  // The session's folder (completed with the bot's default, created when missing) and state.
  Result<SessionOutputState> GetSessionOutputState(const Context& ctx, std::string_view bot_id,
                                                   std::string_view session_id);
  // Sets the folder (empty: the bot's default) and the code-mode flag; the folder is created.
  Result<SessionOutputState> UpdateSessionOutputState(const Context& ctx, std::string_view bot_id,
                                                      std::string_view session_id, std::string_view path,
                                                      bool code_mode);
  // Switches the folder's repository to one of its local branches.
  Result<SessionOutputState> SwitchSessionOutputBranch(const Context& ctx, std::string_view bot_id,
                                                       std::string_view session_id, std::string_view branch);

 private:
  void complete(const Context& ctx, SessionOutputState& s) const;
  ChatCore& core_;
  Sessions& sessions_;
};

}  // namespace kelvanto::chat
